#include "output/bitstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output/console.h"
#include "output/mem.h"

namespace quavrel {

namespace {
constexpr size_t kKept = 4;  // bytes a full buffer keeps back
}  // namespace

BitStream::~BitStream() {
    // Only reached without close_bit_stream_w() after a fatal error elsewhere:
    // keep what was written, report nothing more.
    if (file_ && owns_file_) std::fclose(file_);
}

void BitStream::open_stream(std::FILE* f, const std::string& name, int capacity, bool owns) {
    file_ = f;
    owns_file_ = owns;
    name_ = name;
    try {
        bytes_.assign(std::max(static_cast<size_t>(capacity > 0 ? capacity : 0), kKept + 1), 0);
    } catch (const std::bad_alloc&) {
        allocation_failed("buffer");
    }
    used_ = 0;
    acc_ = 0;
    bit_index_ = 8;
    total_bits_ = 0;
}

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
            bytes_[used_++] = static_cast<uint8_t>(acc_);
            acc_ = 0;
            bit_index_ = 8;
            if (used_ == bytes_.size()) {
                // A full buffer goes out but for its newest bytes, which stay at its start.
                const size_t out = used_ - kKept;
                empty_buffer(out);
                std::memmove(bytes_.data(), bytes_.data() + out, kKept);
                used_ = kKept;
            }
        }
    }
}

void BitStream::empty_buffer(size_t count) {
    if (count > 0 && std::fwrite(bytes_.data(), 1, count, file_) != count) write_failed(errno);
    if (std::fflush(file_) != 0) write_failed(errno);
    used_ = 0;
}

void BitStream::close_bit_stream_w() {
    if (!file_) return;
    if (bit_index_ != 8) bytes_[used_++] = static_cast<uint8_t>(acc_);
    acc_ = 0;
    bit_index_ = 8;
    empty_buffer(used_);
    std::FILE* f = file_;
    file_ = nullptr;
    if (owns_file_ && std::fclose(f) != 0) write_failed(errno);
    bytes_.clear();
    bytes_.shrink_to_fit();
}

void BitStream::write_failed(int err) {
    if (file_ && owns_file_) std::fclose(file_);
    file_ = nullptr;
    fatal(Stream::Err, 1, "Could not write \"%s\": %s\n", name_.c_str(),
          err ? std::strerror(err) : "write error");
}

}  // namespace quavrel
