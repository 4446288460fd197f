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
    void putbits(uint32_t value, int count);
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
    uint32_t acc_ = 0;   // bits of the byte being filled, at the top of the low 8 bits
    int bit_index_ = 8;  // free bit positions left in that byte
    uint64_t total_bits_ = 0;
};

}  // namespace quavrel
