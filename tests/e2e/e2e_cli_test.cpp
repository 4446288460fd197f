// The command line through the real programs: usage text, option handling,
// messages and exit codes, file handling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "quavrel/version.h"
#include "support.h"

using namespace qtest;

namespace {

// Each test gets its own temporary folder with a short headerless stereo tone at 44.1 kHz, which
// is the default rate, so no -s is needed. The output is just a name: the file does not exist
// until a run or the test writes it, which lets tests check that a refused run left nothing
// behind.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        input = dir.file("in.raw");
        output = dir.file("out.mp2");
        write_raw(input, tones({{{1000, 0.3}}}, 2, 44100, 0.2));
    }
    RunResult quavrel(std::vector<std::string> args) { return run(quavrel_bin(), args); }
    TempDir dir;
    std::string input, output;
};

TEST_F(Cli, NoArgumentsPrintsBannerAndUsage) {
    for (const char* bin : {quavrel_bin(), quavrel_cbr_bin()}) {
        const RunResult r = run(bin, {});
        EXPECT_EQ(r.exit_code, 1);
        // Without arguments the usage text is an error message: it goes to standard error with
        // exit code 1, unlike the text asked for with --help.
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(contains(r.err, "\nquavrel version " QUAVREL_VERSION_STRING " ("));
        EXPECT_TRUE(contains(r.err, ")\nMPEG Audio Layer II encoder\n\nusage: \n\t"));
        EXPECT_TRUE(contains(r.err, " [options] <input> [<output>]\n\nOptions:\nInput\n"));
        EXPECT_TRUE(contains(r.err, "\t-s sfrq  input smpl rate in kHz   (dflt 44.1)\n"));
        EXPECT_TRUE(contains(r.err, "\t-m mode  channel mode : s/d/j/m   (dflt    j)\n"));
        EXPECT_TRUE(contains(r.err, "\t-p psy   psychoacoustic model 1/2 (dflt    1)\n"));
        EXPECT_TRUE(contains(r.err, "\t-d emp   de-emphasis n/5/c        (dflt    n)\n"));
        EXPECT_TRUE(contains(r.err, "\t32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384\n"));
        // The VBR option has to be listed by one program and missing from the other. This compares
        // pointers, so it relies on quavrel_bin() returning the same pointer at each call.
        EXPECT_EQ(contains(r.err, "\t-v lev   vbr mode (192 to 384 kbps, 96 to 160 at 16-24 kHz; -b sets no floor)\n"),
                  bin == quavrel_bin());
        EXPECT_TRUE(contains(r.err, "\t--raw-channels n  headerless input: 1 or 2 channels"));
        EXPECT_TRUE(contains(r.err, "\t-q num   quick mode. only calculate psy model every num frames\n"
                                    "\t-x       improved coding decisions (better sound, same bitrate)\n"
                                    "\t-j num   threads; 0 for one per core (dflt 1)\nMisc\n"));
    }
}

TEST_F(Cli, OptionErrorsEndInTheUsageText) {
    struct C {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-m", "x"}, ": -m mode must be s/d/j/m not x\n"},
        {{"-p", "3"}, ": -p model must be 1 or 2, not 3\n"},
        {{"-d", "q"}, ": -d emp must be n/5/c not q\n"},
        {{"-s", "44"}, ": -s takes the sampling rate in kHz: 16, 22.05, 24, 32, 44.1 or 48, not 44\n"},
        {{"-s", "32000"}, ": -s takes the sampling rate in kHz: 16, 22.05, 24, 32, 44.1 or 48, not 32000\n"},
        {{"-s", "-44.1"}, ": -s takes the sampling rate in kHz: 16, 22.05, 24, 32, 44.1 or 48, not -44.1\n"},
        {{"-B"}, ": unrec option B\n"},
        {{"--bitrate", "128"}, ": unrec option --bitrate\n"},
        {{"--raw-channels", "3"}, ": --raw-channels must be 1 or 2, not '3'\n"},
        {{"--raw-bits", "8"}, ": --raw-bits must be 16, 24, 32 or 64, not '8'\n"},
        {{"--raw-encoding", "ulaw"}, ": --raw-encoding must be signed or float, not 'ulaw'\n"},
        {{"--raw-endian", "middle"}, ": --raw-endian must be little or big, not 'middle'\n"},
        {{"--raw-bits", "24", "--raw-encoding", "float"}, ": --raw-bits 24 is not a floating-point size; use 32 or 64\n"},
        {{"--raw-bits=64"}, ": --raw-bits 64 needs --raw-encoding float\n"},
        {{"-q", "-1"}, ": -q interval must be 0 or more, not -1\n"},
        {{"-yb", "192"}, ": unrec option y\n"},
        {{"extra"}, ": excess arg extra\n"},
        {{"-s", "1e10"}, ": -s takes the sampling rate in kHz: 16, 22.05, 24, 32, 44.1 or 48, not 1e10\n"},
    };
    // The cases cover bad values, unknown options and combinations that clash, such as 24 bits
    // with float. In -yb the unknown y is reported although a known letter follows it.
    for (const C& c : cases) {
        std::vector<std::string> args = {input, output};
        // Options go in front of the file names. The word "extra" goes behind them instead, since
        // it is an excess argument once input and output have taken the two names.
        args.insert(c.args[0] == "extra" ? args.end() : args.begin(), c.args.begin(), c.args.end());
        const RunResult r = quavrel(args);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: \n")) << c.message;
    }
    // An empty word gives no name: alone it leaves the input missing.
    const RunResult empty = quavrel({""});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_TRUE(contains(empty.err, "usage: \n"));
    // The same -v that the other program accepts is an unknown letter to the CBR program.
    const RunResult cbr = run(quavrel_cbr_bin(), {"-v", "3", input, output});
    EXPECT_EQ(cbr.exit_code, 1);
    EXPECT_TRUE(contains(cbr.err, ": unrec option v\n"));
}

// A bitrate the rate's MPEG version does not have: the legal ones are listed
// instead of the whole usage text.
TEST_F(Cli, IllegalBitrateListsTheLegalOnes) {
    // The limits depend on the sampling rate: 192 is legal at the default 44.1 kHz but not at
    // 22.05, while 8 is legal at 22.05 but not at 44.1.
    struct C {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-b", "100"}, "BitrateIndex: 100 is not a legal bitrate\nLegal bitrates at 44.1 kHz: 32, 48, 56, 64, 80, 96, "
                        "112, 128, 160, 192, 224, 256, 320, 384 kbps\n"},
        {{"-b", "8"}, "BitrateIndex: 8 is not a legal bitrate\nLegal bitrates at 44.1 kHz: 32, "},
        {{"-b", "192", "-s", "22.05"}, "BitrateIndex: 192 is not a legal bitrate\nLegal bitrates at 22.05 kHz: 8, 16, "},
    };
    // The output exists beforehand with known content, so a run that opened it for writing before
    // checking the bitrate would be caught by the comparison below.
    write_file(output, "keep");
    for (const C& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {input, output});
        const RunResult r = quavrel(args);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "usage: \n")) << r.err;
        EXPECT_EQ(read_file(output), "keep");
    }
}

// A value that is not wholly a number is refused before any file is touched,
// naming the option and the word.
TEST_F(Cli, NumbersMustBeWholeNumbers) {
    // The words fail in different ways: no digits, digits with a tail, a leading space, a value
    // too large, a fraction and an empty word. In the pair -b -f the second word is taken as the
    // value of -b, not as an option of its own.
    struct C {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-b", "abc"}, ": -b bitrate must be a whole number, not 'abc'\n"},
        {{"-b", "128x"}, ": -b bitrate must be a whole number, not '128x'\n"},
        {{"-b128kbps"}, ": -b bitrate must be a whole number, not '128kbps'\n"},
        {{"-b", " 128"}, ": -b bitrate must be a whole number, not ' 128'\n"},
        {{"-b", "99999999999"}, ": -b bitrate must be a whole number, not '99999999999'\n"},
        {{"-b", "-f"}, ": -b bitrate must be a whole number, not '-f'\n"},
        {{"-q", "3.5"}, ": -q interval must be a whole number, not '3.5'\n"},
        {{"-q", ""}, ": -q interval must be a whole number, not ''\n"},
        {{"-v", "2x"}, ": -v level must be a whole number, not '2x'\n"},
        {{"-s", "44.1k"}, ": -s sfrq must be a number of kHz, not '44.1k'\n"},
        {{"-s", ""}, ": -s sfrq must be a number of kHz, not ''\n"},
        {{"-p", "1x"}, ": -p model must be 1 or 2, not 1x\n"},
    };
    write_file(output, "keep");
    for (const C& c : cases) {
        std::vector<std::string> args = {input, output};
        // The options come first, so a value that went unread would be followed by the file names
        // and shift them.
        args.insert(args.begin(), c.args.begin(), c.args.end());
        const RunResult r = quavrel(args);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.out, "Parsing")) << c.message;  // the input was not opened
        EXPECT_EQ(read_file(output), "keep") << c.message;
    }
    // The last word as the value of -b is empty: refused too.
    const RunResult last = quavrel({input, output, "-b"});
    EXPECT_EQ(last.exit_code, 1);
    EXPECT_TRUE(contains(last.err, ": -b bitrate must be a whole number, not ''\n")) << last.err;
}

TEST_F(Cli, HelpAndVersion) {
    for (const char* bin : {quavrel_bin(), quavrel_cbr_bin()}) {
        const bool cbr = bin == quavrel_cbr_bin();
        RunResult r = run(bin, {"--help"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.err.empty()) << r.err;
        // rfind with position 0 can match at the start alone, so this demands that the text begins
        // with the usage line and that no banner precedes it.
        EXPECT_EQ(r.out.rfind("usage: \n\t" + std::string(bin) + " [options] <input> [<output>]\n", 0), 0u) << r.out;
        EXPECT_EQ(contains(r.out, "\t-v lev   vbr mode"), !cbr);
        EXPECT_EQ(run(bin, {"-h"}).out, r.out);
        // The h is also found inside a group of letters, behind f, and wins over the input name
        // that follows.
        EXPECT_EQ(run(bin, {"-fh", input}).out, r.out);
        // A usage text that could not be written is an error.
        for (const char* word : {"--help", "-h", "--version"}) {
            const std::string full = "/dev/full";
            // The shell is there for the redirection: it gets the program as $0 and replaces
            // itself with it through exec, so the exit code is the program's own. Writing to
            // /dev/full fails with the "no space" error.
            const RunResult f = run("/bin/sh", {"-c", std::string("exec \"$0\" ") + word + " >" + full, bin});
            EXPECT_EQ(f.exit_code, 1) << word;
            EXPECT_TRUE(contains(f.err, ": could not write to standard output: No space left on device\n")) << f.err;
        }
        // Wherever it comes, before anything is opened.
        r = run(bin, {"-f", dir.file("missing.raw"), "--help"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(contains(r.out, "usage: \n"));
        r = run(bin, {"--version"});
        EXPECT_EQ(r.exit_code, 0);
        // The whole output is compared, so the version has to be one line without the banner.
        EXPECT_EQ(r.out, std::string(cbr ? "quavrel-cbr " : "quavrel ") + QUAVREL_VERSION_STRING "\n");
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

// Reading standard input gives no name to derive the output's from.
TEST_F(Cli, StandardInputNeedsAnOutputName) {
    for (const char* name : {"-", "/dev/stdin", "/dev/fd/0"}) {
        // The input file is fed to standard input, so the refusal is due to the missing output
        // name and not to a lack of data.
        const RunResult r = run(quavrel_bin(), {"-f", "-s", "44.1", name}, input);
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_TRUE(contains(r.err, ": reading standard input needs an output name\n")) << r.err;
        // Adding the extension to the name as it stands would give files such as "-.mp2"; none may
        // appear.
        EXPECT_FALSE(std::filesystem::exists(std::string(name) + ".mp2"));
    }
}

TEST_F(Cli, AcceptedOptionCombinations) {
    // Where options affect each other, their order counts. With -v 3 -m j the later -m j gives
    // joint stereo; with -m j -v 3 the later -v switches back to stereo. Likewise the last of two
    // -m options wins.
    struct C {
        std::vector<std::string> args;
        std::string report;  // a line of the configuration report
    } cases[] = {
        {{"-f"}, "192 kbps MPEG-1 Layer II j-stereo fast mode (no psy model) \n"},
        {{}, "192 kbps MPEG-1 Layer II j-stereo Psy model 1 \n"},
        {{"-f", "-m", "d"}, "Layer II dual-ch fast mode (no psy model)  (Mode_Extension=0)\n"},
        {{"-f", "-s", "22.05"}, "   22.05 kHz\n"},
        {{"-f", "-s", "24"}, "   24.0 kHz\n"},
        {{"-f", "-b", "0"}, "192 kbps MPEG-1 "},  // 0: no bitrate given
        {{"-f", "-b", "+128"}, "128 kbps MPEG-1 "},
        {{"-f", "-s", "16", "-b", "8"}, "8 kbps MPEG-2 LSF "},
        {{"-f", "-s", "22.05"}, "96 kbps MPEG-2 LSF "},
        {{"-f", "-b", "384", "-m", "s"}, "384 kbps MPEG-1 Layer II stereo fast mode (no psy model)  (Mode_Extension=0)\n"},
        {{"-f", "-m", "s", "-m", "j"}, "Layer II j-stereo fast mode (no psy model) \n"},
        {{"-f", "-a", "-m", "s"}, "Layer II stereo fast mode (no psy model)  (Mode_Extension=0)\n"},
        {{"-fce", "-r", "-d", "none"}, "[ De-emph:Off   Copyright:Yes   Original:No   CRC:On   Padding:Off]\n"},
        {{"-f", "-o", "-d5"}, "[ De-emph:On   Copyright:No   Original:Yes   CRC:Off   Padding:Normal]\n"},
        {{"-v", "3", "-m", "j"}, "Layer II j-stereo Psy model 1 \n"},
        {{"-m", "j", "-v", "3"}, "Layer II stereo Psycho model=1  (Mode_Extension=0)\n"},
        // VBR: the range the frames use, whatever -b says.
        {{"-f", "-v", "4", "-b", "64"}, "192-384 kbps MPEG-1 "},
        {{"-f", "-v", "4", "-s", "24"}, "96-160 kbps MPEG-2 LSF "},
        {{"-f", "-v", "4", "-a"}, "192 kbps MPEG-1 Layer II single-ch"},
        {{"-q", "0", "-p", "2"}, "Layer II j-stereo fast mode (no psy model) \n"},  // -q 0 is fast mode
        {{"-q", "3", "-p", "2"}, "Psy model 2 \n"},
        {{"-f", "-a", "-b", "192"}, "192 kbps MPEG-1 Layer II single-ch"},
        {{"-xfb", "128"}, "128 kbps MPEG-1 Layer II j-stereo fast mode (no psy model) \n"},
        {{"-f", "-v", "2", "-a", "-b", "384"}, "192 kbps MPEG-1 Layer II single-ch"},
    };
    for (const C& c : cases) {
        std::vector<std::string> args = {input, output};
        // The options follow the file names here, where the error tests put them in front, so both
        // positions are covered. The cases share one output name, so each run after the first
        // writes over a finished file.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = quavrel(args);
        EXPECT_EQ(r.exit_code, 0) << c.report << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.report)) << r.out;
        // The report line is printed before encoding ends; this line shows that the run also got
        // to its end.
        EXPECT_TRUE(contains(r.out, "\nDone\n"));
        EXPECT_FALSE(contains(r.out, "absthr")) << r.out;
    }
}

// Both ways to ask for one channel, -a and -m m, meet the same limit. The rates 224 and 384 are
// legal at 44.1 kHz for two channels, so it is the channel count that rules them out.
TEST_F(Cli, SingleChannelAbove192kbpsIsRefused) {
    for (const std::vector<std::string>& opts : {std::vector<std::string>{"-a", "-b", "224"},
                                                 std::vector<std::string>{"-m", "m", "-b", "384"}}) {
        std::vector<std::string> args = opts;
        args.insert(args.begin(), "-f");
        args.insert(args.end(), {input, output});
        const RunResult r = quavrel(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "not allowed for a single-channel stream")) << r.err;
        // The list offered ends at 192, the highest rate for one channel, and leaves out the four
        // above it.
        EXPECT_TRUE(contains(r.err, "32, 48, 56, 64, 80, 96, 112, 128, 160, 192\n"));
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

TEST_F(Cli, OutputNameAndFileErrors) {
    // Default output name: the extension replaced by .mp2.
    const std::string wav = dir.file("song.raw");
    std::filesystem::copy_file(input, wav);
    // The empty words around the name are skipped. If the last one counted as an output name, no
    // name would be derived from the input.
    RunResult r = quavrel({"-f", "", wav, ""});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir.file("song.mp2")));
    EXPECT_TRUE(contains(r.out, "Output File: '" + dir.file("song.mp2") + "'\n"));

    // An output name equal to the input would destroy the input.
    const std::string before = read_file(wav);
    r = quavrel({"-f", wav, wav});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "is the input file")) << r.err;
    EXPECT_EQ(read_file(wav), before);
    // The path now contains "/./": another spelling of the same file, which a plain comparison of
    // the two names would miss.
    const std::string alias = dir.file("./song.raw");
    r = quavrel({"-f", wav, alias});
    EXPECT_EQ(r.exit_code, 1);
    // The exit code alone would not show that the input survived, so its content is compared
    // again.
    EXPECT_EQ(read_file(wav), before);

    r = quavrel({"-f", dir.file("missing.raw"), output});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Could not find \"" + dir.file("missing.raw") + "\".\n"));

    // The first name is an existing folder, the second lies in a folder that does not exist. Both
    // fail when the output is created, and the message carries the system's reason.
    for (const auto& [bad, reason] : {std::pair{dir.path(), "Is a directory"},
                                      std::pair{dir.file("no/such/dir/out.mp2"), "No such file or directory"}}) {
        r = quavrel({"-f", input, bad});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "Could not create \"" + bad + "\": " + reason + ".\n")) << r.err;
    }
    if (geteuid() != 0) {  // root writes everywhere
        const std::string locked = dir.file("locked");
        std::filesystem::create_directory(locked);
        // The folder can be read and entered but not written to, so creating a file in it fails.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        r = quavrel({"-f", input, locked + "/out.mp2"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "Could not create \"" + locked + "/out.mp2\": Permission denied.\n")) << r.err;
    }

    // This device can be opened but refuses the data, so the error comes from writing and not from
    // creating. The run must then not claim to be done.
    r = quavrel({"-f", input, "/dev/full"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Could not write \"/dev/full\"")) << r.err;
    EXPECT_FALSE(contains(r.out, "Done"));
}

TEST_F(Cli, StreamToStandardOutputKeepsTheReportOut) {
    // A run into an ordinary file gives the bytes to compare with.
    ASSERT_EQ(quavrel({"-f", input, output}).exit_code, 0);
    const RunResult r = quavrel({"-f", input, "/dev/stdout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, read_file(output));  // nothing but the stream
    // The report moves to standard error as a whole, from the file names to the closing line;
    // mixed into standard output it would corrupt the stream.
    EXPECT_TRUE(contains(r.err, "Output File: '/dev/stdout'\n"));
    EXPECT_TRUE(contains(r.err, "\nDone\n"));
}

TEST_F(Cli, LongFileNames) {
    std::string deep = dir.path();
    // Six folders of 61 characters with their slash make 366, and the file name adds 205, so the
    // path passes 570 characters while each single name stays below the usual limit of 255.
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(60, static_cast<char>('a' + i));
        std::filesystem::create_directory(deep);
    }
    const std::string in = deep + "/" + std::string(200, 'x') + ".raw";
    std::filesystem::copy_file(input, in);
    // No output is named, so the derived name has to cope with the length as well.
    const RunResult r = quavrel({"-f", in});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::exists(deep + "/" + std::string(200, 'x') + ".mp2"));
}

TEST_F(Cli, TableDirectory) {
    const std::string missing = dir.file("nowhere");
    // The last argument sets the variable for this run. The first table looked for is missing, and
    // the messages must name both the folder and the table.
    RunResult r = run(quavrel_bin(), {"-f", input, output}, "", "MPEGTABLES=" + missing);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "OpenTable: could not find " + missing + "/alloc_1\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Check MPEGTABLES directory '" + missing + "'\n"));
    EXPECT_TRUE(contains(r.err, "Please check bit allocation table alloc_1\n"));
    EXPECT_FALSE(std::filesystem::exists(output));  // a refused run creates no output

    // A directory name longer than any fixed buffer works.
    std::string deep = dir.path();
    // Three folders of 101 characters with their slash add 303 to the path before the tables are
    // copied below them.
    for (int i = 0; i < 3; ++i) {
        deep += "/" + std::string(100, static_cast<char>('k' + i));
        std::filesystem::create_directory(deep);
    }
    std::filesystem::copy(QUAVREL_TABLES, deep + "/tables");
    r = run(quavrel_bin(), {"-f", input, output}, "", "MPEGTABLES=" + deep + "/tables");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // This line in the report shows that the tables were read from the folder.
    EXPECT_TRUE(contains(r.out, "using bit allocation table alloc_1\n"));

    // Without MPEGTABLES the built-in tables are used: a folder named tables
    // (empty, or holding a broken table) in the working directory changes nothing.
    ASSERT_EQ(run(quavrel_bin(), {input, output}).exit_code, 0);
    const std::string expected = read_file(output);
    const std::string work = dir.file("work");
    std::filesystem::create_directories(work + "/tables");
    // The first round leaves the folder empty, the second puts a broken table in it. A program
    // that looked there would fail or encode differently.
    for (const bool broken : {false, true}) {
        if (broken) write_file(work + "/tables/alloc_1", "garbage\n");
        // The output is removed first, so that a file left by an earlier run cannot pass the
        // comparison.
        std::filesystem::remove(output);
        // The shell changes into the work folder, given as $1, before exec starts the program,
        // given as $0, so that a folder named tables lies in the program's working directory.
        r = run("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" \"$2\" \"$3\"", quavrel_bin(), work, input, output}, "",
                "MPEGTABLES");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(output), expected);
    }
}

}  // namespace
