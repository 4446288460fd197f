// The program between real pipes, FIFOs, sockets and terminals: the stream
// that comes through is exactly the one written to a file, whatever carries
// it; an interrupted run leaves whole frames; a terminal shows more progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support.h"

using namespace qtest;

namespace {

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

RunResult shell(const std::string& command) { return run("/bin/sh", {"-c", command}); }

class Pipes : public ::testing::Test {
protected:
    void SetUp() override {
        input = dir.file("in.raw");
        samples = tones({{{440, 0.3}}, {{660, 0.3}}}, 2, 44100, 2.0);
        write_raw(input, samples);
        const RunResult r = run(quavrel_bin(), {"-e", input, dir.file("file.mp2")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        reference = read_file(dir.file("file.mp2"));
        ASSERT_FALSE(reference.empty());
    }
    // The stream that came through: identical to the file's, and it decodes.
    void expect_stream(const std::string& path, const std::string& what) {
        EXPECT_EQ(read_file(path), reference) << what;
        const Decoded d = decode_mpg123(path);
        EXPECT_TRUE(d.ok) << what << ": " << d.error;
        const MadCheck mad = check_mad(path);
        EXPECT_EQ(mad.errors, 0) << what << ": " << mad.first_error;
    }
    std::string command(const std::string& output) const {
        return sh_quote(quavrel_bin()) + " -e " + sh_quote(input) + " " + output;
    }
    TempDir dir;
    std::string input, reference;
    std::vector<int16_t> samples;
};

TEST_F(Pipes, StreamThroughAPipeCarriesNoReport) {
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        const std::string out = dir.file("piped.mp2");
        const RunResult r = shell(command(name) + " | cat > " + sh_quote(out));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        expect_stream(out, name);
        // The report went to the error stream.
        EXPECT_TRUE(contains(r.err, std::string("Output File: '") + name + "'\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "\nDone\n"));
    }
}

TEST_F(Pipes, StreamThroughAFifo) {
    const std::string fifo = dir.file("fifo"), out = dir.file("fifo.mp2");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Standard output is the FIFO; and the FIFO named as the output while
    // standard output is the same FIFO.
    for (const std::string& output : {std::string("/dev/stdout"), sh_quote(fifo)}) {
        const RunResult r = shell("cat " + sh_quote(fifo) + " > " + sh_quote(out) + " & " + command(output) + " > " +
                                  sh_quote(fifo) + "; wait");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        expect_stream(out, output);
        EXPECT_TRUE(contains(r.err, "\nDone\n")) << r.err;
    }
    // A FIFO as the output, with the report on standard output as usual.
    const RunResult r = shell("cat " + sh_quote(fifo) + " > " + sh_quote(out) + " & " + command(sh_quote(fifo)) + "; wait");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_stream(out, "named FIFO");
    EXPECT_TRUE(contains(r.out, "\nDone\n")) << r.out;
}

// A socket cannot be opened by name; the stream goes to descriptor 1 itself.
TEST_F(Pipes, StreamThroughASocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(sv[1], 1);
        const int err = open("/dev/null", O_WRONLY);
        dup2(err, 2);
        close(sv[0]);
        close(sv[1]);
        execl(quavrel_bin(), quavrel_bin(), "-e", input.c_str(), "/dev/stdout", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(sv[1]);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(sv[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(sv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    write_file(dir.file("socket.mp2"), got);
    expect_stream(dir.file("socket.mp2"), "socket");
}

// Threads through a pipe: the same stream as one thread.
TEST_F(Pipes, ThreadsThroughAPipe) {
    for (const char* threads : {"2", "0"}) {
        const std::string out = dir.file("threads.mp2");
        const RunResult r = shell("cat " + sh_quote(input) + " | " + sh_quote(quavrel_bin()) + " -e -j " + threads +
                                  " /dev/stdin " + sh_quote(out));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        expect_stream(out, std::string("-j ") + threads);
    }
    const RunResult bad = run(quavrel_bin(), {"-j", "300", input, dir.file("x.mp2")});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(contains(bad.err, ": -j threads must be 0 to 256, not 300\n")) << bad.err;
}

// A WAV or AIFF file piped in is recognised as the file is.
TEST_F(Pipes, WavAndAiffThroughStandardInput) {
    const std::string wav = dir.file("in.wav");
    write_wav(wav, samples, 2, 44100);
    const std::string out = dir.file("stdin.mp2");
    const RunResult r = shell("cat " + sh_quote(wav) + " | " + sh_quote(quavrel_bin()) + " -e /dev/stdin " + sh_quote(out));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Reading from stdin\nParsing Wave File Header\n")) << r.out;
    expect_stream(out, "WAV on standard input");
}

// SIGINT or SIGTERM mid-run: the frame in progress is finished, the file
// holds whole frames only, and the run ends with the signal's status (the
// feed stays open: the signal ends the wait for more).
TEST_F(Pipes, InterruptedRunLeavesWholeFrames) {
    const std::string pcm = le16(tones({{{440, 0.3}}}, 2, 44100, 1.0));
    for (const int sig : {SIGINT, SIGTERM}) {
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        const std::string out = dir.file("cut.mp2"), err = dir.file("err");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(feed[0], 0);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            dup2(e, 1);
            close(feed[0]);
            close(feed[1]);
            // With threads too: the signal must reach the reading thread.
            execl(quavrel_bin(), quavrel_bin(), "-f", "-j", sig == SIGINT ? "1" : "4", "/dev/stdin", out.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(feed[0]);
        // Feed until frames reach the file, then signal while more comes.
        struct stat st {};
        for (int i = 0; i < 200 && (stat(out.c_str(), &st) != 0 || st.st_size == 0); ++i) {
            ASSERT_EQ(write(feed[1], pcm.data(), pcm.size()), ssize_t(pcm.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(st.st_size, 0);
        kill(pid, sig);
        // The feed stays open: the run must not wait for more.
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the run waited for input after signal " << sig;
        }
        close(feed[1]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        const std::string bytes = read_file(out);
        const auto frames = walk_frames(bytes);
        size_t sum = 0;
        for (const auto& f : frames) sum += f.length;
        EXPECT_EQ(sum, bytes.size()) << "a cut frame at the end";
        EXPECT_EQ(check_mad(out).errors, 0);
        const std::string messages = read_file(err);
        EXPECT_TRUE(contains(messages, "Interrupted by signal " + std::to_string(sig))) << messages;
        EXPECT_FALSE(contains(messages, "\nDone\n"));
        std::remove(out.c_str());
    }
}

// On a terminal the progress line shows the share done, the time and the
// speed; elsewhere it stays the bare frame counter.
TEST_F(Pipes, ProgressOnATerminal) {
    const std::string wav = dir.file("long.wav");
    write_wav(wav, tones({{{440, 0.3}}}, 2, 44100, 30.0), 2, 44100);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        execl(quavrel_bin(), quavrel_bin(), "-f", wav.c_str(), dir.file("tty.mp2").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has gone
        screen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_TRUE(contains(screen, "%  0:00:0")) << screen;
    EXPECT_TRUE(contains(screen, " elapsed  ")) << screen;
    EXPECT_TRUE(contains(screen, "x real time")) << screen;

    const RunResult plain = run(quavrel_bin(), {"-f", wav, dir.file("plain.mp2")});
    EXPECT_TRUE(contains(plain.err, "[  10]\r[  20]\r")) << plain.err;
    EXPECT_FALSE(contains(plain.err, "elapsed"));
}

}  // namespace
