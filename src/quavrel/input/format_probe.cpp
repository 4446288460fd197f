#include "input/format_probe.h"

#include <cstring>

#include "text_format.h"

namespace quavrel::app {

namespace {

// Length in bytes of the MPEG audio frame whose header is `h` (Layers I to
// III, all versions), 0 when `h` is no valid header. `key` identifies the
// stream's version, layer and rate, which every frame repeats.
size_t mpeg_frame_length(const unsigned char* h, unsigned& key) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const unsigned version = (h[1] >> 3) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const unsigned layer = (h[1] >> 1) & 3;    // 1 III, 2 II, 3 I, 0 reserved
    const unsigned rate_index = (h[2] >> 2) & 3;
    const unsigned bitrate_index = h[2] >> 4;
    if (version == 1 || layer == 0 || rate_index == 3 || bitrate_index == 0 || bitrate_index == 15) return 0;
    static const unsigned kbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 II, III
    };
    static const unsigned hz[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool mpeg1 = version == 3;
    const unsigned row = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const unsigned long bps = kbps[row][bitrate_index] * 1000ul;
    const unsigned long rate = hz[version][rate_index];
    const unsigned padding = (h[2] >> 1) & 1;
    key = (h[1] & 0xFE) << 8 | (h[2] & 0x0C);
    if (layer == 3) return (12 * bps / rate + padding) * 4;
    return (layer == 1 && !mpeg1 ? 72 : 144) * bps / rate + padding;
}

// Length of the ADTS frame (AAC) whose header is `h`, 0 when it is none.
size_t adts_frame_length(const unsigned char* h, unsigned& key) {
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || ((h[2] >> 2) & 0x0F) > 12) return 0;
    key = h[1] << 8 | (h[2] & 0xFC);
    const size_t length = ((h[3] & 3u) << 11) | (unsigned{h[4]} << 3) | (h[5] >> 5);
    return length >= 7 ? length : 0;
}

// Two consecutive frames of the same stream: a single match in PCM is chance.
bool frames_follow(ByteStream& in, size_t (*frame_length)(const unsigned char*, unsigned&)) {
    unsigned char h[6];
    unsigned key = 0, next_key = 0;
    if (!in.seek(0) || in.read(h, 6) < 6) return false;
    const size_t length = frame_length(h, key);
    if (length == 0 || !in.seek(length) || in.read(h, 6) < 6) return false;
    return frame_length(h, next_key) != 0 && next_key == key;
}

// Printable text (ASCII or UTF-8) with a line break and a letter.
bool is_text(const unsigned char* p, size_t n) {
    if (n < 16) return false;
    bool line = false, letter = false;
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            if (len == 0 || c == 0xC0 || c == 0xC1) return false;
            for (size_t k = 1; k < len; ++k)
                if (i + k < n && (p[i + k] & 0xC0) != 0x80) return false;  // a cut sequence at the end is fine
            i += len;
            continue;
        }
        if (c == '\n' || c == '\r') line = true;
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') letter = true;
        else if (c < 0x20 && c != '\t' && c != '\f') return false;
        else if (c == 0x7F) return false;
        ++i;
    }
    return line && letter;
}

std::string printable_tag(const unsigned char* p) {
    std::string tag;
    for (int i = 0; i < 4; ++i) tag += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
    return tag;
}

}  // namespace

std::string foreign_format(ByteStream& in) {
    unsigned char b[512] = {};
    if (!in.seek(0)) return {};
    const size_t n = in.read(b, sizeof b);
    if (n >= 4) {
        struct Signature {
            size_t at;
            const char* bytes;
            size_t size;
            const char* kind;
        };
        static const Signature kSignatures[] = {
            {0, "OggS", 4, "an Ogg file (Vorbis, Opus or FLAC)"},
            {0, "fLaC", 4, "a FLAC file"},
            {0, "\x1A\x45\xDF\xA3", 4, "a Matroska or WebM file"},
            {4, "ftyp", 4, "an MP4 file (AAC or ALAC)"},
            {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8, "an ASF file (WMA)"},
            {0, "RF64", 4, "an RF64 Wave file"},
            {0, "BW64", 4, "a BW64 Wave file"},
            {0, "caff", 4, "a Core Audio file"},
            {0, ".snd", 4, "an AU file"},
            {0, "wvpk", 4, "a WavPack file"},
            {0, "MAC ", 4, "a Monkey's Audio file"},
            {0, "MPCK", 4, "a Musepack file"},
            {0, "TTA1", 4, "a TTA file"},
            {0, "#!AMR", 5, "an AMR file"},
        };
        for (const Signature& s : kSignatures)
            if (n >= s.at + s.size && std::memcmp(b + s.at, s.bytes, s.size) == 0) return s.kind;
        // An ID3v2 tag: version 2 to 4 and a size of 7-bit bytes.
        if (n >= 10 && std::memcmp(b, "ID3", 3) == 0 && b[3] >= 2 && b[3] <= 4 && b[4] != 0xFF &&
            ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0)
            return "an MPEG audio file with an ID3 tag (MP3 or MP2)";
        if (n >= 12 && (std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "FORM", 4) == 0))
            return format("a%s file of type '%s'", b[0] == 'R' ? " RIFF" : "n IFF", printable_tag(b + 8).c_str());
    }
    if (is_text(b, n)) return "text";
    if (n >= 6 && b[0] == 0xFF) {
        if (frames_follow(in, mpeg_frame_length)) return "an MPEG audio stream (MP3 or MP2)";
        if (frames_follow(in, adts_frame_length)) return "an AAC (ADTS) stream";
    }
    return {};
}

}  // namespace quavrel::app
