#include "coding/bit_allocation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "coding/allocation_search.h"
#include "coding/joint_stereo.h"
#include "coding/scale_factors.h"
#include "simd/vectors.h"

namespace quavrel {

const double quantizer_snr[18] = {0.00,  7.00,  11.00, 16.00, 20.84, 25.28, 31.59, 37.75, 43.84,
                        49.89, 55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};

int allocation_field_bits(const FrameInfo& fi) {
    int bits = 0;
    for (int sb = 0; sb < fi.sblimit; ++sb) bits += fi.nbal(sb) * (sb < fi.joint_bound ? fi.channels : 1);
    return bits;
}


void target_costs(const BandValues& smr, const ChannelBands& scfsi, const FrameInfo& fi, double target,
                  TargetCosts& t) {
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int max_code = (1 << fi.nbal(sb)) - 2;
        auto reached = [&](int c) {
            return c == 0 ? quantizer_snr[fi.entry(sb, 0).quant] : quantizer_snr[fi.entry(sb, c).quant + 1];
        };
        t.own[sb] = 0;
        int first = 0;
        for (int ch = 0; ch < fi.channels; ++ch) {
            int c = 0;
            while (c < max_code && reached(c) - smr[ch][sb] < target) ++c;
            if (ch == 0) first = c;
            if (c > 0) t.own[sb] += sample_cost(fi, sb, c) + 2 + 6 * scale_factors_sent[scfsi[ch][sb]];
        }
        t.shared[sb] = 0;
        if (fi.channels == 2) {
            // The second channel's search goes on from the first's code.
            int c = first;
            while (c < max_code && reached(c) - smr[1][sb] < target) ++c;
            if (c > 0)
                t.shared[sb] = sample_cost(fi, sb, c) + 2 + 6 * scale_factors_sent[scfsi[0][sb]] + 2 +
                               6 * scale_factors_sent[scfsi[1][sb]];
        }
    }
}

int bits_for_bound(const TargetCosts& t, const FrameInfo& fi) {
    int required = 32 + (fi.header->error_protection ? 16 : 0) + allocation_field_bits(fi);
    for (int sb = 0; sb < fi.sblimit; ++sb) required += shared_band(fi, sb) ? t.shared[sb] : t.own[sb];
    return required;
}

int bits_for_target(const BandValues& smr, const ChannelBands& scfsi, const FrameInfo& fi, double target) {
    TargetCosts t;
    target_costs(smr, scfsi, fi, target, t);
    return bits_for_bound(t, fi);
}

int bits_without_noise(const BandValues& smr, const ChannelBands& scfsi, const FrameInfo& fi) {
    return bits_for_target(smr, scfsi, fi, 0.0);
}

int bits_for_level(const BandValues& smr, const ChannelBands& scfsi, const FrameInfo& fi,
                   int level) {
    return bits_for_target(smr, scfsi, fi, static_cast<double>(level));
}

void smallest_mnr(const double mnr[2][SBLIMIT], const unsigned char state[2][SBLIMIT], int sblimit,
                  int channels, int* min_sb, int* min_ch) {
    double small = 999999.0;
    *min_sb = -1;
    *min_ch = -1;
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < sblimit; ++sb)
            if (state[ch][sb] != 2 && mnr[ch][sb] < small) {
                small = mnr[ch][sb];
                *min_sb = sb;
                *min_ch = ch;
            }
}

// The order in which the greedy allocation picks its steps when none is
// refused depends only on the (channel, subband) entries' MNRs, so only on
// smr and the table; a refusal just drops that entry's later steps. Frames
// with the same smr (every frame without the model, most in quick mode) can
// therefore replay an order sorted once instead of searching at every step.
struct AllocationMemo::Order {
    struct Pick {
        unsigned char ch, sb, code, shared;
        int cost;  // its sample bits (side information is added per frame)
    };
    // The stream's step tables; the order below is for them.
    StepTables tables;
    // Those of allocate_bits_with_hole_penalty, and its guesses by slot.
    StepTables hole_tables;
    double hole_guess[kHoleSlots] = {};
    // Where the last search's first refusal was: near this frame's.
    double guess = 0.0;
    // What the order is for.
    bool seen = false, ready = false, unusable = false;
    int channels = -1, sblimit = -1, joint = -1;
    double smr[MAX_CHANNELS][SBLIMIT];
    // The steps in pick order, and how many steps each entry can be picked for.
    int count = 0;
    Pick picks[MAX_CHANNELS * SBLIMIT * 15];
    int steps[MAX_CHANNELS][SBLIMIT];

    // The tables of the stream of `fi`; a memo that meets another stream forgets its order.
    const StepTables& tables_for(const FrameInfo& fi) {
        if (!tables.for_stream(fi)) {
            tables.build(fi);
            seen = false;
        }
        return tables;
    }
    // Whole rows are compared (values past sblimit are not used, but they
    // stay the same wherever the rest does).
    bool same(const FrameInfo& fi, const BandValues& lt) const {
        return seen && channels == fi.channels && sblimit == fi.sblimit && joint == fi.joint_bound &&
               std::memcmp(smr, lt, sizeof(smr[0]) * static_cast<size_t>(channels)) == 0;
    }
    void remember(const FrameInfo& fi, const BandValues& lt) {
        seen = true;
        ready = unusable = false;
        channels = fi.channels;
        sblimit = fi.sblimit;
        joint = fi.joint_bound;
        std::memcpy(smr, lt, sizeof(smr[0]) * static_cast<size_t>(channels));
    }
    // Sorts the steps as the search would pick them: by MNR, then by entry in
    // channel-major order (smallest_mnr's ties), an entry's steps in turn. That holds
    // while each entry's (MNR, index) never falls from one step to the next;
    // otherwise the order is not used.
    void build(const FrameInfo& fi) {
        struct Step {
            double key;
            int leaf, code;
        };
        static_assert(MAX_CHANNELS * SBLIMIT * 15 < 65536);
        Step all[MAX_CHANNELS * SBLIMIT * 15];
        int n = 0;
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < sblimit; ++sb) {
                steps[ch][sb] = 0;
                const bool pair = shared_band(fi, sb);
                if (pair && ch == 1) continue;
                double last_key = -INFINITY;
                int last_leaf = -1;
                for (int c = 0; c < tables.top_code[sb]; ++c) {
                    const double reached = tables.key_snr[sb][c];
                    const double k0 = reached - smr[ch][sb];
                    double key = k0;
                    int leaf = ch * SBLIMIT + sb;
                    bool open = k0 < 999999.0;
                    if (pair) {
                        // The pair's two entries move together; the smaller MNR picks
                        // it, channel 0 on a tie.
                        const double k1 = reached - smr[1][sb];
                        if (k1 < 999999.0 && (!open || k1 < k0)) {
                            key = k1;
                            leaf = SBLIMIT + sb;
                            open = true;
                        }
                    }
                    if (!open) break;
                    if (key < last_key || (!(last_key < key) && leaf < last_leaf)) {
                        unusable = true;
                        return;
                    }
                    last_key = key;
                    last_leaf = leaf;
                    all[n++] = {key, leaf, c};
                    ++steps[ch][sb];
                }
                if (pair) steps[1][sb] = steps[ch][sb];
            }
        // Each entry's steps are in order already (checked above), and no two
        // steps are equivalent, so merging the entries' runs gives the sorted
        // order itself.
        const auto before = [](const Step& a, const Step& b) {
            if (a.key < b.key) return true;
            if (b.key < a.key) return false;
            return a.leaf != b.leaf ? a.leaf < b.leaf : a.code < b.code;
        };
        int run_start[MAX_CHANNELS * SBLIMIT + 1];
        int runs = 0;
        for (int i = 0; i < n; ++i)
            if (i == 0 || all[i].leaf != all[i - 1].leaf) run_start[runs++] = i;
        run_start[runs] = n;
        Step merged[MAX_CHANNELS * SBLIMIT * 15];
        Step *from = all, *to = merged;
        // Pairs of neighbouring runs, until one is left.
        while (runs > 1) {
            int out_runs = 0;
            for (int r = 0; r < runs; r += 2) {
                const int lo = run_start[r], mid = run_start[std::min(r + 1, runs)], hi = run_start[std::min(r + 2, runs)];
                std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, before);
                run_start[out_runs++] = lo;
            }
            run_start[out_runs] = n;
            runs = out_runs;
            std::swap(from, to);
        }
        for (int i = 0; i < n; ++i) {
            const int ch = from[i].leaf / SBLIMIT, sb = from[i].leaf % SBLIMIT, c = from[i].code;
            picks[i] = {static_cast<unsigned char>(ch), static_cast<unsigned char>(sb), static_cast<unsigned char>(c),
                        static_cast<unsigned char>(shared_band(fi, sb)),
                        static_cast<int>(tables.step_bits[sb][c])};
        }
        count = n;
        ready = true;
    }
};

namespace {

// The side information a band's first step adds: selection information
// and scale factors, of both channels in a shared band. 2 + 6 * the
// scale_factors_sent of selection information s (3, 2, 1, 2) as arithmetic,
// which runs in vector lanes where the table's lookups do not.
constexpr int first_step_bits(unsigned s) { return 20 - 6 * static_cast<int>(s) + 12 * (s == 3); }
static_assert(first_step_bits(0) == 2 + 6 * 3 && first_step_bits(1) == 2 + 6 * 2 &&
              first_step_bits(2) == 2 + 6 * 1 && first_step_bits(3) == 2 + 6 * 2);
void first_step_extra(const ChannelBands& scfsi, const FrameInfo& fi, int (*first_extra)[SBLIMIT]) {
    // Held in locals: the stores could otherwise change fi's fields.
    const int sblimit = fi.sblimit, channels = fi.channels;
    const int shared_from = channels == 2 ? std::min(fi.joint_bound, sblimit) : sblimit;
    for (int ch = 0; ch < channels; ++ch) {
        int* extra = first_extra[ch];
        for (int sb = 0; sb < sblimit; ++sb) extra[sb] = first_step_bits(scfsi[ch][sb]);
        for (int sb = shared_from; sb < sblimit; ++sb) extra[sb] += first_step_bits(scfsi[1 - ch][sb]);
        for (int sb = sblimit; sb < SBLIMIT; ++sb) extra[sb] = 0;
    }
    for (int ch = fi.channels; ch < MAX_CHANNELS; ++ch) std::memset(first_extra[ch], 0, sizeof first_extra[ch]);
}

// Each leaf's key at code 0 (channel-major): `hole` dB below its MNR, and
// hole_extra's more where given; kClosed for the leaves not coded and the
// subbands from `bands` up.
void start_keys(const BandValues& smr, const FrameInfo& fi, double hole, int bands, const double* hole_extra,
                double* start) {
    const double empty = quantizer_snr[0] - hole;
    for (int leaf = 0; leaf < 2 * SBLIMIT; ++leaf) start[leaf] = kClosed;
    const int open_below = std::clamp(bands, 0, fi.sblimit);
    // Less 0 where no extra is given: empty - 0.0 is empty exactly.
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < open_below; ++sb) {
            const double extra = hole_extra ? hole_extra[ch * SBLIMIT + sb] : 0.0;
            start[ch * SBLIMIT + sb] = open_key(empty - extra - smr[ch][sb]);
        }
}

// The greedy search from code 0 everywhere with `tables`, whose key at code
// 0 its start takes too, the subbands from `bands` up closed: the codes into
// bit_alloc (whole rows of the channels coded), the bits spent returned.
// `start` (start_keys' of the same values) where made already.
int search(const StepTables& tables, const BandValues& smr, const int (*first_extra)[SBLIMIT],
           ChannelBands& bit_alloc, const FrameInfo& fi, int remaining, double& guess, int bands = SBLIMIT,
           SharedRows* rows = nullptr, const double* hole_extra = nullptr, const double* start = nullptr) {
    static_assert(sizeof(BandValues) == 2 * SBLIMIT * sizeof(double));
    static_assert(sizeof(ChannelBands) == 2 * SBLIMIT * sizeof(int));
    alignas(32) double own_start[2 * SBLIMIT];
    if (!start) {
        start_keys(smr, fi, tables.hole, bands, hole_extra, own_start);
        start = own_start;
    }
    const int open_below = std::clamp(bands, 0, fi.sblimit);
    const SearchStart from = {&smr[0][0], &first_extra[0][0], start, fi.channels == 2 ? fi.joint_bound : SBLIMIT,
                              open_below};
    int code[2 * SBLIMIT] = {};
    int used;
#if QUAVREL_AVX2
    if (simd::avx2()) used = allocate_avx2(tables, from, fi, remaining, code, guess, rows);
    else
#endif
        used = allocate_plain(tables, from, fi, remaining, code, guess, rows);
    // No leaf from sblimit up takes a step: its code stays 0.
    std::memcpy(bit_alloc, code, static_cast<size_t>(fi.channels) * SBLIMIT * sizeof(int));
    return used;
}

}  // namespace

AllocationMemo::AllocationMemo() : order(std::make_unique<Order>()) {}
AllocationMemo::~AllocationMemo() = default;

void allocate_bits(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                   int* budget, const FrameInfo& fi, AllocationMemo* memo) {
    const int checksum_bits = fi.header->error_protection ? 16 : 0;
    constexpr int header_bits = 32;
    *budget -= allocation_field_bits(fi) + checksum_bits + header_bits;
    const int remaining = *budget;

    AllocationMemo::Order* known = memo ? memo->order.get() : nullptr;
    StepTables own;
    if (!known) own.build(fi);
    const StepTables& tables = known ? known->tables_for(fi) : own;
    const int* top_code = tables.top_code;
    const auto& step_bits = tables.step_bits;
    int first_extra[MAX_CHANNELS][SBLIMIT];
    first_step_extra(scfsi, fi, first_extra);

    // Subbands from sblimit up stay empty.
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < SBLIMIT; ++sb) bit_alloc[ch][sb] = 0;
    // Sample, scale factor and selection bits spent so far (only their sum counts).
    int used = 0;
    // Whether an entry that `done` leaves out can still take its next step.
    // Once none can, every further pick only closes an entry: the allocation
    // is final. (An entry not done has a first step to take just when its
    // code is 0.)
    auto step_fits = [&](auto done) {
        for (int k = 0; k < fi.channels; ++k)
            for (int b = 0; b < fi.sblimit; ++b) {
                if (done(k, b)) continue;
                const int kc = static_cast<int>(bit_alloc[k][b]);
                const int step = static_cast<int>(step_bits[b][kc]) + (kc > 0 ? 0 : first_extra[k][b]);
                if (remaining >= used + step) return true;
            }
        return false;
    };

    if (known && !known->same(fi, smr)) {
        known->remember(fi, smr);
    } else if (known && !known->ready && !known->unusable) {
        known->build(fi);
    }
    if (known && known->ready) {
        const AllocationMemo::Order& order = *known;
        // Replay. Until the first refusal every pick is taken (an entry closes
        // unrefused only with its last step, so no pick is skipped).
        int i = 0;
        for (; i < order.count; ++i) {
            const AllocationMemo::Order::Pick& p = order.picks[i];
            const int need = used + p.cost + (p.code > 0 ? 0 : first_extra[p.ch][p.sb]);
            if (remaining < need) break;
            used = need;
            bit_alloc[p.ch][p.sb] = p.code + 1u;
            if (p.shared) bit_alloc[1 - p.ch][p.sb] = p.code + 1u;
        }
        // From there a refused step closes its entry (and its pair), whose
        // later steps are then skipped.
        bool closed[MAX_CHANNELS][SBLIMIT] = {};
        for (; i < order.count; ++i) {
            const AllocationMemo::Order::Pick& p = order.picks[i];
            const int ch = p.ch, sb = p.sb, c = p.code;
            if (closed[ch][sb]) continue;
            const int need = used + p.cost + (c > 0 ? 0 : first_extra[ch][sb]);
            const bool fits = remaining >= need;
            if (fits) {
                used = need;
                bit_alloc[ch][sb] = static_cast<unsigned>(c + 1);
                if (p.shared) bit_alloc[1 - ch][sb] = static_cast<unsigned>(c + 1);
            }
            if (!fits || c + 1 >= top_code[sb]) {
                closed[ch][sb] = true;
                if (p.shared) closed[1 - ch][sb] = true;
            }
            if (!fits && !step_fits([&](int k, int b) {
                    return closed[k][b] || static_cast<int>(bit_alloc[k][b]) >= order.steps[k][b];
                }))
                break;
        }
        *budget = remaining - used;
        return;
    }

    double no_guess = 0.0;
    *budget = remaining - search(tables, smr, first_extra, bit_alloc, fi, remaining, known ? known->guess : no_guess);
}

namespace {

void hole_penalty_search(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget,
                         const FrameInfo& fi, double hole, int bands, AllocationMemo* memo, int slot,
                         SharedRows* rows, const double* hole_extra, const double* start = nullptr) {
    AllocationMemo::Order* known = memo ? memo->order.get() : nullptr;
    StepTables own;
    if (!known) {
        own.build(fi, hole);
    } else if (!known->hole_tables.for_stream(fi, hole)) {
        known->hole_tables.build(fi, hole);
        for (double& g : known->hole_guess) g = 0.0;
    }
    const StepTables& tables = known ? known->hole_tables : own;
    *budget -= tables.field_bits(fi) + (fi.header->error_protection ? 16 : 0) + 32;
    const int remaining = *budget;
    int first_extra[MAX_CHANNELS][SBLIMIT];
    first_step_extra(scfsi, fi, first_extra);
    double no_guess = 0.0;
    double& guess = known && slot >= 0 && slot < kHoleSlots ? known->hole_guess[slot] : no_guess;
    *budget = remaining -
              search(tables, smr, first_extra, bit_alloc, fi, remaining, guess, bands, rows, hole_extra, start);
}

}  // namespace

void allocate_bits_with_hole_penalty(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                                     int* budget, FrameInfo& fi, double hole, int bands, AllocationMemo* memo,
                                     int slot, const double* hole_extra) {
    hole_penalty_search(smr, scfsi, bit_alloc, budget, fi, hole, bands, memo, slot, nullptr, hole_extra);
}

BoundAllocations::BoundAllocations(const BandValues& smr, double hole, int bands, AllocationMemo* memo,
                                   const double* hole_extra)
    : hole_(hole), bands_(bands), memo_(memo), hole_extra_(hole_extra) {
    std::memcpy(smr_, smr, sizeof smr_);
    std::unique_ptr<SharedRows>& rows = memo ? memo->rows : own_rows_;
    if (!rows) rows = std::make_unique<SharedRows>();
    rows_ = rows.get();
    // No row is made for this frame yet, nor its thresholds set.
    std::memset(rows_->made, 0, sizeof rows_->made);
    rows_->grid_set = false;
}
BoundAllocations::~BoundAllocations() = default;

void BoundAllocations::allocate(const ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& fi,
                                int slot) {
    // The start keys are the same for every bound: made for the first.
    if (!started_) start_keys(smr_, fi, hole_, bands_, hole_extra_, start_);
    started_ = true;
    hole_penalty_search(smr_, scfsi, bit_alloc, budget, fi, hole_, bands_, memo_, slot, rows_, hole_extra_, start_);
}

}  // namespace quavrel
