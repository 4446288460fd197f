/*
 * Makes room in the writer's buffer and hands over its complete bytes, keeping the storage for
 * reuse.
 */
#include "bitstream/bit_writer.h"

namespace quavrel {

void BitWriter::grow(size_t bytes) {
    const size_t need = used_ + bytes;
    if (need <= buffer_.size()) return;
    // An empty buffer needing 5000 bytes gets 8192.
    size_t size = buffer_.size() < 1024 ? 4096 : 2 * buffer_.size();
    while (size < need) size *= 2;
    buffer_.resize(size);
}

void BitWriter::take(std::vector<uint8_t>& out) {
    out.insert(out.end(), buffer_.data(), buffer_.data() + used_);
    taken_ += used_;
    used_ = 0;
}

}  // namespace quavrel
