// Byte-level access to the input: a stream that remembers the first bytes it
// read (so a probe never loses audio, even on a pipe), and the big-endian
// readers of the AIFF chunk walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quavrel::app {

class ByteStream {
public:
    // Bytes at stream offsets below this are kept once read, so the stream
    // can return to any of them without seeking the file.
    static constexpr size_t kPrefix = 4096;

    // Does not take ownership of `file`. `probe_seek` = false treats the file
    // as unseekable without asking it (standard input is never repositioned).
    explicit ByteStream(std::FILE* file, bool probe_seek = true);

    // Reads up to `count` bytes; fewer only at the end of the input or on a
    // read error (see error()).
    size_t read(void* dest, size_t count);

    // Moves to absolute offset `pos`. Fails only when the file cannot seek and
    // `pos` lies behind the bytes read, unless it is inside the kept prefix and
    // nothing beyond the prefix has been read yet.
    bool seek(uint64_t pos);

    uint64_t tell() const { return pos_; }
    bool seekable() const { return seekable_; }
    bool eof() const { return eof_; }
    bool error() const { return std::ferror(file_) != 0; }

private:
    bool sync();  // brings the file's own position to pos_
    void keep(const unsigned char* bytes, size_t count);  // bytes just read at raw_

    std::FILE* file_;
    bool seekable_;
    bool eof_ = false;
    uint64_t pos_ = 0;  // logical position
    uint64_t raw_ = 0;  // position of file_
    unsigned char prefix_[kPrefix];
    size_t prefix_len_ = 0;
};

// Two bytes, first most significant, as a sign-extended 16-bit value. Bytes
// past the end of the input count as zero (check eof() afterwards).
int read_be16(ByteStream& in);
// Four bytes, first most significant.
uint32_t read_be32(ByteStream& in);
// Ten bytes as an 80-bit extended value.
double read_be_extended(ByteStream& in);

// The same assemblies on bytes in memory.
inline uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t le32(const unsigned char* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace quavrel::app
