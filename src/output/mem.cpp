#include "output/mem.h"

namespace quavrel {

void allocation_failed(const char* label) {
    // Exit code 1: running out of memory is a failure, not a successful run.
    fatal(Stream::Out, 1, "Unable to allocate %s\n", label);
}

}  // namespace quavrel
