// Placeholder until model 1 lands.
#include "psycho/psycho_I.h"

namespace quavrel {
struct PsychoModel1::Impl {};
PsychoModel1::PsychoModel1(Console&) : impl_(std::make_unique<Impl>()) {}
// Defined after Impl because unique_ptr can delete only a complete type, and the header merely
// declares Impl.
PsychoModel1::~PsychoModel1() = default;
void PsychoModel1::psycho_i(const PcmBuffer&, const BandValues&, BandValues&, const FrameInfo&) {
    fatal(Stream::Err, 1, "psychoacoustic model 1 is not built yet: use -f\n");
}
}  // namespace quavrel
