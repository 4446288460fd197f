// Bit writer: packs values most significant bit first into bytes in memory,
// from which the encoder takes each frame's bytes as soon as it is complete.
#pragma once

#include <cstdint>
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
        while (pending_ >= 8) {
            pending_ -= 8;
            bytes_.push_back(static_cast<uint8_t>(acc_ >> pending_));
        }
    }
    // Bits written since the writer was made, taken bytes included.
    uint64_t sstell() const { return total_bits_; }

    // The complete bytes not taken yet; a byte being filled is not among them.
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // Moves the complete bytes to the end of `out`.
    void take(std::vector<uint8_t>& out);
    // Completes a byte being filled with zero bits.
    void pad_to_byte();

private:
    std::vector<uint8_t> bytes_;
    uint64_t acc_ = 0;   // the latest bits in its low end; the lowest `pending_` are not in bytes_ yet
    int pending_ = 0;    // 0..7
    uint64_t total_bits_ = 0;
};

}  // namespace quavrel
