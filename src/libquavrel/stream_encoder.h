// One Layer II stream: the settings it is fixed to for its life, and the
// chain that codes a frame, in three stages:
//   analysis  - filterbank, scale factors, signal-to-mask ratios, selection
//               information: from the frame's samples and the state the
//               analysis carries (the filterbank's queue, the model's
//               history, quick mode's last model result);
//   decisions - what carries from frame to frame, taken in stream order: the
//               padding, and in VBR mode the joint-stereo bound and the
//               bitrate (with the improved decisions, the allocation);
//   coding    - the rest of the decisions (the bound of a fixed-bitrate
//               frame), the allocation, quantization and the frame's bytes,
//               from the analysis and the decisions alone, and where the
//               stage remembers, what the frame before in its chain left
//               (DecisionChain).
// StreamEncoder runs them frame by frame; the parallel encoder runs the
// analysis and the coding of many frames at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyser.h"
#include "bitstream/bit_writer.h"
#include "coding/frame_writer.h"
#include "decisions/decider.h"
#include "quavrel/quavrel.h"
#include "settings.h"
#include "support/messages.h"

namespace quavrel {

// The bytes of frame `number` (the first is 1), appended to `out`; fills
// `info` but for its number. `chain` as complete_decisions takes it.
void code_frame(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, CodingScratch& scratch,
                DecisionChain& chain, uint64_t number, const Messages& messages, std::vector<uint8_t>& out,
                quavrel_frame_info& info);

// The three stages one frame after the other.
class StreamEncoder {
public:
    // `settings` must have passed check_settings; table errors, the model's
    // rate and memory fail with a Failure.
    explicit StreamEncoder(const quavrel_settings& settings);
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    // Codes one frame of `pcm` (rows per coded channel) and appends its bytes to `out`.
    void encode_frame(const PcmBuffer& pcm, std::vector<uint8_t>& out);

    const StreamConfig& config() const { return config_; }
    const quavrel_frame_info& last_frame() const { return last_; }

private:
    Messages messages_;
    TableSource tables_;
    StreamConfig config_;
    Analyser analyser_;
    Decider decider_;
    std::unique_ptr<FrameAnalysis> analysis_;
    std::unique_ptr<FrameDecision> decision_;
    std::unique_ptr<CodingScratch> coding_;
    DecisionChain chain_;
    quavrel_frame_info last_{};
};

}  // namespace quavrel
