// DAB mode: the settings it fixes and refuses, and the frame tail
//   audio | stuffing | X-PAD | ScF-CRC | F-PAD
// that it puts at the end of every frame through the ancillary data. The
// ScF-CRC protects the scale factors of the next frame, so each frame is
// handed out only once the frame after it is coded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "coding/scale_factor_check.h"
#include "quavrel/quavrel.h"

namespace quavrel {

struct StreamConfig;

// The PAD length without PAD: the F-PAD alone.
constexpr int DAB_FPAD_BYTES = 2;

// QUAVREL_OK, or the code of the first DAB rule `s` breaks (with the field
// and its value in `detail`). Nothing to check without `dab`.
int check_dab_settings(const quavrel_settings& s, std::string* detail);

// The PAD bytes (X-PAD and F-PAD) of a DAB stream's settings.
int dab_pad_bytes(const quavrel_settings& s);

// The ScF-CRC bytes of a DAB stream's settings (checked ones).
int dab_scf_crc_bytes(const quavrel_settings& s);

// The settings the core codes a DAB stream with: the CRC word on, no
// padding, and the tail reserved as ancillary data.
void apply_dab(quavrel_settings& core);

// Holds each coded frame back until the next one is coded, then completes
// its tail: the PAD from `pad` and the next frame's ScF-CRC.
class DabTail {
public:
    using Pad = std::function<void(const quavrel_frame_info&, uint8_t*, size_t)>;
    using Out = std::function<void(const std::vector<uint8_t>&, const quavrel_frame_info&)>;

    DabTail(const StreamConfig& config, int pad_bytes, int crc_bytes);

    // Frame `bytes` is coded: the one held before goes out through `out`.
    void push(const std::vector<uint8_t>& bytes, const quavrel_frame_info& info, const Pad& pad, const Out& out);
    // The stream ends: the frame held goes out with a zero ScF-CRC.
    void finish(const Pad& pad, const Out& out);
    bool holding() const { return holding_; }

private:
    void release(const uint8_t* crc, const Pad& pad, const Out& out);

    int pad_bytes_;
    int crc_bytes_;
    int sblimit_;
    int channels_;
    int nbal_[32] = {};
    bool holding_ = false;
    std::vector<uint8_t> held_;
    quavrel_frame_info held_info_{};
    std::vector<uint8_t> pad_;
};

}  // namespace quavrel
