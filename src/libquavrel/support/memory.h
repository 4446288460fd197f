// Zero-filled allocation of the encoder's working arrays.
//
// All large arrays are obtained once, when their owner is created. Running out
// of memory fails with QUAVREL_ERROR_OUT_OF_MEMORY and "Unable to allocate <label>".
#pragma once

#include <memory>
#include <new>

#include "support/messages.h"

namespace quavrel {

[[noreturn]] void allocation_failed(const char* label);

// A value-initialised (zero-filled) T on the heap.
template <class T>
std::unique_ptr<T> allocate_zeroed(const char* label) {
    try {
        return std::make_unique<T>();
    } catch (const std::bad_alloc&) {
        allocation_failed(label);
    }
}

}  // namespace quavrel
