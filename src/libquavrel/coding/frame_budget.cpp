/*
 * Rounds the average frame length down to whole bytes and carries the error from call to call in
 * slot_lag_, so one object must follow one stream.
 */
#include "coding/frame_budget.h"

namespace quavrel {

int FrameBudget::next_frame_bits(FrameHeader& header, const EncoderOptions& options) {
    const double f = sample_rates_khz[header.id][header.sampling_frequency];
    const int r = bitrates_kbps[header.id][header.bitrate_index];
    const double average_slots = (1152.0 / f) * 0.125 * r;
    const int whole_slots = static_cast<int>(average_slots);
    const double fractional_slots = average_slots - whole_slots;
    int extra_slot = 0;
    if (fractional_slots != 0.0 && options.padding_enabled == 1 && !vbr_enabled(options)) {
        // Keeps slot_lag_ in (-1, 0]. At 417.96 bytes on average the first frame goes unpadded
        // (lag -0.96) and the next is padded (lag -0.92).
        if (slot_lag_ > fractional_slots - 1.0) {
            slot_lag_ -= fractional_slots;
            header.padding_bit = 0;
        } else {
            extra_slot = 1;
            header.padding_bit = 1;
            slot_lag_ += 1.0 - fractional_slots;
        }
    }
    return (whole_slots + extra_slot) * 8 - reserved_bits_;
}

}  // namespace quavrel
