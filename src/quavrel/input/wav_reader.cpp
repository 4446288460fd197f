/*
 * Reads the chunk structure of a WAV input and decides whether its samples can be used.
 * walk_wav_chunks only collects: structural damage goes into info.broken and the walk still
 * returns true, while false means that the input is no WAVE file or could not be rewound.
 * check_wav runs on that result, turns damage, absent chunks and unsupported layouts into fatal
 * messages, sets the header's rate and, for mono, its mode, and returns the sample format.
 */
#include "input/wav_reader.h"

#include <algorithm>
#include <cstring>

namespace quavrel::app {

namespace {

// Tail of the sub-format GUID shared by every standard WAVE format code.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct WavRate {
    uint32_t hz;
    const char* message;
};
// Rates with a message of their own. A rate that is not listed is still accepted within the limits
// check_wav sets.
constexpr WavRate kWavRates[] = {
    {44100, ">>> 44.1 Hz sampling freq selected\n"},
    {48000, ">>> 48.0 Hz sampling freq selected\n"},
    {32000, ">>> 32.0 Hz sampling freq selected\n"},
    {22050, ">>> 22.05 kHz Sampling freq selected\n"},
    {24000, ">>> 24.0 kHz Sampling freq selected\n"},
    {16000, ">>> 16.0 kHz Sampling freq selected\n"},
};

}  // namespace

bool walk_wav_chunks(ByteStream& in, WavInfo& info) {
    info = WavInfo{};
    if (!in.seek(0)) return false;
    unsigned char head[12];
    // Only the form type at offset 8 is compared; the first four bytes are not looked at here.
    if (in.read(head, 12) < 12 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;

    for (;;) {
        unsigned char ch[8];
        // Fewer than 8 bytes left is the normal end of the walk, not damage.
        if (in.read(ch, 8) < 8) break;
        const uint32_t size = le32(ch + 4);
        const uint64_t body = in.tell();
        // Chunks are padded to an even length that the size field leaves out: a body at 20 with
        // size 7 puts the next chunk at 28. The sum is 64 bits wide, so a size near the 32-bit
        // limit cannot wrap.
        const uint64_t next = body + size + (size & 1);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) {
                info.broken = "the format chunk is shorter than 16 bytes";
                break;
            }
            unsigned char f[40] = {};
            // At most 40 bytes matter, which is the length of the extensible form. A plain chunk
            // of 16 or 18 bytes leaves the rest of f zero.
            const size_t want = std::min<uint32_t>(size, sizeof f);
            if (in.read(f, want) < want) {
                info.broken = "the file ends inside the format chunk";
                break;
            }
            const uint16_t tag = le16(f);
            // An extensible chunk carries its real format code in the first two bytes of the
            // sub-format GUID, at offset 24. It is taken only if the other 14 bytes are the
            // standard tail; otherwise the extensible tag itself stays as the format, and
            // check_wav rejects it.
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
            // The first data chunk counts; a later one does not replace its position or size.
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
            // With neither size is there a usable offset for the chunk after the samples, so the
            // search ends without a format.
            if (size == 0 || size == UNKNOWN_SIZE) break;
        }
        if (!in.seek(next)) break;
    }
    return true;
}

SampleFormat check_wav(const std::string& name, const WavInfo& w, StreamHeader& header, Console& con) {
    const char* n = name.c_str();
    con.out("Parsing Wave File Header\n");
    if (w.broken) fatal(Stream::Out, 1, "Broken Wave header in \"%s\": %s.\n", n, w.broken);
    if (!w.have_fmt) fatal(Stream::Out, 1, "No format chunk in the Wave file \"%s\".\n", n);
    if (!w.have_data) fatal(Stream::Out, 1, "No sound data chunk in the Wave file \"%s\".\n", n);
    if (w.format != WAVE_FORMAT_PCM && w.format != WAVE_FORMAT_IEEE_FLOAT)
        fatal(Stream::Out, 1, "Sound data is not PCM (format code 0x%04X) in \"%s\"; input must be PCM.\n",
              unsigned{w.format}, n);

    // Stays null for a rate outside the table, which then has to pass the range check.
    const WavRate* rate = nullptr;
    for (const WavRate& r : kWavRates)
        if (r.hz == w.rate) rate = &r;
    // Another rate is resampled to the stream's (so a pipe of it works too).
    if (!rate && (w.rate < 1000 || w.rate > 1536000))
        fatal(Stream::Out, 1, "Sampling rate %lu Hz in \"%s\" is not supported; use 1 to 1536 kHz.\n",
              static_cast<unsigned long>(w.rate), n);
    if (rate)
        con.out("%s", rate->message);
    else
        con.out(">>> %lu Hz sampling freq selected\n", static_cast<unsigned long>(w.rate));
    header.rate = static_cast<long>(w.rate);

    // Past this chain the channel count is 1 or 2, which the division by w.channels below relies
    // on. Stereo leaves the mode chosen earlier untouched.
    if (w.channels == 1) {
        con.out(">>> Input Wave File is Mono\n");
        header.mode = QUAVREL_MODE_MONO;
        header.mode_extension = 0;
    } else if (w.channels == 2) {
        con.out(">>> Input Wave File is Stereo\n");
    } else {
        fatal(Stream::Out, 1, "Sound data has %u channels in \"%s\"; input must be mono or stereo.\n",
              unsigned{w.channels}, n);
    }

    // Some writers leave the bit count empty; the block alignment still tells,
    // and one byte per sample frame and channel is 8-bit audio whatever the count says.
    const unsigned bits = w.bits ? w.bits : 8u * (w.block_align / w.channels);
    // With an empty bit count, a block alignment of 4 and 2 channels, bits comes out as 8 * (4 /
    // 2) = 16.
    const bool is_float = w.format == WAVE_FORMAT_IEEE_FLOAT;
    if (!is_float && (bits == 8 || w.block_align == w.channels)) {
        con.out(">>> Input Wave File is 8 Bit\n");
        fatal(Stream::Out, 1, "Input File must be 16 Bit! Please Re-sample");
    }
    SampleFormat format = SampleFormat::S16;
    // integer_format sets format only when it accepts the size. Float input skips it and gets its
    // format after the check.
    const bool known = is_float ? (bits == 32 || bits == 64) : integer_format(static_cast<int>(bits), format);
    if (!known)
        fatal(Stream::Out, 1,
              "Sound data is %u-bit%s in \"%s\"; input must be 16-, 24- or 32-bit PCM or 32- or 64-bit floating "
              "point.\n",
              bits, is_float ? " floating point" : "", n);
    if (is_float) format = bits == 32 ? SampleFormat::F32 : SampleFormat::F64;
    // One sample frame must be exactly the packed values: 24-bit stereo needs 3 * 2 = 6 bytes, so
    // 24-bit values stored in 4 bytes each, with an alignment of 8, are refused. An alignment of 0
    // counts as not stated and passes.
    if (w.block_align != 0 && w.block_align != bytes_per_value(format) * w.channels)
        fatal(Stream::Out, 1, "Sound data has an inconsistent block alignment (%u bytes) in \"%s\".\n",
              unsigned{w.block_align}, n);
    return format;
}

}  // namespace quavrel::app
