// The public interface: settings, the encoder object with its PCM gathering,
// output delivery and sticky failure, and the error texts.
#include "quavrel/quavrel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <thread>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dab.h"
#include "input_conversion.h"
#include "parallel_encoder.h"
#include "stream_encoder.h"

using quavrel::Failure;
using quavrel::FRAME_SAMPLES;

struct quavrel_encoder {
    std::unique_ptr<quavrel::StreamEncoder> core;        // one thread
    std::unique_ptr<quavrel::ParallelEncoder> parallel;  // or several
    const quavrel::StreamConfig* config = nullptr;
    quavrel_frame_info last{};
    std::vector<quavrel_frame_info> call_frames;  // those of the latest call, in order
    quavrel_settings settings{};
    std::string table_directory;
    quavrel::Messages messages;
    bool mix = false;                 // two input channels into one coded channel
    quavrel::PcmBuffer pending{};     // the frame being gathered on one thread, a row per coded channel
    size_t pending_count = 0;         // sample frames in it
    std::vector<uint8_t> frame;       // bytes of the frame just coded
    std::vector<uint8_t> with_ancillary;  // a frame's bytes for the write callback, its ancillary data filled
    uint64_t input_samples = 0;       // sample frames given
    uint64_t frames_coded = 0;        // frames taken for coding (held ones too)
    int64_t padding = -1;             // after finish: samples of silence past the input's end
    int error = QUAVREL_OK;
    std::string error_message;
    bool finished = false;
    int threads = 1;                  // resolved
    // The caller's message callback, which the library's messages reach
    // through on_message; and whether one of the callbacks is running.
    quavrel_message_fn message = nullptr;
    void* message_data = nullptr;
    bool in_callback = false;
    // More than two channels or another sampling rate: converted first, and
    // coded from the floats that come out.
    std::unique_ptr<quavrel::InputConversion> conversion;
    std::vector<float> converted;  // one call's input as floats
    // DAB mode: the frame held back for the next one's ScF-CRC.
    std::unique_ptr<quavrel::DabTail> dab;
};

namespace {

// A sample of the 16-bit scale from a float of nominal range -1..1
// (scaling by 2^15 is exact; NaN counts as silence).
inline quavrel::Sample from_float(float f) {
    if (std::isnan(f)) return 0.0f;
    return std::clamp(f, -1.0f, 1.0f) * 32768.0f;
}

inline quavrel::Sample from_s16(int16_t v) { return static_cast<quavrel::Sample>(v); }

// A sample of the 16-bit scale from a 32-bit integer: n * 65536 is exactly n,
// and a 24-bit value left-justified is exact too.
inline quavrel::Sample from_s32(int32_t v) {
    return static_cast<quavrel::Sample>(static_cast<double>(v) / 65536.0);
}

// Interleaved 16-bit pairs into the two channels, four pairs at a time (the
// values are exact in either form); returns how many pairs it did.
// For another thread (`stream`), the samples bypass this core's cache: the
// buffer's lines were last read by a worker, and fetching them back for
// writing would stall the thread that feeds all the workers.
inline size_t split_s16(const int16_t* v, size_t n, quavrel::Sample* left, quavrel::Sample* right, bool stream) {
    size_t j = 0;
#if defined(__SSE2__)
    auto split = [&](auto store) {
        for (; j + 4 <= n; j += 4) {
            __m128i pairs;
            std::memcpy(&pairs, v + 2 * j, sizeof pairs);
            const __m128i l = _mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16);
            const __m128i r = _mm_srai_epi32(pairs, 16);
            store(left + j, _mm_cvtepi32_ps(l));
            store(right + j, _mm_cvtepi32_ps(r));
        }
    };
    const bool aligned = (reinterpret_cast<uintptr_t>(left) | reinterpret_cast<uintptr_t>(right)) % 16 == 0;
    if (stream && aligned) {
        split([](float* p, __m128 x) { _mm_stream_ps(p, x); });
        // Streamed stores are not ordered by the hand-over's release: fence them.
        _mm_sfence();
    } else {
        split([](float* p, __m128 x) { _mm_storeu_ps(p, x); });
    }
#else
    (void)v, (void)n, (void)left, (void)right, (void)stream;
#endif
    return j;
}

// Two channels into one: the mean, rounded toward zero for 16-bit values as
// integer halving does, exact for finer ones.
inline quavrel::Sample mix(quavrel::Sample l, quavrel::Sample r) {
    const double sum = static_cast<double>(l) + static_cast<double>(r);
    const double mean = sum * 0.5;
    if (l == std::trunc(l) && r == std::trunc(r)) return static_cast<quavrel::Sample>(std::trunc(mean));
    return static_cast<quavrel::Sample>(mean);
}

// mix of two 16-bit values in integers (no rounding calls): the sum halved
// toward zero, and -1 halved to -0 as the truncation of -0.5 is.
inline quavrel::Sample mix_s16(int16_t l, int16_t r) {
    const int sum = int{l} + int{r};
    return sum == -1 ? -0.0f : static_cast<quavrel::Sample>(sum / 2);
}

int fail_encoder(quavrel_encoder* e, int code, const std::string& detail) {
    e->error = code;
    e->error_message = quavrel::without_line_break(detail);
    if (!detail.empty()) e->messages.send(QUAVREL_MESSAGE_ERROR, detail);
    return code;
}

// Marks a callback of the encoder as running, so that the entry points
// refuse calls from inside it.
class InCallback {
public:
    explicit InCallback(quavrel_encoder* e) : e_(e), outer_(e->in_callback) { e->in_callback = true; }
    ~InCallback() { e_->in_callback = outer_; }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;

private:
    quavrel_encoder* e_;
    bool outer_;
};

// Every message of the encoder passes here on its way to the caller's callback.
void on_message(void* data, int level, const char* text) {
    auto* e = static_cast<quavrel_encoder*>(data);
    if (!e->message) return;
    InCallback guard(e);
    e->message(e->message_data, level, text);
}

// Where the frames of one call go.
struct Output {
    uint8_t* out;
    size_t room;
    int64_t total = 0;
};

// The caller's ancillary callback filling a DAB frame's PAD, or none.
quavrel::DabTail::Pad dab_pad(quavrel_encoder* e) {
    if (!e->settings.ancillary) return {};
    return [e](const quavrel_frame_info& info, uint8_t* bytes, size_t size) {
        InCallback guard(e);
        e->settings.ancillary(e->settings.ancillary_data, &info, bytes, size);
    };
}

// Passes one coded frame on.
void deliver(quavrel_encoder* e, const std::vector<uint8_t>& bytes, const quavrel_frame_info& info, Output& o) {
    e->last = info;
    e->call_frames.push_back(info);
    const size_t n = bytes.size();
    // The ancillary data are the frame's last bytes, zeros as coded.
    const size_t ancillary = static_cast<size_t>(e->config->ancillary_bytes);
    const bool fill = ancillary > 0 && e->settings.ancillary && !e->dab;  // DAB: filled by the DabTail
    if (e->settings.write) {
        InCallback guard(e);
        const uint8_t* frame = bytes.data();
        if (fill) {
            e->with_ancillary.assign(bytes.begin(), bytes.end());
            e->settings.ancillary(e->settings.ancillary_data, &info, e->with_ancillary.data() + n - ancillary,
                                  ancillary);
            frame = e->with_ancillary.data();
        }
        if (e->settings.write(e->settings.write_data, frame, n) != 0)
            throw Failure(QUAVREL_ERROR_WRITE, "the output could not be written\n");
    } else {
        if (n > o.room) throw Failure(QUAVREL_ERROR_INTERNAL, "output larger than its bound\n");
        std::memcpy(o.out, bytes.data(), n);
        if (fill) {
            InCallback guard(e);
            e->settings.ancillary(e->settings.ancillary_data, &info, o.out + n - ancillary, ancillary);
        }
        o.out += n;
        o.room -= n;
    }
    o.total += static_cast<int64_t>(n);
}

// Passes one coded frame on, in DAB mode through the frame held back.
void pass_on(quavrel_encoder* e, const std::vector<uint8_t>& bytes, const quavrel_frame_info& info, Output& o) {
    if (!e->dab) return deliver(e, bytes, info, o);
    e->dab->push(bytes, info, dab_pad(e), [&](const std::vector<uint8_t>& b, const quavrel_frame_info& i) {
        deliver(e, b, i, o);
    });
}

// Where the frame being gathered goes: a buffer of its own when frames are
// coded in parallel, so that it need not be copied.
quavrel::PcmBuffer& gathering(quavrel_encoder* e) {
    return e->parallel ? e->parallel->gathering(e->pending_count) : e->pending;
}

// Interleaved 16-bit pairs as they are, past this core's cache (see split_s16).
inline void copy_pairs(unsigned char* to, const int16_t* v, size_t n) {
    const size_t bytes = 4 * n;
    size_t j = 0;
#if defined(__SSE2__)
    if (reinterpret_cast<uintptr_t>(to) % 16 == 0) {
        for (; j + 16 <= bytes; j += 16) {
            __m128i x;
            std::memcpy(&x, reinterpret_cast<const unsigned char*>(v) + j, sizeof x);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + j), x);
        }
        _mm_sfence();
    }
#endif
    std::memcpy(to + j, reinterpret_cast<const unsigned char*>(v) + j, bytes - j);
}

// Codes the frame gathered.
void code_pending(quavrel_encoder* e, Output& o) {
    if (e->parallel) {
        e->parallel->push([&](const quavrel::CodedFrame& f) { pass_on(e, f.bytes, f.info, o); });
    } else {
        e->frame.clear();
        e->core->encode_frame(e->pending, e->frame);
        pass_on(e, e->frame, e->core->last_frame(), o);
    }
    e->pending_count = 0;
    ++e->frames_coded;
}

// The filterbank delays the signal by 481 samples: the frames a stream of
// `samples` sample frames needs for all of them to come out of a decoder.
uint64_t frames_for(uint64_t samples) {
    return samples == 0 ? 0 : (samples + QUAVREL_ENCODER_DELAY + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
}

// Frames coded but not handed out yet.
size_t frames_held(const quavrel_encoder* e) { return e->parallel ? e->parallel->frames_held() : 0; }

// Room for the frames that `frames` more sample frames complete, and those held.
size_t room_needed(const quavrel_encoder* e, size_t frames) {
    return ((e->pending_count + frames) / FRAME_SAMPLES + frames_held(e)) *
           static_cast<size_t>(e->config->max_frame_bytes);
}

// Why a call that would code or end the stream cannot start: each entry
// point that does checks this first; it also starts the list of the call's
// frames.
int refused(quavrel_encoder* e) {
    if (!e) return QUAVREL_ERROR_ARGUMENT;
    if (e->in_callback) return QUAVREL_ERROR_IN_CALLBACK;
    e->call_frames.clear();
    if (e->error != QUAVREL_OK) return QUAVREL_ERROR_FAILED;
    if (e->finished) return QUAVREL_ERROR_FINISHED;
    return QUAVREL_OK;
}

// Gathers `frames` frames of the core's input channels into frames and codes
// each one completed.
template <class T, class Convert>
void gather(quavrel_encoder* e, const T* pcm, size_t frames, Output& o, Convert convert) {
    const size_t in_channels = static_cast<size_t>(e->config->input_channels);
    const int coded = e->config->channels;
    {
        // A run of samples at a time, up to the end of the frame being gathered.
        for (size_t i = 0; i < frames;) {
            const size_t k = e->pending_count;
            const size_t n = std::min(frames - i, FRAME_SAMPLES - k);
            const T* v = pcm + i * in_channels;
            bool as_pairs = false;
            if constexpr (std::is_same_v<T, int16_t>) {
                if (e->parallel && coded == 2 && !e->mix) {
                    if (unsigned char* pairs = e->parallel->gathering_pairs(k)) {
                        copy_pairs(pairs + 4 * k, v, n);
                        as_pairs = true;
                    }
                }
            }
            if (!as_pairs) {
                quavrel::PcmBuffer& target = gathering(e);
                quavrel::Sample* left = target[0] + k;
                quavrel::Sample* right = target[1] + k;
                if (e->mix) {
                    if constexpr (std::is_same_v<T, int16_t>) {
                        for (size_t j = 0; j < n; ++j) left[j] = mix_s16(v[2 * j], v[2 * j + 1]);
                    } else {
                        for (size_t j = 0; j < n; ++j) left[j] = mix(convert(v[2 * j]), convert(v[2 * j + 1]));
                    }
                } else if (coded == 2) {
                    size_t j = 0;
                    if constexpr (std::is_same_v<T, int16_t>) j = split_s16(v, n, left, right, e->parallel != nullptr);
                    for (; j < n; ++j) {
                        left[j] = convert(v[2 * j]);
                        right[j] = convert(v[2 * j + 1]);
                    }
                } else {
                    for (size_t j = 0; j < n; ++j) left[j] = convert(v[j]);
                }
            }
            i += n;
            e->pending_count += n;
            e->input_samples += n;
            if (e->pending_count == FRAME_SAMPLES) code_pending(e, o);
        }
    }
}

// The frames a conversion gives for `frames` more input frames, at most.
size_t converted_frames(const quavrel_encoder* e, size_t frames) {
    if (!e->conversion) return frames;
    const double ratio = static_cast<double>(e->settings.sample_rate) / static_cast<double>(e->settings.input_sample_rate);
    // The resampler may release what it held from earlier calls too.
    return static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 2 * quavrel::InputConversion::kChunk;
}

template <class T, class Convert>
int64_t encode(quavrel_encoder* e, const T* pcm, size_t frames, uint8_t* out, size_t out_size, Convert convert) {
    if (const int r = refused(e)) return r;
    if (frames > 0 && !pcm) return QUAVREL_ERROR_ARGUMENT;
    if (!e->settings.write) {
        if (!out && out_size > 0) return QUAVREL_ERROR_ARGUMENT;
        if (room_needed(e, converted_frames(e, frames)) > out_size) return QUAVREL_ERROR_BUFFER_TOO_SMALL;
    }
    Output o{out, out_size};
    try {
        if (!e->conversion) {
            gather(e, pcm, frames, o, convert);
        } else {
            // Floats of nominal range -1..1 for the conversion, a chunk at a time.
            const size_t nc = static_cast<size_t>(e->settings.input_channels);
            const size_t chunk = quavrel::InputConversion::kChunk;
            e->converted.resize(chunk * nc);
            const auto take = [&](const float* v, size_t n) { gather(e, v, n, o, from_float); };
            for (size_t i = 0; i < frames;) {
                const size_t n = std::min(chunk, frames - i);
                const T* v = pcm + i * nc;
                for (size_t j = 0; j < n * nc; ++j) {
                    if constexpr (std::is_same_v<T, int16_t>)
                        e->converted[j] = static_cast<float>(v[j]) / 32768.0f;
                    else if constexpr (std::is_same_v<T, int32_t>)
                        e->converted[j] = static_cast<float>(static_cast<double>(v[j]) / 2147483648.0);
                    else
                        e->converted[j] = std::isnan(v[j]) ? 0.0f : v[j];
                }
                e->conversion->process(e->converted.data(), n, take);
                i += n;
            }
        }
    } catch (const Failure& f) {
        return fail_encoder(e, f.code(), f.what());
    } catch (const std::bad_alloc&) {
        return fail_encoder(e, QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
    } catch (const std::exception& x) {
        return fail_encoder(e, QUAVREL_ERROR_INTERNAL, std::string(x.what()) + "\n");
    }
    return o.total;
}

}  // namespace

extern "C" {

const char* quavrel_strerror(int error) {
    switch (error) {
        case QUAVREL_OK: return "success";
        case QUAVREL_ERROR_ARGUMENT: return "invalid argument";
        case QUAVREL_ERROR_SAMPLE_RATE: return "sampling rate not supported (16, 22.05, 24, 32, 44.1 or 48 kHz)";
        case QUAVREL_ERROR_CHANNELS: return "input channels not 1 to 8, or too few for the channel mode";
        case QUAVREL_ERROR_MODE: return "unknown channel mode";
        case QUAVREL_ERROR_BITRATE: return "bitrate not legal for the sampling rate";
        case QUAVREL_ERROR_MONO_BITRATE: return "a single-channel stream may not exceed 192 kbps";
        case QUAVREL_ERROR_MODEL: return "unknown psychoacoustic model";
        case QUAVREL_ERROR_MODEL_RATE: return "psychoacoustic model 2 does not support this sampling rate";
        case QUAVREL_ERROR_EMPHASIS: return "unknown de-emphasis";
        case QUAVREL_ERROR_SETTING: return "a setting is out of its range";
        case QUAVREL_ERROR_TABLE_MISSING: return "a table file could not be found";
        case QUAVREL_ERROR_TABLE_MALFORMED: return "a table file is malformed";
        case QUAVREL_ERROR_OUT_OF_MEMORY: return "out of memory";
        case QUAVREL_ERROR_BUFFER_TOO_SMALL: return "output buffer too small";
        case QUAVREL_ERROR_WRITE: return "the output could not be written";
        case QUAVREL_ERROR_FAILED: return "the encoder failed earlier";
        case QUAVREL_ERROR_FINISHED: return "the stream is finished";
        case QUAVREL_ERROR_INTERNAL: return "internal error";
        case QUAVREL_ERROR_IN_CALLBACK: return "called from inside a callback of the same encoder";
        default: return "unknown error";
    }
}

const char* quavrel_version(void) { return QUAVREL_VERSION_STRING; }

void quavrel_settings_init_size(quavrel_settings* s, size_t size) {
    if (!s) return;
    quavrel_settings d{};
    d.size = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    d.sample_rate = 44100;
    d.input_channels = 2;
    d.mode = QUAVREL_MODE_JOINT_STEREO;
    d.model = QUAVREL_MODEL_1;
    d.emphasis = QUAVREL_EMPHASIS_NONE;
    d.padding = 1;
    d.threads = 1;
    // No more than the caller's record holds; a size the library does not
    // know is kept in it, so that the encoder refuses the record.
    std::memcpy(s, &d, std::min(size, sizeof d));
}

void(quavrel_settings_init)(quavrel_settings* s) { quavrel_settings_init_size(s, quavrel::SETTINGS_SIZE_0_3); }

int quavrel_settings_check(const quavrel_settings* settings) {
    quavrel_settings s;
    if (const int r = quavrel::complete_settings(settings, s)) return r;
    return quavrel::check_settings(s, true);
}

int quavrel_settings_bitrate(const quavrel_settings* settings) {
    quavrel_settings s;
    if (const int r = quavrel::complete_settings(settings, s)) return r;
    int id = 1;
    if (quavrel::sample_rate_index(s.sample_rate, &id) < 0) return QUAVREL_ERROR_SAMPLE_RATE;
    if (s.bitrate == 0) return quavrel::bitrates_kbps[id][10];
    const int index = quavrel::bitrate_index_of(s.bitrate, id);
    return index > 0 ? s.bitrate : QUAVREL_ERROR_BITRATE;
}

quavrel_encoder* quavrel_encoder_create(const quavrel_settings* settings, int* error) {
    int code = QUAVREL_OK;
    quavrel_encoder* e = nullptr;
    quavrel::Messages messages;
    try {
        e = new quavrel_encoder;
        code = quavrel::complete_settings(settings, e->settings);
        if (code != QUAVREL_OK) {
            // A record of a size the library does not know still has the
            // message callback where every release puts it.
            if (settings && settings->size >= quavrel::SETTINGS_SIZE_0_3)
                quavrel::Messages(settings->message, settings->message_data)
                    .send(QUAVREL_MESSAGE_ERROR, quavrel::settings_size_detail(settings->size));
        } else {
            e->message = e->settings.message;
            e->message_data = e->settings.message_data;
            e->settings.message = on_message;
            e->settings.message_data = e;
            messages = e->messages = quavrel::Messages(e->settings.message, e->settings.message_data);
            std::string detail;
            code = quavrel::check_settings(e->settings, false, &detail);
            if (code != QUAVREL_OK) messages.send(QUAVREL_MESSAGE_ERROR, detail);
        }
        if (code == QUAVREL_OK) {
            if (e->settings.table_directory) {
                e->table_directory = e->settings.table_directory;
                e->settings.table_directory = e->table_directory.c_str();
            }
            // The core codes what the conversion gives: two channels (one for
            // a single-channel stream) from more, at the stream's rate.
            quavrel_settings core = e->settings;
            if (core.dab) quavrel::apply_dab(core);
            const int in_rate = e->settings.input_sample_rate;
            const bool resample = in_rate != 0 && in_rate != e->settings.sample_rate;
            if (e->settings.input_channels > 2) {
                core.input_channels = e->settings.downmix == 1 || e->settings.mode == QUAVREL_MODE_MONO ? 1 : 2;
                core.downmix = 0;
            }
            if (resample || e->settings.input_channels > 2)
                e->conversion = std::make_unique<quavrel::InputConversion>(
                    e->settings.input_channels, core.input_channels, in_rate ? in_rate : e->settings.sample_rate,
                    e->settings.sample_rate);
            if (!resample) e->settings.input_sample_rate = e->settings.sample_rate;
            const int threads = e->settings.threads == 0
                                    ? std::max(1, static_cast<int>(std::thread::hardware_concurrency()))
                                    : e->settings.threads;
            e->threads = threads;
            if (threads > 1) {
                e->parallel = std::make_unique<quavrel::ParallelEncoder>(core, threads);
                e->config = &e->parallel->config();
            } else {
                e->core = std::make_unique<quavrel::StreamEncoder>(core);
                e->config = &e->core->config();
            }
            e->mix = core.input_channels == 2 && e->config->channels == 1;
            if (core.dab)
                e->dab = std::make_unique<quavrel::DabTail>(*e->config, quavrel::dab_pad_bytes(core),
                                                            quavrel::dab_scf_crc_bytes(core));
        }
    } catch (const Failure& f) {
        code = f.code();
        messages.send(QUAVREL_MESSAGE_ERROR, f.what());
    } catch (const std::bad_alloc&) {
        code = QUAVREL_ERROR_OUT_OF_MEMORY;
        messages.send(QUAVREL_MESSAGE_ERROR, "Unable to allocate memory\n");
    } catch (const std::exception& x) {
        code = QUAVREL_ERROR_INTERNAL;
        messages.send(QUAVREL_MESSAGE_ERROR, std::string(x.what()) + "\n");
    }
    if (error) *error = code;
    if (code != QUAVREL_OK) {
        delete e;
        return nullptr;
    }
    return e;
}

void quavrel_encoder_destroy(quavrel_encoder* encoder) { delete encoder; }

int64_t quavrel_encode_s16(quavrel_encoder* e, const int16_t* pcm, size_t frames, uint8_t* out, size_t out_size) {
    return encode(e, pcm, frames, out, out_size, from_s16);
}

int64_t quavrel_encode_s32(quavrel_encoder* e, const int32_t* pcm, size_t frames, uint8_t* out, size_t out_size) {
    return encode(e, pcm, frames, out, out_size, from_s32);
}

int64_t quavrel_encode_float(quavrel_encoder* e, const float* pcm, size_t frames, uint8_t* out, size_t out_size) {
    return encode(e, pcm, frames, out, out_size, from_float);
}

int64_t quavrel_encoder_finish(quavrel_encoder* e, uint8_t* out, size_t out_size) {
    if (const int r = refused(e)) return r;
    if (!e->settings.write) {
        if (!out && out_size > 0) return QUAVREL_ERROR_ARGUMENT;
        if (quavrel_encoder_max_bytes(e, 0) > out_size) return QUAVREL_ERROR_BUFFER_TOO_SMALL;
    }
    Output o{out, out_size};
    try {
        if (e->conversion)
            e->conversion->finish([&](const float* v, size_t n) { gather(e, v, n, o, from_float); });
        // The samples held, completed with zeros, then frames of zeros until
        // the delayed signal's last sample is in.
        const uint64_t needed = frames_for(e->input_samples);
        while (e->frames_coded < needed) {
            for (auto& row : gathering(e)) std::fill(row + e->pending_count, row + FRAME_SAMPLES, 0.0f);
            code_pending(e, o);
        }
        if (e->parallel)
            e->parallel->finish([&](const quavrel::CodedFrame& f) { pass_on(e, f.bytes, f.info, o); });
        if (e->dab)
            e->dab->finish(dab_pad(e), [&](const std::vector<uint8_t>& b, const quavrel_frame_info& i) {
                deliver(e, b, i, o);
            });
    } catch (const Failure& f) {
        return fail_encoder(e, f.code(), f.what());
    } catch (const std::bad_alloc&) {
        return fail_encoder(e, QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
    }
    e->finished = true;
    e->padding = static_cast<int64_t>(e->frames_coded * FRAME_SAMPLES) -
                 static_cast<int64_t>(e->input_samples) - QUAVREL_ENCODER_DELAY;
    if (e->frames_coded == 0) e->padding = 0;
    return o.total;
}

int64_t quavrel_encoder_flush(quavrel_encoder* e, uint8_t* out, size_t out_size) {
    if (const int r = refused(e)) return r;
    if (!e->settings.write) {
        if (!out && out_size > 0) return QUAVREL_ERROR_ARGUMENT;
        if (frames_held(e) * static_cast<size_t>(e->config->max_frame_bytes) > out_size)
            return QUAVREL_ERROR_BUFFER_TOO_SMALL;
    }
    Output o{out, out_size};
    try {
        if (e->parallel)
            e->parallel->finish([&](const quavrel::CodedFrame& f) { pass_on(e, f.bytes, f.info, o); });
    } catch (const Failure& f) {
        return fail_encoder(e, f.code(), f.what());
    } catch (const std::bad_alloc&) {
        return fail_encoder(e, QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
    }
    return o.total;
}

size_t quavrel_encoder_max_bytes(const quavrel_encoder* e, size_t frames) {
    if (!e || !e->config) return 0;
    // The frames these samples complete, or those finish codes after them.
    const uint64_t coded =
        std::max<uint64_t>(frames_for(e->input_samples + converted_frames(e, frames)), e->frames_coded);
    // A DAB frame held back comes out with finish.
    const size_t dab_held = e->dab && e->dab->holding() ? 1 : 0;
    return static_cast<size_t>(coded - e->frames_coded + frames_held(e) + dab_held) *
           static_cast<size_t>(e->config->max_frame_bytes);
}

int quavrel_encoder_timing(const quavrel_encoder* e, quavrel_timing* t) {
    if (!e || !t) return QUAVREL_ERROR_ARGUMENT;
    t->frame_samples = QUAVREL_FRAME_SAMPLES;
    t->delay = QUAVREL_ENCODER_DELAY;
    t->input_samples = e->input_samples;
    t->frames = e->frames_coded;
    t->padding = e->padding;
    return QUAVREL_OK;
}

const quavrel_frame_info* quavrel_encoder_frames(const quavrel_encoder* e, size_t* count) {
    const size_t n = e ? e->call_frames.size() : 0;
    if (count) *count = n;
    return n ? e->call_frames.data() : nullptr;
}

int quavrel_encoder_last_frame(const quavrel_encoder* e, quavrel_frame_info* info) {
    if (!e || !info || e->last.number == 0) return QUAVREL_ERROR_ARGUMENT;
    *info = e->last;
    return QUAVREL_OK;
}

int quavrel_encoder_bitrate(const quavrel_encoder* e) {
    if (!e) return QUAVREL_ERROR_ARGUMENT;
    const quavrel::FrameHeader& h = e->config->header;
    return quavrel::bitrates_kbps[h.id][h.bitrate_index];
}

int quavrel_encoder_sample_rate(const quavrel_encoder* e) { return e ? e->settings.sample_rate : QUAVREL_ERROR_ARGUMENT; }

int quavrel_encoder_mode(const quavrel_encoder* e) { return e ? e->config->header.mode : QUAVREL_ERROR_ARGUMENT; }

int quavrel_encoder_threads(const quavrel_encoder* e) { return e ? e->threads : QUAVREL_ERROR_ARGUMENT; }

int quavrel_encoder_improved(const quavrel_encoder* e) { return e ? e->settings.improved : QUAVREL_ERROR_ARGUMENT; }

int quavrel_encoder_error(const quavrel_encoder* e) { return e ? e->error : QUAVREL_ERROR_ARGUMENT; }

const char* quavrel_encoder_error_message(const quavrel_encoder* e) {
    return e ? e->error_message.c_str() : "";
}

}  // extern "C"
