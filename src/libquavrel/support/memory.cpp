/*
 * Turns a failed allocation into a Failure that names the array.
 */
#include "support/memory.h"

namespace quavrel {

void allocation_failed(const char* label) { fail(QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate %s\n", label); }

}  // namespace quavrel
