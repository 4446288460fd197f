/*
 * Moves finished bits from the 64-bit accumulator into a growing byte buffer: 32-bit words during
 * putbits, leftover whole bytes when the output is read or taken.
 */
#include "output/bitstream.h"

namespace quavrel {

void BitStream::put_word(uint32_t word) {
    if (used_ + 4 > buffer_.size()) buffer_.resize(buffer_.size() < 1024 ? 4096 : 2 * buffer_.size());
    uint8_t* p = buffer_.data() + used_;
    p[0] = static_cast<uint8_t>(word >> 24);
    p[1] = static_cast<uint8_t>(word >> 16);
    p[2] = static_cast<uint8_t>(word >> 8);
    p[3] = static_cast<uint8_t>(word);
    used_ += 4;
}

void BitStream::settle() {
    while (pending_ >= 8) {
        if (used_ + 1 > buffer_.size()) buffer_.resize(buffer_.size() < 1024 ? 4096 : 2 * buffer_.size());
        pending_ -= 8;
        buffer_[used_++] = static_cast<uint8_t>(acc_ >> pending_);
    }
}

std::span<const uint8_t> BitStream::bytes() {
    settle();
    // The span points into buffer_, so it holds only until a later write grows the buffer.
    return {buffer_.data(), used_};
}

void BitStream::take(std::vector<uint8_t>& out) {
    settle();
    out.insert(out.end(), buffer_.data(), buffer_.data() + used_);
    // The allocation is kept for reuse, and up to 7 unfinished bits stay in acc_.
    used_ = 0;
}

void BitStream::pad_to_byte() {
    // With 13 bits pending, 13 % 8 = 5, so 3 zeros follow.
    if (pending_ % 8 != 0) putbits(0, 8 - pending_ % 8);
}

}  // namespace quavrel
