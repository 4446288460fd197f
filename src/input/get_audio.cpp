// Input recognition (AIFF and AIFF-C chunk walk, RIFF/WAVE chunk walk,
// headerless PCM, standard input) and the frame reader.
#include "input/get_audio.h"

#include <algorithm>
#include <cstring>

namespace quavrel {

namespace {

// The first character goes to the top byte, so a constant equals be32 of the same four bytes in a
// file: "FORM" gives 0x464F524D. The parameter type admits only arrays of five chars, four letters
// and the terminator, and the uint8_t casts keep a char above 0x7F from sign-extending over its
// neighbours.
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

// As a data size this means that no length is known; the code below treats it like a size of 0.
constexpr uint32_t UNKNOWN_TOTAL = 0xFFFFFFFFu;
constexpr unsigned FRAME_VALUES = 2 * FRAME_SAMPLES;

// Tail of the sub-format GUID shared by every standard WAVE format code.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct WavRate {
    uint32_t hz;
    const char* message;
};
constexpr WavRate kWavRates[] = {
    {44100, ">>> 44.1 Hz sampling freq selected\n"},
    {48000, ">>> 48.0 Hz sampling freq selected\n"},
    {32000, ">>> 32.0 Hz sampling freq selected\n"},
    {22050, ">>> 22.05 kHz Sampling freq selected\n"},
    {24000, ">>> 24.0 kHz Sampling freq selected\n"},
    {16000, ">>> 16.0 kHz Sampling freq selected\n"},
};

}  // namespace

// Returns -1 only when the input is not AIFF or AIFF-C, so that the caller can try the next
// format. Damage found later sets info.broken and returns 0; a walk that met no SSND chunk also
// returns 0. So the result is a sample position only once aiff_check has accepted info.
long aiff_read_headers(ByteStream& in, AiffInfo& info) {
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
    // A file with an 18-byte COMM and an SSND of 8 + N bytes has a FORM size of 46 + N. The two
    // chunks take off 22 and 12 + N, which leaves 12, and the walk then ends at the short read of
    // the next chunk header.
    while (remaining > 0) {
        unsigned char ch[8];
        if (in.read(ch, 8) < 8) break;
        const uint32_t id = be32(ch);
        const auto size = static_cast<int32_t>(be32(ch + 4));
        // Looks only at chunks already handled. Once both have been found, a damaged chunk ends
        // the walk instead of failing the file.
        const bool complete = have_comm && info.sound_chunk == ID_SSND;
        if (size < 0) {
            if (complete) break;  // trailing damage: the walk ends with what it found
            info.broken = "a chunk has a negative size";
            return 0;
        }
        // Taken before the body is read, so the seek at the end of the loop lands on the next
        // chunk however much a branch consumed. Chunks are padded to even length: a size of 5
        // moves on by 6.
        const uint64_t next = in.tell() + uint64_t(size) + uint64_t(size & 1);
        remaining -= 4 + int64_t{size} + (size & 1);

        if (id == ID_COMM) {
            // Channels 2, frame count 4, sample size 2 and the extended-precision rate 10 make 18
            // bytes; AIFF-C adds a 4-byte compression code, hence 22. The reads below must keep
            // this order.
            if (size < (info.aifc ? 22 : 18)) {
                info.broken = "the COMM chunk is too short";
                return 0;
            }
            info.num_channels = static_cast<int16_t>(Read16BitsHighLow(in));
            info.sample_frames = Read32BitsHighLow(in);
            info.sample_size = static_cast<int16_t>(Read16BitsHighLow(in));
            info.sample_rate = ReadIeeeExtendedHighLow(in);
            // Plain AIFF has no such field, so compression keeps the value AiffInfo starts with.
            if (info.aifc) info.compression = Read32BitsHighLow(in);
            if (in.eof()) {
                info.broken = "the file ends inside the COMM chunk";
                return 0;
            }
            have_comm = true;
        } else if (id == ID_SSND) {
            // The body opens with two 4-byte fields, offset and block size, before the samples.
            // This test also keeps the subtraction of 8 below from wrapping.
            if (size < 8) {
                if (complete) break;
                info.broken = "the SSND chunk is shorter than 8 bytes";
                return 0;
            }
            info.sound_offset = Read32BitsHighLow(in);
            info.block_size = Read32BitsHighLow(in);
            if (in.eof()) {
                info.broken = "the file ends inside the SSND chunk";
                return 0;
            }
            const uint32_t body = uint32_t(size) - 8;
            // An offset beyond the body gives 0 bytes instead of a wrapped unsigned difference: a
            // size of 1008 with offset 0 holds 1000 bytes, with offset 2000 none.
            info.sound_bytes = info.sound_offset <= body ? body - info.sound_offset : 0;
            info.sound_chunk = ID_SSND;
            // The two fields have just been read, so tell() is where the offset counts from. As
            // aiff_check insists on offset 0, an accepted input that cannot seek already stands at
            // this position.
            sound_pos = in.tell() + info.sound_offset;
            if (!in.seekable()) {
                // A stream cannot come back to the samples: they must be last.
                if (have_comm) break;
                info.broken = "the COMM chunk follows the sound data in an input that cannot seek";
                return 0;
            }
        }
        if (!in.seek(next)) {
            info.broken = "the input cannot be positioned past a chunk";
            return 0;
        }
    }
    return static_cast<long>(sound_pos);
}

// Turns what the walk found into acceptance or a fatal message. info.broken is tested first
// because the other fields may be unfilled when the walk stopped early. The callers go on as if
// everything were in order, so fatal must not return.
void aiff_check(const std::string& name, const AiffInfo& info, FrameHeader& header, Console& console) {
    const char* n = name.c_str();
    if (info.broken) fatal(Stream::Out, 1, "Broken AIFF headers in \"%s\": %s.\n", n, info.broken);
    if (info.sound_chunk != ID_SSND) fatal(Stream::Out, 1, "Sound data is not PCM in \"%s\".\n", n);
    const double r = info.sample_rate;
    // Converting a double outside the range of long is undefined, so the range is tested before
    // the cast. Comparisons with NaN are false, which selects 0. A fraction is cut off: 44100.7 is
    // looked up as 44100.
    const long rate = (r > -1e9 && r < 1e9) ? static_cast<long>(r) : 0;  // NaN and infinity give 0
    if (SmpFrqIndex(rate, &header.id, console) < 0) fatal(Stream::Out, 1, "in \"%s\".\n", n);
    // Both accepted codes are uncompressed PCM; recognise turns the difference between them into a
    // byte order.
    if (info.compression != ID_NONE && info.compression != ID_SOWT) {
        char code[5];
        for (int i = 0; i < 4; ++i) {
            // Takes the bytes from the top down, the reverse of fourcc: 0x756C6177 prints as
            // 'ulaw'. Bytes outside printable ASCII become '?', so a damaged code cannot upset the
            // terminal.
            const int c = (info.compression >> (24 - 8 * i)) & 0xFF;
            code[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        }
        code[4] = '\0';
        fatal(Stream::Out, 1, "Sound data is compressed ('%s') in \"%s\"; input must be 16-bit PCM.\n",
              code, n);
    }
    if (info.sample_size != 16) fatal(Stream::Out, 1, "Sound data is not %d bits in \"%s\".\n", 16, n);
    if (info.num_channels != 1 && info.num_channels != 2)
        fatal(Stream::Out, 1, "Sound data is not mono or stereo in \"%s\".\n", n);
    if (info.block_size != 0) fatal(Stream::Out, 1, "Block size is not %d bytes in \"%s\".\n", 0, n);
    if (info.sound_offset != 0) fatal(Stream::Out, 1, "Block offset is not %d bytes in \"%s\".\n", 0, n);
}

// False means that this is not a WAVE file and may be raw PCM. True only says that the form was
// recognised: the header may still be broken or lack a chunk, which accept_wav must check before
// it uses the fields.
bool wav_read_headers(ByteStream& in, WavInfo& info) {
    info = WavInfo{};
    if (!in.seek(0)) return false;
    unsigned char head[12];
    if (in.read(head, 12) < 12 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;

    for (;;) {
        unsigned char ch[8];
        if (in.read(ch, 8) < 8) break;
        const uint32_t size = le32(ch + 4);
        const uint64_t body = in.tell();
        // The sum is made in 64 bits, so a size near 4 GiB does not wrap back into the file.
        const uint64_t next = body + size + (size & 1);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) {
                info.broken = "the format chunk is shorter than 16 bytes";
                break;
            }
            unsigned char f[40] = {};
            // 16 bytes hold the basic fields and 40 the extensible form. Anything longer is
            // skipped by the seek to next, and bytes a shorter chunk lacks stay zero.
            const size_t want = std::min<uint32_t>(size, sizeof f);
            if (in.read(f, want) < want) {
                info.broken = "the file ends inside the format chunk";
                break;
            }
            const uint16_t tag = le16(f);
            info.extensible = tag == WAVE_FORMAT_EXTENSIBLE;
            // An extensible header keeps its real format code in the first two bytes of the GUID
            // at offset 24; the other 14 must match the common tail. If they do not, or the chunk
            // is too short, the format stays WAVE_FORMAT_EXTENSIBLE and accept_wav refuses it as
            // not PCM.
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
            // Without a usable size the next chunk cannot be located. The result then has no
            // format chunk, which accept_wav reports.
            if (size == 0 || size == UNKNOWN_TOTAL) break;
        }
        if (!in.seek(next)) break;
    }
    return true;
}

// Looks at how the host stores a known word: 1 for big-endian, 2 for little-endian, 0 for another
// order. The fifth byte stays zero and ends the string for strcmp.
int DetermineByteOrder() {
    const uint32_t probe = 0x41424344;
    char s[5] = {};
    std::memcpy(s, &probe, 4);
    if (std::strcmp(s, "ABCD") == 0) return 1;
    if (std::strcmp(s, "DCBA") == 0) return 2;
    return 0;
}

void SwapBytesInWords(int16_t* values, int count) {
    for (int i = 0; i < count; ++i) {
        // The unsigned copy keeps the right shift from dragging in sign bits: -2 is 0xFFFE and
        // becomes 0xFEFF.
        const auto u = static_cast<uint16_t>(values[i]);
        values[i] = static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
    }
}

// Owns the FILE, which the byte stream also reads from. Copying is deleted because two copies
// would close the same file; close() sets f to null so that the destructor does not close it
// again.
struct AudioInput::Impl {
    Impl(std::FILE* file, bool probe_seek) : f(file), in(file, probe_seek) {}
    ~Impl() {
        if (f) std::fclose(f);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::FILE* f;
    ByteStream in;
    InputInfo info;
    std::string name;
    Console* console = nullptr;
    bool first = true;
    // Counts single 16-bit values over all channels, not sample frames. Loaded from info.total at
    // the first get_audio call.
    uint32_t samples_to_read = 0;
    unsigned char raw[2 * FRAME_VALUES] = {};  // one frame as read
    int16_t stage[FRAME_VALUES] = {};          // the same values in host order

    // A failed read can look like a short file, so this runs after each header attempt and each
    // frame read, before the result is believed.
    void check_read() const {
        if (in.error()) fatal(Stream::Out, 1, "Could not read from \"%s\".\n", name.c_str());
    }
    void recognise(FrameHeader& header);
    void accept_wav(const WavInfo& w, FrameHeader& header);
};

// Tries AIFF, then WAVE, then falls back to raw PCM. Each header reader starts by seeking to 0, so
// a failed attempt does not disturb the next one. The raw case leaves header and info as they
// were.
void AudioInput::Impl::recognise(FrameHeader& header) {
    Console& con = *console;
    const char* n = name.c_str();

    AiffInfo ai;
    const long offset = aiff_read_headers(in, ai);
    check_read();
    if (offset != -1) {
        con.out(">>> Using Audio IFF sound file headers\n");
        aiff_check(name, ai, header, con);
        if (!in.seek(static_cast<uint64_t>(offset)))
            fatal(Stream::Out, 1, "Could not seek to PCM sound data in \"%s\".\n", n);
        con.out("Parsing AIFF audio file \n");
        header.sampling_frequency = SmpFrqIndex(static_cast<long>(ai.sample_rate), &header.id, con);
        con.out(">>> %f Hz sampling frequency selected\n", ai.sample_rate);
        // A sound chunk shorter than the frame count announces gives what it holds.
        const uint64_t announced = uint64_t(uint16_t(ai.num_channels)) * ai.sample_frames;
        // With 1000 stereo frames announced, 2000 values are expected, but 3000 bytes of sound
        // hold only 1500, and that is the total. The byte count is 32-bit, so the smaller figure
        // fits the cast.
        info.total = static_cast<uint32_t>(std::min<uint64_t>(announced, ai.sound_bytes / 2));
        if (ai.num_channels == 1) {
            header.mode = MPG_MD_MONO;
            header.mode_extension = 0;
        }
        info.big_endian = ai.compression != ID_SOWT;
        info.file_channels = ai.num_channels;
        return;
    }

    WavInfo wi;
    const bool wav = wav_read_headers(in, wi);
    check_read();
    if (wav) {
        accept_wav(wi, header);
        return;
    }

    // Headerless: the probed bytes are audio too.
    in.seek(0);
    con.out("No header found. Assuming Raw PCM sound file\n");
}

// Validates in order of dependence: damage and missing chunks first, then format, rate, channels
// and sample width. The division by w.channels further down relies on the channel test having
// ended the run for 0.
void AudioInput::Impl::accept_wav(const WavInfo& w, FrameHeader& header) {
    Console& con = *console;
    const char* n = name.c_str();
    con.out("Parsing Wave File Header\n");
    if (w.broken) fatal(Stream::Out, 1, "Broken Wave header in \"%s\": %s.\n", n, w.broken);
    if (!w.have_fmt) fatal(Stream::Out, 1, "No format chunk in the Wave file \"%s\".\n", n);
    if (!w.have_data) fatal(Stream::Out, 1, "No sound data chunk in the Wave file \"%s\".\n", n);
    if (w.format == WAVE_FORMAT_IEEE_FLOAT)
        fatal(Stream::Out, 1, "Sound data is floating point in \"%s\"; input must be 16-bit PCM.\n", n);
    if (w.format != WAVE_FORMAT_PCM)
        fatal(Stream::Out, 1,
              "Sound data is not PCM (format code 0x%04X) in \"%s\"; input must be 16-bit PCM.\n",
              unsigned{w.format}, n);

    const WavRate* rate = nullptr;
    for (const WavRate& r : kWavRates)
        if (r.hz == w.rate) rate = &r;
    if (!rate)
        fatal(Stream::Out, 1,
              "Sampling rate %lu Hz in \"%s\" is not supported; use 16, 22.05, 24, 32, 44.1 or 48 kHz.\n",
              static_cast<unsigned long>(w.rate), n);
    con.out("%s", rate->message);
    header.sampling_frequency = SmpFrqIndex(static_cast<long>(rate->hz), &header.id, con);

    if (w.channels == 1) {
        con.out(">>> Input Wave File is Mono\n");
        header.mode = MPG_MD_MONO;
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
    // With an empty bit count, stereo and an alignment of 4 give 8 * (4 / 2) = 16 bits. A stated
    // 16 bits with an alignment of 2 in stereo is still refused here, as it leaves one byte per
    // channel.
    if (bits == 8 || w.block_align == w.channels) {
        con.out(">>> Input Wave File is 8 Bit\n");
        fatal(Stream::Out, 1, "Input File must be 16 Bit! Please Re-sample");
    }
    if (bits != 16)
        fatal(Stream::Out, 1, "Sound data is %u-bit in \"%s\"; input must be 16-bit PCM.\n", bits, n);
    // An alignment of 0 passes when the bit count alone says 16; otherwise mono needs 2 and stereo
    // 4.
    if (w.block_align != 0 && w.block_align != 2 * w.channels)
        fatal(Stream::Out, 1, "Sound data has an inconsistent block alignment (%u bytes) in \"%s\".\n",
              unsigned{w.block_align}, n);

    // When the format chunk came first the input already stands at the samples, and skipping the
    // seek lets an input that cannot seek through.
    if (in.tell() != w.data_pos && !in.seek(w.data_pos))
        fatal(Stream::Out, 1, "Could not seek to PCM sound data in \"%s\".\n", n);
    // 4000 bytes give 2000 values, or 1000 stereo sample frames. With no known size, the total
    // keeps its initial value.
    if (w.data_size != 0 && w.data_size != UNKNOWN_TOTAL) info.total = w.data_size / 2;
    info.file_channels = w.channels;
}

AudioInput::AudioInput(const std::string& name, FrameHeader& header, Console& console) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) fatal(Stream::Out, 1, "Could not find \"%s\".\n", name.c_str());
    const bool is_stdin = name == "/dev/stdin";
    // Standard input is not probed for seeking, and no header is looked for: its bytes are read as
    // samples from the first one on.
    impl_ = std::make_unique<Impl>(f, !is_stdin);
    impl_->name = name;
    impl_->console = &console;
    if (is_stdin) {
        console.out("Reading from stdin\n");
        console.out("Remember to set samplerate with '-s'.\n");
        return;
    }
    impl_->recognise(header);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
AudioInput::~AudioInput() = default;

// Delivers one frame and returns the number of 16-bit values it took, padding included: either a
// full frame's worth or 0 at the end. On 0 the buffer holds no new audio, so the caller must test
// the result first.
unsigned AudioInput::get_audio(PcmBuffer& buffer, int channels, int downmix) {
    Impl& s = *impl_;
    if (s.first) {
        s.samples_to_read = s.info.total;
        s.first = false;
    }
    // A two-channel file is mixed down whenever one channel is coded; a file
    // known to hold one channel is never averaged pairwise.
    const int fc = s.info.file_channels;
    const bool mix = channels != 2 && (fc == 2 || (downmix && fc != 1));
    const unsigned wanted = (channels == 2 || mix) ? FRAME_VALUES : FRAME_SAMPLES;

    // Once samples_to_read is 0 this asks for nothing, which produces the end result without
    // relying on end of file.
    const unsigned request = std::min<uint32_t>(s.samples_to_read, wanted);
    const size_t bytes = s.in.read(s.raw, 2 * size_t{request});
    s.check_read();
    unsigned count = static_cast<unsigned>(bytes / 2);  // a trailing odd byte is never used
    if (count == 0) s.console->out("Hit end of audio data\n");

    const unsigned char* p = s.raw;
    // Building each value from its bytes gives the same result on any host: bytes 0x12 0x34 become
    // 0x1234 here and 0x3412 in the other branch.
    if (s.info.big_endian) {
        for (unsigned i = 0; i < count; ++i, p += 2)
            s.stage[i] = static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
    } else {
        for (unsigned i = 0; i < count; ++i, p += 2)
            s.stage[i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    }

    s.samples_to_read -= count;
    // Any short read is taken as the end. Clearing samples_to_read makes the next call return 0
    // even if the total promised more.
    if (count > 0 && count < wanted) {
        s.console->out("Insufficient PCM input for one frame - fillout with zeros\n");
        std::fill(s.stage + count, s.stage + wanted, int16_t{0});
        count = wanted;
        s.samples_to_read = 0;
    }

    if (channels == 2) {
        for (int i = 0; i < FRAME_SAMPLES; ++i) {
            buffer[0][i] = s.stage[2 * i];
            buffer[1][i] = s.stage[2 * i + 1];
        }
    } else if (mix) {
        // The sum is made in int, so 32767 + 32767 does not overflow. The division rounds toward
        // zero: -3 and 0 give -1.
        for (int i = 0; i < FRAME_SAMPLES; ++i)
            buffer[0][i] = static_cast<int16_t>((s.stage[2 * i] + s.stage[2 * i + 1]) / 2);
    } else {
        std::copy(s.stage, s.stage + FRAME_SAMPLES, buffer[0]);
    }
    return count;
}

// Reports whether fclose succeeded; a second call returns true. f is cleared even on failure,
// since the stream is gone either way, and no get_audio call may follow.
bool AudioInput::close() {
    if (!impl_->f) return true;
    const bool ok = std::fclose(impl_->f) == 0;
    impl_->f = nullptr;
    return ok;
}

const InputInfo& AudioInput::info() const { return impl_->info; }

}  // namespace quavrel
