/*
 * Runs the three stages of a frame in sequence: analysis, decisions, coding. StreamEncoder owns
 * the working arrays and reuses them for each frame, while the filterbank, decision and chain
 * state carries over, so frames must be given in stream order. code_frame takes all its state as
 * arguments, which lets other callers code frames with their own scratch.
 */
#include "stream_encoder.h"

#include <string>

#include "coding/frame_writer.h"
#include "decisions/decider.h"
#include "support/memory.h"

namespace quavrel {

// --- coding ------------------------------------------------------------------------

void code_frame(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, CodingScratch& scratch,
                DecisionChain& chain, uint64_t number, const Messages& messages, std::vector<uint8_t>& out,
                quavrel_frame_info& info) {
    // `fi` points at d.header, so what the stages change through it is what `info` reports below.
    FrameInfo fi = frame_view(config, &d.header, d.joint_bound);
    complete_decisions(config, a, d, fi, scratch.memo, chain, number);
    write_frame(a, d, fi, 8 * config.ancillary_bytes, scratch, messages);

    BitWriter& bs = scratch.bs;
    const FrameHeader& h = d.header;
    // Taken from the writer, not from `out`, which may already hold earlier frames.
    info.bytes = static_cast<int32_t>(bs.bytes().size());
    info.bitrate_index = h.bitrate_index;
    info.bitrate = bitrates_kbps[h.id][h.bitrate_index];
    info.padding = h.padding_bit;
    info.mode = h.mode;
    info.mode_extension = h.mode_extension;
    info.bound = d.joint_bound;
    bs.take(out);
}

// --- one frame after the other --------------------------------------------------------

StreamEncoder::StreamEncoder(const quavrel_settings& s)
    : messages_(s.message, s.message_data),
      tables_(s.table_directory ? std::string(s.table_directory) : std::string()),
      config_(make_config(s, tables_, messages_)),
      analyser_(config_, tables_, messages_),
      decider_(config_),
      analysis_(allocate_zeroed<FrameAnalysis>("sb_sample")),
      decision_(allocate_zeroed<FrameDecision>("bit_alloc")),
      coding_(allocate_zeroed<CodingScratch>("subband")) {
    // Everything that can refuse the stream does so here, before its first frame.
    analyser_.prepare();
}

StreamEncoder::~StreamEncoder() = default;

void StreamEncoder::encode_frame(const PcmBuffer& pcm, std::vector<uint8_t>& out) {
    // last_ starts zeroed, so the first frame is number 1.
    const uint64_t number = last_.number + 1;
    analyser_.analyse(pcm, number, *analysis_);
    decider_.decide(*analysis_, *decision_);
    code_frame(config_, *analysis_, *decision_, *coding_, chain_, number, messages_, out, last_);
    // code_frame leaves the number unset; it advances only once the frame is coded without a
    // throw.
    last_.number = number;
}

}  // namespace quavrel
