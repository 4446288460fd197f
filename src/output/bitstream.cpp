#include "output/bitstream.h"

namespace quavrel {

void BitStream::take(std::vector<uint8_t>& out) {
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    bytes_.clear();
}

void BitStream::pad_to_byte() {
    if (pending_ != 0) putbits(0, 8 - pending_);
}

}  // namespace quavrel
