// Placeholder until model 2 lands.
#include "psycho/psycho_II.h"

namespace quavrel {
struct PsychoModel2::Impl {};
PsychoModel2::PsychoModel2(Console&) : impl_(std::make_unique<Impl>()) {}
// Must follow the definition of Impl: in the header that type is incomplete, and unique_ptr could
// not delete it.
PsychoModel2::~PsychoModel2() = default;
void PsychoModel2::psycho_ii(const int16_t*, int16_t*, int, float*, double) {
    fatal(Stream::Err, 1, "psychoacoustic model 2 is not built yet: use -f\n");
}
}  // namespace quavrel
