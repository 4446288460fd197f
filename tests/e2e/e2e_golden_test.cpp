// Golden checksums: the exact bytes of a set of encodings. A change that
// alters any of them must be deliberate; update the table then (the failure
// message prints the new checksum).
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

using namespace qtest;

namespace {

struct Golden {
    const char* name;
    std::vector<std::string> args;
    int channels;
    long rate;
    const char* sha256;
};

std::vector<int16_t> signal_for(const Golden& g) {
    // One second of music-like signal with a noise burst in the middle.
    auto s = music(g.channels, g.rate, 1.0, 11);
    const auto burst = noise(g.channels, g.rate, 0.25, 0.3, 5);
    const size_t at = s.size() / 2;
    for (size_t i = 0; i < burst.size() && at + i < s.size(); ++i)
        s[at + i] = static_cast<int16_t>((s[at + i] + burst[i]) / 2);
    return s;
}

const Golden kGolden[] = {
    {"fast_joint_192_44k", {"-f"}, 2, 44100, "35e2b9453c4ed2f5135c19d398bf490ed5eb618082c6323595991d49483521b5"},
    {"fast_stereo_crc_48k", {"-f", "-m", "s", "-b", "256", "-e"}, 2, 48000, "453f1f1dea5a726a185b57ba47d2cc15cc0b77c94f108d275149239775bcf698"},
    {"fast_dual_32k", {"-f", "-m", "d", "-b", "160"}, 2, 32000, "ed1e8ab701a63b31b28aeacee1dd80c7e06ebebc8245f838a1bc718a347bd849"},
    {"fast_mono_64_44k", {"-f", "-m", "m", "-b", "64"}, 1, 44100, "cb1b0d1cfbf9aea6bb42d06a148bc8b47aedc9afb79c8bc544a101bc0b20acd3"},
    {"fast_downmix_nopad", {"-f", "-a", "-r", "-b", "128", "-c", "-o", "-d", "5"}, 2, 44100, "28f8314a391b4307ba44db03e25104c344a0e9d74556700bd66f8f765e12ea78"},
    {"fast_lsf_joint_22k", {"-f", "-b", "64"}, 2, 22050, "987844e86d742310508d0a054e261f5dcf37a6f96c894fec5672ca2e310f9696"},
    {"fast_lsf_mono_16k_crc", {"-f", "-m", "m", "-b", "32", "-e"}, 1, 16000, "1cc141f4ab3f57b9d44bf09455d4db4a5d4e50c794888621dc407127fec720db"},
    {"fast_vbr_5_44k", {"-f", "-v", "5"}, 2, 44100, "a864f0e439de3b17b045ae479ba465cdd5758646e093177c2f40a4c3703b080a"},
    {"fast_vbr_joint_48k", {"-f", "-v", "2", "-m", "j", "-e"}, 2, 48000, "11b11271d28fbe6c422649cb31ec072e75bdec46a0731930c230469f856ba8fc"},
};

std::string khz(long rate) {
    char b[16];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(rate) / 1000.0);
    return b;
}

TEST(Golden, EncodingsAreUnchanged) {
    for (const Golden& g : kGolden) {
        TempDir dir;
        write_raw(dir.file("in.raw"), signal_for(g));
        std::vector<std::string> args = g.args;
        args.insert(args.end(), {"-s", khz(g.rate), dir.file("in.raw"), dir.file("out.mp2")});
        const RunResult r = run(quavrel_bin(), args);
        ASSERT_EQ(r.exit_code, 0) << g.name << r.out << r.err;
        const std::string bytes = read_file(dir.file("out.mp2"));
        EXPECT_EQ(sha256_hex(bytes), g.sha256) << g.name;

        // Same bytes on a second run, and from the build without VBR where it applies.
        std::vector<std::string> again = args;
        again.back() = dir.file("again.mp2");
        const bool vbr = std::find(g.args.begin(), g.args.end(), "-v") != g.args.end();
        ASSERT_EQ(run(vbr ? quavrel_bin() : quavrel_cbr_bin(), again).exit_code, 0);
        EXPECT_EQ(read_file(dir.file("again.mp2")), bytes) << g.name;
    }
}

}  // namespace
