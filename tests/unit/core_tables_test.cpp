// Stream parameters (index lookups, joint-stereo bound, table choice) and the
// bit allocation table files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "format/allocation_table.h"
#include "format/frame_header.h"
#include "stream_encoder.h"
#include "support.h"

using namespace quavrel;

namespace {

// Indexed by class 0 to 16 in step with kBits, so the two arrays have to change together. In a
// grouped class one codeword carries three samples: class 0 has 3 steps, and 3 * 3 * 3 = 27
// combinations fit in 5 bits. In the other classes the bits are per sample and steps = 2^bits - 1,
// so 4 bits give the 15 steps of class 4.
constexpr int kSteps[17] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
constexpr int kBits[17] = {5, 7, 3, 10, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// These are the classes of 3, 5 and 9 steps. Grouping saves bits there: three samples of 9 steps
// take 10 bits together (729 combinations), against 4 bits each, 12 in all, when coded apart.
bool grouped(int cls) { return cls == 0 || cls == 1 || cls == 3; }

// The allocation codes of one kind of subband. Code 0 has no entry in classes, so code c is found
// at classes[c - 1], and a field of nbal bits needs 2^nbal - 1 entries: 15 for nbal 4, 3 for nbal
// 2.
struct ClassList {
    int nbal;
    std::vector<int> classes;  // for codes 1, 2, ...
};
// A code has no fixed meaning across lists: code 2 is class 2 (7 steps) here but class 1 (5 steps)
// in B. The order of the entries therefore matters as much as their values.
const ClassList A{4, {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const ClassList B{4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16}};
const ClassList C{3, {0, 1, 2, 3, 4, 5, 16}};
const ClassList D{2, {0, 1, 16}};
const ClassList E{4, {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
const ClassList F{3, {0, 1, 3, 4, 5, 6, 7}};
const ClassList G{4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}};
const ClassList H{2, {0, 1, 3}};

// Both ends are inclusive. The list is borrowed, not owned; it points at one of the constants
// above, which live as long as the program.
struct Range {
    int first, last;
    const ClassList* list;
};

}  // namespace

// --- header lookups --------------------------------------------------------------

TEST(StreamParameters, RateAndBitrateLookups) {
    struct Rate {
        long rate;
        int index, id;
    };
    for (const Rate& c : {Rate{44100, 0, 1}, Rate{48000, 1, 1}, Rate{32000, 2, 1}, Rate{22050, 0, 0},
                          Rate{24000, 1, 0}, Rate{16000, 2, 0}}) {
        // The id is an output here. Starting it from both values shows that a successful lookup
        // overwrites it whatever it held, so a stale id cannot slip through as a correct one.
        for (int start_id : {0, 1}) {
            int id = start_id;
            EXPECT_EQ(sample_rate_index(c.rate, &id), c.index) << c.rate;
            EXPECT_EQ(id, c.id) << c.rate;
        }
    }
    // A rate that is not found gives -1 and must leave the caller's id as it was, hence the
    // comparison with start_id for both starting values.
    for (long bad : {44000L, 0L, -1L, 8000L, 96000L}) {
        for (int start_id : {0, 1}) {
            int id = start_id;
            EXPECT_EQ(sample_rate_index(bad, &id), -1) << bad;
            EXPECT_EQ(id, start_id) << bad;
        }
    }
    struct Bitrate {
        int kbps, id, index;
    };
    // The same bitrate has a different index under each id: 64 kbps is index 8 for id 0 and 4 for
    // id 1. Some exist under one id only, such as 192 and 384 for id 1 or 8 for id 0, and give -1
    // under the other.
    for (const Bitrate& c : {Bitrate{192, 1, 10}, Bitrate{160, 0, 14}, Bitrate{32, 1, 1}, Bitrate{384, 1, 14},
                             Bitrate{8, 0, 1}, Bitrate{64, 0, 8}, Bitrate{64, 1, 4}, Bitrate{0, 1, 0},
                             Bitrate{192, 0, -1}, Bitrate{8, 1, -1}, Bitrate{33, 1, -1}, Bitrate{384, 0, -1}})
        EXPECT_EQ(bitrate_index_of(c.kbps, c.id), c.index) << c.kbps << " id " << c.id;
}

// The bound grows by four subbands per step, 4 * (value + 1), so 2 gives 12. A value outside 0 to
// 3 must throw instead of returning a bound; a plain return reaches ADD_FAILURE.
TEST(StreamParameters, JsBound) {
    EXPECT_EQ(joint_stereo_bound(0), 4);
    EXPECT_EQ(joint_stereo_bound(1), 8);
    EXPECT_EQ(joint_stereo_bound(2), 12);
    EXPECT_EQ(joint_stereo_bound(3), 16);
    for (int bad : {4, -1, 100}) {
        try {
            joint_stereo_bound(bad);
            ADD_FAILURE() << bad;
        } catch (const Failure& e) {
            EXPECT_EQ(e.code(), QUAVREL_ERROR_INTERNAL);
            // The whole text is compared, including the final newline that is part of the
            // exception's message.
            EXPECT_EQ(std::string(e.what()), "js_bound bad modext (" + std::to_string(bad) + ")\n");
        }
    }
}

TEST(StreamParameters, ChooseTable) {
    struct Case {
        const char* what;
        int id, sampling_frequency, bitrate_index, channels;
        bool vbr;
        int table;
    };
    // For id 1 the choice follows the bitrate per channel and the sampling frequency. At 44.1 kHz
    // stereo, 64 kbps is 32 a channel and gives table 2, 112 is 56 and gives 0, 192 is 96 and
    // gives 1. At 48 kHz even 384 stays with table 0. The rows with id 0 expect table 4, VBR or
    // not.
    const Case cases[] = {
        {"44.1 stereo 192", 1, 0, 10, 2, false, 1},
        {"48 stereo 128", 1, 1, 8, 2, false, 0},
        {"44.1 stereo 64", 1, 0, 4, 2, false, 2},
        {"32 mono 48", 1, 2, 2, 1, false, 3},
        {"32 stereo 192", 1, 2, 10, 2, false, 1},
        {"32 mono 96", 1, 2, 6, 1, false, 1},
        {"44.1 stereo 56", 1, 0, 3, 2, false, 2},
        {"32 stereo 56", 1, 2, 3, 2, false, 3},
        {"44.1 stereo 112", 1, 0, 7, 2, false, 0},
        {"48 stereo 128", 1, 1, 8, 2, false, 0},
        {"32 stereo 160", 1, 2, 9, 2, false, 0},
        {"48 stereo 32", 1, 1, 1, 2, false, 2},
        {"48 stereo 384", 1, 1, 14, 2, false, 0},
        {"44.1 mono 384", 1, 0, 14, 1, false, 1},
        {"22.05 stereo 8", 0, 0, 1, 2, false, 4},
        {"24 mono 160", 0, 1, 14, 1, false, 4},
        {"16 stereo 64", 0, 2, 8, 2, false, 4},
        // VBR: as for bitrate index 10, whatever the header holds.
        {"VBR 44.1 stereo", 1, 0, 1, 2, true, 1},
        {"VBR 44.1 stereo from 384", 1, 0, 14, 2, true, 1},
        {"VBR 48 stereo", 1, 1, 1, 2, true, 0},
        {"VBR 32 stereo", 1, 2, 4, 2, true, 1},
        {"VBR 44.1 mono", 1, 0, 1, 1, true, 1},
        {"VBR 48 mono", 1, 1, 1, 1, true, 0},
        {"VBR 22.05 stereo", 0, 0, 1, 2, true, 4},
    };
    // A new header for each case, so that no field carries over from the row before. Only the
    // three fields set here vary; the channel count and the VBR flag are passed beside the header.
    for (const Case& c : cases) {
        FrameHeader h;
        h.id = c.id;
        h.sampling_frequency = c.sampling_frequency;
        h.bitrate_index = c.bitrate_index;
        EXPECT_EQ(choose_table(h, c.channels, c.vbr), c.table) << c.what;
    }
}

// A stream's set-up from its settings: coded channels, the table it loads
// (with its notice), the coded subbands.
TEST(StreamParameters, SetUpFromTheSettings) {
    struct Case {
        const char* what;
        int rate, mode, bitrate, vbr;
        int channels, table, sblimit;
    };
    // The subband count comes with the table: 27 for table 0, 30 for 1 and 4, 8 for 2, 12 for 3. A
    // row's last two numbers therefore have to agree with each other as well as with the settings.
    const Case cases[] = {
        {"mono 32 kHz 96", 32000, QUAVREL_MODE_MONO, 96, 0, 1, 1, 30},
        {"joint 44.1 192", 44100, QUAVREL_MODE_JOINT_STEREO, 192, 0, 2, 1, 30},
        {"joint 48 128", 48000, QUAVREL_MODE_JOINT_STEREO, 128, 0, 2, 0, 27},
        {"stereo 44.1 64", 44100, QUAVREL_MODE_STEREO, 64, 0, 2, 2, 8},
        {"dual 32 56", 32000, QUAVREL_MODE_DUAL_CHANNEL, 56, 0, 2, 3, 12},
        {"stereo 22.05 64", 22050, QUAVREL_MODE_STEREO, 64, 0, 2, 4, 30},
        // VBR takes the table of bitrate index 10 whatever bitrate is given.
        {"VBR 44.1 stereo from 32", 44100, QUAVREL_MODE_STEREO, 32, 1, 2, 1, 30},
    };
    for (const Case& c : cases) {
        // Declared before the encoder, so it is destroyed after it; the encoder's settings hold a
        // pointer to it through message_data.
        qtest::CapturedMessages m;
        quavrel_settings s;
        quavrel_settings_init(&s);
        s.sample_rate = c.rate;
        s.mode = c.mode;
        s.input_channels = c.channels;
        s.bitrate = c.bitrate;
        s.vbr = c.vbr;
        s.model = QUAVREL_MODEL_FIXED;
        s.message = &qtest::CapturedMessages::receive;
        s.message_data = &m;
        // An ASSERT, because the encoder below is built directly from these settings and there is
        // no point in going on with refused ones.
        ASSERT_EQ(check_settings(s, true), QUAVREL_OK) << c.what;
        StreamEncoder enc(s);
        EXPECT_EQ(enc.config().channels, c.channels) << c.what;
        EXPECT_EQ(enc.config().table_number, c.table) << c.what;
        EXPECT_EQ(enc.config().sblimit, c.sblimit) << c.what;
        // Equality, not a search: a second notice, or one naming another table, fails the case.
        EXPECT_EQ(m.notices, "using bit allocation table alloc_" + std::to_string(c.table) + "\n") << c.what;
    }
}

// --- table files ----------------------------------------------------------------

TEST(AllocTables, FilesMatchTheStandardClassLists) {
    struct Table {
        int number, sblimit;
        std::vector<Range> ranges;
    };
    // The ranges of a table join without gaps from subband 0, and sblimit is one more than the
    // last subband: table 0 ends at 26 and has 27. Tables 0 and 1 differ only in how far list D
    // reaches.
    const Table tables[] = {
        {0, 27, {{0, 2, &A}, {3, 10, &B}, {11, 22, &C}, {23, 26, &D}}},
        {1, 30, {{0, 2, &A}, {3, 10, &B}, {11, 22, &C}, {23, 29, &D}}},
        {2, 8, {{0, 1, &E}, {2, 7, &F}}},
        {3, 12, {{0, 1, &E}, {2, 11, &F}}},
        {4, 30, {{0, 3, &G}, {4, 10, &F}, {11, 29, &H}}},
    };
    for (const Table& t : tables) {
        qtest::CapturedMessages cap;
        // The braces zero both tables. The checks for untouched entries below rely on this, as the
        // reader is expected to write only the entries the file defines.
        AllocTable table{}, builtin{};
        ASSERT_EQ(read_allocation_table(t.number, table, TableSource(QUAVREL_TABLES), cap.messages), t.sblimit) << t.number;
        EXPECT_EQ(cap.notices, "using bit allocation table alloc_" + std::to_string(t.number) + "\n");
        // The copy built into the library is the same table.
        ASSERT_EQ(read_allocation_table(t.number, builtin, TableSource(), {}), t.sblimit) << t.number;
        for (int sb = 0; sb < 32; ++sb)
            for (int c = 0; c < 16; ++c) {
                EXPECT_EQ(builtin[sb][c].steps, table[sb][c].steps);
                EXPECT_EQ(builtin[sb][c].bits, table[sb][c].bits);
                EXPECT_EQ(builtin[sb][c].group, table[sb][c].group);
                EXPECT_EQ(builtin[sb][c].quant, table[sb][c].quant);
            }
        // A null pointer marks a subband that no range covers, at or above sblimit. For table 2
        // that is subbands 8 to 31.
        std::vector<const ClassList*> list_of(32, nullptr);
        for (const Range& r : t.ranges)
            for (int sb = r.first; sb <= r.last; ++sb) list_of[sb] = r.list;
        for (int sb = 0; sb < 32; ++sb) {
            const ClassList* list = list_of[sb];
            for (int code = 0; code < 16; ++code) {
                const AllocEntry& e = table[sb][code];
                const std::string where =
                    "alloc_" + std::to_string(t.number) + " sb " + std::to_string(sb) + " code " + std::to_string(code);
                // The null test has to come first, since the size is read through the same
                // pointer. For list D, with three classes, codes 4 to 15 take this branch.
                if (!list || code > static_cast<int>(list->classes.size())) {
                    // Beyond sblimit or beyond the subband's codes: untouched.
                    EXPECT_TRUE(e.steps == 0 && e.bits == 0 && e.group == 0 && e.quant == 0) << where;
                } else if (code == 0) {
                    // The entry of code 0 describes the subband rather than a quantiser: its bits
                    // field holds the width of the allocation code itself, and the other three
                    // fields stay 0.
                    EXPECT_EQ(e.bits, list->nbal) << where;
                    EXPECT_EQ(e.quant, 0) << where;
                    EXPECT_EQ(e.steps, 0) << where;
                    EXPECT_EQ(e.group, 0) << where;
                } else {
                    // Code 3 of list A, for example, is classes[2] = 4, so the entry must hold 15
                    // steps, 4 bits, group 3 and quant 4. Group is 1 when one codeword holds three
                    // samples and 3 when each has its own.
                    const int cls = list->classes[code - 1];
                    EXPECT_EQ(e.quant, cls) << where;
                    EXPECT_EQ(e.steps, kSteps[cls]) << where;
                    EXPECT_EQ(e.bits, kBits[cls]) << where;
                    EXPECT_EQ(e.group, grouped(cls) ? 1 : 3) << where;
                }
            }
            // Guards the expected data itself: a class dropped from a list would otherwise shift
            // the later codes or shorten the range compared.
            if (list) { EXPECT_EQ(static_cast<int>(list->classes.size()), (1 << list->nbal) - 1); }
        }
    }
}

namespace {

// A valid one-subband table: nbal 2, codes 3, 5 and 9 steps.
const std::string kValidHead = "1\n0 0 0 2 0 0\n0 1 3 5 1 0\n";
const std::string kValidTail = "0 3 9 10 1 3\n";
const std::string kValid = kValidHead + "0 2 5 7 1 1\n" + kValidTail;

// Loads alloc_3 from a directory holding `text`.
int load_text(const qtest::TempDir& dir, const std::string& text, AllocTable& table) {
    qtest::write_file(dir.file("alloc_3"), text);
    // Number 3 has to match the file name alloc_3 written above. The empty messages argument drops
    // the notice.
    return read_allocation_table(3, table, TableSource(dir.path()), {});
}

}  // namespace

TEST(AllocTables, AcceptsBlankLinesCrlfAndLetsLaterLinesOverride) {
    qtest::TempDir dir;
    AllocTable table{};
    // Code 2 appears twice: first as class 2 (7 steps, 3 bits), then in the last line as class 1
    // (5 steps, 7 bits). Both rows are valid alone, so the expected values show that the later one
    // wins.
    const std::string text = "1\r\n0 0 0 2 0 0\r\n\r\n0 1 3 5 1 0\r\n0 2 7 3 3 2\r\n   \n" + kValidTail +
                             "0 2 5 7 1 1\n";
    EXPECT_EQ(load_text(dir, text, table), 1);
    EXPECT_EQ(table[0][2].steps, 5);
    EXPECT_EQ(table[0][2].bits, 7);
    EXPECT_EQ(table[0][2].group, 1);
    EXPECT_EQ(table[0][2].quant, 1);
    EXPECT_EQ(table[0][3].steps, 9);
}

TEST(AllocTables, MalformedFilesFailNamingFileAndLine) {
    qtest::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        std::string must_contain;  // besides the file name
    };
    // kValid.substr(2) cuts off the count line "1\n" so that another can stand in its place; with
    // "2\n" subband 1 is promised but has no rows. In the codeword case, 9 steps need 729
    // combinations, more than the 512 that 9 bits can tell apart.
    const Case cases[] = {
        {"empty file", "", ""},
        {"first line holds no count", "x\n0 0 0 2 0 0\n", "line 1"},
        {"count outside 1..32", "33\n" + kValid.substr(2), "line 1"},
        {"count zero", "0\n", "line 1"},
        {"five numbers", kValidHead + "0 2 5 7 1\n" + kValidTail, "line 4"},
        {"trailing text", kValidHead + "0 2 5 7 1 1 x\n" + kValidTail, "line 4"},
        {"subband 32", kValid + "32 0 0 2 0 0\n", "line 6"},
        {"subband -1", kValid + "-1 0 0 2 0 0\n", "line 6"},
        {"code 16", kValid + "0 16 3 5 1 0\n", "line 6"},
        {"steps do not match the class", kValidHead + "0 2 3 7 1 1\n" + kValidTail, "line 4"},
        {"class 17", kValidHead + "0 2 5 7 1 17\n" + kValidTail, "line 4"},
        {"grouped codeword too wide for its bits", kValidHead + "0 2 9 9 1 3\n" + kValidTail, "line 4"},
        {"group 2", kValidHead + "0 2 5 7 2 1\n" + kValidTail, "line 4"},
        {"code 0 with a class", "1\n0 0 0 2 0 1\n0 1 3 5 1 0\n0 2 5 7 1 1\n0 3 9 10 1 3\n", "line 2"},
        {"code 0 with nbal 5", "1\n0 0 0 5 0 0\n", "line 2"},
        {"missing code line", kValidHead + kValidTail, "code 2"},
        {"missing code 0 line", "1\n0 1 3 5 1 0\n", "code 0"},
        {"subband below sblimit absent", "2\n" + kValid.substr(2), "subband 1"},
    };
    for (const Case& c : cases) {
        AllocTable table{};
        try {
            load_text(dir, c.text, table);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Failure& e) {
            const std::string msg = e.what();
            EXPECT_EQ(e.code(), QUAVREL_ERROR_TABLE_MALFORMED) << c.what;
            EXPECT_NE(msg.find("alloc_3"), std::string::npos) << c.what << ": " << msg;
            // Required of every case, even those where something is absent rather than wrong;
            // must_contain then narrows it to the line, code or subband at fault.
            EXPECT_NE(msg.find("line"), std::string::npos) << c.what << ": " << msg;
            if (!c.must_contain.empty()) {
                EXPECT_NE(msg.find(c.must_contain), std::string::npos) << c.what << ": " << msg;
            }
        }
    }
}

TEST(AllocTables, MissingFileFailsNamingThePath) {
    qtest::TempDir dir;
    // This directory is never created, so the open fails for want of the directory as well as the
    // file.
    const std::string elsewhere = dir.file("none");
    qtest::CapturedMessages cap;
    AllocTable table{};
    try {
        read_allocation_table(1, table, TableSource(elsewhere), cap.messages);
        ADD_FAILURE();
    } catch (const Failure& e) {
        EXPECT_EQ(e.code(), QUAVREL_ERROR_TABLE_MISSING);
        EXPECT_EQ(std::string(e.what()), "Please check bit allocation table alloc_1\n");
    }
    // The exception names only the table; the full path reaches the caller through the warning. No
    // notice may appear, since that would announce a table that was not loaded.
    EXPECT_EQ(cap.warnings, "OpenTable: could not find " + elsewhere + "/alloc_1\n");
    EXPECT_EQ(cap.notices, "");
}

TEST(AllocTables, TableSourceReadsADirectoryOrTheBuiltInCopies) {
    qtest::TempDir dir;
    qtest::write_file(dir.file("2cb0"), "x\n");
    qtest::CapturedMessages cap;
    EXPECT_EQ(TableSource(dir.path()).read("2cb0", cap.messages), std::optional<std::string>("x\n"));
    EXPECT_EQ(TableSource(dir.path()).read("absthr_9", cap.messages), std::nullopt);
    // Also shows that the successful read just before gave no warning, as the captured text holds
    // this one message and nothing else.
    EXPECT_EQ(cap.warnings, "OpenTable: could not find " + dir.path() + "/absthr_9\n");
    // Every table file of the repository is built in, byte for byte.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUAVREL_TABLES)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(TableSource().read(name, cap.messages), qtest::read_file(entry.path().string())) << name;
        ++files;
    }
    // Without a lower bound, an empty directory would let the loop above pass with nothing
    // compared.
    EXPECT_GE(files, 20u);
    // An unknown name among the built-in copies gives an empty result, as a missing file in a
    // directory does, and does not throw.
    EXPECT_EQ(TableSource().read("alloc_9", cap.messages), std::nullopt);
}

TEST(AllocTables, NumbersOutsideOneToFourReadAlloc0) {
    // 0 is the table's own number; 5 and -1 fall back to it. The notice names the table really
    // read, not the number asked for, and 27 is the sblimit of alloc_0.
    for (int number : {0, 5, -1}) {
        qtest::CapturedMessages cap;
        AllocTable table{};
        EXPECT_EQ(read_allocation_table(number, table, TableSource(QUAVREL_TABLES), cap.messages), 27) << number;
        EXPECT_EQ(cap.notices, "using bit allocation table alloc_0\n") << number;
    }
}
