// Bit allocation: what reaching a mask-to-noise ratio costs, and the greedy
// allocation of a frame's bits to the subbands that need them most.
#pragma once

#include <memory>

#include "format/frame_header.h"

namespace quavrel {

// Signal-to-noise ratio in dB of no allocation (index 0) and of quantizer
// class k - 1 (index k).
extern const double quantizer_snr[18];

// Sample bits of code c for one channel's 36 samples.
inline int sample_cost(const FrameInfo& fi, int sb, int c) {
    const AllocEntry& e = fi.entry(sb, c);
    return 12 * e.group * e.bits;
}

// The bits of the allocation fields of a frame with the bound of `fi`.
int allocation_field_bits(const FrameInfo& fi);

// What reaching an MNR of `target` dB costs in each subband: with each
// channel's own code (below the joint-stereo bound) and with one code for
// both (from the bound up). The codes are found once; any bound then costs a
// sum (each bound tried used to search them anew).
struct TargetCosts {
    int own[SBLIMIT];
    int shared[SBLIMIT];
};
void target_costs(const BandValues& smr, const ChannelBands& scfsi, const FrameInfo& fi, double target,
                  TargetCosts& t);
// Bits for every channel and subband to reach the target with the bound of `fi`.
int bits_for_bound(const TargetCosts& t, const FrameInfo& fi);
// Bits for every channel and subband to reach an MNR of at least `target` dB.
int bits_for_target(const BandValues& smr, const ChannelBands& scfsi, const FrameInfo& fi, double target);

int bits_without_noise(const BandValues& smr, const ChannelBands& scfsi, const FrameInfo& frame_info);
int bits_for_level(const BandValues& smr, const ChannelBands& scfsi,
                   const FrameInfo& frame_info, int level);
void smallest_mnr(const double mnr[2][SBLIMIT], const unsigned char state[2][SBLIMIT], int sblimit,
                  int channels, int* min_sb, int* min_ch);
// What the allocation remembers of the frame before: its pick order, which a
// frame with the same signal-to-mask ratios (fast mode, most of quick mode)
// replays instead of searching. One per stream, or per thread coding a
// stream; the allocation is the same without one.
struct SharedRows;
class AllocationMemo {
public:
    AllocationMemo();
    ~AllocationMemo();
    struct Order;
    std::unique_ptr<Order> order;
    // The rows of BoundAllocations, made anew for each frame but kept in
    // one place.
    std::unique_ptr<SharedRows> rows;
};

// Allocations that allocate_bits_with_hole_penalty tells apart by slot, 0 to
// kHoleSlots - 1.
constexpr int kHoleSlots = 8;

// Greedy allocation; on return *budget holds the bits left over.
void allocate_bits(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                   int* budget, const FrameInfo& frame_info, AllocationMemo* memo = nullptr);

// The same allocation with two changes: an empty subband counts `hole` dB
// below its MNR in the order in which entries are served, and the subbands
// from `bands` up stay empty (closed from the start). A memo keeps the step
// tables, and per `slot` where the last first refusal was (where the next
// search of that slot looks first: the frames' allocations of one slot should
// be alike); it changes no result. With `hole_extra` (by leaf, channel-major,
// 2 * SBLIMIT) each empty entry's first key counts that many dB more below
// its MNR, on top of `hole`; nullptr adds none.
void allocate_bits_with_hole_penalty(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                                     int* budget, FrameInfo& frame_info, double hole, int bands,
                                     AllocationMemo* memo = nullptr, int slot = 0,
                                     const double* hole_extra = nullptr);

// allocate_bits_with_hole_penalty for one frame's smr, hole and bands with
// one joint-stereo bound after another (a frame's choices): the rows of the
// search's bracket that the bounds share (the same entries, keys and step
// bits) are made once. The same results, in any order of bounds.
// `hole_extra` (as allocate_bits_with_hole_penalty's) must outlive it.
class BoundAllocations {
public:
    BoundAllocations(const BandValues& smr, double hole, int bands, AllocationMemo* memo = nullptr,
                     const double* hole_extra = nullptr);
    ~BoundAllocations();
    BoundAllocations(const BoundAllocations&) = delete;
    BoundAllocations& operator=(const BoundAllocations&) = delete;
    // As allocate_bits_with_hole_penalty(smr, scfsi, bit_alloc, budget,
    // frame_info, hole, bands, memo, slot) with the bound of frame_info; every
    // call for the same stream.
    void allocate(const ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& frame_info, int slot);

private:
    BandValues smr_;
    double hole_;
    int bands_;
    AllocationMemo* memo_;
    const double* hole_extra_;
    std::unique_ptr<SharedRows> own_rows_;  // without a memo
    SharedRows* rows_;
    // Each leaf's key at code 0, made by the first allocate.
    alignas(32) double start_[2 * SBLIMIT];
    bool started_ = false;
};

}  // namespace quavrel
