// The frame reader: recognition of the input by the readers of each format
// (WAV, AIFF, other formats, headerless PCM, standard input) and one frame
// of samples after the other.
#include "input/audio_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "input/aiff_reader.h"
#include "input/format_probe.h"
#include "input/sndfile_reader.h"
#include "input/wav_reader.h"

namespace quavrel::app {

namespace {

constexpr unsigned FRAME_VALUES = 2 * FRAME_SAMPLES;
constexpr unsigned MAX_VALUE_BYTES = 8;

}  // namespace

bool names_standard_input(const std::string& name) {
    return name == "-" || name == "/dev/stdin" || name == "/dev/fd/0" || name == "/proc/self/fd/0";
}

struct AudioInput::Impl {
    Impl(std::FILE* file, bool probe_seek) : f(buffered(file, buffer)), in(file, probe_seek) {}
    ~Impl() {
        if (f) std::fclose(f);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Frames are read one at a time: a larger buffer saves most of the system
    // calls. It is set before the stream's first use and outlives it.
    static std::FILE* buffered(std::FILE* file, std::unique_ptr<char[]>& buffer) {
        buffer = std::make_unique<char[]>(kBufferSize);
        std::setvbuf(file, buffer.get(), _IOFBF, kBufferSize);
        return file;
    }
    static constexpr size_t kBufferSize = size_t{1} << 15;
    std::unique_ptr<char[]> buffer;
    std::FILE* f;
    ByteStream in;
    InputInfo info;
    std::string name;
    Console* console = nullptr;
    bool is_stdin = false;
    RawFormat raw_format;
    long rate = 0;            // Hz, for the warning about a short file
    bool warned_short = false;
    bool interrupted = false;  // a read was interrupted by a signal
    bool first = true;
    uint64_t samples_to_read = 0;
    uint64_t values_read = 0;
    unsigned char raw[MAX_VALUE_BYTES * FRAME_VALUES] = {};  // one frame as read
    // Values used as they are read (16-bit little-endian on a little-endian
    // machine, from a regular file, where waiting for several frames adds no
    // delay): a block of frames at a time, which the C library reads into
    // place past its own buffer.
    bool in_blocks = false;
    static constexpr size_t kBlockFrames = 8;
    std::unique_ptr<int16_t[]> block;
    size_t block_values = 0, block_used = 0;
    // Every other kind of audio file, read through libsndfile.
    std::unique_ptr<SndfileReader> snd;
    std::string snd_reason;  // why libsndfile did not read the file, if it did not
    // `mpeg_seen`: recognition found MPEG audio itself (an ID3 tag, frames
    // that follow each other), which libsndfile's guess of MPEG needs.
    bool try_sndfile(StreamHeader& header, bool mpeg_seen = true);
    unsigned snd_frame(PcmFrame& frame, int channels);

    // A read that a signal interrupted ends the input: the run stops at the
    // frame it has.
    void check_read() {
        if (!in.error()) return;
        if (errno == EINTR) {
            std::clearerr(f);
            interrupted = true;
            return;
        }
        fatal(Stream::Out, 1, "Could not read from \"%s\": %s.\n", name.c_str(), std::strerror(errno));
    }
    // A header cannot be recognised from part of it: a signal ends the run.
    void check_header_read() {
        check_read();
        if (interrupted) fatal(Stream::Err, 1, "Interrupted while reading the header of \"%s\".\n", name.c_str());
    }
    void recognise(StreamHeader& header);
    void accept_wav(const WavInfo& w, StreamHeader& header);
    // Bytes from `from` to the end of a regular file; 0 when not known.
    uint64_t bytes_after(uint64_t from) const;
    bool regular_file() const {
        struct stat st;
        return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    }
    // The `count` values read into `raw`, converted into `frame`.
    void convert(PcmFrame& frame, unsigned count) const;
    // The next `wanted` values from the block, the next block read when it is
    // used up; fewer at the end of the input. A read error is fatal at the
    // first frame it leaves short.
    unsigned from_block(PcmFrame& frame, unsigned wanted);
};

unsigned AudioInput::Impl::from_block(PcmFrame& frame, unsigned wanted) {
    if (block_used == block_values) {
        if (!block) block = std::make_unique<int16_t[]>(kBlockFrames * FRAME_VALUES);
        const auto request = static_cast<size_t>(std::min<uint64_t>(samples_to_read, kBlockFrames * wanted));
        block_values = in.read(block.get(), 2 * request) / 2;  // a trailing part of a value is never used
        block_used = 0;
    }
    const auto count = static_cast<unsigned>(std::min<size_t>(wanted, block_values - block_used));
    if (count < wanted) check_read();
    frame.s16 = block.get() + block_used;
    frame.is_float = false;
    frame.is_s32 = false;
    block_used += count;
    return count;
}

uint64_t AudioInput::Impl::bytes_after(uint64_t from) const {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const auto size = static_cast<uint64_t>(st.st_size);
    return size > from ? size - from : 0;
}

void AudioInput::Impl::recognise(StreamHeader& header) {
    Console& con = *console;
    const char* n = name.c_str();

    AiffInfo ai;
    const long offset = walk_aiff_chunks(in, ai);
    check_header_read();
    auto header_wins = [&] {
        if (raw_format.given)
            con.err("Warning: the --raw options are for headerless input; \"%s\" has a header, which is used.\n",
                    n);
    };
    if (offset != -1) {
        con.out(">>> Using Audio IFF sound file headers\n");
        header_wins();
        try {
            info.format = check_aiff(name, ai, info.big_endian, con);
        } catch (const FatalError&) {
            if (try_sndfile(header)) return;
            throw;
        }
        if (!in.seek(static_cast<uint64_t>(offset)))
            fatal(Stream::Out, 1, "Could not seek to PCM sound data in \"%s\".\n", n);
        con.out("Parsing AIFF audio file \n");
        header.rate = static_cast<long>(ai.sample_rate);
        con.out(">>> %f Hz sampling frequency selected\n", ai.sample_rate);
        // A sound chunk shorter than the frame count announces gives what it holds.
        const uint64_t announced = uint64_t(uint16_t(ai.num_channels)) * ai.sample_frames;
        info.total = std::min<uint64_t>(announced, ai.sound_bytes / bytes_per_value(info.format));
        info.expected = info.total;
        if (ai.num_channels == 1) {
            header.mode = QUAVREL_MODE_MONO;
            header.mode_extension = 0;
        }
        info.file_channels = ai.num_channels;
        return;
    }

    WavInfo wi;
    const bool wav = walk_wav_chunks(in, wi);
    check_header_read();
    if (wav) {
        header_wins();
        try {
            accept_wav(wi, header);
        } catch (const FatalError&) {
            if (try_sndfile(header)) return;
            throw;
        }
        return;
    }

    const std::string foreign = foreign_format(in);
    check_header_read();
    if (try_sndfile(header, foreign.find("MPEG audio") != std::string::npos)) return;
    if (!foreign.empty()) {
        if (is_stdin || !regular_file())
            fatal(Stream::Out, 1,
                  "Input \"%s\" is %s; standard input and pipes are read as WAV, AIFF or headerless PCM only: "
                  "name a file instead.\n",
                  n, foreign.c_str());
        fatal(Stream::Out, 1, "Input \"%s\" is %s and could not be read as audio: %s\n", n, foreign.c_str(),
              snd_reason.empty() ? "not PCM audio" : snd_reason.c_str());
    }

    // Headerless: the probed bytes are audio too.
    if (!in.seek(0)) fatal(Stream::Out, 1, "Could not seek to PCM sound data in \"%s\".\n", n);
    if (is_stdin)
        con.out("Remember to set samplerate with '-s'.\n");
    else
        con.out("No header found. Assuming Raw PCM sound file\n");
    info.format = raw_format.format;
    info.big_endian = raw_format.big_endian;
    info.file_channels = raw_format.channels;
    info.expected = bytes_after(0) / bytes_per_value(info.format);
}

bool AudioInput::Impl::try_sndfile(StreamHeader& header, bool mpeg_seen) {
    // Only a file can be opened again by its name; standard input and pipes
    // keep the built-in reader.
    if (is_stdin || !regular_file()) return false;
    snd = SndfileReader::open(name, snd_reason);
    if (snd && snd->is_mpeg() && !mpeg_seen) snd.reset();
    if (!snd) return false;
    const int nc = snd->channels();
    if (nc > 8)
        fatal(Stream::Out, 1, "Sound data has %d channels in \"%s\"; input must have 1 to 8.\n", nc, name.c_str());
    console->out(">>> %s, %d channel%s at %ld Hz\n", snd->description().c_str(), nc, nc == 1 ? "" : "s",
                 snd->rate());
    header.rate = snd->rate();
    if (nc == 1) {
        header.mode = QUAVREL_MODE_MONO;
        header.mode_extension = 0;
    }
    info = InputInfo{};
    info.format = snd->is_s16() ? SampleFormat::S16 : SampleFormat::F32;
    info.file_channels = nc;
    info.expected = static_cast<uint64_t>(snd->frames()) * static_cast<uint64_t>(nc);
    return true;
}

unsigned AudioInput::Impl::snd_frame(PcmFrame& frame, int channels) {
    // The file's frames fill the frame of `channels` (the program asks for
    // the file's own count; any other is read as successive values).
    const size_t wanted = FRAME_SAMPLES * static_cast<size_t>(channels);
    const auto file_nc = static_cast<size_t>(snd->channels());
    snd->reserve(wanted);
    const size_t frames = snd->read(wanted / file_nc);
    if (!snd->error().empty())
        fatal(Stream::Out, 1, "Could not read from \"%s\": %s.\n", name.c_str(), snd->error().c_str());
    const size_t count = frames * file_nc;
    frame.is_float = !snd->is_s16();
    frame.is_s32 = false;
    frame.s16 = snd->s16();
    frame.f32 = snd->f32();
    if (count == 0) {
        console->out("Hit end of audio data\n");
        return 0;
    }
    values_read += count;
    if (count < wanted) {
        console->out("Insufficient PCM input for one frame - fillout with zeros\n");
        if (snd->is_s16())
            std::fill(snd->s16() + count, snd->s16() + wanted, int16_t{0});
        else
            std::fill(snd->f32() + count, snd->f32() + wanted, 0.0f);
    }
    return static_cast<unsigned>(wanted);
}

void AudioInput::Impl::accept_wav(const WavInfo& w, StreamHeader& header) {
    const char* n = name.c_str();
    const SampleFormat format = check_wav(name, w, header, *console);
    const unsigned width = bytes_per_value(format);
    if (in.tell() != w.data_pos && !in.seek(w.data_pos))
        fatal(Stream::Out, 1, "Could not seek to PCM sound data in \"%s\".\n", n);
    // A writer to a pipe cannot come back to fill in the size and leaves a
    // placeholder (0x7FFFF000 and the like): such a stream is read to its end.
    const bool placeholder = w.data_size >= 0x7FFFF000u && !regular_file();
    if (w.data_size != 0 && w.data_size != UNKNOWN_SIZE && !placeholder) info.total = w.data_size / width;
    info.expected = info.total != UNKNOWN_TOTAL ? info.total : bytes_after(w.data_pos) / width;
    info.format = format;
    info.file_channels = w.channels;
}

void AudioInput::Impl::convert(PcmFrame& frame, unsigned count) const {
    const unsigned char* p = raw;
    const bool be = info.big_endian;
    // The bytes of one value, most significant first.
    auto word = [be](const unsigned char* b, unsigned width) {
        uint64_t v = 0;
        for (unsigned k = 0; k < width; ++k) v = (v << 8) | b[be ? k : width - 1 - k];
        return v;
    };
    frame.is_s32 = info.format == SampleFormat::S24 || info.format == SampleFormat::S32;
    frame.is_float = info.format == SampleFormat::F32 || info.format == SampleFormat::F64;
    int16_t* s16 = frame.own_s16;
    int32_t* s32 = frame.own_s32;
    float* f32 = frame.own_f32;
    switch (info.format) {
        case SampleFormat::S16:
            if (be) {
                for (unsigned i = 0; i < count; ++i, p += 2)
                    s16[i] = static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
            } else {
                for (unsigned i = 0; i < count; ++i, p += 2)
                    s16[i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            }
            break;
        case SampleFormat::S24:
            // Left-justified, as the 32-bit integers go to the encoder.
            for (unsigned i = 0; i < count; ++i, p += 3)
                s32[i] = static_cast<int32_t>(static_cast<uint32_t>(word(p, 3)) << 8);
            break;
        case SampleFormat::S32:
            for (unsigned i = 0; i < count; ++i, p += 4) s32[i] = static_cast<int32_t>(word(p, 4));
            break;
        case SampleFormat::F32:
            for (unsigned i = 0; i < count; ++i, p += 4) {
                const auto bits = static_cast<uint32_t>(word(p, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                f32[i] = f;
            }
            break;
        case SampleFormat::F64:
            for (unsigned i = 0; i < count; ++i, p += 8) {
                const uint64_t bits = word(p, 8);
                double d;
                std::memcpy(&d, &bits, 8);
                f32[i] = static_cast<float>(d);
            }
            break;
    }
}

AudioInput::AudioInput(const std::string& name, StreamHeader& header, Console& console, const RawFormat& raw) {
    std::FILE* f = nullptr;
    if (name == "-") {
        const int fd = dup(STDIN_FILENO);
        if (fd >= 0 && !(f = fdopen(fd, "rb"))) ::close(fd);
    } else {
        f = std::fopen(name.c_str(), "rb");
    }
    if (!f) {
        if (errno == ENOENT) fatal(Stream::Out, 1, "Could not find \"%s\".\n", name.c_str());
        fatal(Stream::Out, 1, "Could not open \"%s\": %s.\n", name.c_str(), std::strerror(errno));
    }
    // Standard input is read as a stream, never repositioned.
    const bool is_stdin = names_standard_input(name);
    impl_ = std::make_unique<Impl>(f, !is_stdin);
    impl_->name = name;
    impl_->console = &console;
    impl_->is_stdin = is_stdin;
    impl_->raw_format = raw;
    if (is_stdin) console.out("Reading from stdin\n");
    impl_->recognise(header);
    impl_->rate = header.rate;
}

AudioInput::~AudioInput() = default;

unsigned AudioInput::read_frame(PcmFrame& frame, int channels) {
    Impl& s = *impl_;
    if (s.snd) return s.snd_frame(frame, channels);
    if (s.first) {
        s.samples_to_read = s.info.total;
        s.in_blocks = s.info.format == SampleFormat::S16 && !s.info.big_endian &&
                      std::endian::native == std::endian::little && s.regular_file();
        s.first = false;
    }
    const unsigned wanted = channels == 2 ? FRAME_VALUES : FRAME_SAMPLES;
    frame.s16 = frame.own_s16;
    frame.f32 = frame.own_f32;
    unsigned count = 0;
    if (s.in_blocks) {
        count = s.from_block(frame, wanted);
    } else {
        const unsigned width = bytes_per_value(s.info.format);
        const auto request = static_cast<unsigned>(std::min<uint64_t>(s.samples_to_read, wanted));
        const size_t bytes = s.in.read(s.raw, width * size_t{request});
        s.check_read();
        count = static_cast<unsigned>(bytes / width);  // a trailing part of a value is never used
        s.convert(frame, count);
    }
    if (count == 0) s.console->out("Hit end of audio data\n");
    // The input ends before the data its header announced.
    if (count < std::min<uint64_t>(s.samples_to_read, wanted) && s.info.total != UNKNOWN_TOTAL && !s.interrupted &&
        !s.warned_short) {
        s.warned_short = true;
        const unsigned ch = s.info.file_channels > 0 ? static_cast<unsigned>(s.info.file_channels) : 1u;
        const double rate = s.rate > 0 ? static_cast<double>(s.rate) : 1.0;
        const uint64_t got = s.values_read + count;
        s.console->err("Warning: \"%s\" ends before its sound data does: %.3f s announced, %.3f s read.\n",
                       s.name.c_str(), static_cast<double>(s.info.total / ch) / rate,
                       static_cast<double>(got / ch) / rate);
    }

    s.samples_to_read -= count;
    s.values_read += count;
    if (count > 0 && count < wanted) {
        s.console->out("Insufficient PCM input for one frame - fillout with zeros\n");
        if (frame.s16 != frame.own_s16) std::copy(frame.s16, frame.s16 + count, frame.own_s16);
        std::fill(frame.own_s16 + count, frame.own_s16 + wanted, int16_t{0});
        std::fill(frame.own_f32 + count, frame.own_f32 + wanted, 0.0f);
        std::fill(frame.own_s32 + count, frame.own_s32 + wanted, int32_t{0});
        frame.s16 = frame.own_s16;
        count = wanted;
        s.samples_to_read = 0;
    }
    return count;
}

bool AudioInput::close() {
    if (!impl_->f) return true;
    const bool ok = std::fclose(impl_->f) == 0;
    impl_->f = nullptr;
    return ok;
}

const InputInfo& AudioInput::info() const { return impl_->info; }

uint64_t AudioInput::values_read() const { return impl_->values_read; }

}  // namespace quavrel::app
