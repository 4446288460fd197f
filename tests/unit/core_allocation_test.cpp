// Frame length and padding, the noise-free estimate, the greedy allocation,
// the joint-stereo decision and the VBR bitrate choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "coding/bit_allocation.h"
#include "coding/frame_budget.h"
#include "coding/frame_writer.h"
#include "coding/joint_stereo.h"
#include "coding/quantize.h"
#include "coding/scale_factors.h"
#include "decisions/plain_decisions.h"
#include "decisions/vbr_bitrate.h"
#include "format/allocation_table.h"
#include "format/frame_header.h"
#include "simd/vectors.h"
#include "support.h"

using namespace quavrel;
using qtest::Heap;

namespace {

// Scalefactors sent per band for each scfsi code: code 0 sends 3, codes 1 and 3 send 2, code 2
// sends 1. With 6 bits each plus the 2-bit scfsi, a band's side information costs 20, 14, 8 or 14
// bits.
const int kSfs[4] = {3, 2, 1, 2};

// Holds a header and its frame info, with a bit count worked out from the frame syntax, so that
// the tests can check the encoder's arithmetic against a separate one. fi.header points at this
// object's own h, so a copied TestStream would still refer to the header of the original.
struct TestStream {
    FrameHeader h;
    FrameInfo fi;
    // Mode 3 is single channel and mode 0 plain stereo. configured_mode is copied from h.mode
    // here, so a test that wants joint stereo has to set it afterwards. The allocation table is
    // loaded last, once the header and its link are in place.
    TestStream(int table, int channels, int joint_bound = -1, int id = 1, int sampling_frequency = 0) {
        h.id = id;
        h.layer = 2;
        h.sampling_frequency = sampling_frequency;
        h.bitrate_index = id == 1 ? 10 : 8;
        h.mode = channels == 1 ? 3 : 0;
        fi.header = &h;
        fi.configured_mode = h.mode;
        qtest::load_alloc_table(fi, table, channels, joint_bound);
    }
    // From joint_bound upwards both channels of a stereo frame use one allocation code and one set
    // of samples, while each keeps its own scalefactors. A single-channel stream has no shared
    // bands, whatever its bound.
    bool shared(int sb) const { return fi.channels == 2 && sb >= fi.joint_bound; }
    // A band has 12 groups of three samples per frame. Three steps packed into one 5-bit codeword
    // cost 12 * 1 * 5 = 60 bits; seven steps sent as three 3-bit values cost 12 * 3 * 3 = 108.
    // Code 0 sends no samples, so its table entry is not consulted.
    int samples(int sb, int code) const {
        return code == 0 ? 0 : 12 * fi.entry(sb, code).group * fi.entry(sb, code).bits;
    }
    // The part of a frame that is paid whatever is allocated: the 32-bit header, the optional
    // 16-bit CRC and the allocation fields. A shared band has one field for both channels, so this
    // value changes with joint_bound and must be read again after the bound is moved.
    int fixed() const {
        int bits = 32 + (h.error_protection ? 16 : 0);
        for (int sb = 0; sb < fi.sblimit; ++sb) bits += fi.nbal(sb) * (shared(sb) ? 1 : fi.channels);
        return bits;
    }
    // The bits an allocation costs, counted from the frame syntax.
    int used(const ChannelBands& bit_alloc, const ChannelBands& scfsi) const {
        int bits = fixed();
        for (int sb = 0; sb < fi.sblimit; ++sb)
            for (int ch = 0; ch < fi.channels; ++ch) {
                const int c = static_cast<int>(bit_alloc[ch][sb]);
                if (!c) continue;
                // In a shared band both channels pay for scfsi and scalefactors, but the samples
                // are counted for channel 0 only.
                bits += 2 + 6 * kSfs[scfsi[ch][sb]];
                if (!(shared(sb) && ch == 1)) bits += samples(sb, c);
            }
        return bits;
    }
    // Cost of one more step for (ch, sb) from the given code.
    int next_cost(const ChannelBands& scfsi, int ch, int sb, int code) const {
        if (code > 0) return samples(sb, code + 1) - samples(sb, code);
        int cost = samples(sb, 1) + 2 + 6 * kSfs[scfsi[ch][sb]];
        if (shared(sb)) cost += 2 + 6 * kSfs[scfsi[1 - ch][sb]];
        return cost;
    }
    // Bits the frame writer produces for this allocation (header to samples).
    long written(const ChannelBands& bit_alloc, const ChannelBands& scfsi) {
        return qtest::frame_bits_written(fi, bit_alloc, scfsi, ScaleIndices{});
    }
};

void fill(BandValues& v, double x) {
    for (auto& row : v)
        for (auto& e : row) e = x;
}
void fill(ChannelBands& v, unsigned x) {
    for (auto& row : v)
        for (auto& e : row) e = x;
}

}  // namespace

// --- frame length --------------------------------------------------------------

TEST(FrameLength, PaddingPatternAt44100And192) {
    FrameBudget budget;
    EncoderOptions opt;
    FrameHeader h;
    h.bitrate_index = 10;
    long total = 0;
    for (int frame = 1; frame <= 490; ++frame) {
        const int bits = budget.next_frame_bits(h, opt);
        const bool short_frame = frame == 1 || frame == 17 || frame == 33 || frame == 50;
        if (frame <= 60) {
            EXPECT_EQ(bits, short_frame ? 626 * 8 : 627 * 8) << "frame " << frame;
            EXPECT_EQ(h.padding_bit, short_frame ? 0 : 1) << "frame " << frame;
        }
        EXPECT_EQ(h.padding_bit, bits == 627 * 8 ? 1 : 0);
        total += bits / 8;
    }
    // 626 + 46/49 bytes on average.
    EXPECT_EQ(total, 490L * 626 + 460);
}

TEST(FrameLength, WholeNumberOfSlotsOrNoPadding) {
    struct Case {
        const char* what;
        int id, sampling_frequency, bitrate_index;
        bool padding, vbr;
        int bytes;
    };
    const Case cases[] = {
        {"48 kHz 192", 1, 1, 10, true, false, 576},
        {"32 kHz 56", 1, 2, 3, true, false, 252},
        {"24 kHz 64", 0, 1, 8, true, false, 384},
        {"16 kHz 8", 0, 2, 1, true, false, 72},
        {"44.1 kHz 192, padding off", 1, 0, 10, false, false, 626},
        {"44.1 kHz 128, VBR", 1, 0, 8, true, true, 417},
        {"22.05 kHz 160, VBR", 0, 0, 14, true, true, 1044},
    };
    for (const Case& c : cases) {
        for (int start_padding : {0, 1}) {
            FrameBudget budget;
            EncoderOptions opt;
            opt.padding_enabled = c.padding ? 1 : 0;
            opt.vbr_mode = c.vbr ? 1 : 0;
            FrameHeader h;
            h.id = c.id;
            h.sampling_frequency = c.sampling_frequency;
            h.bitrate_index = c.bitrate_index;
            h.padding_bit = start_padding;
            for (int frame = 0; frame < 30; ++frame) {
                EXPECT_EQ(budget.next_frame_bits(h, opt), c.bytes * 8) << c.what;
                EXPECT_EQ(h.padding_bit, start_padding) << c.what << ": padding bit untouched";
            }
        }
    }
}

TEST(FrameLength, FirstFramesAt44100And128) {
    FrameBudget budget;
    EncoderOptions opt;
    FrameHeader h;
    h.bitrate_index = 8;
    EXPECT_EQ(budget.next_frame_bits(h, opt), 417 * 8);
    EXPECT_EQ(budget.next_frame_bits(h, opt), 418 * 8);
    EXPECT_EQ(budget.next_frame_bits(h, opt), 418 * 8);
}

// --- noise-free estimate ---------------------------------------------------------

TEST(NoiseFreeEstimate, StopsAtTheSecondHighestCode) {
    for (int table = 0; table <= 4; ++table)
        for (int channels : {1, 2}) {
            TestStream s(table, channels);
            BandValues model_smr;
            fill(model_smr, 1000.0);
            ChannelBands scfsi;
            fill(scfsi, 2);
            int expected = s.fixed();
            for (int sb = 0; sb < s.fi.sblimit; ++sb)
                expected += channels * (s.samples(sb, (1 << s.fi.nbal(sb)) - 2) + 2 + 6);
            EXPECT_EQ(bits_without_noise(model_smr, scfsi, s.fi), expected) << table << " " << channels;
            EXPECT_EQ(bits_for_level(model_smr, scfsi, s.fi, 30), expected) << table << " " << channels;
        }
}

TEST(NoiseFreeEstimate, ChoosesTheFirstCodeReachingTheTarget) {
    // alloc_1, subband 0 (list A): codes 1, 2, 3 are 7.00, 16.00, 20.84 dB.
    struct Case {
        const char* what;
        double smr0, smr1;  // subband 0 of channels 0 and 1
        int level;
        int joint_bound;
        int code;
    };
    const Case cases[] = {
        {"exactly reached", 16.0, -1000, 0, -1, 2},
        {"just above", 16.000001, -1000, 0, -1, 3},
        {"no bits needed", 0.0, -1000, 0, -1, 0},
        {"level added", 11.0, -1000, 5, -1, 2},
        {"negative level", 20.0, -1000, -4, -1, 2},
        {"shared band satisfies both channels", -1000, 16.5, 0, 0, 3},
    };
    for (const Case& c : cases) {
        TestStream s(1, 2);
        s.fi.joint_bound = c.joint_bound < 0 ? s.fi.sblimit : c.joint_bound;
        BandValues model_smr;
        fill(model_smr, -1000.0);
        model_smr[0][0] = c.smr0;
        model_smr[1][0] = c.smr1;
        ChannelBands scfsi;
        fill(scfsi, 0);
        scfsi[1][0] = 1;
        int expected = s.fixed();
        if (c.code > 0) {
            expected += s.samples(0, c.code) + 2 + 18;
            if (s.shared(0)) expected += 2 + 12;
        }
        const int got = c.level == 0 ? bits_without_noise(model_smr, scfsi, s.fi)
                                     : bits_for_level(model_smr, scfsi, s.fi, c.level);
        EXPECT_EQ(got, expected) << c.what;
    }
}

// --- greedy allocation -------------------------------------------------------------

TEST(GreedyAllocation, TiesGoToChannel0ThenTheLowerSubband) {
    struct Case {
        const char* what;
        void (*setup)(BandValues&);
        int ch, sb;
    };
    const Case cases[] = {
        {"all equal", [](BandValues&) {}, 0, 0},
        {"channel 1 louder", [](BandValues& l) { for (auto& v : l[0]) v = 5; }, 1, 0},
        {"channel 0 wins a tie at a higher subband", [](BandValues& l) { l[0][7] = l[1][2] = 12; }, 0, 7},
        {"lower subband wins within a channel", [](BandValues& l) { l[1][9] = l[1][4] = 12; }, 1, 4},
    };
    for (const Case& c : cases) {
        TestStream s(1, 2);
        BandValues model_smr;
        fill(model_smr, 10.0);
        c.setup(model_smr);
        ChannelBands scfsi, bit_alloc;
        fill(scfsi, 2);
        fill(bit_alloc, 9);
        // Room for exactly one first allocation (3 steps: 60 sample bits + 2 + 6).
        int budget = s.fixed() + 68;
        allocate_bits(model_smr, scfsi, bit_alloc, &budget, s.fi);
        EXPECT_EQ(budget, 0) << c.what;
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 32; ++sb)
                EXPECT_EQ(bit_alloc[ch][sb], ch == c.ch && sb == c.sb ? 1u : 0u) << c.what << " " << ch << " " << sb;
    }
}

TEST(GreedyAllocation, ClosedEntriesLeaveRoomForCheaperSteps) {
    TestStream s(1, 2);
    BandValues model_smr;
    fill(model_smr, 10.0);
    ChannelBands scfsi, bit_alloc;
    fill(scfsi, 2);
    // After the first step, 67 bits: no other first allocation (68) fits, but
    // subband 0 going from 3 to 7 steps (108 - 60 = 48) does.
    int budget = s.fixed() + 68 + 67;
    allocate_bits(model_smr, scfsi, bit_alloc, &budget, s.fi);
    EXPECT_EQ(budget, 19);
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) EXPECT_EQ(bit_alloc[ch][sb], ch == 0 && sb == 0 ? 2u : 0u) << ch << " " << sb;
}

TEST(GreedyAllocation, BudgetBelowTheFixedCostsAllocatesNothing) {
    for (int crc : {0, 1}) {
        TestStream s(0, 2);
        s.h.error_protection = crc;
        BandValues model_smr;
        fill(model_smr, 30.0);
        ChannelBands scfsi, bit_alloc;
        fill(scfsi, 0);
        fill(bit_alloc, 3);
        int budget = 0;
        allocate_bits(model_smr, scfsi, bit_alloc, &budget, s.fi);
        EXPECT_EQ(budget, -s.fixed());
        for (auto& row : bit_alloc)
            for (unsigned v : row) EXPECT_EQ(v, 0u);
    }
}

// A shared subband's first step pays its samples once and both channels'
// side information; later steps pay only the sample difference.
TEST(GreedyAllocation, SharedBandCosts) {
    struct Case {
        const char* what;
        double smr0, smr1;
        int extra;
        unsigned code;
    };
    // Subband 4 (list B): 3 steps, 60 sample bits; scfsi 0 and 2: 2 + 18 and
    // 2 + 6; then 5 steps grouped, 84 sample bits: 24 more.
    const Case cases[] = {
        {"first step exactly", 50, 50, 88, 1},
        {"first step found on channel 1", 40, 60, 88, 1},
        {"one bit short", 50, 50, 87, 0},
        {"second step exactly", 50, 50, 88 + 24, 2},
        {"second step one bit short", 50, 60, 88 + 23, 1},
    };
    for (const Case& c : cases) {
        TestStream s(1, 2, 4);
        BandValues model_smr;
        fill(model_smr, -100.0);
        model_smr[0][4] = c.smr0;
        model_smr[1][4] = c.smr1;
        ChannelBands scfsi, bit_alloc;
        fill(scfsi, 2);
        scfsi[0][4] = 0;
        int budget = s.fixed() + c.extra;
        allocate_bits(model_smr, scfsi, bit_alloc, &budget, s.fi);
        EXPECT_EQ(bit_alloc[0][4], c.code) << c.what;
        EXPECT_EQ(bit_alloc[1][4], c.code) << c.what;
        if (c.code > 0 && c.extra == 88 + 24 * (c.code == 2)) { EXPECT_EQ(budget, 0) << c.what; }
        EXPECT_EQ(budget, s.fixed() + c.extra - s.used(bit_alloc, scfsi)) << c.what;
    }
}

// Random frames: the leftover is exact (the written side information and
// samples plus the leftover make the budget), no affordable step is left
// untaken, and shared subbands carry one code.
TEST(GreedyAllocation, BudgetIsSpentExactlyAndGreedily) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> smr(-20.0, 60.0);
    struct Config {
        int table, channels, joint_bound;
    };
    const Config configs[] = {{0, 2, -1}, {1, 2, 8}, {1, 1, -1}, {2, 2, 4}, {3, 2, -1}, {4, 2, 16}, {4, 1, -1},
                              {0, 2, 12}};
    for (const Config& cfg : configs)
        for (int trial = 0; trial < 40; ++trial) {
            TestStream s(cfg.table, cfg.channels, cfg.joint_bound);
            s.h.error_protection = trial % 2;
            BandValues model_smr;
            ChannelBands scfsi, bit_alloc;
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < 32; ++sb) {
                    model_smr[ch][sb] = trial % 5 == 0 ? 10.0 : smr(rng);  // some frames all ties
                    scfsi[ch][sb] = rng() % 4;
                }
            const int frame_bits = s.fixed() + static_cast<int>(rng() % 9000);
            int budget = frame_bits;
            allocate_bits(model_smr, scfsi, bit_alloc, &budget, s.fi);
            const std::string where = "table " + std::to_string(cfg.table) + " trial " + std::to_string(trial);
            ASSERT_GE(budget, 0) << where;
            ASSERT_EQ(budget, frame_bits - s.used(bit_alloc, scfsi)) << where;
            ASSERT_EQ(s.written(bit_alloc, scfsi) + budget, frame_bits) << where;
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < 32; ++sb) {
                    if (sb >= s.fi.sblimit || ch >= cfg.channels) {
                        if (ch < cfg.channels) { ASSERT_EQ(bit_alloc[ch][sb], 0u) << where; }
                        continue;
                    }
                    const int code = static_cast<int>(bit_alloc[ch][sb]);
                    ASSERT_LT(code, 1 << s.fi.nbal(sb)) << where;
                    if (s.shared(sb)) { ASSERT_EQ(bit_alloc[0][sb], bit_alloc[1][sb]) << where << " sb " << sb; }
                    if (code < (1 << s.fi.nbal(sb)) - 1) {
                        ASSERT_GT(s.next_cost(scfsi, ch, sb, code), budget) << where << " ch " << ch << " sb " << sb;
                    }
                }
        }
}

// The greedy allocation as a plain loop over smallest_mnr's scan, for comparison.
// `hole`: an empty entry's MNR counts this much lower, and the subbands from
// `bands` up are closed from the start (allocate_bits_with_hole_penalty), and
// `extra` (by leaf) lowers each entry's first MNR further.
int greedy_by_scan(const TestStream& s, const BandValues& model_smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                   int budget, double hole = 0.0, int bands = SBLIMIT, const double* extra = nullptr) {
    const FrameInfo& fi = s.fi;
    int remaining = budget - (s.fixed() - 32 - (s.h.error_protection ? 16 : 0)) - (s.h.error_protection ? 16 : 0) - 32;
    double mnr[2][SBLIMIT] = {};
    unsigned char state[2][SBLIMIT] = {};
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb) {
            mnr[ch][sb] = (quantizer_snr[0] - hole - (extra ? extra[ch * SBLIMIT + sb] : 0.0)) - model_smr[ch][sb];
            bit_alloc[ch][sb] = 0;
            if (sb >= bands) state[ch][sb] = 2;
        }
    int spent = 0;
    for (;;) {
        int sb, ch;
        smallest_mnr(mnr, state, fi.sblimit, fi.channels, &sb, &ch);
        if (sb < 0) break;
        const int c = static_cast<int>(bit_alloc[ch][sb]);
        const int cost = s.next_cost(scfsi, ch, sb, c);
        if (remaining >= spent + cost) {
            spent += cost;
            bit_alloc[ch][sb] = static_cast<unsigned>(c + 1);
            state[ch][sb] = c + 1 >= (1 << fi.nbal(sb)) - 1 ? 2 : 1;
            mnr[ch][sb] = quantizer_snr[fi.entry(sb, c + 1).quant + 1] - model_smr[ch][sb];
        } else {
            state[ch][sb] = 2;
        }
        if (s.shared(sb)) {
            bit_alloc[1 - ch][sb] = bit_alloc[ch][sb];
            state[1 - ch][sb] = state[ch][sb];
            const int code = static_cast<int>(bit_alloc[ch][sb]);
            const double empty = quantizer_snr[0] - hole - (extra ? extra[(1 - ch) * SBLIMIT + sb] : 0.0);
            mnr[1 - ch][sb] = (code == 0 ? empty : quantizer_snr[fi.entry(sb, code).quant + 1]) - model_smr[1 - ch][sb];
        }
    }
    return remaining - spent;
}

static void same_as_repeated_smallest_mnr_scans();

// The allocation keeps smallest_mnr's pick without scanning, takes the steps up to
// the first refusal from a bracket of keys (its first guess from the frames
// before), or replays the picks of an earlier frame with the same SMRs: the
// same codes and leftover as the scan, on frames full of ties (equal SMRs,
// +-0, values past the scan's bound) as well as random ones, in both builds.
TEST(GreedyAllocation, SameAsRepeatedSmallestMnrScans) {
    for (bool avx2 : {false, true}) {
        SCOPED_TRACE(avx2 ? "AVX2 build" : "plain build");
        const bool was = simd::set_avx2(avx2);
        same_as_repeated_smallest_mnr_scans();
        simd::set_avx2(was);
        if (HasFatalFailure()) return;
    }
}

static void same_as_repeated_smallest_mnr_scans() {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> smr(-30.0, 70.0);
    const double specials[] = {0.0, -0.0, 10.0, 10.0, -1e7, 1e7, 999999.0, -999999.0};
    struct Config {
        int table, channels, joint_bound;
    };
    // One memo also meets every stream in turn: it must not replay an order,
    // nor use step tables, of another table, bound or channel count.
    AllocationMemo across;
    for (const Config& cfg : {Config{0, 2, -1}, Config{1, 2, 8}, Config{1, 1, -1}, Config{2, 2, 4}, Config{3, 2, -1},
                              Config{4, 2, 16}, Config{0, 2, 12}, Config{0, 2, -1}, Config{0, 1, -1}})
        // Enough frames that a refusal in one channel meets the other's last
        // step that fits in the same subband.
        for (int trial = 0; trial < 300; ++trial) {
            TestStream s(cfg.table, cfg.channels, cfg.joint_bound);
            s.h.error_protection = trial % 2;
            BandValues model_smr;
            ChannelBands scfsi, got, want;
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < 32; ++sb) {
                    model_smr[ch][sb] = trial % 3 == 0 ? specials[rng() % 8] : trial % 3 == 1 ? std::round(smr(rng) / 8) * 8
                                                                                          : smr(rng);
                    scfsi[ch][sb] = rng() % 4;
                }
            // Repeated frames with the same SMRs replay a pick order sorted once;
            // their budgets and selection information vary.
            AllocationMemo memo;
            for (int repeat = 0; repeat < 3; ++repeat) {
                const int frame_bits = s.fixed() + static_cast<int>(rng() % 12000);
                if (repeat > 0)
                    for (int sb = 0; sb < 32; ++sb) scfsi[rng() % 2][sb] = rng() % 4;
                int budget = frame_bits, plain = frame_bits;
                allocate_bits(model_smr, scfsi, got, &budget, s.fi, &memo);
                const int left = greedy_by_scan(s, model_smr, scfsi, want, frame_bits);
                ChannelBands without_memo, shared_memo;
                allocate_bits(model_smr, scfsi, without_memo, &plain, s.fi);
                int shared_left = frame_bits;
                allocate_bits(model_smr, scfsi, shared_memo, &shared_left, s.fi, &across);
                ASSERT_EQ(plain, left);
                ASSERT_EQ(shared_left, left);
                const std::string where = "table " + std::to_string(cfg.table) + " trial " + std::to_string(trial) +
                                          " repeat " + std::to_string(repeat);
                ASSERT_EQ(budget, left) << where;
                for (int ch = 0; ch < cfg.channels; ++ch)
                    for (int sb = 0; sb < s.fi.sblimit; ++sb) {
                        ASSERT_EQ(got[ch][sb], want[ch][sb]) << where << " ch " << ch << " sb " << sb;
                        ASSERT_EQ(without_memo[ch][sb], want[ch][sb]) << where << " ch " << ch << " sb " << sb;
                        ASSERT_EQ(shared_memo[ch][sb], want[ch][sb]) << where << " ch " << ch << " sb " << sb;
                    }
                // The same search with a hole penalty (-x), with the memo's
                // tables and a slot's guess, with another stream's memo, and
                // without one; with every subband open, and with those from
                // `bands` up closed (shared ones too, from none to all); with
                // each leaf's own extra penalty too (the frame before's), of
                // +-3 dB or any size, also one that puts an entry's first key
                // above its second (the bracket must see it).
                double extra[2 * SBLIMIT];
                for (double& e : extra)
                    e = trial % 2 ? (rng() % 2 ? 3.0 : -3.0) : std::uniform_real_distribution<double>(-40.0, 20.0)(rng);
                for (const double hole : {14.0, 22.0, -14.0})
                    for (const int bands : {SBLIMIT, (trial + repeat) % (s.fi.sblimit + 1)}) {
                        // A negative hole stands for the one with the extras.
                        const double* own = hole < 0 ? extra : nullptr;
                        const double h = std::fabs(hole);
                        ChannelBands hole_want, hole_got[3];
                        const int hole_left = greedy_by_scan(s, model_smr, scfsi, hole_want, frame_bits, h, bands, own);
                        int lefts[3] = {frame_bits, frame_bits, frame_bits};
                        allocate_bits_with_hole_penalty(model_smr, scfsi, hole_got[0], &lefts[0], s.fi, h, bands,
                                                        &memo, repeat, own);
                        allocate_bits_with_hole_penalty(model_smr, scfsi, hole_got[1], &lefts[1], s.fi, h, bands,
                                                        &across, trial % kHoleSlots, own);
                        allocate_bits_with_hole_penalty(model_smr, scfsi, hole_got[2], &lefts[2], s.fi, h, bands,
                                                        nullptr, 0, own);
                        const std::string case_name = where + " hole " + std::to_string(hole) + " bands " +
                                                      std::to_string(bands) + (own ? " with extras" : "");
                        for (int k = 0; k < 3; ++k) {
                            ASSERT_EQ(lefts[k], hole_left) << case_name << " way " << k;
                            for (int ch = 0; ch < cfg.channels; ++ch)
                                for (int sb = 0; sb < s.fi.sblimit; ++sb)
                                    ASSERT_EQ(hole_got[k][ch][sb], hole_want[ch][sb])
                                        << case_name << " way " << k << " ch " << ch << " sb " << sb;
                        }
                    }
            }
        }
}

static void bounds_with_shared_rows();

// A frame's allocations with one bound after another, sharing the rows of
// their brackets: each the same as the scan with its bound and selection
// information alone, with the bounds falling (the pair rows of the shared
// subbands added one group at a time) or in any order, with the selection
// information kept or changed between bounds (rows made anew), with the
// subbands from `bands` up closed; with and without a memo, in both builds.
TEST(GreedyAllocation, BoundsSharingRowsSameAsEachAlone) {
    for (bool avx2 : {false, true}) {
        SCOPED_TRACE(avx2 ? "AVX2 build" : "plain build");
        const bool was = simd::set_avx2(avx2);
        bounds_with_shared_rows();
        simd::set_avx2(was);
        if (HasFatalFailure()) return;
    }
}

static void bounds_with_shared_rows() {
    std::mt19937 rng(91);
    std::uniform_real_distribution<double> smr(-30.0, 70.0);
    const double specials[] = {0.0, -0.0, 10.0, 10.0, -1e7, 1e7, 999999.0, -999999.0};
    for (int table = 0; table < 5; ++table)
        for (int trial = 0; trial < 120; ++trial) {
            TestStream s(table, 2);
            s.h.error_protection = trial % 2;
            BandValues model_smr;
            ChannelBands scfsi;
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < 32; ++sb) {
                    model_smr[ch][sb] = trial % 3 == 0 ? specials[rng() % 8] : trial % 3 == 1 ? std::round(smr(rng) / 8) * 8
                                                                                          : smr(rng);
                    scfsi[ch][sb] = rng() % 4;
                }
            const double hole = trial % 2 ? 14.0 : 22.0;
            const int bands = trial % 3 == 2 ? static_cast<int>(rng() % static_cast<unsigned>(s.fi.sblimit + 1)) : SBLIMIT;
            // Every other trial with each leaf's own extra penalty, now and
            // then one that puts a first key above the second.
            double extra[2 * SBLIMIT];
            for (double& e : extra) e = std::uniform_real_distribution<double>(-30.0, 10.0)(rng);
            const double* own = trial % 2 == 0 ? extra : nullptr;
            AllocationMemo memo;
            BoundAllocations with_memo(model_smr, hole, bands, &memo, own), without_memo(model_smr, hole, bands, nullptr, own);
            std::vector<int> bounds = {s.fi.sblimit, 16, 12, 8, 4};
            if (trial % 4 == 3) std::shuffle(bounds.begin(), bounds.end(), rng);
            for (size_t k = 0; k < bounds.size(); ++k) {
                s.fi.joint_bound = bounds[k];
                // The shared subbands' selection information as they become
                // shared; now and then any subband's.
                for (int ch = 0; ch < 2; ++ch)
                    for (int sb = bounds[k]; sb < 32; ++sb)
                        if (trial % 5 == 0 || rng() % 8 == 0) scfsi[ch][sb] = rng() % 4;
                if (trial % 7 == 0) scfsi[rng() % 2][rng() % 32] = rng() % 4;
                const int frame_bits = s.fixed() + static_cast<int>(rng() % 12000);
                ChannelBands want, got[2];
                const int left = greedy_by_scan(s, model_smr, scfsi, want, frame_bits, hole, bands, own);
                int lefts[2] = {frame_bits, frame_bits};
                with_memo.allocate(scfsi, got[0], &lefts[0], s.fi, static_cast<int>(k) + 1);
                without_memo.allocate(scfsi, got[1], &lefts[1], s.fi, static_cast<int>(k) + 1);
                const std::string where = "table " + std::to_string(table) + " trial " + std::to_string(trial) +
                                          " bound " + std::to_string(bounds[k]);
                for (int way = 0; way < 2; ++way) {
                    ASSERT_EQ(lefts[way], left) << where << " way " << way;
                    for (int ch = 0; ch < 2; ++ch)
                        for (int sb = 0; sb < s.fi.sblimit; ++sb)
                            ASSERT_EQ(got[way][ch][sb], want[ch][sb]) << where << " way " << way << " ch " << ch
                                                                      << " sb " << sb;
                }
            }
        }
}

// --- joint-stereo decision ---------------------------------------------------------

TEST(JointStereoDecision, WidestBoundThatFits) {
    TestStream s(1, 2);
    s.fi.configured_mode = 1;
    BandValues model_smr;
    fill(model_smr, 20.0);
    ChannelBands scfsi;
    fill(scfsi, 0);
    auto estimate = [&](int bound) {
        s.fi.joint_bound = bound;
        return bits_without_noise(model_smr, scfsi, s.fi);
    };
    const int stereo = estimate(s.fi.sblimit), b16 = estimate(16), b12 = estimate(12), b8 = estimate(8),
              b4 = estimate(4);
    ASSERT_TRUE(stereo > b16 && b16 > b12 && b12 > b8 && b8 > b4);
    struct Case {
        const char* what;
        int budget;
        int mode, mode_extension, joint_bound;
    };
    const Case cases[] = {
        {"fits in stereo", stereo, 0, 0, s.fi.sblimit},
        {"fits with bound 16", stereo - 1, 1, 3, 16},
        {"fits with bound 8 exactly", b8, 1, 1, 8},
        {"fits only with bound 8", b12 - 1, 1, 1, 8},
        {"fits only with bound 4", b8 - 1, 1, 0, 4},
        {"fits nowhere", b4 - 1, 1, 0, 4},
    };
    for (const Case& c : cases) {
        s.h.mode = 1;
        s.h.mode_extension = 2;
        s.fi.joint_bound = 12;
        EncoderOptions opt;
        FrameBudget frame_budget;
        ChannelBands bit_alloc;
        int budget = c.budget;
        decide_and_allocate(model_smr, scfsi, bit_alloc, &budget, s.fi, opt, frame_budget);
        EXPECT_EQ(s.h.mode, c.mode) << c.what;
        EXPECT_EQ(s.h.mode_extension, c.mode_extension) << c.what;
        EXPECT_EQ(s.fi.joint_bound, c.joint_bound) << c.what;
        EXPECT_EQ(budget, c.budget - s.used(bit_alloc, scfsi)) << c.what;
        if (c.budget == stereo || c.budget == b8) {
            // The estimate is what the greedy pass can at least reach: every MNR >= 0.
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < s.fi.sblimit; ++sb)
                    EXPECT_GT(bit_alloc[ch][sb], 0u) << c.what;
        }
    }
}

TEST(JointStereoDecision, OtherModesAreLeftAlone) {
    TestStream s(1, 2);
    s.h.mode = 2;
    s.fi.configured_mode = 2;
    BandValues model_smr;
    fill(model_smr, 40.0);
    ChannelBands scfsi, bit_alloc;
    fill(scfsi, 0);
    EncoderOptions opt;
    FrameBudget frame_budget;
    int budget = 2000;
    decide_and_allocate(model_smr, scfsi, bit_alloc, &budget, s.fi, opt, frame_budget);
    EXPECT_EQ(s.h.mode, 2);
    EXPECT_EQ(s.h.mode_extension, 0);
    EXPECT_EQ(s.fi.joint_bound, s.fi.sblimit);
}

// --- VBR -----------------------------------------------------------------------------

TEST(Vbr, LowestIndexFrom10WhoseBudgetCoversTheLevel) {
    TestStream s(1, 2);
    BandValues model_smr;
    ChannelBands scfsi;
    std::mt19937 rng(11);
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            model_smr[ch][sb] = 25.0 - sb + static_cast<double>(rng() % 10);
            scfsi[ch][sb] = rng() % 4;
        }
    std::set<int> chosen;
    for (int level = -20; level <= 80; level += 4) {
        const int needed = bits_for_level(model_smr, scfsi, s.fi, level);
        int expected = 14, expected_bits = 0;
        for (int index = 10; index <= 14; ++index) {
            FrameHeader probe = s.h;
            probe.bitrate_index = index;
            FrameBudget fresh;
            EncoderOptions vbr;
            vbr.vbr_mode = 1;
            expected_bits = fresh.next_frame_bits(probe, vbr);
            if (expected_bits >= needed) {
                expected = index;
                break;
            }
        }
        EncoderOptions opt;
        opt.vbr_mode = 1;
        opt.vbr_level = level;
        FrameBudget frame_budget;
        s.h.bitrate_index = 3;
        ChannelBands bit_alloc;
        int budget = 1234;  // replaced by the chosen index's budget
        decide_and_allocate(model_smr, scfsi, bit_alloc, &budget, s.fi, opt, frame_budget);
        EXPECT_EQ(s.h.bitrate_index, expected) << "level " << level;
        EXPECT_EQ(s.h.padding_bit, 0);
        EXPECT_EQ(budget, expected_bits - s.used(bit_alloc, scfsi)) << "level " << level;
        chosen.insert(s.h.bitrate_index);
    }
    EXPECT_GE(chosen.size(), 4u);  // the levels exercise most of 10..14
    EXPECT_TRUE(chosen.count(10) && chosen.count(14));
}

// An estimate equal to a budget fits that budget.
TEST(Vbr, EstimateEqualToABudgetTakesThatIndex) {
    TestStream s(1, 2);
    BandValues model_smr;
    fill(model_smr, -1000.0);
    ChannelBands scfsi, bit_alloc;
    fill(scfsi, 0);
    // SMRs equal to the reached ratios of chosen codes: list A code 14 (92.01 dB),
    // list B code 14 (80.03), code 3 (16.00), code 6 (31.59).
    for (int ch = 0; ch < 2; ++ch) {
        for (int sb = 0; sb < 3; ++sb) model_smr[ch][sb] = 92.01;
        for (int sb = 3; sb < 5; ++sb) model_smr[ch][sb] = 80.03;
    }
    model_smr[0][5] = 16.0;
    scfsi[0][5] = 2;
    model_smr[0][6] = 31.59;
    EncoderOptions opt;
    opt.vbr_mode = 1;
    ASSERT_EQ(bits_for_level(model_smr, scfsi, s.fi, 0), 731 * 8);  // 224 kbps at 44.1 kHz
    FrameBudget frame_budget;
    int budget = 0;
    decide_and_allocate(model_smr, scfsi, bit_alloc, &budget, s.fi, opt, frame_budget);
    EXPECT_EQ(s.h.bitrate_index, 11);
}

TEST(Vbr, ImpossibleLevelAndSingleChannelLimit) {
    struct Case {
        const char* what;
        int table, channels, id, level;
        int index;
    };
    const Case cases[] = {
        {"stereo, impossible level", 1, 2, 1, 500, 14},
        {"MPEG-1 single channel, impossible level", 1, 1, 1, 500, 10},
        {"MPEG-1 single channel, level 0", 1, 1, 1, 0, 10},
        // The estimate stops below the top codes, so this fits at 112 kbps;
        // the 192 kbps limit of single-channel MPEG-1 does not apply.
        {"MPEG-2 single channel, impossible level", 4, 1, 0, 500, 11},
        {"MPEG-2 stereo, impossible level", 4, 2, 0, 500, 14},
    };
    for (const Case& c : cases) {
        TestStream s(c.table, c.channels, -1, c.id);
        BandValues model_smr;
        fill(model_smr, 10.0);
        ChannelBands scfsi, bit_alloc;
        fill(scfsi, 0);
        EncoderOptions opt;
        opt.vbr_mode = 1;
        opt.vbr_level = c.level;
        FrameBudget frame_budget;
        int budget = 0;
        decide_and_allocate(model_smr, scfsi, bit_alloc, &budget, s.fi, opt, frame_budget);
        EXPECT_EQ(s.h.bitrate_index, c.index) << c.what;
        FrameBudget fresh;
        EXPECT_EQ(budget, fresh.next_frame_bits(s.h, opt) - s.used(bit_alloc, scfsi)) << c.what;
    }
}
