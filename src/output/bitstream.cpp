#include "output/bitstream.h"

namespace quavrel {

void BitStream::putbits(uint32_t value, int count) {
    if (count <= 0) return;
    total_bits_ += static_cast<uint64_t>(count);
    while (count > 0) {
        const int k = count < bit_index_ ? count : bit_index_;
        const uint32_t piece = (value >> (count - k)) & ((1u << k) - 1u);
        acc_ |= piece << (bit_index_ - k);
        bit_index_ -= k;
        count -= k;
        if (bit_index_ == 0) {
            bytes_.push_back(static_cast<uint8_t>(acc_));
            acc_ = 0;
            bit_index_ = 8;
        }
    }
}

void BitStream::take(std::vector<uint8_t>& out) {
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    bytes_.clear();
}

void BitStream::pad_to_byte() {
    if (bit_index_ != 8) putbits(0, bit_index_);
}

}  // namespace quavrel
