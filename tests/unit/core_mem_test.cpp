// Running out of memory is a fatal error with exit code 1, not a success.
#include <gtest/gtest.h>

#include "output/mem.h"

using namespace quavrel;

TEST(Memory, ExhaustionIsFatalWithExitCode1) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator aborts instead of failing";
#else
    // Larger than any process address space, so the allocation always fails.
    struct Huge {
        char bytes[1ull << 60];
    };
    try {
        auto p = mem_alloc<Huge>("huge");
        FAIL() << "allocation succeeded";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_EQ(e.stream(), Stream::Out);
        EXPECT_STREQ(e.what(), "Unable to allocate huge\n");
    }
#endif
}
