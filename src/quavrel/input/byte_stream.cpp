/*
 * Keeps two positions: pos_, where the next byte is wanted, and raw_, where the file itself
 * stands. A seek into the kept prefix moves only pos_; read then serves from prefix_ first and
 * calls sync to bring the file level before it reads on. Each fread is followed by keep and only
 * then by the advance of raw_, because keep takes raw_ as the offset of the bytes it is given.
 */
#include "input/byte_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "input/extended_float.h"

namespace quavrel::app {

ByteStream::ByteStream(std::FILE* file, bool probe_seek)
    : file_(file), seekable_(probe_seek && std::fseek(file, 0, SEEK_CUR) == 0) {
    if (seekable_) {
        const long at = std::ftell(file);
        seekable_ = at == 0;  // offsets are counted from the start of the file
    }
}

bool ByteStream::sync() {
    if (raw_ == pos_) return true;
    if (seekable_) {
        // fseek takes a long, so a position that does not fit is refused instead of being cut to a
        // wrong offset.
        if (pos_ > static_cast<uint64_t>(LONG_MAX) ||
            std::fseek(file_, static_cast<long>(pos_), SEEK_SET) != 0)
            return false;
        raw_ = pos_;
        return true;
    }
    // Without seeking, a gap ahead is closed by reading it off, and what is passed still goes to
    // the prefix.
    if (pos_ < raw_) return false;
    unsigned char scratch[4096];
    while (raw_ < pos_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, pos_ - raw_));
        const size_t got = std::fread(scratch, 1, want, file_);
        keep(scratch, got);
        raw_ += got;
        if (got < want) {
            eof_ = true;
            pos_ = raw_;  // nothing lies beyond the end
            return true;
        }
    }
    return true;
}

void ByteStream::keep(const unsigned char* bytes, size_t count) {
    // Only bytes that directly extend the prefix, so that it stays contiguous.
    if (raw_ != prefix_len_ || raw_ >= kPrefix) return;
    const size_t n = std::min(count, static_cast<size_t>(kPrefix - raw_));
    std::memcpy(prefix_ + raw_, bytes, n);
    prefix_len_ += n;
}

size_t ByteStream::read(void* dest, size_t count) {
    auto* out = static_cast<unsigned char*>(dest);
    size_t done = 0;
    // With 12 bytes kept and pos_ at 8, a read of 8 takes 4 from here and the other 4 from the
    // file.
    if (pos_ < prefix_len_) {
        const size_t n = std::min(count, static_cast<size_t>(prefix_len_ - pos_));
        std::memcpy(out, prefix_ + pos_, n);
        pos_ += n;
        done = n;
    }
    if (done == count) return done;
    if (!sync()) {
        eof_ = true;
        return done;
    }
    const size_t got = std::fread(out + done, 1, count - done, file_);
    keep(out + done, got);
    raw_ += got;
    pos_ += got;
    if (got < count - done) eof_ = true;
    return done + got;
}


bool ByteStream::seek(uint64_t pos) {
    eof_ = false;
    // Without seeking, only the kept prefix and what lies ahead are reachable,
    // and the prefix only while no byte after it has been passed.
    if (!seekable_ && pos < raw_ && !(pos <= prefix_len_ && raw_ == prefix_len_)) return false;
    pos_ = pos;
    return pos <= prefix_len_ || sync();
}

int read_be16(ByteStream& in) {
    unsigned char b[2] = {0, 0};
    in.read(b, 2);
    // The cast through int16_t extends the sign: FF FE is 65534 unsigned and becomes -2.
    return static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
}

uint32_t read_be32(ByteStream& in) {
    unsigned char b[4] = {0, 0, 0, 0};
    in.read(b, 4);
    return be32(b);
}

double read_be_extended(ByteStream& in) {
    unsigned char b[10] = {};
    in.read(b, 10);
    return extended_to_double(b);
}

}  // namespace quavrel::app
