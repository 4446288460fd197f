// Bit writer: packs values most significant bit first into a byte buffer and
// hands full buffers to the output file. Write errors are fatal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quavrel {

class BitStream {
public:
    BitStream() = default;
    ~BitStream();
    BitStream(const BitStream&) = delete;
    BitStream& operator=(const BitStream&) = delete;

    // Writes to the open stream `f`, named `name` in messages; with `owns`
    // the writer closes it.
    void open_stream(std::FILE* f, const std::string& name, int capacity, bool owns = false);

    void put1bit(int bit) { putbits(static_cast<uint32_t>(bit) & 1u, 1); }
    // Appends the lowest `count` (0..32) bits of `value`.
    void putbits(uint32_t value, int count);
    // Bits written since opening, including those still buffered.
    uint64_t sstell() const { return total_bits_; }

    // Writes what the buffer holds (a byte being filled only when it holds
    // bits, so a stream of whole frames ends with its last frame), then
    // flushes and closes the file. Any write, flush or close error is fatal.
    void close_bit_stream_w();

private:
    void empty_buffer(size_t count);
    [[noreturn]] void write_failed(int err);

    std::FILE* file_ = nullptr;
    bool owns_file_ = false;
    std::string name_;
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;      // complete bytes in the buffer
    uint32_t acc_ = 0;     // bits of the byte being filled, at the top of the low 8 bits
    int bit_index_ = 8;    // free bit positions left in that byte
    uint64_t total_bits_ = 0;
};

}  // namespace quavrel
