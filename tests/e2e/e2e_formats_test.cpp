// Files of every kind through the real programs: formats read through
// libsndfile, inputs at rates the stream lacks (resampled), more than two
// channels (mixed down), and what is refused. The fixtures are written here
// with libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "command_line.h"
#include "support.h"

using namespace qtest;

namespace {

// Writes interleaved 16-bit samples as `format`, with the channel layout
// `map` when not empty; false when libsndfile cannot.
bool write_sndfile(const std::string& path, int format, const std::vector<int16_t>& pcm, int channels, long rate,
                   std::vector<int> map = {}) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return false;
    }
    if (!map.empty() &&
        sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) != SF_TRUE) {
        ADD_FAILURE() << path << ": the channel layout was not taken";
        sf_close(f);
        return false;
    }
    const auto frames = static_cast<sf_count_t>(pcm.size() / static_cast<size_t>(channels));
    bool ok = false;
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        std::vector<float> v(pcm.size());
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(pcm[i]) / 32768.0f;
        ok = sf_writef_float(f, v.data(), frames) == frames;
    } else {
        ok = sf_writef_short(f, pcm.data(), frames) == frames;
    }
    sf_close(f);
    return ok;
}

// What libsndfile decodes from `path`, as 16-bit values.
std::vector<int16_t> read_sndfile(const std::string& path, int& channels, long& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    channels = info.channels;
    rate = info.samplerate;
    std::vector<int16_t> pcm;
    std::vector<int16_t> block(4096 * static_cast<size_t>(info.channels));
    for (sf_count_t n; (n = sf_readf_short(f, block.data(), 4096)) > 0;)
        pcm.insert(pcm.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(f);
    return pcm;
}

RunResult encode_file(const std::string& program, const std::string& in, const std::string& out,
                      std::vector<std::string> args = {}) {
    args.insert(args.end(), {in, out});
    return run(program, args);
}

double rms(const std::vector<int16_t>& pcm, int channels, int channel, size_t from, size_t to) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i * channels + channel < pcm.size(); ++i, ++n) {
        const double v = pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
        sum += v * v;
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// The first sample frame of channel 0 whose magnitude reaches `level`.
size_t onset(const std::vector<int16_t>& pcm, int channels, int level) {
    for (size_t i = 0; i * channels < pcm.size(); ++i)
        if (std::abs(pcm[i * static_cast<size_t>(channels)]) >= level) return i;
    return SIZE_MAX;
}

}  // namespace

// The same samples in any container libsndfile writes, 16-bit or 24-bit
// holding 16-bit values, give exactly the bytes of the WAV.
TEST(LibraryFormats, SameSamplesSameBytesAsTheWav) {
    TempDir dir;
    const auto pcm = music(2, 44100, 1.0);
    write_wav(dir.file("ref.wav"), pcm, 2, 44100);
    ASSERT_EQ(encode_file(quavrel_bin(), dir.file("ref.wav"), dir.file("ref.mp2")).exit_code, 0);
    const std::string ref = read_file(dir.file("ref.mp2"));
    ASSERT_GT(ref.size(), 10000u);
    struct Case {
        const char* name;
        int format;
    } cases[] = {
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},   {"24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},     {"f.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
        {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},     {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},   {"nist", SF_FORMAT_NIST | SF_FORMAT_PCM_16},
        {"ircam", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16}, {"voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16},
        {"avr", SF_FORMAT_AVR | SF_FORMAT_PCM_16},     {"24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(std::string("in.") + c.name);
        ASSERT_TRUE(write_sndfile(in, c.format, pcm, 2, 44100));
        const RunResult r = encode_file(quavrel_bin(), in, in + ".mp2");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "No header found")) << r.out;
        EXPECT_TRUE(read_file(in + ".mp2") == ref);
    }
}

// A file's decoding through libsndfile in floats, written as a float WAV;
// false when it cannot be read.
bool decode_to_float_wav(const std::string& path, const std::string& wav) {
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    if (!in) return false;
    std::vector<float> v(static_cast<size_t>(info.frames + 1) * static_cast<size_t>(info.channels));
    const sf_count_t n = sf_readf_float(in, v.data(), info.frames + 1);
    sf_close(in);
    SF_INFO out{};
    out.samplerate = info.samplerate;
    out.channels = info.channels;
    out.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* w = sf_open(wav.c_str(), SFM_WRITE, &out);
    if (!w) return false;
    const bool ok = sf_writef_float(w, v.data(), n) == n;
    sf_close(w);
    return ok && n > 0;
}

// Compressed files encode to exactly what their own decoding holds: the
// stream made from the file is the stream made from a float WAV of its
// decoding (whatever the compressed file made of the music), and it has the
// music's level.
TEST(LibraryFormats, OggAndMp3EncodeToTheirMusic) {
    TempDir dir;
    struct Case {
        const char* name;
        int format;
        long rate;  // Opus is made at 48 kHz only
    } cases[] = {
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(std::string("in.") + c.name);
        // At half scale, so that no decoder's overshoot clips.
        auto signal = music(2, c.rate, 2.0);
        for (int16_t& v : signal) v = static_cast<int16_t>(v / 2);
        ASSERT_TRUE(write_sndfile(in, c.format, signal, 2, c.rate));
        int channels = 0;
        long file_rate = 0;
        const auto reference = read_sndfile(in, channels, file_rate);
        ASSERT_EQ(channels, 2);
        ASSERT_EQ(file_rate, c.rate);
        ASSERT_GT(reference.size(), 2u * file_rate);
        const RunResult r = encode_file(quavrel_bin(), in, in + ".mp2");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        ASSERT_TRUE(decode_to_float_wav(in, in + ".wav"));
        ASSERT_EQ(encode_file(quavrel_bin(), in + ".wav", in + ".wav.mp2").exit_code, 0);
        EXPECT_TRUE(read_file(in + ".mp2") == read_file(in + ".wav.mp2"));
        const Decoded d = decode_mpg123(in + ".mp2");
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rate, file_rate);
        // Music, not silence: the level of the decoding.
        EXPECT_NEAR(rms(d.pcm, 2, 0, 4096, 60000) / rms(reference, 2, 0, 4096, 60000), 1.0, 0.1);
    }
}

// A rate the stream lacks goes to the supported rate that keeps its band;
// level, timing and duration stay.
TEST(Resampling, KeepsLevelTimingAndDuration) {
    TempDir dir;
    struct Case {
        long in, out;
        const char* report;
    } cases[] = {
        {96000, 48000, "Resampling 96 kHz to 48 kHz\n"},
        {88200, 44100, "Resampling 88.2 kHz to 44.1 kHz\n"},
        {8000, 16000, "Resampling 8 kHz to 16 kHz\n"},
        {11025, 22050, "Resampling 11.025 kHz to 22.05 kHz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Half a second of silence, then a 1 kHz tone for a second, then silence.
        const size_t lead = static_cast<size_t>(c.in / 2);
        auto pcm = tones({{{1000, 0.5}}}, 1, c.in, 2.0);
        for (size_t i = 0; i < pcm.size(); ++i)
            if (i < lead || i >= 3 * lead) pcm[i] = 0;
        const std::string in = dir.file("in.wav");
        write_wav(in, pcm, 1, c.in);
        const RunResult r = encode_file(quavrel_bin(), in, dir.file("out.mp2"), {"-b", "64"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.report)) << r.out;
        const Decoded d = decode_mpg123(dir.file("out.mp2"));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rate, c.out);
        // The duration: the input's and the delay, completed to whole frames.
        EXPECT_EQ(d.pcm.size(), stream_frames(static_cast<size_t>(c.out * 2)) * 1152);
        // The tone starts where it did (the decoder's 481 samples of delay aside).
        const size_t start = onset(d.pcm, 1, 4000);
        const double at = (static_cast<double>(start) - 481.0) / static_cast<double>(c.out);
        EXPECT_NEAR(at, 0.5, 0.002);
        // And keeps its level.
        const double level = rms(d.pcm, 1, 0, c.out * 3 / 4, c.out * 5 / 4);
        EXPECT_NEAR(20 * std::log10(level / (0.5 * 32767 / std::sqrt(2.0))), 0.0, 0.5);
    }
}

// A WAV stream at a rate the format lacks is resampled through a pipe too.
TEST(Resampling, StandardInput) {
    TempDir dir;
    const auto pcm = tones({{{1000, 0.5}}}, 2, 96000, 1.0);
    write_wav(dir.file("in.wav"), pcm, 2, 96000);
    const RunResult r = run(quavrel_bin(), {"/dev/stdin", dir.file("out.mp2")}, dir.file("in.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, ">>> 96000 Hz sampling freq selected\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Resampling 96 kHz to 48 kHz\n")) << r.out;
    const Decoded d = decode_mpg123(dir.file("out.mp2"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.pcm.size() / 2, stream_frames(48000) * 1152);
}

TEST(Resampling, StreamRateOption) {
    TempDir dir;
    const auto pcm = music(2, 44100, 1.0);
    const std::string in = dir.file("in.wav");
    write_wav(in, pcm, 2, 44100);
    for (const char* program : {quavrel_bin(), quavrel_cbr_bin()}) {
        SCOPED_TRACE(program);
        RunResult r = encode_file(program, in, dir.file("out.mp2"), {"--stream-rate", "48"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Resampling 44.1 kHz to 48 kHz\n")) << r.out;
        const Decoded d = decode_mpg123(dir.file("out.mp2"));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.rate, 48000);
        EXPECT_EQ(d.pcm.size() / 2, stream_frames(48000) * 1152);  // one second and the delay: 42.1 frames
        // The file's own rate: nothing resampled, the plain run's bytes.
        r = encode_file(program, in, dir.file("same.mp2"), {"--stream-rate", "44.1"});
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_FALSE(contains(r.out, "Resampling"));
        ASSERT_EQ(encode_file(program, in, dir.file("plain.mp2")).exit_code, 0);
        EXPECT_TRUE(read_file(dir.file("same.mp2")) == read_file(dir.file("plain.mp2")));
        r = encode_file(program, in, dir.file("bad.mp2"), {"--stream-rate", "44"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "--stream-rate must be 16, 22.05, 24, 32, 44.1 or 48")) << r.err;
    }
}

// A 5.1 file whose front channels carry music and the rest silence gives
// that music in stereo, at the level that keeps a full 5.1 mix from clipping.
TEST(ManyChannels, FiveOneFrontMusicIsTheStereoMusic) {
    TempDir dir;
    const auto stereo = music(2, 48000, 1.5);
    const size_t frames = stereo.size() / 2;
    std::vector<int16_t> six(frames * 6, 0), scaled(stereo.size());
    const double gain = 1.0 / (1.0 + std::sqrt(2.0));  // 1 / (1 + 2 x -3 dB)
    for (size_t i = 0; i < frames; ++i) {
        six[i * 6] = stereo[2 * i];
        six[i * 6 + 1] = stereo[2 * i + 1];
        for (int ch = 0; ch < 2; ++ch)
            scaled[2 * i + ch] = static_cast<int16_t>(std::lround(stereo[2 * i + ch] * gain));
    }
    // Silence in the LFE and surrounds; a centre only in the second case.
    for (const bool wav : {true, false}) {
        SCOPED_TRACE(wav ? "WAV" : "FLAC");
        const std::string in = dir.file(wav ? "six.wav" : "six.flac");
        ASSERT_TRUE(write_sndfile(in, wav ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                                  six, 6, 48000));
        const RunResult r = encode_file(quavrel_bin(), in, in + ".mp2");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Mixing 6 channels down to 2\n")) << r.out;
        const Decoded d = decode_mpg123(in + ".mp2");
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.channels, 2);
        for (int ch = 0; ch < 2; ++ch) EXPECT_GT(snr_db(scaled, d.pcm, 2, ch), 15.0) << "channel " << ch;
    }
    // A file that names its layout (here the film order C L R Ls Rs LFE) is
    // mixed by it.
    std::vector<int16_t> film(frames * 6, 0);
    for (size_t i = 0; i < frames; ++i) {
        film[i * 6 + 1] = stereo[2 * i];
        film[i * 6 + 2] = stereo[2 * i + 1];
    }
    ASSERT_TRUE(write_sndfile(dir.file("film.caf"), SF_FORMAT_CAF | SF_FORMAT_PCM_16, film, 6, 48000,
                              {SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,
                               SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_LFE}));
    ASSERT_EQ(encode_file(quavrel_bin(), dir.file("film.caf"), dir.file("film.mp2")).exit_code, 0);
    const Decoded f = decode_mpg123(dir.file("film.mp2"));
    ASSERT_TRUE(f.ok);
    for (int ch = 0; ch < 2; ++ch) EXPECT_GT(snr_db(scaled, f.pcm, 2, ch), 15.0) << "channel " << ch;

    // The centre goes into both channels at -3 dB of the fronts' level.
    std::vector<int16_t> centre(frames * 6, 0);
    for (size_t i = 0; i < frames; ++i) centre[i * 6 + 2] = stereo[2 * i];
    ASSERT_TRUE(write_sndfile(dir.file("c.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, centre, 6, 48000));
    ASSERT_EQ(encode_file(quavrel_bin(), dir.file("c.wav"), dir.file("c.mp2"), {"-m", "s"}).exit_code, 0);
    const Decoded d = decode_mpg123(dir.file("c.mp2"));
    ASSERT_TRUE(d.ok);
    const double l = rms(d.pcm, 2, 0, 4096, frames - 4096), r = rms(d.pcm, 2, 1, 4096, frames - 4096);
    const double in = rms(stereo, 2, 0, 4096, frames - 4096);
    EXPECT_NEAR(l / r, 1.0, 0.02);
    EXPECT_NEAR(20 * std::log10(l / (in * gain)), -3.01, 0.3);
}

// What is not audio is refused naming the file and what was found, and an
// existing output file stays as it was.
TEST(LibraryFormats, TextAndDamagedFilesAreRefused) {
    TempDir dir;
    const auto pcm = music(2, 44100, 0.5);
    ASSERT_TRUE(write_sndfile(dir.file("good.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, pcm, 2, 44100));
    std::string damaged = read_file(dir.file("good.flac")).substr(0, 4);
    damaged += std::string(3000, '\x5A');  // a FLAC signature and nothing of the stream
    struct Case {
        const char* name;
        std::string bytes;
        const char* found;
    } cases[] = {
        {"notes.txt", "Track list\n1. Intro\n2. Theme\n3. Outro\n", "is text"},
        {"damaged.flac", damaged, "is a FLAC file"},
        {"damaged.ogg", "OggS" + std::string(3000, '\x01'), "is an Ogg file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.name), out = dir.file("keep.mp2");
        write_file(in, c.bytes);
        write_file(out, "precious");
        const RunResult r = encode_file(quavrel_bin(), in, out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "Input \"" + in + "\" " + c.found)) << r.err;
        EXPECT_TRUE(contains(r.err, "could not be read as audio: ")) << r.err;
        EXPECT_EQ(read_file(out), "precious");
    }
}

// Standard input is read as WAV, AIFF or headerless PCM: another format there
// is refused by name, and an existing output stays as it was.
TEST(LibraryFormats, OtherFormatsOnStandardInputAreRefusedByName) {
    TempDir dir;
    ASSERT_TRUE(write_sndfile(dir.file("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, music(2, 44100, 0.5), 2, 44100));
    write_file(dir.file("keep.mp2"), "precious");
    const RunResult r = run(quavrel_bin(), {"/dev/stdin", dir.file("keep.mp2")}, dir.file("in.flac"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Input \"/dev/stdin\" is a FLAC file; standard input and pipes are read as WAV, "
                                "AIFF or headerless PCM only"))
        << r.err;
    EXPECT_EQ(read_file(dir.file("keep.mp2")), "precious");
}

// The stream's rate for every kind of input rate: a whole multiple where
// there is one, else the next rate up; above 48 kHz by family.
TEST(Resampling, StreamRateRule) {
    const std::pair<long, long> cases[] = {
        {8000, 16000},   {11025, 22050},  {12000, 24000}, {6000, 24000},  {16000, 16000}, {20000, 22050},
        {22050, 22050},  {24000, 24000},  {32000, 32000}, {37800, 44100}, {44100, 44100}, {47999, 48000},
        {48000, 48000},  {64000, 48000},  {88200, 44100}, {96000, 48000}, {176400, 44100}, {192000, 48000},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quavrel::app::stream_rate_for(in), out) << in;
}
