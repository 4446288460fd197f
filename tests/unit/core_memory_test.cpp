// Running out of memory is a failure with its own error code, not a success.
#include <gtest/gtest.h>

#include "support/memory.h"

using namespace quavrel;

TEST(Memory, ExhaustionFailsWithOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator aborts instead of failing";
#else
    // Larger than any process address space, so the allocation always fails.
    struct Huge {
        char bytes[1ull << 60];
    };
    try {
        auto p = allocate_zeroed<Huge>("huge");
        FAIL() << "allocation succeeded";
    } catch (const Failure& e) {
        EXPECT_EQ(e.code(), QUAVREL_ERROR_OUT_OF_MEMORY);
        EXPECT_STREQ(e.what(), "Unable to allocate huge\n");
    }
#endif
}
