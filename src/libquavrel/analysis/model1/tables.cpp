/*
 * Turns the two Model 1 text tables into checked vectors of band edges and threshold entries, then
 * derives the noise-band steps from the edges. Both tables share one layout: a count line, then
 * numbered rows that must come in order with nothing but blanks after the last value. Strict
 * ascent and range checks run row by row while reading. A separate pass then stamps the spectrum
 * lines with the entry that applies to them, indexing by the line numbers checked here.
 */
#include "analysis/model1/internal.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "format/table_source.h"

namespace quavrel::detail {

namespace {

// Moves p past the number only on success, so chained calls walk along one row. The limits keep
// the cast to int in range and also reject input too long for strtol, which saturates beyond them.
bool scan_int(const char*& p, int& out) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < -1000000000L || v > 1000000000L) return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

// strtod also accepts "inf" and "nan", so callers must test for finite values themselves.
bool scan_double(const char*& p, double& out) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) return false;
    out = v;
    p = end;
    return true;
}

bool only_space(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

int read_count(TableReader& reader, int lo, int hi, const char* what) {
    std::string line;
    int n = 0;
    const char* p = nullptr;
    if (!reader.next(line) || !scan_int(p = line.c_str(), n) || !only_space(p))
        reader.fail(std::string("expected the number of ") + what);
    if (n < lo || n > hi) reader.fail(format_text("number of %s outside %d..%d", what, lo, hi));
    return n;
}

std::vector<int> read_band_boundaries(int digit, const TableSource& source, const Messages& messages) {
    std::string name = "2cb1";
    // Replaces the last character, so digit 3 gives "2cb3"; only 0 to 9 form a valid name.
    name[3] = static_cast<char>('0' + digit);
    std::optional<std::string> text = source.read(name, messages);
    if (!text) fail(QUAVREL_ERROR_TABLE_MISSING, "Please check %s boundary table\n", name.c_str());
    TableReader reader(std::move(*text), name);

    // Strictly ascending within 0..512 bounds the count.
    const int crit_band = read_count(reader, 2, LINES + 1, "boundaries");
    std::vector<int> band_edges(static_cast<size_t>(crit_band));
    std::string line;
    for (int i = 0; i < crit_band; ++i) {
        int row = 0, value = 0;
        const char* p = nullptr;
        if (!reader.next(line) || !scan_int(p = line.c_str(), row) || !scan_int(p, value) ||
            row != i)
            fail(QUAVREL_ERROR_TABLE_MALFORMED, "Please check index %d in cbound table %s\n", i, name.c_str());
        if (!only_space(p)) reader.fail("unexpected text after the boundary");
        if (value < 0 || value > LINES) reader.fail("boundary outside 0..512");
        if (i > 0 && value <= band_edges[i - 1]) reader.fail("boundaries not ascending");
        band_edges[i] = value;
    }
    return band_edges;
}

std::vector<ThresholdEntry> read_threshold_entries(int digit, const TableSource& source, const Messages& messages) {
    std::string name = "2th1";
    name[3] = static_cast<char>('0' + digit);
    std::optional<std::string> text = source.read(name, messages);
    if (!text) fail(QUAVREL_ERROR_TABLE_MISSING, "Please check frequency and cband table %s\n", name.c_str());
    TableReader reader(std::move(*text), name);

    // Strictly ascending lines within 0..511 bound the count.
    const int sub_size = read_count(reader, 2, LINES + 1, "entries");
    std::vector<ThresholdEntry> entries(static_cast<size_t>(sub_size));
    std::string line;
    // Entry 0 keeps its zero defaults and has no row in the file, yet the count includes it: a
    // count of 130 means rows 1 to 129.
    for (int i = 1; i < sub_size; ++i) {
        int row = 0;
        ThresholdEntry& e = entries[i];
        const char* p = nullptr;
        if (!reader.next(line) || !scan_int(p = line.c_str(), row) || !scan_int(p, e.line_index) ||
            !scan_double(p, e.band_rate) || !scan_double(p, e.quiet_db) || row != i)
            fail(QUAVREL_ERROR_TABLE_MALFORMED, "Please check index %d in freq-cb table %s\n", i, name.c_str());
        if (!only_space(p)) reader.fail("unexpected text after the threshold in quiet");
        if (e.line_index < 0 || e.line_index >= LINES) reader.fail("line number outside 0..511");
        if (i > 1 && e.line_index <= entries[i - 1].line_index) reader.fail("line numbers not ascending");
        // A NaN compares false with everything and would pass the ordering test, hence the
        // separate finite check.
        if (!std::isfinite(e.band_rate) || (i > 1 && e.band_rate <= entries[i - 1].band_rate))
            reader.fail("critical band rates not ascending");
        if (!std::isfinite(e.quiet_db)) reader.fail("threshold in quiet is not a finite number");
    }
    return entries;
}

}  // namespace

Tables read_tables(int digit, const TableSource& source, const Messages& messages) {
    Tables t;
    t.band_edges = read_band_boundaries(digit, source, messages);
    t.entries = read_threshold_entries(digit, source, messages);
    t.noise = noise_bands(t.band_edges);
    return t;
}

void map_entries(Spectrum& power, const std::vector<ThresholdEntry>& entries) {
    for (size_t i = 1; i < entries.size(); ++i)
        for (int j = entries[i - 1].line_index; j <= entries[i].line_index; ++j)
            power[j].entry = static_cast<int>(i);
}

}  // namespace quavrel::detail
