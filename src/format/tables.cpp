/*
 * Finds, opens and validates the bit allocation tables that the encoder's quantizers depend on.
 * OpenTableFile tries the configured directory and then places near the program; TableReader hands
 * out numbered lines, so errors can name the spot; read_bit_alloc checks each entry before storing
 * it. A missing or malformed table goes to fatal, so callers have no error code to check.
 */
#include "format/tables.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#ifndef QUAVREL_TABLE_DIR
// A relative directory is resolved against the current working directory, which is why
// OpenTableFile also looks beside the program.
#define QUAVREL_TABLE_DIR "tables"
#endif
// The installed tables, relative to the installed programs.
#ifndef QUAVREL_INSTALLED_TABLES
#define QUAVREL_INSTALLED_TABLES "../share/quavrel/tables"
#endif

namespace quavrel {

namespace {
constexpr const char* kEnvName = "MPEGTABLES";
// Steps of quantizer classes 0..16.
constexpr int kClassSteps[17] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511,
                                 1023, 2047, 4095, 8191, 16383, 32767, 65535};
}  // namespace

std::string table_directory() {
    const char* env = std::getenv(kEnvName);
    return env ? std::string(env) : std::string(QUAVREL_TABLE_DIR);
}

namespace {

// The directory of the running program, with its trailing slash; empty when unknown.
std::string program_directory() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts long paths silently, so a result that fills the buffer
    // counts as unknown.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    std::string path(buf, static_cast<size_t>(n));
    // The slash stays: "/usr/bin/prog" gives "/usr/bin/". Without any slash, npos + 1 wraps to 0
    // and the result is empty.
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

// Returns an open stream that the caller owns, or null after printing what was tried.
std::FILE* OpenTableFile(const std::string& name, Console& console) {
    const char* env = std::getenv(kEnvName);
    const std::string path = table_directory() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f) return f;
    // Without MPEGTABLES, a program finds the tables beside itself: those of
    // its installation, or in the build tree those of the sources.
    const std::string here = env ? std::string() : program_directory();
    // `here` is empty when the variable is set, so a wrong setting is reported rather than hidden
    // by tables found elsewhere.
    if (!here.empty()) {
        for (const char* dir : {QUAVREL_INSTALLED_TABLES, "tables"}) {
            const std::string beside = here + dir + "/" + name;
            if ((f = std::fopen(beside.c_str(), "r"))) return f;
        }
    }
    // The message names the first path tried, not the fallbacks.
    console.err("OpenTable: could not find %s\n", path.c_str());
    if (env)
        console.err("Check %s directory '%s'\n", kEnvName, env);
    else if (QUAVREL_TABLE_DIR[0] == '/')
        console.err("Check directory '%s' or setenv %s\n", QUAVREL_TABLE_DIR, kEnvName);
    else
        console.err("Check local directory './%s' or setenv %s\n", QUAVREL_TABLE_DIR, kEnvName);
    return nullptr;
}

// Returns the next line without its newline, or false at the end of the file. `any` tells an empty
// line from the end, and lets a last line without a newline through.
bool TableReader::next(std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f_)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(f_)) fail("read error");
    if (!any) return false;
    ++line_no_;
    return true;
}

// Reports the line read last. The two calls rely on fatal not returning; otherwise an empty file
// would print both messages.
void TableReader::fail(const std::string& what) const {
    if (line_no_ == 0) fatal(Stream::Out, 1, "Table %s, line 1: %s (the file is empty)\n", name_.c_str(), what.c_str());
    fatal(Stream::Out, 1, "Table %s, line %d: %s\n", name_.c_str(), line_no_, what.c_str());
}

namespace {

bool blank(const std::string& s) {
    // Carriage returns count as white space, so files with CRLF line ends are accepted; an empty
    // string is blank too.
    return s.find_first_not_of(" \t\r") == std::string::npos;
}

// Parses exactly `n` decimal integers separated by white space.
bool parse_ints(const std::string& s, int* out, int n) {
    const char* p = s.c_str();
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        // No digits, or a value beyond a million either way, is rejected; the limit also catches
        // overflow before the narrowing to int. Earlier elements of `out` may already be written.
        if (end == p || v < -1000000 || v > 1000000) return false;
        out[i] = static_cast<int>(v);
        p = end;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

}  // namespace

// Fills `table` and returns the number of subbands in use. Numbers 1..4 select alloc_1..alloc_4,
// anything else alloc_0.
int read_bit_alloc(int number, AllocTable& table, Console& console) {
    std::string name = "alloc_0";
    if (number >= 1 && number <= 4) name.back() = static_cast<char>('0' + number);

    TableFile file(OpenTableFile(name, console));
    if (!file) fatal(Stream::Out, 1, "Please check bit allocation table %s\n", name.c_str());
    console.out("using bit allocation table %s\n", name.c_str());

    TableReader reader(file.f, name);
    std::string line;
    // The count has to be on the very first line; blank lines are skipped only after it.
    int sblimit = 0;
    if (!reader.next(line) || !parse_ints(line, &sblimit, 1))
        reader.fail("expected the number of subbands");
    if (sblimit < 1 || sblimit > 32) reader.fail("number of subbands outside 1..32");

    bool seen[32][16] = {};
    while (reader.next(line)) {
        if (blank(line)) continue;
        int v[6];
        if (!parse_ints(line, v, 6))
            reader.fail("expected subband, code, steps, bits, group, quant");
        const int sb = v[0], code = v[1];
        if (sb < 0 || sb > 31) reader.fail("subband outside 0..31");
        if (code < 0 || code > 15) reader.fail("allocation code outside 0..15");
        AllocEntry e{v[2], v[3], v[4], v[5]};
        if (code == 0) {
            // For code 0, bits is the width of the allocation field, and class 0 makes the
            // encoder's lookup for an unallocated subband read snr[0].
            if (e.bits < 2 || e.bits > 4 || e.quant != 0) reader.fail("code 0 needs bits 2..4 and quant 0");
        } else {
            // Decoders derive the codeword layout from the class: the entry must match it.
            if (e.quant < 0 || e.quant > 16 || e.steps != kClassSteps[e.quant])
                reader.fail("steps do not match the quantizer class");
            // Classes with 3, 5 and 9 steps pack three samples into one codeword: 27, 125 and 729
            // combinations need 5, 7 and 10 bits. Others send three codewords, such as 7 steps in
            // 3 bits each.
            const bool grouped = e.quant == 0 || e.quant == 1 || e.quant == 3;
            const int bits = grouped ? (e.quant == 0 ? 5 : e.quant == 1 ? 7 : 10) : std::bit_width(static_cast<unsigned>(e.steps));
            if (e.group != (grouped ? 1 : 3) || e.bits != bits)
                reader.fail("group or bits do not match the quantizer class");
        }
        // A repeated subband and code replaces the earlier entry.
        table[sb][code] = e;
        seen[sb][code] = true;
    }

    for (int sb = 0; sb < sblimit; ++sb) {
        // The field width says how many codes must exist: 4 bits require codes 0..15, since the
        // allocation climbs through them one by one. Without a line for code 0 the width is
        // unknown, so just that code is checked and reported.
        const int codes = seen[sb][0] ? 1 << table[sb][0].bits : 1;
        for (int c = 0; c < codes; ++c)
            if (!seen[sb][c])
                fatal(Stream::Out, 1, "Table %s: subband %d has no line for code %d\n", name.c_str(), sb, c);
    }
    return sblimit;
}

}  // namespace quavrel
