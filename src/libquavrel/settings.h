// The settings of a stream: their defaults and checks, and the configuration
// a stream is fixed to for its whole life, made from them.
#pragma once

#include <cstdint>
#include <string>

#include "format/allocation_table.h"
#include "format/frame_header.h"
#include "quavrel/quavrel.h"
#include "support/messages.h"

namespace quavrel {

class DecisionStage;

// The size of 0.3.0's settings record: fields beyond it take their defaults.
constexpr uint32_t SETTINGS_SIZE_0_3 = 112;

// The settings record completed with its defaults, or an error code (a
// record of a size no release has had).
int complete_settings(const quavrel_settings* given, quavrel_settings& out);
// The detail of that refusal.
std::string settings_size_detail(uint32_t size);

// QUAVREL_OK or the first field of `s` that is wrong, with the field and its
// value in `detail`; the model's rate is checked only with `model_rate`.
int check_settings(const quavrel_settings& s, bool model_rate, std::string* detail = nullptr);

// What a stream is fixed to for its whole life.
struct StreamConfig {
    FrameHeader header;     // the fixed fields, and the bitrate of the settings
    EncoderOptions options;
    int psy_model = 1;      // 1 or 2 when options.psy_enabled
    int channels = 2;       // coded channels
    int input_channels = 2; // interleaved in the PCM given
    int table_number = 0;
    AllocTable alloc_table{};
    int sblimit = 0;
    double model2_rate = 0; // Hz, as model 2 takes it
    int max_frame_bytes = 0;
    int ancillary_bytes = 0; // at the end of every frame, outside the coding's budget
    const DecisionStage* decisions = nullptr;  // the plain or the improved ones
};

// Reads the allocation table (with its notice); table errors fail.
StreamConfig make_config(const quavrel_settings& settings, const TableSource& tables, const Messages& messages);

// The stream parameters of one frame as the coding stages see them.
FrameInfo frame_view(const StreamConfig& config, FrameHeader* header, int joint_bound);

}  // namespace quavrel
