#include "stream_encoder.h"

#include <string>

#include "coding/crc.h"
#include "coding/encode.h"
#include "coding/improved.h"
#include "support/memory.h"

namespace quavrel {

// --- coding ------------------------------------------------------------------------

void code_frame(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, CodingScratch& scratch,
                const Messages& messages, std::vector<uint8_t>& out, quavrel_frame_info& info) {
    FrameInfo fi = frame_view(config, &d.header, d.joint_bound);
    if (!d.decided) decide_bound(config, a, d, fi, nullptr, scratch.memo);
    if (!d.allocated) a_bit_allocation(a.smr, a.scfsi, d.bit_alloc, &d.budget, fi, &scratch.memo);
    if (config.options.improved) {
        refine_scale_factors(a.sb_sample, a.j_sample, a.j_scf, a.scf, a.scfsi, d.bit_alloc, fi);
    } else if (fi.joint_bound < fi.sblimit) {
        // Only the intensity-coded subbands send shared samples.
        combine_LR(a.sb_sample, a.j_sample, fi.sblimit, fi.joint_bound);
        scale_factor_calc(&a.j_sample, &a.j_scf, 1, fi.sblimit, fi.joint_bound);
    }

    BitStream& bs = scratch.bs;
    const uint64_t start = bs.sstell();
    unsigned crc = 0;
    if (d.header.error_protection) CRC_calc(fi, d.bit_alloc, a.scfsi, &crc);
    encode_info(fi, bs);
    if (d.header.error_protection) encode_CRC(crc, bs);
    encode_bit_alloc(d.bit_alloc, fi, bs);
    encode_scale(d.bit_alloc, a.scfsi, a.scf, fi, bs);
    subband_quantization(a.scf, a.sb_sample, a.j_scf, a.j_sample, d.bit_alloc, scratch.codes, fi, messages,
                         &scratch.values);
    write_samples(scratch.values, d.bit_alloc, fi, bs);
    // The rest of the frame is zero bits, then the bytes reserved for the
    // ancillary data, which are filled as the frame is handed out.
    const int fill = d.budget + 8 * config.ancillary_bytes;
    if (fill > 0) {
        BitStream::Run zeros(bs, static_cast<uint64_t>(fill));
        for (int left = fill; left > 0; left -= 56) zeros.put(0, left < 56 ? left : 56);
    }

    const uint64_t frame_bits = bs.sstell() - start;
    if (frame_bits % 8 != 0) {
        messages.warning("Sent %ld bits = %ld slots plus %ld\n", static_cast<long>(frame_bits),
                         static_cast<long>(frame_bits / 8), static_cast<long>(frame_bits % 8));
        bs.pad_to_byte();
    }
    const FrameHeader& h = d.header;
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
    const uint64_t number = last_.number + 1;
    analyser_.analyse(pcm, number, *analysis_);
    decider_.decide(*analysis_, *decision_);
    code_frame(config_, *analysis_, *decision_, *coding_, messages_, out, last_);
    last_.number = number;
}

}  // namespace quavrel
