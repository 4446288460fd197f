// The psychoacoustic table files: the committed files are the generator's
// output, they load, and broken files end the run naming file and line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/model1/model1.h"
#include "analysis/model1/steps.h"
#include "analysis/model2.h"
#include "support.h"

#define QUAVREL_PSY_TABLES_NO_MAIN
#include "../../tools/gen_psy_tables.cpp"

using namespace quavrel;

namespace {

// The path carries no trailing slash of its own as far as the callers go: they add "/" before a
// file name.
const std::string kTables = QUAVREL_TABLES;

// The defaults describe a run that returned normally. After a failure, message and code come from
// the Failure, so a test that expects an error also fails its code check when nothing was thrown.
struct Outcome {
    bool failed = false;
    std::string message;
    int code = 0;
    std::string notices, warnings;
};

// Runs `run` on the tables of `dir`.
template <class Run>
Outcome capture(const std::string& dir, Run run) {
    // Declared outside the try block so that the messages given before a failure survive it and
    // can be copied below on both paths.
    qtest::CapturedMessages cap;
    Outcome o;
    try {
        // The temporary TableSource lives until run returns, so a model that refers to it must not
        // outlive the call. Both callers keep theirs local to the lambda.
        run(TableSource(dir), cap.messages);
    } catch (const Failure& e) {
        o.failed = true;
        o.message = e.what();
        o.code = e.code();
    }
    o.notices = cap.notices;
    o.warnings = cap.warnings;
    return o;
}

// One model 1 frame of silence for the stream (id, sampling_frequency).
Outcome run_model1(const std::string& dir, int id = 1, int sampling_frequency = 0) {
    return capture(dir, [&](const TableSource& tables, const Messages& messages) {
        FrameHeader header;
        header.id = id;
        header.sampling_frequency = sampling_frequency;
        header.bitrate_index = 8;
        FrameInfo info;
        info.header = &header;
        info.channels = 1;
        // The highest subband agrees with top_line in the generator at 16 FFT lines a subband: 27
        // * 16 = 432 at 48 kHz, and 30 * 16 = 480 for the other rates.
        info.sblimit = id == 1 && sampling_frequency == 1 ? 27 : 30;
        static PcmBuffer buffer = {};
        BandValues max_sc, ltmin = {};
        // The initialiser above applies to ltmin alone, so max_sc gets its values here. They are
        // tiny but not zero: in dB, 20 * log10(1e-20) is a finite -400, while zero would give
        // minus infinity.
        for (auto& row : max_sc)
            for (double& v : row) v = 1e-20;
        PsychoModel1 model(tables, messages);
        model.analyse(buffer, max_sc, ltmin, info);
    });
}

// Feeds zero samples and a zero history to a new model. The ratios in smr are dropped, since the
// tests look only at the messages and the failure.
Outcome run_model2(const std::string& dir, double rate) {
    return capture(dir, [&](const TableSource& tables, const Messages& messages) {
        Sample samples[1152] = {}, history[MODEL2_HISTORY] = {};
        float smr[32];
        PsychoModel2 model(tables, messages);
        model.analyse(samples, history, 0, smr, rate);
    });
}

// A final newline yields no extra entry: "1\n2\n" gives two lines, and empty text gives none.
// Blank lines in between are kept, so index i is line i + 1 of the file.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Ends the last line with a newline too, which makes join(lines_of(x)) equal x for a file that
// ends in one.
std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// The committed file with line `n` (1-based) replaced, or cut after `keep` lines.
std::string with_line(const std::string& name, int n, const std::string& text) {
    auto v = lines_of(qtest::read_file(kTables + "/" + name));
    // at() throws for a line the file does not have, so a wrong number in a case cannot silently
    // leave the table intact.
    v.at(n - 1) = text;
    return join(v);
}
std::string first_lines(const std::string& name, size_t keep) {
    auto v = lines_of(qtest::read_file(kTables + "/" + name));
    // Works as a cut only while keep is at most the file's line count; a larger value would append
    // blank lines.
    v.resize(keep);
    return join(v);
}

}  // namespace

TEST(PsyTables, CommittedFilesAreTheGeneratorsOutput) {
    const auto tables = psytables::generate();
    // Six model 1 rates with two files each and three absthr files make 15. Without this check, an
    // empty list would pass the loop below.
    ASSERT_EQ(tables.size(), 15u);
    // The comparison is of the whole text, so a change to a formula, a constant or a number format
    // in the generator requires the committed files to be written again.
    for (const auto& t : tables) EXPECT_EQ(qtest::read_file(kTables + "/" + t.name), t.text) << t.name;
}

TEST(PsyTables, CommittedFilesLoad) {
    const struct {
        int id, sf;
    } streams[] = {{1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}, {0, 2}};
    for (const auto& s : streams) {
        const Outcome o = run_model1(kTables, s.id, s.sf);
        EXPECT_FALSE(o.failed) << o.message;
        EXPECT_EQ(o.notices + o.warnings, "");
    }
    // The middle rate is 44.1 as a float times 1000, slightly under 44100. It must still select
    // the 44.1 kHz table.
    for (double rate : {32000.0, 44099.998474121094, 48000.0}) {
        const Outcome o = run_model2(kTables, rate);
        EXPECT_FALSE(o.failed) << o.message;
        // Notices are left out here because model 2 reports its sampling frequency index as a
        // notice even when nothing is wrong.
        EXPECT_EQ(o.warnings, "");
    }
}

TEST(PsyTables, MissingFiles) {
    qtest::TempDir dir;

    Outcome o = run_model1(dir.path());
    EXPECT_EQ(o.warnings, "OpenTable: could not find " + dir.file("2cb0") + "\n");
    EXPECT_EQ(o.message, "Please check 2cb0 boundary table\n");
    EXPECT_EQ(o.code, QUAVREL_ERROR_TABLE_MISSING);

    // With the boundary table present, the run gets past it and stops at the threshold table,
    // which shows the order in which the two are read.
    qtest::write_file(dir.file("2cb2"), qtest::read_file(kTables + "/2cb2"));
    o = run_model1(dir.path(), 1, 2);
    EXPECT_EQ(o.warnings, "OpenTable: could not find " + dir.file("2th2") + "\n");
    EXPECT_EQ(o.message, "Please check frequency and cband table 2th2\n");
    EXPECT_EQ(o.code, QUAVREL_ERROR_TABLE_MISSING);

    o = run_model2(dir.path(), 48000.0);
    EXPECT_EQ(o.notices, "absthr[][] sampling frequency index: 2\n");
    EXPECT_EQ(o.warnings, "OpenTable: could not find " + dir.file("absthr_2") + "\n");
    EXPECT_EQ(o.message, "Please check absthr_2 table\n");
    EXPECT_EQ(o.code, QUAVREL_ERROR_TABLE_MISSING);
}

TEST(PsyTables, BrokenModel1Tables) {
    const std::string cb = qtest::read_file(kTables + "/2cb0");
    const std::string th = qtest::read_file(kTables + "/2th0");
    const struct {
        const char* what;
        std::string cb, th, message;
    } cases[] = {
        {"count line without a number", "x\n", th, "Table 2cb0, line 1: expected the number of boundaries\n"},
        {"one boundary", "1\n0 0\n", th, "Table 2cb0, line 1: number of boundaries outside 2..513\n"},
        {"huge count", "100000\n", th, "Table 2cb0, line 1: number of boundaries outside 2..513\n"},
        {"short file", first_lines("2cb0", 10), th, "Please check index 9 in cbound table 2cb0\n"},
        {"row number mismatch", with_line("2cb0", 3, "5 5"), th, "Please check index 1 in cbound table 2cb0\n"},
        {"row without its value", with_line("2cb0", 3, "1"), th, "Please check index 1 in cbound table 2cb0\n"},
        {"text after the value", with_line("2cb0", 3, "1 3 x"), th,
         "Table 2cb0, line 3: unexpected text after the boundary\n"},
        {"boundaries not ascending", with_line("2cb0", 4, "2 3"), th,
         "Table 2cb0, line 4: boundaries not ascending\n"},
        {"boundary above 512", with_line("2cb0", 27, "25 513"), th,
         "Table 2cb0, line 27: boundary outside 0..512\n"},
        {"negative boundary", with_line("2cb0", 2, "0 -1"), th, "Table 2cb0, line 2: boundary outside 0..512\n"},
        {"empty entry count", cb, "\n", "Table 2th0, line 1: expected the number of entries\n"},
        {"more entries than lines", cb, "600\n", "Table 2th0, line 1: number of entries outside 2..513\n"},
        {"short threshold file", cb, first_lines("2th0", 50), "Please check index 50 in freq-cb table 2th0\n"},
        {"threshold row mismatch", cb, with_line("2th0", 3, "3 2 0.85 25.8"),
         "Please check index 2 in freq-cb table 2th0\n"},
        {"threshold row missing a value", cb, with_line("2th0", 3, "2 2 0.85"),
         "Please check index 2 in freq-cb table 2th0\n"},
        {"line above 511", cb, with_line("2th0", 133, "132 512 24.7 183.0"),
         "Table 2th0, line 133: line number outside 0..511\n"},
        {"lines not ascending", cb, with_line("2th0", 3, "2 1 0.9 25.0"),
         "Table 2th0, line 3: line numbers not ascending\n"},
        {"rates not ascending", cb, with_line("2th0", 3, "2 2 0.1 25.0"),
         "Table 2th0, line 3: critical band rates not ascending\n"},
        {"threshold not a number", cb, with_line("2th0", 3, "2 2 0.85 nan"),
         "Table 2th0, line 3: threshold in quiet is not a finite number\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps files of an earlier case out. The table not under
        // test is the committed one, so the failure can come only from the altered text.
        qtest::TempDir dir;
        qtest::write_file(dir.file("2cb0"), c.cb);
        qtest::write_file(dir.file("2th0"), c.th);
        const Outcome o = run_model1(dir.path());
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.code, QUAVREL_ERROR_TABLE_MALFORMED);
    }
}

TEST(PsyTables, BrokenAbsthrTables) {
    const struct {
        const char* what;
        std::string text, message;
    } cases[] = {
        {"wrong table number", with_line("absthr_1", 1, "table 2"), "error in absthr table absthr_1"},
        {"misspelt header", with_line("absthr_1", 1, "tabel 1"), "error in absthr table absthr_1"},
        {"empty file", "", "error in absthr table absthr_1"},
        {"512 values", first_lines("absthr_1", 513), "Table absthr_1, line 513: expected 513 thresholds, found 512\n"},
        {"514 values", qtest::read_file(kTables + "/absthr_1") + "1.0\n",
         "Table absthr_1, line 515: more than 513 thresholds\n"},
        {"negative value", with_line("absthr_1", 10, "-1.0"),
         "Table absthr_1, line 10: threshold not positive or too large\n"},
        {"zero", with_line("absthr_1", 10, "0"), "Table absthr_1, line 10: threshold not positive or too large\n"},
        {"beyond single precision", with_line("absthr_1", 10, "1e40"),
         "Table absthr_1, line 10: threshold not positive or too large\n"},
        {"sum of 17 would overflow", with_line("absthr_1", 300, "1e38"),
         "Table absthr_1, line 300: threshold not positive or too large\n"},
        {"not a number", with_line("absthr_1", 10, "abc"), "Table absthr_1, line 10: expected a threshold\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qtest::TempDir dir;
        qtest::write_file(dir.file("absthr_1"), c.text);
        // This rate selects absthr_1, the only file written to the directory.
        const Outcome o = run_model2(dir.path(), 44099.998474121094);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.code, QUAVREL_ERROR_TABLE_MALFORMED);
    }
}
