// Layer II coding: scale factors and their selection information, bit
// allocation, quantization and the writing of a frame.
#pragma once

#include <cstdint>
#include <memory>

#include "format/common.h"
#include "bitstream/bit_writer.h"

namespace quavrel {

class FrameBudget;

// Signal-to-noise ratio in dB of no allocation (index 0) and of quantizer
// class k - 1 (index k).
extern const double snr[18];
// Scale factors sent for scfsi 0..3.
extern const int sfsPerScfsi[4];

// --- scale factors -----------------------------------------------------------

// Scale factor index of every channel < channels, part and subband from
// `from` up to sblimit (each subband's index is its own).
void scale_factor_calc(const double (*samples)[PARTS][SCALE_BLOCK][SBLIMIT],
                       unsigned (*indices)[PARTS][SBLIMIT], int channels, int sblimit, int from = 0);
// Index of the smallest scale factor that is at least m (63 for silence).
unsigned scale_index(double m);
void pick_scale(const ScaleIndices& scalar, const FrameInfo& frame_info, BandValues& max_sc);
// The shared samples (L+R)/2 of the subbands from `from` up to sblimit.
void combine_LR(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit, int from = 0);
void transmission_pattern(ScaleIndices& scalar, ChannelBands& scfsi, const FrameInfo& frame_info);

// --- bit allocation ----------------------------------------------------------

int bits_for_nonoise(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& frame_info);
int VBR_bits_for_nonoise(const BandValues& ltmin, const ChannelBands& scfsi,
                         const FrameInfo& frame_info, int level);
void maxmnr(const double mnr[2][SBLIMIT], const unsigned char state[2][SBLIMIT], int sblimit,
            int channels, int* min_sb, int* min_ch);
// What the allocation remembers of the frame before: its pick order, which a
// frame with the same signal-to-mask ratios (fast mode, most of quick mode)
// replays instead of searching. One per stream, or per thread coding a
// stream; the allocation is the same without one.
class AllocationMemo {
public:
    AllocationMemo();
    ~AllocationMemo();
    struct Order;
    std::unique_ptr<Order> order;
};

// Allocations that hole_bit_allocation tells apart by slot, 0 to kHoleSlots - 1.
constexpr int kHoleSlots = 8;

// Greedy allocation; on return *budget holds the bits left over.
void a_bit_allocation(const BandValues& ltmin, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                      int* budget, FrameInfo& frame_info, AllocationMemo* memo = nullptr);

// The same allocation with one change to the order in which entries are
// served: an empty subband counts `hole` dB below its MNR. A memo keeps the
// step tables, and per `slot` where the last first refusal was (where the
// next search of that slot looks first: the frames' allocations of one slot
// should be alike); it changes no result.
void hole_bit_allocation(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget,
                         FrameInfo& frame_info, double hole, AllocationMemo* memo = nullptr, int slot = 0);

// VBR: the lowest bitrate index from 10 whose budget (into *budget) covers the
// level's bits.
void vbr_bitrate(const BandValues& ltmin, const ChannelBands& scfsi, int* budget, FrameInfo& frame_info,
                 const EncoderOptions& options, FrameBudget& frame_budget);

// The frame's decisions: in joint-stereo streams its channel mode and bound,
// in VBR mode its bitrate (and *budget with it), for which `frame_budget`
// gives the budget of each bitrate tried (it may be null otherwise).
void frame_decisions(const BandValues& ltmin, const ChannelBands& scfsi, int* budget, FrameInfo& frame_info,
                     const EncoderOptions& options, FrameBudget* frame_budget);

// Per-frame decisions (joint-stereo bound, VBR bitrate) and the allocation.
void main_bit_allocation(const BandValues& ltmin, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& frame_info, const EncoderOptions& options,
                         FrameBudget& frame_budget);

// --- frame writing -----------------------------------------------------------

void encode_info(const FrameInfo& frame_info, BitStream& bs);
void encode_CRC(unsigned crc, BitStream& bs);
void encode_bit_alloc(const ChannelBands& bit_alloc, const FrameInfo& frame_info, BitStream& bs);
void encode_scale(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar,
                  const FrameInfo& frame_info, BitStream& bs);
// What each three slots in a row send of a channel's subband: one grouped
// codeword (the first code the lowest digit), or three codewords side by side.
using TripleValues = uint64_t[MAX_CHANNELS][PARTS][SCALE_BLOCK / 3][SBLIMIT];

// Quantizes the samples of every allocated channel and subband into their
// codes, or with `values` into their triples' values (those triple_values
// gives) instead, `subband` then being scratch.
void subband_quantization(const ScaleIndices& scalar, const SubbandSamples& sb_sample,
                          const JointScale& j_scale, const JointSamples& j_sample,
                          const ChannelBands& bit_alloc, QuantizedSamples& subband,
                          const FrameInfo& frame_info, const Messages& messages,
                          TripleValues* values = nullptr);
// The triple values of every allocated channel and subband from its codes.
void triple_values(const QuantizedSamples& subband, const ChannelBands& bit_alloc, const FrameInfo& frame_info,
                   TripleValues& values);
// Writes the samples from their triple values.
void write_samples(const TripleValues& values, const ChannelBands& bit_alloc, const FrameInfo& frame_info,
                   BitStream& bs);
// Writes the samples from their codes.
void sample_encoding(const QuantizedSamples& subband, const ChannelBands& bit_alloc,
                     const FrameInfo& frame_info, BitStream& bs);

}  // namespace quavrel
