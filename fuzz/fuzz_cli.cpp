// Any word list as a command line. Words that are not options are mapped
// onto a fixed set of file names inside a scratch directory, so the fuzzer
// never names files elsewhere.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "run.h"

namespace {

const char* const kNames[] = {"in.raw", "in.wav", "out.mp2", "missing.raw", "in.raw", "in.mp2", "sub/out.mp2", "in"};

// Paths stay absolute: libFuzzer reads its corpus relative to the working directory.
void prepare(const std::string& dir) {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("MPEGTABLES", QUAVREL_TABLES, 1);
    std::vector<uint8_t> pcm(4 * 1152 * 3 + 100);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    fuzz::write_file(dir + "/in.raw", pcm.data(), pcm.size());
    fuzz::write_file(dir + "/in.wav", pcm.data(), pcm.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::scratch_dir();
    prepare(dir);
    if (size > 512) return 0;
    std::vector<std::string> words = {"quavrel"};
    std::string word;
    bool names_only = false;  // after "--" every word is a name
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            // "-" would be standard input or output.
            const bool name = !word.empty() && (names_only || word[0] != '-' || word == "-");
            if (word == "--") names_only = true;
            else if (name) word = dir + "/" + kNames[static_cast<unsigned char>(word[0]) % 8];
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
        if (words.size() > 24) break;
    }
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    try {
        quavrel::app::Run run(fuzz::null_console());
        run.execute(static_cast<int>(argv.size()), argv.data());
    } catch (const quavrel::app::FatalError&) {
    }
    return 0;
}
