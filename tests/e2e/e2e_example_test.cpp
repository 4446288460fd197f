// The library's example program, built on the public interface alone,
// writes the stream the program writes for the same file.
#include <gtest/gtest.h>

#include "support.h"

using namespace qtest;

TEST(Example, EncodesTheStreamOfTheProgram) {
    TempDir dir;
    struct Case {
        int channels;
        long rate;
        const char* kbps;
    } cases[] = {{2, 44100, "192"}, {1, 48000, "96"}, {2, 22050, "64"}};
    for (const Case& c : cases) {
        const std::string wav = dir.file("in.wav");
        write_wav(wav, music(c.channels, c.rate, 1.5), c.channels, c.rate);
        const RunResult ex = run(QUAVREL_EXAMPLE_BIN, {wav, dir.file("example.mp2"), c.kbps});
        ASSERT_EQ(ex.exit_code, 0) << ex.err;
        const RunResult prog = run(quavrel_bin(), {"-b", c.kbps, wav, dir.file("program.mp2")});
        ASSERT_EQ(prog.exit_code, 0) << prog.err;
        EXPECT_EQ(read_file(dir.file("example.mp2")), read_file(dir.file("program.mp2"))) << c.rate;
        EXPECT_GT(read_file(dir.file("example.mp2")).size(), 1000u);
    }
}
