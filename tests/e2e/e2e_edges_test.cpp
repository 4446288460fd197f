// The programs at the edges of a run, through real pipes and files: streams
// whose WAV size is a placeholder, input with no audio, headerless formats,
// "-" for standard input and output, a write that fails midway, and where
// each message goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support.h"

using namespace qtest;
namespace fs = std::filesystem;

namespace {

void put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A canonical WAV header: `format` 1 (integer PCM) or 3 (float).
std::string wav_header(int format, int channels, long rate, int bits, uint32_t data_size) {
    std::string s = "RIFF";
    put32(s, data_size > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : 36 + data_size);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, static_cast<uint32_t>(format));
    put16(s, static_cast<uint32_t>(channels));
    put32(s, static_cast<uint32_t>(rate));
    put32(s, static_cast<uint32_t>(rate * channels * bits / 8));
    put16(s, static_cast<uint32_t>(channels * bits / 8));
    put16(s, static_cast<uint32_t>(bits));
    s += "data";
    put32(s, data_size);
    return s;
}

// Runs `command` with /bin/sh; $0 is the program, $1.. the words.
RunResult shell(const std::string& command, std::vector<std::string> words, const std::string& env = "") {
    words.insert(words.begin(), {"-c", command, quavrel_bin()});
    return run("/bin/sh", words, "", env);
}

bool whole_frames(const std::string& bytes) {
    size_t sum = 0;
    for (const auto& f : walk_frames(bytes)) sum += f.length;
    return sum == bytes.size();
}

class Edges : public ::testing::Test {
protected:
    TempDir dir;
};

// A writer to a pipe cannot go back to fill in the WAV sizes and leaves a
// placeholder: the stream is read to its end, also past 2 GiB.
TEST_F(Edges, PlaceholderSizeOnAPipeIsReadToTheEnd) {
    const std::string header = dir.file("header");
    // 10 s of 48 kHz stereo past the placeholder's 0x7FFFF000 bytes.
    const uint64_t bytes = 0x7FFFF000ull + 10ull * 48000 * 4;
    write_file(header, wav_header(1, 2, 48000, 16, 0x7FFFF000u));
    const RunResult r = shell("{ cat \"$1\"; head -c $2 /dev/zero; } | exec \"$0\" -f -j 4 - \"$3\"",
                              {header, std::to_string(bytes), dir.file("big.mp2")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 536,989,888 sample frames at 48 kHz.
    EXPECT_TRUE(contains(r.out, "Encoded 3:06:34.789 of audio in ")) << r.out;
    EXPECT_FALSE(contains(r.err, "ends before")) << r.err;
    EXPECT_TRUE(whole_frames(read_file(dir.file("big.mp2"))));
}

// From a regular file the declared size holds; a file cut short is encoded
// as far as it goes, with a warning that says how much was announced and read.
TEST_F(Edges, WavCutShortIsEncodedWithAWarning) {
    const auto pcm = tones({{{440, 0.3}}}, 2, 44100, 2.0);
    const std::string full = wav_bytes(pcm, 2, 44100);
    const std::string cut = dir.file("cut.wav");
    write_file(cut, full.substr(0, 44 + 44100 * 4 / 2));  // 0.5 s of 2
    const std::string warning =
        "Warning: \"" + cut + "\" ends before its sound data does: 2.000 s announced, 0.500 s read.\n";
    RunResult r = run(quavrel_bin(), {"-f", cut, dir.file("cut.mp2")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, warning)) << r.err;
    EXPECT_FALSE(contains(r.out, "Warning")) << r.out;
    EXPECT_TRUE(contains(r.out, "Encoded 0:00:00.500 of audio")) << r.out;
    // Through a pipe a real size is kept too.
    r = shell("cat \"$1\" | exec \"$0\" -f - \"$2\"", {cut, dir.file("pipe.mp2")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ends before its sound data does: 2.000 s announced, 0.500 s read.\n")) << r.err;
    EXPECT_EQ(read_file(dir.file("pipe.mp2")), read_file(dir.file("cut.mp2")));
    // A whole file has nothing to warn about; a file holding more than its
    // size stops at the size.
    write_file(cut, full + std::string(40000, '\x55'));
    r = run(quavrel_bin(), {"-f", cut, dir.file("whole.mp2")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(contains(r.err, "Warning")) << r.err;
    EXPECT_TRUE(contains(r.out, "Encoded 0:00:02.000 of audio")) << r.out;
}

// Input without a single sample is a refused run: an existing output keeps
// its bytes and none is created.
TEST_F(Edges, InputWithNoAudioLeavesTheOutputAlone) {
    const std::string empty = dir.file("empty.raw"), header_only = dir.file("header.wav");
    write_file(empty, "");
    write_file(header_only, wav_header(1, 2, 44100, 16, 0));
    const std::string keep = dir.file("keep.mp2"), fresh = dir.file("fresh.mp2");
    struct C {
        const char* what;
        std::string command;
        std::string input;
    } cases[] = {
        {"empty file", "exec \"$0\" -f \"$1\" \"$2\"", empty},
        {"empty pipe", "cat \"$1\" | exec \"$0\" -f /dev/stdin \"$2\"", empty},
        {"failed producer", "false | exec \"$0\" -f - \"$2\"", empty},
        {"header without samples", "exec \"$0\" -f \"$1\" \"$2\"", header_only},
        {"header without samples, piped", "cat \"$1\" | exec \"$0\" -f - \"$2\"", header_only},
    };
    for (const C& c : cases) {
        write_file(keep, "precious bytes");
        RunResult r = shell(c.command, {c.input, keep});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_TRUE(contains(r.err, ": nothing to encode; \"" + keep + "\" is left as it was.\n")) << c.what << r.err;
        EXPECT_FALSE(contains(r.out, "Done")) << c.what;
        EXPECT_EQ(read_file(keep), "precious bytes") << c.what;
        r = shell(c.command, {c.input, fresh});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_FALSE(fs::exists(fresh)) << c.what;
    }
}

// The format of headerless input: channels, sample size, encoding and byte
// order. Each spelling of the same audio gives the stream of a WAV file.
TEST_F(Edges, HeaderlessFormatOptions) {
    const auto pcm = music(2, 44100, 1.0);
    const std::string wav = dir.file("ref.wav");
    write_wav(wav, pcm, 2, 44100);
    auto encode = [&](const std::vector<std::string>& args, const std::string& input) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {input, dir.file("x.mp2")});
        const RunResult r = run(quavrel_bin(), a);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(dir.file("x.mp2"));
    };
    // Stereo PCM coded as one channel: mixed down, not read as one channel
    // at twice the length.
    const std::string raw = dir.file("stereo.raw");
    write_raw(raw, pcm);
    EXPECT_EQ(encode({"-f", "-m", "m", "--raw-channels", "2"}, raw), encode({"-f", "-m", "m"}, wav));
    EXPECT_NE(encode({"-f", "-m", "m"}, raw), encode({"-f", "-m", "m"}, wav));  // today's rule without it
    // Big-endian 16-bit.
    std::string be;
    for (const int16_t v : pcm) {
        be.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
        be.push_back(static_cast<char>(v & 0xFF));
    }
    write_file(dir.file("be.raw"), be);
    const std::string ref16 = encode({"-f"}, wav);
    EXPECT_EQ(encode({"-f", "--raw-endian", "big"}, dir.file("be.raw")), ref16);
    EXPECT_EQ(encode({"-f", "--raw-endian=big", "--raw-bits", "16"}, dir.file("be.raw")), ref16);
    // 24-bit and 32-bit float against WAV files of the same bytes.
    std::string s24, f32;
    for (const int16_t v : pcm) {
        const int32_t w = v * 256 + 77;
        s24.push_back(static_cast<char>(w & 0xFF));
        s24.push_back(static_cast<char>((w >> 8) & 0xFF));
        s24.push_back(static_cast<char>((w >> 16) & 0xFF));
        const float f = static_cast<float>(v) / 32768.0f * 0.7f;
        char b[4];
        std::memcpy(b, &f, 4);
        f32.append(b, 4);
    }
    write_file(dir.file("s24.raw"), s24);
    write_file(dir.file("s24.wav"), wav_header(1, 2, 44100, 24, static_cast<uint32_t>(s24.size())) + s24);
    EXPECT_EQ(encode({"-f", "--raw-bits", "24"}, dir.file("s24.raw")), encode({"-f"}, dir.file("s24.wav")));
    write_file(dir.file("f32.raw"), f32);
    write_file(dir.file("f32.wav"), wav_header(3, 2, 44100, 32, static_cast<uint32_t>(f32.size())) + f32);
    EXPECT_EQ(encode({"-f", "--raw-encoding", "float"}, dir.file("f32.raw")), encode({"-f"}, dir.file("f32.wav")));
    // A header wins over the options, with a word.
    const RunResult r = run(quavrel_bin(), {"-f", "--raw-bits", "24", wav, dir.file("w.mp2")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.err, "the --raw options are for headerless input; \"" + wav + "\" has a header")) << r.err;
    EXPECT_EQ(read_file(dir.file("w.mp2")), ref16);
}

// "-" is standard input as the input's name and standard output as the output's.
TEST_F(Edges, DashIsStandardInputAndOutput) {
    const std::string wav = dir.file("song.wav");
    write_wav(wav, tones({{{440, 0.3}}}, 2, 44100, 0.5), 2, 44100);
    ASSERT_EQ(run(quavrel_bin(), {"-f", wav, dir.file("ref.mp2")}).exit_code, 0);
    const std::string ref = read_file(dir.file("ref.mp2"));

    RunResult r = run(quavrel_bin(), {"-f", wav, "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ref);  // the stream alone: the report went to the error stream
    EXPECT_TRUE(contains(r.err, "Output File: '-'\n"));
    EXPECT_FALSE(fs::exists(dir.file("song.mp2")));

    r = shell("cat \"$1\" | exec \"$0\" -f - \"$2\"", {wav, dir.file("in.mp2")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Reading from stdin\nParsing Wave File Header\n")) << r.out;
    EXPECT_EQ(read_file(dir.file("in.mp2")), ref);

    r = shell("cat \"$1\" | \"$0\" -f - - | cat > \"$2\"", {wav, dir.file("both.mp2")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("both.mp2")), ref);

    // "--" ends the options: a file named like one is still a file.
    fs::copy_file(wav, dir.file("-f"));
    r = shell("cd \"$1\" && exec \"$0\" -f -- -f dash.mp2", {dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("dash.mp2")), ref);

    // A name that opens with a dot has no extension to replace.
    fs::copy_file(wav, dir.file(".hidden"));
    r = run(quavrel_bin(), {"-f", dir.file(".hidden")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file(".hidden.mp2")), ref);
}

// A write that fails midway (here at a file-size limit) leaves the file cut
// back to its last whole frame, which decodes, and says so on a line of its
// own after the frame counter.
TEST_F(Edges, WriteErrorCutsBackToTheLastWholeFrame) {
    const std::string raw = dir.file("in.raw"), out = dir.file("out.mp2"), err = dir.file("err");
    write_raw(raw, tones({{{440, 0.3}}}, 2, 44100, 10.0));
    for (const char* threads : {"1", "4"}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            dup2(e, 1);
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{100000, 100000};  // not a multiple of any frame length
            setrlimit(RLIMIT_FSIZE, &limit);
            execl(quavrel_bin(), quavrel_bin(), "-f", "-j", threads, raw.c_str(), out.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string bytes = read_file(out);
        EXPECT_GT(bytes.size(), 90000u);
        EXPECT_LT(bytes.size(), 100000u);
        EXPECT_TRUE(whole_frames(bytes)) << bytes.size();
        const MadCheck mad = check_mad(out);
        EXPECT_EQ(mad.errors, 0) << mad.first_error;
        EXPECT_EQ(static_cast<size_t>(mad.frames), walk_frames(bytes).size());
        const std::string messages = read_file(err);
        // The counter's line is ended before any message.
        for (size_t at = messages.find('\r'); at != std::string::npos; at = messages.find('\r', at + 1))
            EXPECT_TRUE(at + 1 < messages.size() && (messages[at + 1] == '[' || messages[at + 1] == '\n'))
                << messages.substr(at, 40);
        EXPECT_TRUE(contains(messages, "Could not write \"" + out + "\": File too large; the file was cut back "
                                       "to its last whole frame (" +
                                           std::to_string(walk_frames(bytes).size()) + " frames, " +
                                           std::to_string(bytes.size()) + " bytes)\n"))
            << messages;
        EXPECT_FALSE(contains(messages, "Done"));
    }
}

// Where each message goes: every error and warning on the error stream, the
// report and the recognition messages on standard output.
TEST_F(Edges, MessagesAndTheirStreams) {
    const std::string raw = dir.file("in.raw"), out = dir.file("out.mp2");
    write_raw(raw, tones({{{440, 0.3}}}, 2, 44100, 0.3));
    const std::string wav22 = dir.file("in22.wav");
    write_wav(wav22, tones({{{440, 0.3}}}, 2, 22050, 0.3), 2, 22050);
    const std::string wav8 = dir.file("in8.wav");
    write_wav(wav8, tones({{{440, 0.3}}}, 1, 8000, 0.3), 1, 8000);
    const std::string text = dir.file("notes.txt");
    write_file(text, "just some words, not audio at all\n");
    std::string aiff = "FORM";
    {
        // One channel at 8 kHz: COMM then SSND, big-endian.
        auto be32 = [](std::string& s, uint32_t v) {
            for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        std::string body = "AIFFCOMM";
        be32(body, 18);
        body += std::string("\x00\x01", 2);
        be32(body, 100);
        body += std::string("\x00\x10", 2);
        body += std::string("\x40\x0B\xFA\x00\x00\x00\x00\x00\x00\x00", 10);  // 8000.0
        body += "SSND";
        be32(body, 8 + 200);
        be32(body, 0);
        be32(body, 0);
        body += std::string(200, '\0');
        be32(aiff, static_cast<uint32_t>(body.size()));
        aiff += body;
    }
    write_file(dir.file("s8k.aiff"), aiff);

    enum Where { OUT, ERR };
    struct C {
        std::vector<std::string> args;
        Where where;
        std::string text;
        int code;
    } cases[] = {
        {{raw, out}, OUT, "192 kbps MPEG-1 Layer II j-stereo Psy model 1 \n", 0},
        {{raw, out}, OUT, "No header found. Assuming Raw PCM sound file\n", 0},
        {{dir.file("missing.raw"), out}, ERR, "Could not find \"" + dir.file("missing.raw") + "\".\n", 1},
        {{raw, raw}, ERR, "Output file \"" + raw + "\" is the input file; refusing to overwrite it.\n", 1},
        {{raw, dir.path()}, ERR, "Could not create \"" + dir.path() + "\": Is a directory.\n", 1},
        {{wav8, out}, OUT, "Resampling 8 kHz to 16 kHz\n", 0},
        {{dir.file("s8k.aiff"), out}, OUT, "Resampling 8 kHz to 16 kHz\n", 0},
        {{text, out}, ERR, "Input \"" + text + "\" is text and could not be read as audio: ", 1},
        {{"-p", "2", wav22, out}, ERR, ": psychoacoustic model 2 does not support 22.05 kHz;", 255},
        {{"-b", "100", raw, out}, ERR, "BitrateIndex: 100 is not a legal bitrate\nLegal bitrates at 44.1 kHz: ", 1},
        {{"-s", "32000", raw, out}, ERR, ": -s takes the sampling rate in kHz: 16, 22.05, 24, 32, 44.1 or 48, not 32000\n", 1},
        {{"--bitrate", "128", raw, out}, ERR, ": unrec option --bitrate\n", 1},
        {{"-q", "-2", raw, out}, ERR, ": -q interval must be 0 or more, not -2\n", 1},
    };
    for (const C& c : cases) {
        const RunResult r = run(quavrel_bin(), c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.text << r.out << r.err;
        const std::string& right = c.where == OUT ? r.out : r.err;
        const std::string& wrong = c.where == OUT ? r.err : r.out;
        EXPECT_TRUE(contains(right, c.text)) << c.text << "\n--\n" << right;
        EXPECT_FALSE(contains(wrong, c.text)) << c.text;
    }
    // With standard output thrown away the reason is still shown.
    const RunResult r = shell("exec \"$0\" \"$1\" \"$2\" >/dev/null", {dir.file("missing.raw"), out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Could not find")) << r.err;
}

// A signal while the input stalls before the first frame: the run ends at
// once, and an existing output keeps its bytes.
TEST_F(Edges, SignalWhileWaitingForTheFirstFrame) {
    const std::string keep = dir.file("keep.mp2");
    write_file(keep, "precious bytes");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(feed[0], 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(feed[0]);
        close(feed[1]);
        execl(quavrel_bin(), quavrel_bin(), "-f", "-", keep.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    ASSERT_EQ(write(feed[1], "\x01\x02\x03\x04", 4), 4);  // a stream begins, then stalls
    usleep(200000);
    kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the run kept waiting";
    }
    close(feed[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(read_file(keep), "precious bytes");
}

}  // namespace
