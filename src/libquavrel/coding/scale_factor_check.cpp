#include "coding/scale_factor_check.h"

namespace quavrel {

namespace {

// Reads a frame's bits, most significant first; past its end it reads zeros
// and says so.
class BitReader {
public:
    BitReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    unsigned get(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            const size_t byte = pos_ / 8;
            if (byte >= size_) {
                overrun_ = true;
                v <<= 1;
                continue;
            }
            v = (v << 1) | ((bytes_[byte] >> (7 - pos_ % 8)) & 1u);
        }
        return v;
    }
    bool overrun() const { return overrun_; }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// The group a subband's scale factors count in.
int group_of(int sb) { return sb < 4 ? 0 : sb < 8 ? 1 : sb < 16 ? 2 : 3; }

}  // namespace

int scf_crc_bytes(int mpeg1, int kbps, int channels) {
    if (!mpeg1) return 4;
    return kbps < (channels == 1 ? 56 : 112) ? 2 : 4;
}

uint8_t scf_crc_update(uint8_t crc, unsigned value, int bits) {
    unsigned r = crc;
    for (int i = bits - 1; i >= 0; --i) {
        const unsigned in = (value >> i) & 1u;
        const unsigned top = (r >> 7) & 1u;
        r = (r << 1) & 0xFFu;
        if (top != in) r ^= 0x1Du;
    }
    return static_cast<uint8_t>(r);
}

bool scf_crc_of_frame(const uint8_t* frame, size_t size, const int* nbal, int sblimit, int channels, int bound,
                      int count, uint8_t crc[SCF_CRC_MAX_BYTES]) {
    for (int g = 0; g < SCF_CRC_MAX_BYTES; ++g) crc[g] = 0;
    if (sblimit > 32 || channels < 1 || channels > 2) return false;
    BitReader in(frame, size);
    const unsigned header = in.get(32);
    if ((header & 0x10000u) == 0) in.get(16);  // the CRC word of a protected frame
    unsigned alloc[2][32] = {};
    for (int sb = 0; sb < sblimit; ++sb) {
        if (sb < bound) {
            for (int ch = 0; ch < channels; ++ch) alloc[ch][sb] = in.get(nbal[sb]);
        } else {
            alloc[0][sb] = in.get(nbal[sb]);
            for (int ch = 1; ch < channels; ++ch) alloc[ch][sb] = alloc[0][sb];
        }
    }
    unsigned scfsi[2][32] = {};
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (alloc[ch][sb]) scfsi[ch][sb] = in.get(2);
    // The scale factors in stream order, each group's CRC fed with the top
    // three bits of every index sent.
    for (int sb = 0; sb < sblimit; ++sb) {
        const int g = group_of(sb);
        for (int ch = 0; ch < channels; ++ch) {
            if (!alloc[ch][sb]) continue;
            const int sent = scfsi[ch][sb] == 0 ? 3 : scfsi[ch][sb] == 2 ? 1 : 2;
            for (int k = 0; k < sent; ++k) {
                const unsigned index = in.get(6);
                if (g < count) crc[g] = scf_crc_update(crc[g], index >> 3, 3);
            }
        }
    }
    return !in.overrun();
}

}  // namespace quavrel
