/*
 * Recognises AIFF and AIFF-C input and decides how its samples are stored. The chunk walk comes
 * first: it fills an AiffInfo from the COMM and SSND chunks and records damage there instead of
 * throwing. The check then turns that record into a sample format and byte order, or throws
 * through fatal(). It reads nothing from the stream itself, so it depends entirely on what the
 * walk stored.
 */
#include "input/aiff_reader.h"

#include "input/stream_header.h"

namespace quavrel::app {

namespace {

// Puts the first character in the top byte, so "FORM" gives 0x464F524D, comparable with be32() of
// the file's bytes. The uint8_t casts stop a negative char from spreading its sign bits.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

constexpr uint32_t ID_FORM = fourcc("FORM");
constexpr uint32_t ID_AIFF = fourcc("AIFF");
constexpr uint32_t ID_AIFC = fourcc("AIFC");
constexpr uint32_t ID_COMM = fourcc("COMM");
constexpr uint32_t ID_SSND = fourcc("SSND");
constexpr uint32_t ID_NONE = fourcc("NONE");
constexpr uint32_t ID_SOWT = fourcc("sowt");

// The uncompressed AIFF-C sample types: their size, format and byte order.
struct AifcType {
    uint32_t id;
    int bits;  // 0: the COMM chunk's sample size
    SampleFormat format;
    bool big_endian;
};
// In rows with 0 bits the S16 is only a starting value: check_aiff() has integer_format() settle
// the format from the COMM sample size.
constexpr AifcType kAifcTypes[] = {
    {ID_NONE, 0, SampleFormat::S16, true},          {fourcc("twos"), 0, SampleFormat::S16, true},
    {ID_SOWT, 0, SampleFormat::S16, false},         {fourcc("in24"), 24, SampleFormat::S24, true},
    {fourcc("in32"), 32, SampleFormat::S32, true},  {fourcc("23ni"), 24, SampleFormat::S24, false},
    {fourcc("42ni"), 32, SampleFormat::S32, false}, {fourcc("fl32"), 32, SampleFormat::F32, true},
    {fourcc("FL32"), 32, SampleFormat::F32, true},  {fourcc("fl64"), 64, SampleFormat::F64, true},
    {fourcc("FL64"), 64, SampleFormat::F64, true},
};

}  // namespace

long walk_aiff_chunks(ByteStream& in, AiffInfo& info) {
    info = AiffInfo{};
    if (!in.seek(0)) return -1;
    unsigned char head[12];
    if (in.read(head, 12) < 12 || be32(head) != ID_FORM) return -1;
    const auto form_size = static_cast<int32_t>(be32(head + 4));
    const uint32_t form_type = be32(head + 8);
    if (form_type != ID_AIFF && form_type != ID_AIFC) return -1;
    info.aifc = form_type == ID_AIFC;

    bool have_comm = false;
    uint64_t sound_pos = 0;
    // The count loses 4 plus each chunk's padded size: a FORM size a few bytes
    // short still reaches the chunks it covers.
    int64_t remaining = form_size;
    while (remaining > 0) {
        unsigned char ch[8];
        // Running out of data between chunks is no error; what was found so far stands.
        if (in.read(ch, 8) < 8) break;
        const uint32_t id = be32(ch);
        const auto size = static_cast<int32_t>(be32(ch + 4));
        // Taken before this chunk is handled, so it tells whether earlier chunks already gave both
        // a COMM and an SSND.
        const bool complete = have_comm && info.sound_chunk == ID_SSND;
        if (size < 0) {
            if (complete) break;  // trailing damage: the walk ends with what it found
            info.broken = "a chunk has a negative size";
            return 0;
        }
        // The position is already past the 8-byte chunk header. Odd sizes carry a pad byte: a size
        // of 7 moves on by 8.
        const uint64_t next = in.tell() + uint64_t(size) + uint64_t(size & 1);
        remaining -= 4 + int64_t{size} + (size & 1);

        if (id == ID_COMM) {
            // The fields read below take 2 + 4 + 2 + 10 = 18 bytes; AIFF-C adds 4 for the
            // compression type.
            if (size < (info.aifc ? 22 : 18)) {
                info.broken = "the COMM chunk is too short";
                return 0;
            }
            info.num_channels = static_cast<int16_t>(read_be16(in));
            info.sample_frames = read_be32(in);
            info.sample_size = static_cast<int16_t>(read_be16(in));
            info.sample_rate = read_be_extended(in);
            if (info.aifc) info.compression = read_be32(in);
            if (in.eof()) {
                info.broken = "the file ends inside the COMM chunk";
                return 0;
            }
            have_comm = true;
        } else if (id == ID_SSND) {
            if (size < 8) {
                if (complete) break;
                info.broken = "the SSND chunk is shorter than 8 bytes";
                return 0;
            }
            info.sound_offset = read_be32(in);
            info.block_size = read_be32(in);
            if (in.eof()) {
                info.broken = "the file ends inside the SSND chunk";
                return 0;
            }
            const uint32_t body = uint32_t(size) - 8;
            // An offset beyond the body gives 0 instead of wrapping around: with a size of 108 the
            // body is 100, so offset 20 leaves 80 bytes and offset 120 none.
            info.sound_bytes = info.sound_offset <= body ? body - info.sound_offset : 0;
            info.sound_chunk = ID_SSND;
            sound_pos = in.tell() + info.sound_offset;
            if (!in.seekable()) {
                // A stream cannot come back to the samples: they must be last.
                if (have_comm) break;
                info.broken = "the COMM chunk follows the sound data in an input that cannot seek";
                return 0;
            }
        }
        // Seeks from the computed end, however much of the chunk was read, which also skips
        // unknown chunks whole.
        if (!in.seek(next)) {
            info.broken = "the input cannot be positioned past a chunk";
            return 0;
        }
    }
    return static_cast<long>(sound_pos);
}

SampleFormat check_aiff(const std::string& name, const AiffInfo& info, bool& big_endian,
                        [[maybe_unused]] Console& console) {
    const char* n = name.c_str();
    // Comes first because a walk that stopped early may have left the other fields at their
    // defaults.
    if (info.broken) fatal(Stream::Out, 1, "Broken AIFF headers in \"%s\": %s.\n", n, info.broken);
    if (info.sound_chunk != ID_SSND) fatal(Stream::Out, 1, "Sound data is not PCM in \"%s\".\n", n);
    const double r = info.sample_rate;
    // The range test precedes the cast because converting a double that long cannot hold is
    // undefined. Fractions are dropped: 44100.5 is checked as 44100.
    const long rate = (r > -1e9 && r < 1e9) ? static_cast<long>(r) : 0;  // NaN and infinity give 0
    if (!legal_rate(rate))
        fatal(Stream::Out, 1,
              "Sampling rate %ld Hz in \"%s\" is not supported; use 16, 22.05, 24, 32, 44.1 or 48 kHz.\n", rate,
              n);
    // Plain AIFF has no compression field and keeps the default "NONE", so it finds its row here
    // too.
    const AifcType* type = nullptr;
    for (const AifcType& t : kAifcTypes)
        if (t.id == info.compression) type = &t;
    if (!type) {
        char code[5];
        for (int i = 0; i < 4; ++i) {
            // Takes the bytes from the top down, with shifts of 24, 16, 8 and 0; unprintable ones
            // are shown as '?'.
            const int c = (info.compression >> (24 - 8 * i)) & 0xFF;
            code[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        }
        code[4] = '\0';
        fatal(Stream::Out, 1, "Sound data is compressed ('%s') in \"%s\"; input must be PCM.\n", code, n);
    }
    SampleFormat format = type->format;
    // Types with a fixed width must agree with the COMM chunk: "in24" declaring 16 bits is
    // refused.
    if (type->bits == 0 ? !integer_format(info.sample_size, format) : info.sample_size != type->bits)
        fatal(Stream::Out, 1, "Sound data is not 16, 24 or 32 bits in \"%s\".\n", n);
    if (info.num_channels != 1 && info.num_channels != 2)
        fatal(Stream::Out, 1, "Sound data is not mono or stereo in \"%s\".\n", n);
    if (info.block_size != 0) fatal(Stream::Out, 1, "Block size is not %d bytes in \"%s\".\n", 0, n);
    if (info.sound_offset != 0) fatal(Stream::Out, 1, "Block offset is not %d bytes in \"%s\".\n", 0, n);
    // Set only once every check has passed, so a refusal leaves the caller's value unchanged.
    big_endian = type->big_endian;
    return format;
}

}  // namespace quavrel::app
