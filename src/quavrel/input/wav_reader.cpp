#include "input/wav_reader.h"

#include <algorithm>
#include <cstring>

namespace quavrel::app {

namespace {

// Tail of the sub-format GUID shared by every standard WAVE format code.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

bool walk_wav_chunks(ByteStream& in, WavInfo& info) {
    info = WavInfo{};
    if (!in.seek(0)) return false;
    unsigned char head[12];
    if (in.read(head, 12) < 12 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;

    for (;;) {
        unsigned char ch[8];
        if (in.read(ch, 8) < 8) break;
        const uint32_t size = le32(ch + 4);
        const uint64_t body = in.tell();
        const uint64_t next = body + size + (size & 1);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) {
                info.broken = "the format chunk is shorter than 16 bytes";
                break;
            }
            unsigned char f[40] = {};
            const size_t want = std::min<uint32_t>(size, sizeof f);
            if (in.read(f, want) < want) {
                info.broken = "the file ends inside the format chunk";
                break;
            }
            const uint16_t tag = le16(f);
            info.extensible = tag == WAVE_FORMAT_EXTENSIBLE;
            if (info.extensible)
                info.format = (want == 40 && std::memcmp(f + 26, kGuidTail, 14) == 0)
                                  ? le16(f + 24) : tag;
            else
                info.format = tag;
            info.channels = le16(f + 2);
            info.rate = le32(f + 4);
            info.block_align = le16(f + 12);
            info.bits = le16(f + 14);
            info.have_fmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!info.have_data) {
                info.have_data = true;
                info.data_pos = body;
                info.data_size = size;
            }
            if (info.have_fmt) return true;  // positioned at the first sample
            // The format chunk follows the samples; only a seekable input with
            // a known data size can go and look for it.
            if (!in.seekable()) {
                info.broken = "the format chunk follows the sound data in an input that cannot seek";
                break;
            }
            if (size == 0 || size == UNKNOWN_SIZE) break;
        }
        if (!in.seek(next)) break;
    }
    return true;
}

}  // namespace quavrel::app
