// Bit writer: packs values most significant bit first into bytes in memory,
// from which the encoder takes each frame's bytes as soon as it is complete.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quavrel {

class BitStream {
public:
    void put1bit(int bit) { putbits(static_cast<uint32_t>(bit) & 1u, 1); }
    // Appends the lowest `count` (0..32) bits of `value`.
    void putbits(uint32_t value, int count) {
        if (count <= 0) return;
        total_bits_ += static_cast<uint64_t>(count);
        const uint64_t bits = count == 32 ? value : value & ((uint32_t{1} << count) - 1u);
        acc_ = (acc_ << count) | bits;
        pending_ += count;
        if (pending_ >= 32) {
            pending_ -= 32;
            put_word(static_cast<uint32_t>(acc_ >> pending_));
        }
    }
    // Bits written since the writer was made, taken bytes included.
    uint64_t sstell() const { return total_bits_; }

    // The complete bytes not taken yet; a byte being filled is not among them.
    std::span<const uint8_t> bytes();
    // Moves the complete bytes to the end of `out`.
    void take(std::vector<uint8_t>& out);
    // Completes a byte being filled with zero bits.
    void pad_to_byte();

private:
    void put_word(uint32_t word);
    void settle();  // moves the whole bytes of acc_ to the buffer

    std::vector<uint8_t> buffer_;  // its first used_ bytes are written
    size_t used_ = 0;
    uint64_t acc_ = 0;  // the latest bits in its low end; the lowest `pending_` are not in the buffer yet
    int pending_ = 0;   // 0..31
    uint64_t total_bits_ = 0;
};

}  // namespace quavrel
