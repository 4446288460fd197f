/*
 * Opens a file through libsndfile and hands out its samples as 16-bit integers or floats, in WAV
 * channel order. open settles everything that stays fixed: the value type from the file's
 * encoding, and the channel permutation from the channel map the file carries. read depends on
 * both: it decodes straight into the public buffer when order_ is empty, and otherwise into a raw
 * buffer from which it copies the channels into place.
 */
#include "input/sndfile_reader.h"

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quavrel::app {

// Sole owner of the library handle, which is closed exactly once; copying is barred because a
// second owner would close it again.
struct SndfileReader::File {
    explicit File(SNDFILE* f) : sf(f) {}
    ~File() { sf_close(sf); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    SNDFILE* sf;
};

namespace {

// Encodings of 16 bits or fewer: their values are exact as 16-bit integers.
bool fits_16_bits(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16:
        case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM: case SF_FORMAT_MS_ADPCM: case SF_FORMAT_GSM610: case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_G721_32: case SF_FORMAT_G723_24: case SF_FORMAT_G723_40:
        case SF_FORMAT_DWVW_12: case SF_FORMAT_DWVW_16: case SF_FORMAT_DPCM_8: case SF_FORMAT_DPCM_16:
        case SF_FORMAT_ALAC_16: case SF_FORMAT_NMS_ADPCM_16: case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
            return true;
        // Whatever is not listed, 24-bit PCM for one, is read as floats.
        default:
            return false;
    }
}

// Positions of the WAV channel order, by channel count (3 to 8).
enum Position { FL, FR, FC, LFE, BL, BR, BC, SL, SR, OTHER };

// Valid for 0 to 8 channels only; wav_order checks the count before it asks. Counts below 3 have
// no layout.
const std::vector<Position>& wav_layout(int channels) {
    static const std::vector<Position> layouts[9] = {
        {}, {}, {},
        {FL, FR, FC},
        {FL, FR, BL, BR},
        {FL, FR, FC, BL, BR},
        {FL, FR, FC, LFE, BL, BR},
        {FL, FR, FC, LFE, BC, SL, SR},
        {FL, FR, FC, LFE, BL, BR, SL, SR},
    };
    return layouts[channels];
}

// Several library names fold into one position. OTHER appears in no WAV layout, so a file with
// such a speaker lacks one that is wanted and keeps its own order.
Position position(int map) {
    switch (map) {
        case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: return FL;
        case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: return FR;
        case SF_CHANNEL_MAP_CENTER: case SF_CHANNEL_MAP_FRONT_CENTER: return FC;
        case SF_CHANNEL_MAP_LFE: return LFE;
        case SF_CHANNEL_MAP_REAR_LEFT: return BL;
        case SF_CHANNEL_MAP_REAR_RIGHT: return BR;
        case SF_CHANNEL_MAP_REAR_CENTER: return BC;
        case SF_CHANNEL_MAP_SIDE_LEFT: return SL;
        case SF_CHANNEL_MAP_SIDE_RIGHT: return SR;
        default: return OTHER;
    }
}

// The file channel of each WAV-order channel when the file names a layout of
// the same speakers in another order; empty when it names none, or another one.
std::vector<int> wav_order(SNDFILE* sf, int channels) {
    // Mono and stereo are left as they are, and the upper bound keeps wav_layout inside its table.
    if (channels < 3 || channels > 8) return {};
    std::vector<int> map(static_cast<size_t>(channels));
    if (sf_command(sf, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) != SF_TRUE)
        return {};
    std::vector<Position> have;
    for (const int m : map) have.push_back(position(m));
    const auto& want = wav_layout(channels);
    // Surrounds named as side or rear speakers are the same pair in a 5.1 file.
    if (channels <= 6)
        for (Position& p : have) p = p == SL ? BL : p == SR ? BR : p;
    // Entry i becomes the file channel that supplies WAV channel i. A file ordered FL, FC, FR is
    // wanted as FL, FR, FC, which gives 0, 2, 1. The wanted positions are distinct and as many as
    // the file's channels, so when all are found the result is a true permutation.
    std::vector<int> order;
    for (const Position p : want) {
        const auto it = std::find(have.begin(), have.end(), p);
        if (it == have.end()) return {};
        order.push_back(static_cast<int>(it - have.begin()));
    }
    // An order that changes nothing is returned as empty, which spares read the second buffer and
    // the copy.
    bool identity = true;
    for (int i = 0; i < channels; ++i) identity = identity && order[static_cast<size_t>(i)] == i;
    return identity ? std::vector<int>{} : order;
}

// The error stream closed for a while: libsndfile's MPEG decoder prints its
// notes there while the library probes a file that is not MPEG audio at all.
class QuietErrors {
public:
    // Descriptor 2 itself is redirected, since the library's output does not pass through this
    // program's code. That affects the whole process, other threads included, so the object should
    // live briefly. If either dup or open fails, the error stream stays as it was.
    QuietErrors() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    // A negative saved_ means nothing was redirected, so there is nothing to restore.
    ~QuietErrors() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    int saved_ = -1;
};

// The query returns 0 on success. Without a name for the container the text starts with "audio",
// and without one for the encoding the second part is left off.
std::string describe(SNDFILE* sf, int format) {
    SF_FORMAT_INFO major{}, sub{};
    major.format = format & SF_FORMAT_TYPEMASK;
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string d = sf_command(sf, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name ? major.name : "audio";
    if (sf_command(sf, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) d += std::string(", ") + sub.name;
    return d;
}

}  // namespace

std::unique_ptr<SndfileReader> SndfileReader::open(const std::string& name, std::string& reason) {
    reason.clear();
    SF_INFO info{};
    SNDFILE* sf = nullptr;
    {
        // The inner scope brings the error stream back as soon as sf_open returns, before anything
        // else can report an error.
        const QuietErrors quiet;
        sf = sf_open(name.c_str(), SFM_READ, &info);
    }
    if (!sf) {
        // A failed open leaves no handle to ask, and a null argument makes the library give the
        // reason for the last failed open.
        reason = sf_strerror(nullptr);
        return nullptr;
    }
    // The handle gets its owner before the checks below, so their early returns close it too.
    auto file = std::make_unique<File>(sf);
    // What the library takes as headerless (from the name's extension) is the
    // built-in reader's to take.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) return nullptr;
    if (info.channels < 1 || info.samplerate <= 0) {
        reason = "no audio channels";
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not call.
    std::unique_ptr<SndfileReader> in(new SndfileReader);
    in->channels_ = info.channels;
    in->rate_ = info.samplerate;
    // The library may report an unknown length as SF_COUNT_MAX; that and non-positive counts
    // become 0, the value frames() uses for not known.
    in->frames_ = info.frames > 0 && info.frames != SF_COUNT_MAX ? info.frames : 0;
    in->mpeg_ = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    in->s16_ = fits_16_bits(info.format & SF_FORMAT_SUBMASK);
    in->description_ = describe(sf, info.format);
    in->order_ = wav_order(sf, info.channels);
    in->file_ = std::move(file);
    return in;
}

SndfileReader::~SndfileReader() = default;

// Only the buffer that matches the value type grows, and neither ever shrinks. Growing can move
// it, so pointers taken from s16() or f32() before the call must be fetched again.
void SndfileReader::reserve(size_t values) {
    if (s16_ && s16_buf_.size() < values) s16_buf_.resize(values);
    if (!s16_ && f32_buf_.size() < values) f32_buf_.resize(values);
}

size_t SndfileReader::read(size_t frames) {
    const size_t nc = static_cast<size_t>(channels_);
    // The library calls below count sample frames while the buffers count values: 1152 frames of 6
    // channels need 6912 values.
    const size_t values = frames * nc;
    // Source and destination must be different buffers, since copying in place would overwrite
    // channels still to be read. With order_ 0, 2, 1 the second output value of a frame is the
    // file's third.
    auto reorder = [&](auto& raw, auto& buf, size_t got) {
        for (size_t f = 0; f < got; ++f)
            for (size_t c = 0; c < nc; ++c) buf[f * nc + c] = raw[f * nc + static_cast<size_t>(order_[c])];
    };
    size_t got = 0;
    if (s16_) {
        if (s16_buf_.size() < values) s16_buf_.resize(values);
        if (order_.empty()) {
            got = static_cast<size_t>(sf_readf_short(file_->sf, s16_buf_.data(), static_cast<sf_count_t>(frames)));
        } else {
            if (s16_raw_.size() < values) s16_raw_.resize(values);
            got = static_cast<size_t>(sf_readf_short(file_->sf, s16_raw_.data(), static_cast<sf_count_t>(frames)));
            reorder(s16_raw_, s16_buf_, got);
        }
    } else {
        if (f32_buf_.size() < values) f32_buf_.resize(values);
        if (order_.empty()) {
            got = static_cast<size_t>(sf_readf_float(file_->sf, f32_buf_.data(), static_cast<sf_count_t>(frames)));
        } else {
            if (f32_raw_.size() < values) f32_raw_.resize(values);
            got = static_cast<size_t>(sf_readf_float(file_->sf, f32_raw_.data(), static_cast<sf_count_t>(frames)));
            reorder(f32_raw_, f32_buf_, got);
        }
    }
    // A short read alone may just be the end of the file; only an error state in the library makes
    // it a failure.
    if (got < frames && sf_error(file_->sf) != SF_ERR_NO_ERROR) error_ = sf_strerror(file_->sf);
    return got;
}

}  // namespace quavrel::app
