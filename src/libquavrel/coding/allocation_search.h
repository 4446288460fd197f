// The greedy allocation's search, shared by the allocations of
// bit_allocation.cpp: the step tables of a stream, where a frame's search
// starts, and the search itself (bracket, then step by step).
#pragma once

#include <algorithm>
#include <cmath>

#include "coding/bit_allocation.h"
#include "format/frame_header.h"
#include "simd/vectors.h"

namespace quavrel {

constexpr double kClosed = INFINITY;

// smallest_mnr takes an open entry only below its starting bound (so never NaN).
inline double open_key(double mnr) { return mnr < 999999.0 ? mnr : kClosed; }

// What each step costs and reaches, from the allocation table alone: the
// highest code, the sample bits of the step from code c (0 from the highest
// code up; in 64-bit lanes for the bracket's sums), and the SNR an entry's
// key is taken from at code c (+inf from the highest code up, which closes
// it). A memo keeps them for its stream.
struct StepTables {
    const AllocTable* table = nullptr;
    int sblimit = -1;
    int top_code[SBLIMIT];
    alignas(32) long long step_bits[SBLIMIT][16];
    double key_snr[SBLIMIT][16];
    // Whether each row of key_snr is non-decreasing up to the highest code: then
    // so is every unshared entry's key, step by step.
    bool keys_rise = true;
    int width[SBLIMIT];  // the codes below the highest rounded up to four
    // How many dB an empty entry's key lies below its MNR (0 but for -x).
    double hole = 0.0;
    // The allocation fields' bits of one channel from subband sb up to sblimit.
    int field_bits_from[SBLIMIT + 1];

    // allocation_field_bits(fi) for a frame of this stream.
    int field_bits(const FrameInfo& fi) const {
        const int shared = field_bits_from[std::clamp(fi.joint_bound, 0, sblimit)];
        return fi.channels * (field_bits_from[0] - shared) + shared;
    }

    bool for_stream(const FrameInfo& fi, double h = 0.0) const {
        return table == fi.alloc_table && sblimit == fi.sblimit && hole == h;
    }
    void build(const FrameInfo& fi, double h = 0.0) {
        table = fi.alloc_table;
        sblimit = fi.sblimit;
        hole = h;
        keys_rise = true;
        for (int sb = 0; sb < fi.sblimit; ++sb) {
            top_code[sb] = (1 << fi.nbal(sb)) - 1;
            // Code 0 sends no samples.
            const auto sample_bits = [&](int c) { return c == 0 ? 0 : sample_cost(fi, sb, c); };
            for (int c = 0; c < 16; ++c) {
                const bool open = c < top_code[sb];
                step_bits[sb][c] = open ? sample_bits(c + 1) - sample_bits(c) : 0;
                key_snr[sb][c] = !open      ? INFINITY
                                 : c == 0   ? quantizer_snr[0] - hole
                                            : quantizer_snr[fi.entry(sb, c).quant + 1];
                if (c > 0 && open && !(key_snr[sb][c - 1] <= key_snr[sb][c])) keys_rise = false;
            }
            width[sb] = (top_code[sb] + 3) / 4 * 4;
        }
        field_bits_from[fi.sblimit] = 0;
        for (int sb = fi.sblimit - 1; sb >= 0; --sb) field_bits_from[sb] = field_bits_from[sb + 1] + fi.nbal(sb);
    }
};

// What the greedy search of a frame starts from, by leaf (channel-major, as
// smr's own layout): its signal-to-mask ratios, the side information of
// each entry's first step and its key at code 0 (kClosed for leaves not coded).
struct SearchStart {
    const double* smr;
    const int* first_extra;
    const double* key;
    int shared_from;  // the first shared subband (SBLIMIT for none)
    int open_below;   // the subbands from here up are closed from the start (key kClosed)
    // Where the search takes over from the bracket below (code holds the
    // codes reached, key the keys at them): the bits spent, whether its
    // last step was refused, and the bits of each leaf's next step.
    int used = 0;
    bool refused = false;
    const int* next = nullptr;  // the bits of each leaf's next step (kNever where closed), by leaf
};

// The bracket's rows of the searches of one frame that differ only in their
// joint-stereo bound (and so in the selection information of the shared
// subbands): each leaf's own row and each shared band's pair row, each made
// once for the first search that takes it and then reused. A row is made
// anew when a search gives it other side information; the smr, tables and
// closed subbands of the searches must be the same. By row: leaf l's own
// row is l, band sb's pair row 2 * SBLIMIT + sb; a row's steps are in code
// order at 16 * row.
//
// The searches of a frame look for their first refusal among the same
// thresholds (kGrid of them, 1 dB apart, set by the first search), so each
// row's steps and bits below them are counted once, as the row is made.
struct SharedRows {
    static constexpr int kRows = 3 * SBLIMIT, kWidth = 16, kGrid = 8;
    // Two steps past the last row, never taken.
    alignas(32) double key[kRows * kWidth + 2] = {};
    alignas(32) long long bits[kRows * kWidth + 2] = {};
    alignas(16) unsigned char leaf[kRows * kWidth];
    long long total[kRows];  // the bits of the row's open steps
    int extra[kRows];        // the first step's side information it was made with
    bool made[kRows] = {};
    bool rises[kRows];  // whether the row's (key, leaf) never falls from a step to the next
    bool grid_set = false;
    alignas(32) double grid[kGrid];  // ascending
    // By row: the bits of its steps below each threshold of the grid, and how
    // many steps lie below each one, then below kClosed, then below -inf (0).
    alignas(32) long long grid_bits[kRows][kGrid];
    alignas(32) long long count[kRows][kGrid + 2];
};

// The allocation's search: the bracket where it can, the greedy search
// from there (or from the start); codes into `code` (by leaf), the bits spent
// returned. `guess` is where the search looks for the first refusal first,
// and becomes where this frame's was. With `rows`, the bracket takes its rows
// from there (the same result).
int allocate_plain(const StepTables& t, const SearchStart& from, const FrameInfo& fi, int remaining, int* code,
                   double& guess, SharedRows* rows = nullptr);
#if QUAVREL_AVX2
int allocate_avx2(const StepTables& t, const SearchStart& from, const FrameInfo& fi, int remaining, int* code,
                  double& guess, SharedRows* rows = nullptr);
#endif

}  // namespace quavrel
