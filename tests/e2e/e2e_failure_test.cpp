// Failures through the real program: each ends with a message and a non-zero
// exit code, and no file but the named output is touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support.h"

using namespace qtest;
namespace fs = std::filesystem;

namespace {

class Failure : public ::testing::Test {
protected:
    void SetUp() override {
        input = dir.file("in.raw");
        output = dir.file("out.mp2");
        write_raw(input, tones({{{1000, 0.3}}}, 2, 44100, 0.3));
        original = read_file(input);
    }
    void TearDown() override { EXPECT_EQ(read_file(input), original) << "the input was changed"; }
    // A copy of the tables that a test may break.
    std::string tables_copy() {
        const std::string t = dir.file("tables");
        fs::copy(QUAVREL_TABLES, t);
        return t;
    }
    TempDir dir;
    std::string input, output, original;
};

void expect_failed(const RunResult& r, int code = 1) {
    EXPECT_EQ(r.exit_code, code) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Done")) << r.out;
    EXPECT_FALSE(r.out.empty() && r.err.empty());
}

TEST_F(Failure, UnusableInputs) {
    // A directory as input.
    RunResult r = run(quavrel_bin(), {"-f", dir.path(), output});
    expect_failed(r);
    // An input whose reads fail (address 0 of the process is never mapped).
    r = run(quavrel_bin(), {"-f", "/proc/self/mem", output});
    expect_failed(r);
    EXPECT_TRUE(contains(r.err, "Could not read from \"/proc/self/mem\": ")) << r.err;
    // Unreadable input (root reads everything, so only as another user).
    if (geteuid() != 0) {
        const std::string locked = dir.file("locked.raw");
        fs::copy_file(input, locked);
        fs::permissions(locked, fs::perms::none);
        r = run(quavrel_bin(), {"-f", locked, output});
        expect_failed(r);
        // It exists: the reason is the system's.
        EXPECT_TRUE(contains(r.err, "Could not open \"" + locked + "\": Permission denied.\n")) << r.err;
    }
}

TEST_F(Failure, StandardInputClosedOrEmpty) {
    RunResult r = run(quavrel_bin(), {"-f", "/dev/stdin", output}, kClosedStdin);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(contains(r.out, "Done"));

    // Empty standard input holds no audio: refused, and no output is created.
    r = run(quavrel_bin(), {"-f", "/dev/stdin", output});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(contains(r.out, "Reading from stdin\n"));
    EXPECT_TRUE(contains(r.err, "No audio in \"/dev/stdin\": nothing to encode")) << r.err;
    EXPECT_FALSE(fs::exists(output));

    // Samples through a pipe are read from their first byte.
    r = run(quavrel_bin(), {"-f", "/dev/stdin", output}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Decoded d = decode_mpg123(output);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_GT(snr_db(tones({{{1000, 0.3}}}, 2, 44100, 0.3), d.pcm, 2, 0, 481, 2000), 20.0);
}

TEST_F(Failure, FullDiskKeepsOtherFiles) {
    const RunResult r = run(quavrel_bin(), {"-f", input, "/dev/full"});
    expect_failed(r);
    EXPECT_TRUE(contains(r.err, "Could not write \"/dev/full\"")) << r.err;
}

TEST_F(Failure, BrokenTableFiles) {
    const std::string tables = tables_copy();
    // Truncated in the middle of a line, and cut short by whole lines.
    std::string alloc = read_file(tables + "/alloc_1");
    write_file(tables + "/alloc_1", alloc.substr(0, alloc.size() / 2 + 3));
    RunResult r = run(quavrel_bin(), {"-f", input, output}, "", "MPEGTABLES=" + tables);
    expect_failed(r);
    EXPECT_TRUE(contains(r.err, "alloc_1")) << r.err;
    EXPECT_TRUE(contains(r.err, "line ")) << r.err;

    write_file(tables + "/alloc_1", "");
    r = run(quavrel_bin(), {"-f", input, output}, "", "MPEGTABLES=" + tables);
    expect_failed(r);

    // Model tables are read on the first frame the model runs.
    for (const char* name : {"2cb0", "2th0", "absthr_1"}) {
        const std::string t = dir.file(std::string("t_") + name);
        fs::copy(QUAVREL_TABLES, t);
        const std::string full = read_file(t + "/" + name);
        write_file(t + "/" + name, full.substr(0, full.size() / 3));
        r = run(quavrel_bin(), {std::string(name) == "absthr_1" ? "-p2" : "-p1", input, output}, "",
                "MPEGTABLES=" + t);
        expect_failed(r);
        EXPECT_TRUE(contains(r.err, name)) << name << ": " << r.err;
    }
}

TEST_F(Failure, MissingModelTables) {
    const std::string tables = tables_copy();
    fs::remove(tables + "/2cb0");
    fs::remove(tables + "/absthr_1");
    RunResult r = run(quavrel_bin(), {input, output}, "", "MPEGTABLES=" + tables);
    expect_failed(r);
    EXPECT_TRUE(contains(r.err, "OpenTable: could not find " + tables + "/2cb0\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Please check 2cb0 boundary table\n")) << r.err;
    r = run(quavrel_bin(), {"-p", "2", input, output}, "", "MPEGTABLES=" + tables);
    expect_failed(r);
    EXPECT_TRUE(contains(r.err, "Please check absthr_1 table\n")) << r.err;
    // Fast mode reads no model table.
    r = run(quavrel_bin(), {"-f", input, output}, "", "MPEGTABLES=" + tables);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Whatever refuses a run before its first frame leaves an existing output
// byte for byte as it was, and creates no new one.
TEST_F(Failure, RefusedRunsLeaveTheOutputAsItWas) {
    const std::string tables = tables_copy();
    fs::remove(tables + "/2cb0");
    const std::string wav22 = dir.file("in22k.wav");
    write_wav(wav22, tones({{{1000, 0.3}}}, 2, 22050, 0.3), 2, 22050);
    const std::string ogg = dir.file("song.ogg");
    write_file(ogg, "OggS" + std::string(400, '\x07'));
    struct C {
        const char* what;
        std::vector<std::string> args;  // before the input and output names
        std::string in;
        std::string env;
        int code;
    } cases[] = {
        {"no table directory", {}, input, "MPEGTABLES=" + dir.file("nonexistent"), 1},
        {"model 1 table missing", {}, input, "MPEGTABLES=" + tables, 1},
        {"model 2 at 22.05 kHz", {"-p", "2"}, wav22, "", 255},
        {"bitrate of the other MPEG version", {"-b", "384"}, wav22, "", 1},
        {"single channel above 192 kbps", {"-m", "m", "-b", "384"}, input, "", 1},
        {"a compressed file", {}, ogg, "", 1},
    };
    for (const C& c : cases) {
        const std::string keep = dir.file("keep.mp2"), fresh = dir.file("fresh.mp2");
        write_file(keep, "precious bytes");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {c.in, keep});
        RunResult r = run(quavrel_bin(), args, "", c.env);
        EXPECT_EQ(r.exit_code, c.code) << c.what << r.out << r.err;
        EXPECT_EQ(read_file(keep), "precious bytes") << c.what;
        args.back() = fresh;
        r = run(quavrel_bin(), args, "", c.env);
        EXPECT_EQ(r.exit_code, c.code) << c.what;
        EXPECT_FALSE(fs::exists(fresh)) << c.what;
    }
}

TEST_F(Failure, ModelTwoAtLowSamplingFrequencies) {
    for (const char* khz : {"16", "22.05", "24"}) {
        const RunResult r = run(quavrel_bin(), {"-p", "2", "-s", khz, input, output});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_TRUE(contains(r.err, std::string(": psychoacoustic model 2 does not support ") + khz +
                                        " kHz; it supports 32, 44.1 and 48 kHz (use -p 1)\n"))
            << r.err;
        EXPECT_FALSE(fs::exists(output));
    }
}

}  // namespace
