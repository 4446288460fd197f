// Frame header model, stream parameters and the constant tables of the
// MPEG audio standard that the whole encoder indexes with header fields.
#pragma once

#include <cstdint>

#include "format/allocation_table.h"
#include "support/messages.h"

namespace quavrel {

constexpr int SBLIMIT = 32;         // subbands
constexpr int SCALE_BLOCK = 12;     // samples per part
constexpr int PARTS = 3;            // parts per frame
constexpr int FRAME_SAMPLES = 1152; // samples per channel and frame
constexpr int MAX_CHANNELS = 2;
constexpr int SCALE_RANGE = 64;     // scale factor indices 0..63 (63 = silence)
constexpr int MAX_SCALE_INDEX = 62; // highest index a frame may carry

enum Mode { MPG_MD_STEREO = 0, MPG_MD_JOINT_STEREO = 1, MPG_MD_DUAL_CHANNEL = 2, MPG_MD_MONO = 3 };

struct FrameHeader {
    int id = 1;  // 1 = MPEG-1, 0 = MPEG-2 low sampling frequencies
    int layer = 0;
    int error_protection = 0;
    int bitrate_index = 0;
    int sampling_frequency = 0;
    int padding_bit = 0;
    int private_bit = 0;
    int mode = 0;
    int mode_extension = 0;
    int copyright = 0;
    int original = 0;
    int emphasis = 0;
};

// The stream parameters as the coding stages see them: the frame's header,
// the stream's allocation table, and the bound decided for the frame.
struct FrameInfo {
    FrameHeader* header = nullptr;
    int configured_mode = 0;
    const AllocTable* alloc_table = nullptr;
    int table_number = -1;
    int channels = 2;
    int joint_bound = 0;
    int sblimit = 0;

    // nbal(sb): width of the allocation field of subband sb.
    int nbal(int sb) const { return (*alloc_table)[sb][0].bits; }
    const AllocEntry& entry(int sb, int code) const { return (*alloc_table)[sb][code]; }
};

// How the stream is coded, fixed for its life.
struct EncoderOptions {
    int psy_enabled = 1;
    int padding_enabled = 1;
    int quick_mode = 0;
    int quick_interval = 10;
    int improved = 0;  // -x: the improved coding decisions
    int vbr_mode = 0;
    int vbr_level = 0;
};

inline bool vbr_enabled(const EncoderOptions& o) { return o.vbr_mode != 0; }

// A PCM sample in units of the 16-bit scale: the value n of a 16-bit sample,
// finer values for sources of more precision.
using Sample = float;

// Working arrays of one frame, [channel][part][slot][subband] order.
using PcmBuffer = Sample[MAX_CHANNELS][FRAME_SAMPLES];
using SubbandSamples = double[MAX_CHANNELS][PARTS][SCALE_BLOCK][SBLIMIT];
using JointSamples = double[PARTS][SCALE_BLOCK][SBLIMIT];
using ScaleIndices = unsigned[MAX_CHANNELS][PARTS][SBLIMIT];
using JointScale = unsigned[PARTS][SBLIMIT];
using ChannelBands = unsigned[MAX_CHANNELS][SBLIMIT];  // scfsi, bit_alloc
using BandValues = double[MAX_CHANNELS][SBLIMIT];      // ltmin, max_sc
using QuantizedSamples = unsigned[MAX_CHANNELS][PARTS][SCALE_BLOCK][SBLIMIT];

extern const double sample_rates_khz[2][4];
extern const int bitrates_kbps[2][15];
extern const char* const mode_names[4];
extern const char* const version_names[2];
extern const double scale_factor_values[SCALE_RANGE];

// Sampling rate in Hz to sampling_frequency index (0..2), setting *id; or -1.
int sample_rate_index(long rate, int* id);
// Bitrate in kbps to bitrate_index for `id`; or -1.
int bitrate_index_of(int kbps, int id);

// Joint-stereo bound subband for mode_extension 0..3.
int joint_stereo_bound(int mode_extension);

// The allocation table number that a stream of this header, channel count and
// bitrate uses. In VBR mode the table is the one of bitrate index 10, which
// every index a VBR frame can carry (10..14) selects as well.
int choose_table(const FrameHeader& header, int channels, bool vbr);


}  // namespace quavrel
