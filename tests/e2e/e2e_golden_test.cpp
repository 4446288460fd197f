// Golden checksums: the exact bytes of a set of encodings. A change that
// alters any of them must be deliberate; update the table then (the failure
// message prints the new checksum).
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

using namespace qtest;

namespace {

// One encoding to pin: the options, the shape of the input generated for it, and the checksum its
// output must have.
struct Golden {
    const char* name;
    // Options only: the test appends the rate and the two file names.
    std::vector<std::string> args;
    // Channels of the generated input, not of the stream: m2_mono_32k feeds two channels and
    // passes -a. The count is not passed to the program, so an entry with 1 also needs "-m", "m"
    // in its args.
    int channels;
    long rate;
    const char* sha256;
};

// Builds the input from the channel count and rate alone. The checksums depend on these samples
// too, so a change here can alter the whole table.
std::vector<int16_t> signal_for(const Golden& g) {
    // One second of music-like signal with a noise burst in the middle.
    auto s = music(g.channels, g.rate, 1.0, 11);
    const auto burst = noise(g.channels, g.rate, 0.25, 0.3, 5);
    const size_t at = s.size() / 2;
    // Averaging keeps the mix in range: two samples of 32767 add up to 65534 as int and halve to
    // 32767. The second condition stops a burst that would run past the end of the signal.
    for (size_t i = 0; i < burst.size() && at + i < s.size(); ++i)
        s[at + i] = static_cast<int16_t>((s[at + i] + burst[i]) / 2);
    return s;
}

const Golden kGolden[] = {
    {"fast_joint_192_44k", {"-f"}, 2, 44100, "2b7dc4dfceef64fbd75c749e77d68556362474680f18e0bf00093a2f4bdb4840"},
    {"fast_stereo_crc_48k", {"-f", "-m", "s", "-b", "256", "-e"}, 2, 48000, "cc578108d1e2342368e8aabfac2873e0103c9e43c0e5f4166cbdb13dd28b2c4d"},
    {"fast_dual_32k", {"-f", "-m", "d", "-b", "160"}, 2, 32000, "f7a292d81d9114819afe359790c31b82f10f2f57ad6e6a0f73762d66c21ffd52"},
    {"fast_mono_64_44k", {"-f", "-m", "m", "-b", "64"}, 1, 44100, "b29ee92d9cba3c70edc9f0e51d5547ddb721cfea86de3336c82f4cb6079a5a6c"},
    {"fast_downmix_nopad", {"-f", "-a", "-r", "-b", "128", "-c", "-o", "-d", "5"}, 2, 44100, "647c976f49fa2e2c5e24d9e6c5247b3d3b2f18ea4490cab099b7f2667b2e914f"},
    {"fast_lsf_joint_22k", {"-f", "-b", "64"}, 2, 22050, "cc2af731971185efef18dd718d1ccb708b0409352c9f68d97fdcf143729cbc21"},
    {"fast_lsf_mono_16k_crc", {"-f", "-m", "m", "-b", "32", "-e"}, 1, 16000, "3229d3946b9d5b1da42755df88504ce432ba71d88c03b6b55fe82d3e8f9d3a31"},
    {"fast_vbr_5_44k", {"-f", "-v", "5"}, 2, 44100, "f2046060258c5d3b0ddd5f989a937add18fbfb6196698054ebd58077e65afbc7"},
    {"fast_vbr_joint_48k", {"-f", "-v", "2", "-m", "j", "-e"}, 2, 48000, "62c46a1b47b1867a63f82ed75706461fa01c74dee30bba301e8c1c16b86742d1"},
    {"m1_joint_192_44k", {}, 2, 44100, "7d84b767770e7753b1caeb221f69f05e479e44dad821e66d9a56e9d4eefbc574"},
    {"m1_stereo_crc_32k", {"-m", "s", "-b", "128", "-e"}, 2, 32000, "42760fddc5b1bf70e915c05781bdbf3ebd18a2470536e1919acb631c39021252"},
    {"m1_mono_48k", {"-m", "m", "-b", "96"}, 1, 48000, "ca9abfa6b1324da1bff9fdf7306e65a85e6e2665e4f6a6293b0abb4dbb7dad53"},
    {"m1_lsf_joint_24k", {"-b", "80"}, 2, 24000, "f0a34dabf75a59ab2b72c41e5c1466147c06cfdda8aa36ad355fe50ff72cfc58"},
    {"m1_lsf_mono_16k", {"-m", "m", "-b", "48"}, 1, 16000, "cc56f17247c0caebcada22af64ce94738874650d7ac7f2f129f1481565add83a"},
    {"m1_vbr_4_44k", {"-v", "4"}, 2, 44100, "d77ecdd0c45f761945a250d3f817e93fde72e72954da996b05be6628e4308498"},
    {"m1_quick_3_48k", {"-q", "3", "-b", "160"}, 2, 48000, "df075a2baf37635d07e3f8b30f7cd03d88d8ad3924cba6e841b4c64dd87edfcc"},
    {"m2_joint_192_44k", {"-p", "2"}, 2, 44100, "0492e36cbfa62bfb6ad4ce8390bef1af7b1624b44352838cdb918b613c079c18"},
    {"m2_dual_crc_48k", {"-p", "2", "-m", "d", "-e", "-b", "256"}, 2, 48000, "6d3dcd8d9ac3fec89dc0de2d3f8f5b9b2ef820869af42995c5cc8af0e4bd6020"},
    {"m2_mono_32k", {"-p", "2", "-a", "-b", "64"}, 2, 32000, "51a01abf8a99f908775822076f52566ef28ec4922a8095b8444404be6499ba4c"},
    {"m2_vbr_joint_44k", {"-p", "2", "-v", "1", "-m", "j"}, 2, 44100, "671f9c57445e8349694a6f1cf86fbebe32dccd347c3b1064b9828629af5b5feb"},
    {"m2_quick_5_44k", {"-p", "2", "-q", "5"}, 2, 44100, "070efac8e3c7a1c49450cd24d44b2ad6771612689a80d9111e1b3056b87b4d8c"},
};

// A failed run ends the whole test, but a differing checksum does not, so one pass prints the new
// checksums of all changed entries.
TEST(Golden, EncodingsAreUnchanged) {
    for (const Golden& g : kGolden) {
        TempDir dir;
        write_raw(dir.file("in.raw"), signal_for(g));
        std::vector<std::string> args = g.args;
        // The output path must stay last, because the second run replaces the last argument.
        args.insert(args.end(), {"-s", khz(g.rate), dir.file("in.raw"), dir.file("out.mp2")});
        const RunResult r = run(quavrel_bin(), args);
        ASSERT_EQ(r.exit_code, 0) << g.name << r.out << r.err;
        const std::string bytes = read_file(dir.file("out.mp2"));
        EXPECT_EQ(sha256_hex(bytes), g.sha256) << g.name;

        // Same bytes on a second run, and from the build without VBR where it applies.
        std::vector<std::string> again = args;
        // A separate file, so that the comparison cannot read the first run's output again.
        again.back() = dir.file("again.mp2");
        // An entry with -v repeats the same program, which checks that runs are repeatable; one
        // without it, such as m1_mono_48k, compares the two builds.
        const bool vbr = std::find(g.args.begin(), g.args.end(), "-v") != g.args.end();
        ASSERT_EQ(run(vbr ? quavrel_bin() : quavrel_cbr_bin(), again).exit_code, 0);
        // Compared with the first run, not the table: after a deliberate change of the encoding
        // this still passes, and a failure here means that the runs or builds disagree.
        EXPECT_EQ(read_file(dir.file("again.mp2")), bytes) << g.name;

        // The C library picks its math routines by processor features; with
        // those of an older processor the bytes stay the same.
        ASSERT_EQ(run(quavrel_bin(), again, "", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX").exit_code, 0);
        EXPECT_EQ(read_file(dir.file("again.mp2")), bytes) << g.name << " with older math routines";
    }
}

}  // namespace
