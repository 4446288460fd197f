// Bit writer: packs values most significant bit first into bytes in memory,
// from which the encoder takes each frame's bytes as soon as it is complete.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quavrel {

class BitWriter {
public:
    void put_bit(int bit) { put_bits(static_cast<uint32_t>(bit) & 1u, 1); }
    // Appends the lowest `count` (0..32) bits of `value`.
    void put_bits(uint32_t value, int count) {
        if (count <= 0) return;
        if (buffer_.size() - used_ < kWord) grow(kWord);
        uint8_t* p = buffer_.data() + used_;
        append(p, acc_, pending_, value & ((uint64_t{1} << count) - 1), count);
        used_ = static_cast<size_t>(p - buffer_.data());
    }
    // Bits written since the writer was made, taken bytes included.
    uint64_t bits_written() const { return (taken_ + used_) * 8 + static_cast<uint64_t>(pending_); }

    // The complete bytes not taken yet; a byte being filled is not among them.
    std::span<const uint8_t> bytes() const { return {buffer_.data(), used_}; }
    // Moves the complete bytes to the end of `out`.
    void take(std::vector<uint8_t>& out);
    // Completes a byte being filled with zero bits.
    void pad_to_byte() {
        if (pending_ != 0) put_bits(0, 8 - pending_);
    }

    // Many values in a row, for the longest parts of a frame: made with room
    // for the bits it will write, it keeps the writer's state in registers and
    // checks for room no more. The stream is not used otherwise meanwhile.
    class Run {
    public:
        Run(BitWriter& bs, uint64_t max_bits) : bs_(bs) {
            bs.grow(static_cast<size_t>(max_bits / 8) + 2 * kWord);
            p_ = bs.buffer_.data() + bs.used_;
            acc_ = bs.acc_;
            pending_ = bs.pending_;
        }
        ~Run() {
            bs_.used_ = static_cast<size_t>(p_ - bs_.buffer_.data());
            bs_.acc_ = acc_;
            bs_.pending_ = pending_;
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        // Appends `count` (1..56) bits; `bits` is below 2^count.
        void put(uint64_t bits, int count) { append(p_, acc_, pending_, bits, count); }

    private:
        BitWriter& bs_;
        uint8_t* p_;
        uint64_t acc_;
        int pending_;
    };

private:
    static constexpr size_t kWord = 8;
    // Makes room for `bytes` more bytes past the complete ones.
    void grow(size_t bytes);
    // The pending bits and `count` (1..56) more go from p on as one word (the
    // bits past them zero); p moves past the complete bytes, whose bits leave
    // the pending ones. A branch-free step: no test of how full the word is.
    static void append(uint8_t*& p, uint64_t& acc, int& pending, uint64_t bits, int count) {
        acc = (acc << count) | bits;
        pending += count;
        uint64_t word = acc << (64 - pending);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::memcpy(p, &word, sizeof word);
        p += pending >> 3;
        pending &= 7;
    }

    std::vector<uint8_t> buffer_;  // its first used_ bytes are written; room for a word past them
    size_t used_ = 0;
    uint64_t acc_ = 0;  // the latest bits at its low end; the lowest `pending_` not in a complete byte
    int pending_ = 0;   // 0..7
    uint64_t taken_ = 0;  // bytes taken
};

}  // namespace quavrel
