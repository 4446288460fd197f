// Golden checksums: the exact bytes of a set of encodings. A change that
// alters any of them must be deliberate; update the table then (the failure
// message prints the new checksum).
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

using namespace qtest;

namespace {

// One row of the table: the options of an encoding, the shape of its input and the checksum its
// output must have. The test adds the sampling frequency and the file names itself.
struct Golden {
    const char* name;
    // Options only, each value as its own element; the test looks for a separate "-v" here to
    // choose the second program.
    std::vector<std::string> args;
    // Channels of the raw input, not of the stream: the rows with "-a" feed two. Each one-channel
    // row also passes "-m m".
    int channels;
    long rate;
    const char* sha256;
};

// Built from fixed arguments, so a row gets the same samples in each run; changing any number here
// changes the checksums.
std::vector<int16_t> signal_for(const Golden& g) {
    // One second of music-like signal with a noise burst in the middle.
    auto s = music(g.channels, g.rate, 1.0, 11);
    const auto burst = noise(g.channels, g.rate, 0.25, 0.3, 5);
    // Samples are interleaved. For stereo at 44100 Hz the half of 88200 is 44100, an even index,
    // so the burst starts on the left channel and its channels stay aligned with those of the
    // music.
    const size_t at = s.size() / 2;
    // The burst is averaged in rather than added, so the sum cannot leave the 16-bit range: 32767
    // and 32767 give 65534 / 2 = 32767.
    for (size_t i = 0; i < burst.size() && at + i < s.size(); ++i)
        s[at + i] = static_cast<int16_t>((s[at + i] + burst[i]) / 2);
    return s;
}

const Golden kGolden[] = {
    {"fast_joint_192_44k", {"-f"}, 2, 44100, "2b7dc4dfceef64fbd75c749e77d68556362474680f18e0bf00093a2f4bdb4840"},
    {"fast_stereo_crc_48k", {"-f", "-m", "s", "-b", "256", "-e"}, 2, 48000, "78c7bc52ab32af8380b1b0361fd13d079f09dd6d581fe1911eed5d95af5926bd"},
    {"fast_dual_32k", {"-f", "-m", "d", "-b", "160"}, 2, 32000, "5caffa48f76444d638d78dba794f9a6c7fcd384844426806b1810c3e9897e6a2"},
    {"fast_mono_64_44k", {"-f", "-m", "m", "-b", "64"}, 1, 44100, "b29ee92d9cba3c70edc9f0e51d5547ddb721cfea86de3336c82f4cb6079a5a6c"},
    {"fast_downmix_nopad", {"-f", "-a", "-r", "-b", "128", "-c", "-o", "-d", "5"}, 2, 44100, "647c976f49fa2e2c5e24d9e6c5247b3d3b2f18ea4490cab099b7f2667b2e914f"},
    {"fast_lsf_joint_22k", {"-f", "-b", "64"}, 2, 22050, "cc2af731971185efef18dd718d1ccb708b0409352c9f68d97fdcf143729cbc21"},
    {"fast_lsf_mono_16k_crc", {"-f", "-m", "m", "-b", "32", "-e"}, 1, 16000, "61f5541959a6f0e9b89b8187b35f0cf0b080bb3ac2df1116bdd405dbc4e53bbc"},
    {"fast_vbr_5_44k", {"-f", "-v", "5"}, 2, 44100, "f2046060258c5d3b0ddd5f989a937add18fbfb6196698054ebd58077e65afbc7"},
    {"fast_vbr_joint_48k", {"-f", "-v", "2", "-m", "j", "-e"}, 2, 48000, "82910c8d50bb89ea8f267c7d644648c1cc045ee0ac15d16616cd33ccbc607433"},
    {"m1_joint_192_44k", {}, 2, 44100, "7d84b767770e7753b1caeb221f69f05e479e44dad821e66d9a56e9d4eefbc574"},
    {"m1_stereo_crc_32k", {"-m", "s", "-b", "128", "-e"}, 2, 32000, "a01c9639ab12f5c047bada06d8980eab261c687837f61816b23d6de4e3f1b409"},
    {"m1_mono_48k", {"-m", "m", "-b", "96"}, 1, 48000, "211c4222d5d1bc0073d3b6dce72cd5b34dbbdb9ac477326a0e3fc6d23d96f2d5"},
    {"m1_lsf_joint_24k", {"-b", "80"}, 2, 24000, "ea34127bb25c76742044844c58e6c9bb4c8d728a6782de84d198f5d98194066b"},
    {"m1_lsf_mono_16k", {"-m", "m", "-b", "48"}, 1, 16000, "bdc9d045580c0031a97455adb75350409ee17d244e118e4e04040914a486607b"},
    {"m1_vbr_4_44k", {"-v", "4"}, 2, 44100, "d77ecdd0c45f761945a250d3f817e93fde72e72954da996b05be6628e4308498"},
    {"m1_quick_3_48k", {"-q", "3", "-b", "160"}, 2, 48000, "646c6d76698c1f1bd123bd48f4bbff840fa0083e16cfd2db63ad348a3434967c"},
    {"m2_joint_192_44k", {"-p", "2"}, 2, 44100, "0492e36cbfa62bfb6ad4ce8390bef1af7b1624b44352838cdb918b613c079c18"},
    {"m2_dual_crc_48k", {"-p", "2", "-m", "d", "-e", "-b", "256"}, 2, 48000, "629e9603cc051f616bf75d80606e2e74c7bc192ea38914876de18a2f727999b8"},
    {"m2_mono_32k", {"-p", "2", "-a", "-b", "64"}, 2, 32000, "372a02933fb3c3dc3cbf1c9f64f38d2d1c4148fbb8bef077f34a67ace0d5a150"},
    {"m2_vbr_joint_44k", {"-p", "2", "-v", "1", "-m", "j"}, 2, 44100, "671f9c57445e8349694a6f1cf86fbebe32dccd347c3b1064b9828629af5b5feb"},
    {"m2_quick_5_44k", {"-p", "2", "-q", "5"}, 2, 44100, "070efac8e3c7a1c49450cd24d44b2ad6771612689a80d9111e1b3056b87b4d8c"},
};

// Encodes each row three times and compares the later two outputs with the first. A wrong checksum
// lets the loop go on, so one run reports all changed rows, while a failed exit code ends the
// test.
TEST(Golden, EncodingsAreUnchanged) {
    for (const Golden& g : kGolden) {
        TempDir dir;
        write_raw(dir.file("in.raw"), signal_for(g));
        std::vector<std::string> args = g.args;
        // The output name must stay last, since the second run replaces the last argument.
        args.insert(args.end(), {"-s", khz(g.rate), dir.file("in.raw"), dir.file("out.mp2")});
        const RunResult r = run(quavrel_bin(), args);
        ASSERT_EQ(r.exit_code, 0) << g.name << r.out << r.err;
        const std::string bytes = read_file(dir.file("out.mp2"));
        EXPECT_EQ(sha256_hex(bytes), g.sha256) << g.name;

        // Same bytes on a second run, and from the build without VBR where it applies.
        std::vector<std::string> again = args;
        again.back() = dir.file("again.mp2");
        // An exact match: a joined form such as "-v5" would not be found, and the row would go to
        // the build without VBR.
        const bool vbr = std::find(g.args.begin(), g.args.end(), "-v") != g.args.end();
        ASSERT_EQ(run(vbr ? quavrel_bin() : quavrel_cbr_bin(), again).exit_code, 0);
        EXPECT_EQ(read_file(dir.file("again.mp2")), bytes) << g.name;

        // The C library picks its math routines by processor features; with
        // those of an older processor the bytes stay the same.
        ASSERT_EQ(run(quavrel_bin(), again, "", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX").exit_code, 0);
        // The third run overwrote again.mp2, so this compares its bytes, not those of the second
        // run, with the first.
        EXPECT_EQ(read_file(dir.file("again.mp2")), bytes) << g.name << " with older math routines";
    }
}

}  // namespace
