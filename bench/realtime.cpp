// Encoding speed of the program in multiples of real time, per mode, on 44.1
// kHz stereo music at 192 kbps. Each run is a separate process, timed from
// start to exit.
//
//   quavrel_bench [SECONDS] [--program PATH] [--against PATH] [--reps N]
//                 [--threads LIST] [--ceiling N] [--input FILE.raw] [--synthetic]
//
// SECONDS: length of the test signal (default 180). The signal is real music
// decoded with sox from the game music installed under /usr/share/games
// when both are there, else a synthetic music-like signal (--synthetic
// forces that). --input takes raw 16-bit stereo 44.1 kHz PCM instead.
// --against PATH times a second build in the same run: the runs of the two
// alternate, and the ratio per mode compares their fastest runs (the other
// build runs on one thread). --threads LIST gives the thread counts of this
// build (-j), comma-separated, 0 for one per core (default 1,2,4,0); each
// count's speed-up over one thread is printed too. --ceiling N shows what
// the machine allows N threads: N one-thread runs at once, each on its own
// N-th of the signal (a perfect split with nothing shared), timed as one.
// The -x rows also give their time over the same mode without -x, at the
// first and at the last thread count of LIST (runs interleaved with it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr long kRate = 44100;

void write_synthetic(const std::string& path, double seconds) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> pcm(2 * n);
    uint32_t seed = 7;
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 554.37};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const int note = static_cast<int>(t * 4) % 5;
        for (int c = 0; c < 2; ++c) {
            double v = 0;
            for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * notes[(note + c) % 5] * h * t) / h;
            seed = seed * 1664525u + 1013904223u;
            v = v * 0.25 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t)) + 0.02 * ((seed >> 8) / 8388608.0 - 1.0);
            pcm[2 * i + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(pcm.data(), 2, pcm.size(), f) != pcm.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// Starts argv with the output streams sent to /dev/null; returns its pid
// (-1 if it could not start).
pid_t start(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err != 0 ? -1 : pid;
}

// The exit status of a started process (-1 if it did not exit normally).
int finish(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int run(const std::vector<std::string>& words) { return finish(start(words)); }

// Cuts a raw stereo 16-bit file into `n` consecutive slices.
std::vector<std::string> write_slices(const std::string& path, int n, const fs::path& dir) {
    std::vector<char> all;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[1 << 16];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + got);
        std::fclose(f);
    }
    const size_t frames = all.size() / 4;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        const size_t a = frames * static_cast<size_t>(i) / static_cast<size_t>(n) * 4;
        const size_t b = frames * static_cast<size_t>(i + 1) / static_cast<size_t>(n) * 4;
        names.push_back((dir / ("slice" + std::to_string(i) + ".raw")).string());
        std::FILE* f = std::fopen(names.back().c_str(), "wb");
        if (!f || std::fwrite(all.data() + a, 1, b - a, f) != b - a) {
            std::fprintf(stderr, "cannot write %s\n", names.back().c_str());
            std::exit(1);
        }
        std::fclose(f);
    }
    return names;
}

bool have_sox() { return run({"sox", "--version"}) == 0; }

// Real music: tracks decoded, joined and cut to `seconds`.
bool write_music(const std::string& path, double seconds) {
    const fs::path dir = "/usr/share/games/wesnoth/1.16/data/core/music";
    const char* names[] = {"battle", "knolls", "northerners", "elvish-theme", "heroes_rite", "underground"};
    std::vector<std::string> words = {"sox", "-V1"};
    for (const char* n : names)
        if (fs::exists(dir / (std::string(n) + ".ogg"))) words.push_back((dir / (std::string(n) + ".ogg")).string());
    if (words.size() == 2 || !have_sox()) return false;
    char len[32];
    std::snprintf(len, sizeof len, "%.3f", seconds);
    words.insert(words.end(), {"-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", "-t", "raw", path,
                               "trim", "0", len});
    if (run(words) != 0) return false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size >= static_cast<uintmax_t>(seconds * kRate) * 4 - 4;
}

struct Mode {
    const char* name;
    std::vector<std::string> options;
    int baseline = -1;  // the mode this one is timed against (its time over the baseline's), or -1
};

// A program to time; later variants of one program (-j N) fit here too.
struct Variant {
    std::string label;
    std::string program;
    std::vector<std::string> extra;
    int slices = 0;  // runs at once on slices of the signal, or 0 for one run on all of it
};

struct Timing {
    std::vector<double> seconds;
    bool failed = false;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s.size() % 2 ? s[s.size() / 2] : 0.5 * (s[s.size() / 2 - 1] + s[s.size() / 2]);
    }
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: quavrel_bench [SECONDS] [--program PATH] [--against PATH] [--reps N]\n"
                 "                     [--threads LIST] [--ceiling N] [--input FILE.raw] [--synthetic]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 180.0;
    std::string program = QUAVREL_BIN, against, input, threads = "1,2,4,0";
    int reps = 0, ceiling = 0;
    bool synthetic = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) usage();
            return std::string(argv[++i]);
        };
        if (a == "--program") program = value();
        else if (a == "--against") against = value();
        else if (a == "--reps") reps = std::atoi(value().c_str());
        else if (a == "--input") input = value();
        else if (a == "--threads") threads = value();
        else if (a == "--ceiling") ceiling = std::atoi(value().c_str());
        else if (a == "--synthetic") synthetic = true;
        else if (!a.empty() && a[0] != '-' && std::atof(a.c_str()) > 0) seconds = std::atof(a.c_str());
        else usage();
    }
    if (reps <= 0) reps = against.empty() ? 3 : 5;
    if (!std::getenv("MPEGTABLES")) setenv("MPEGTABLES", QUAVREL_TABLES, 1);

    const fs::path dir = fs::temp_directory_path() / ("quavrel-bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string out = (dir / "out.mp2").string();
    std::string signal;
    if (!input.empty()) {
        signal = "given input";
        std::error_code ec;
        const auto size = fs::file_size(input, ec);
        if (ec) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 2;
        }
        seconds = static_cast<double>(size) / (4.0 * kRate);
    } else {
        input = (dir / "in.raw").string();
        if (!synthetic && write_music(input, seconds)) {
            signal = "music";
        } else {
            signal = "synthetic music-like signal";
            write_synthetic(input, seconds);
        }
    }

    const Mode modes[] = {
        {"fast (-f)", {"-f"}},
        {"model 1 (default)", {}},
        {"model 2 (-p 2)", {"-p", "2"}},
        {"quick (-q 10)", {"-q", "10"}},
        {"vbr (-v 5, model 1)", {"-v", "5"}},
        {"stereo 384 crc (-m s -b 384 -e)", {"-m", "s", "-b", "384", "-e"}},
        {"model 1 -x", {"-x"}, 1},
        {"model 2 -x (-p 2 -x)", {"-p", "2", "-x"}, 2},
    };
    std::vector<Variant> variants;
    for (size_t at = 0; at <= threads.size();) {
        const size_t comma = std::min(threads.find(',', at), threads.size());
        const std::string n = threads.substr(at, comma - at);
        at = comma + 1;
        if (n.empty()) continue;
        const std::string label =
            n == "0" ? "-j all (" + std::to_string(std::thread::hardware_concurrency()) + ")" : "-j " + n;
        variants.push_back({label, program, {"-j", n}});
    }
    if (variants.empty()) usage();
    const size_t threaded = variants.size();
    if (!against.empty()) variants.push_back({"against", against, {}});
    std::vector<std::string> slices;
    if (ceiling > 0) {
        variants.push_back({std::to_string(ceiling) + " at once", program, {}, ceiling});
        slices = write_slices(input, ceiling, dir);
    }

    std::printf("%.1f s of 44.1 kHz stereo (%s), 192 kbps unless given; best of %d runs\n", seconds,
                signal.c_str(), reps);
    for (size_t v = 0; v < variants.size(); ++v)
        std::printf("  %-8s %s\n", variants[v].label.c_str(), variants[v].program.c_str());

    std::vector<std::vector<Timing>> t(std::size(modes), std::vector<Timing>(variants.size()));
    for (int r = 0; r < reps; ++r)
        for (size_t m = 0; m < std::size(modes); ++m)
            for (size_t k = 0; k < variants.size(); ++k) {
                // Alternate which build goes first, so neither always meets a warm or busy machine.
                const size_t v = (r % 2 == 0) ? k : variants.size() - 1 - k;
                const Variant& var = variants[v];
                auto command = [&](const std::string& in, const std::string& to) {
                    std::vector<std::string> words = {var.program};
                    words.insert(words.end(), var.extra.begin(), var.extra.end());
                    words.insert(words.end(), modes[m].options.begin(), modes[m].options.end());
                    words.insert(words.end(), {in, to});
                    return words;
                };
                const auto t0 = std::chrono::steady_clock::now();
                bool ok = true;
                if (var.slices == 0) {
                    ok = run(command(input, out)) == 0;
                } else {
                    std::vector<pid_t> pids;
                    for (int i = 0; i < var.slices; ++i)
                        pids.push_back(start(command(slices[static_cast<size_t>(i)], out + std::to_string(i))));
                    for (pid_t pid : pids) ok = finish(pid) == 0 && ok;
                }
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (!ok) t[m][v].failed = true;
                t[m][v].seconds.push_back(s);
            }

    std::printf("\n%-34s", "mode (x real time: best, median)");
    for (const Variant& var : variants) std::printf(" %20s", var.label.c_str());
    if (!against.empty()) std::printf(" %14s", "vs against");
    for (size_t v = 1; v < threaded; ++v) std::printf(" %9s", (variants[v].label + "/1").c_str());
    if (ceiling > 0) std::printf(" %11s", "at once/1");
    // A -x row's time over its mode without -x, at the first and the last thread count of this build.
    std::printf(" %14s", "time/without");
    std::printf("\n");
    for (size_t m = 0; m < std::size(modes); ++m) {
        std::printf("%-34s", modes[m].name);
        for (size_t v = 0; v < variants.size(); ++v) {
            const Timing& x = t[m][v];
            if (x.failed) std::printf(" %20s", "failed");
            else std::printf("   %8.1f  (%7.1f)", seconds / x.best(), seconds / x.median());
        }
        // This build on its first thread count against the other build.
        if (!against.empty()) {
            if (!t[m][0].failed && !t[m][threaded].failed)
                std::printf(" %13.2fx", t[m][threaded].best() / t[m][0].best());
            else
                std::printf(" %14s", "-");
        }
        for (size_t v = 1; v < threaded; ++v) {
            if (!t[m][0].failed && !t[m][v].failed) std::printf(" %8.2fx", t[m][0].best() / t[m][v].best());
            else std::printf(" %9s", "-");
        }
        if (ceiling > 0) {
            const Timing& c = t[m][variants.size() - 1];
            if (!t[m][0].failed && !c.failed) std::printf(" %10.2fx", t[m][0].best() / c.best());
            else std::printf(" %11s", "-");
        }
        if (modes[m].baseline >= 0) {
            const auto& base = t[static_cast<size_t>(modes[m].baseline)];
            const size_t last = threaded - 1;
            if (!t[m][0].failed && !base[0].failed && !t[m][last].failed && !base[last].failed)
                std::printf("  %5.2fx %5.2fx", t[m][0].best() / base[0].best(), t[m][last].best() / base[last].best());
        }
        std::printf("\n");
    }
    fs::remove_all(dir);
    return 0;
}
