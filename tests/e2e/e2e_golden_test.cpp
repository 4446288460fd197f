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
    {"m1_joint_192_44k", {}, 2, 44100, "fc6a5ff134839c100f6eb1b9570488bad63b83bb4f766e7cc8766ba73bd5eeeb"},
    {"m1_stereo_crc_32k", {"-m", "s", "-b", "128", "-e"}, 2, 32000, "212abe219b0e9cf07f9dd0805896dc528651ee547ecdb26d2659b37249505d4a"},
    {"m1_mono_48k", {"-m", "m", "-b", "96"}, 1, 48000, "c99a4cd723818020cd6b8441c05c24eb3855531797bd759cf7fdb7b6b376e7b0"},
    {"m1_lsf_joint_24k", {"-b", "80"}, 2, 24000, "8122fd82dc0f178266ec37667df50d924d644f74cee8daf32969dbff527b8cb2"},
    {"m1_lsf_mono_16k", {"-m", "m", "-b", "48"}, 1, 16000, "dc186cf63b8485e76bb87fa3271bd52c154b4f765f079d4e4b1710f4f0a686e5"},
    {"m1_vbr_4_44k", {"-v", "4"}, 2, 44100, "e5017fb0c0ddb94a09d9eda4f8a24941f399a0637d18909845c3d32db897cdc1"},
    {"m1_quick_3_48k", {"-q", "3", "-b", "160"}, 2, 48000, "5c1a3ccfffbcf6b6cf13600975e5206baf93f2ddb606577fd2bb56a25960dd98"},
    {"m2_joint_192_44k", {"-p", "2"}, 2, 44100, "7073b7d67fb268c1b0dfed5c7a79c70f0992d8030f07442671fca3e315b0c521"},
    {"m2_dual_crc_48k", {"-p", "2", "-m", "d", "-e", "-b", "256"}, 2, 48000, "ad4c8a583faa7ad77f2932adace839e1b835ef2cc39ee67dd715d7b738fb7df9"},
    {"m2_mono_32k", {"-p", "2", "-a", "-b", "64"}, 2, 32000, "03487cb4f27343c7a2896f9d761d8879877b6853d7a5a98fe216e688e7e7952f"},
    {"m2_vbr_joint_44k", {"-p", "2", "-v", "1", "-m", "j"}, 2, 44100, "012753851f0622a356c435e03633f45d84fec471913bd3dc58e2ac231bc92f8e"},
    {"m2_quick_5_44k", {"-p", "2", "-q", "5"}, 2, 44100, "fb08643450e4bff4d69261d0800bb3c89cd6273d0ef8266f6e5c5f44a72c9a3a"},
};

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

        // The C library picks its math routines by processor features; with
        // those of an older processor the bytes stay the same.
        ASSERT_EQ(run(quavrel_bin(), again, "", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX").exit_code, 0);
        EXPECT_EQ(read_file(dir.file("again.mp2")), bytes) << g.name << " with older math routines";
    }
}

}  // namespace
