/*
 * Turns the text of a bit allocation table into entries indexed by subband and code, rejecting
 * inconsistent ones. The first line gives the number of subbands; each later non-blank line gives
 * one entry, checked against its quantizer class before it is stored. A last pass then confirms
 * that each subband below the limit has a line for every code its allocation field can express.
 */
#include "format/allocation_table.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quavrel {

namespace {
// Steps of quantizer classes 0..16.
constexpr int kClassSteps[17] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511,
                                 1023, 2047, 4095, 8191, 16383, 32767, 65535};

bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\r") == std::string::npos;
}

// Parses exactly `n` decimal integers separated by white space.
bool parse_ints(const std::string& s, int* out, int n) {
    const char* p = s.c_str();
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        // strtol leaves end at p when no number follows, so a short line fails here. Out-of-range
        // input saturates, so the limits catch it too and keep the narrowing to int exact.
        if (end == p || v < -1000000 || v > 1000000) return false;
        out[i] = static_cast<int>(v);
        p = end;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

}  // namespace

int read_allocation_table(int number, AllocTable& table, const TableSource& source, const Messages& messages) {
    std::string name = "alloc_0";
    // Any number outside 1..4 reads alloc_0.
    if (number >= 1 && number <= 4) name.back() = static_cast<char>('0' + number);

    std::optional<std::string> text = source.read(name, messages);
    if (!text) fail(QUAVREL_ERROR_TABLE_MISSING, "Please check bit allocation table %s\n", name.c_str());
    messages.notice("using bit allocation table %s\n", name.c_str());

    TableReader reader(std::move(*text), name);
    std::string line;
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
            if (e.bits < 2 || e.bits > 4 || e.quant != 0) reader.fail("code 0 needs bits 2..4 and quant 0");
        } else {
            // Decoders derive the codeword layout from the class: the entry must match it.
            if (e.quant < 0 || e.quant > 16 || e.steps != kClassSteps[e.quant])
                reader.fail("steps do not match the quantizer class");
            // Three grouped samples share one codeword: 3 steps give 27 combinations in 5 bits, 5
            // give 125 in 7, 9 give 729 in 10. Other classes code each sample alone, so 7 steps
            // take 3 bits.
            const bool grouped = e.quant == 0 || e.quant == 1 || e.quant == 3;
            const int bits = grouped ? (e.quant == 0 ? 5 : e.quant == 1 ? 7 : 10) : std::bit_width(static_cast<unsigned>(e.steps));
            if (e.group != (grouped ? 1 : 3) || e.bits != bits)
                reader.fail("group or bits do not match the quantizer class");
        }
        // A repeated subband and code overwrites the earlier entry; pairs without a line keep what
        // the caller's table held.
        table[sb][code] = e;
        seen[sb][code] = true;
    }

    for (int sb = 0; sb < sblimit; ++sb) {
        // A code 0 entry with 4 bits requires codes 0..15, one with 2 bits 0..3. Without code 0
        // the width is unknown, so the single pass reports code 0 itself.
        const int codes = seen[sb][0] ? 1 << table[sb][0].bits : 1;
        for (int c = 0; c < codes; ++c)
            if (!seen[sb][c])
                fail(QUAVREL_ERROR_TABLE_MALFORMED, "Table %s: subband %d has no line for code %d\n", name.c_str(),
                     sb, c);
    }
    return sblimit;
}

}  // namespace quavrel
