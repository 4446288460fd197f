/*
 * quavrel: an MPEG audio Layer II encoder library.
 *
 * An encoder is made from a settings record, checked when it is made; PCM
 * goes in (interleaved 16- or 32-bit integers or 32-bit floats, any number
 * of sample frames per call) and whole Layer II frames come out, into the
 * caller's buffer or through a write callback, as soon as each frame is
 * coded; the end of the signal comes out with quavrel_encoder_finish.
 *
 * Every function returns an error code or a count; the library never prints,
 * never exits and keeps no global state: encoders in different threads are
 * independent. An encoder is used from one thread at a time; with `threads`
 * above 1 it codes on threads of its own, and its callbacks are still called
 * from the caller's thread.
 *
 * Which errors are final: a call refused before it starts (ARGUMENT,
 * BUFFER_TOO_SMALL, IN_CALLBACK, FINISHED, FAILED) consumes nothing and
 * leaves the encoder as it was; any error met while coding or writing (WRITE,
 * OUT_OF_MEMORY, INTERNAL...) fails the encoder for good: later calls return
 * QUAVREL_ERROR_FAILED and quavrel_encoder_error() tells the first one.
 *
 * Compile-time version check: QUAVREL_VERSION_NUMBER, e.g.
 *   #if QUAVREL_VERSION_NUMBER >= 400   (0.4.0 or later)
 */
#ifndef QUAVREL_QUAVREL_H
#define QUAVREL_QUAVREL_H

#include <stddef.h>
#include <stdint.h>

#include "quavrel/version.h"

#if defined(QUAVREL_BUILDING) && defined(__GNUC__)
#define QUAVREL_API __attribute__((visibility("default")))
#else
#define QUAVREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. 0 is success; every failure is negative. */
enum {
    QUAVREL_OK = 0,
    QUAVREL_ERROR_ARGUMENT = -1,         /* a null pointer (NULL pcm with frames, NULL out with
                                            out_size), or a settings record of unknown size */
    QUAVREL_ERROR_SAMPLE_RATE = -2,      /* not 16000, 22050, 24000, 32000, 44100 or 48000 Hz (or an
                                            input_sample_rate outside 1000 to 1536000 Hz) */
    QUAVREL_ERROR_CHANNELS = -3,         /* input_channels not 1 to 8, or a two-channel mode from one */
    QUAVREL_ERROR_MODE = -4,             /* not a QUAVREL_MODE_ value */
    QUAVREL_ERROR_BITRATE = -5,          /* not a Layer II bitrate of the rate's MPEG version */
    QUAVREL_ERROR_MONO_BITRATE = -6,     /* a single-channel MPEG-1 stream above 192 kbps */
    QUAVREL_ERROR_MODEL = -7,            /* not a QUAVREL_MODEL_ value */
    QUAVREL_ERROR_MODEL_RATE = -8,       /* model 2 at 16, 22.05 or 24 kHz */
    QUAVREL_ERROR_EMPHASIS = -9,         /* not a QUAVREL_EMPHASIS_ value */
    QUAVREL_ERROR_SETTING = -10,         /* another field out of its range (threads above 256...) */
    QUAVREL_ERROR_TABLE_MISSING = -11,   /* a table file could not be opened */
    QUAVREL_ERROR_TABLE_MALFORMED = -12, /* a table file holds something else than a table */
    QUAVREL_ERROR_OUT_OF_MEMORY = -13,   /* memory, or a thread the system would not start */
    QUAVREL_ERROR_BUFFER_TOO_SMALL = -14, /* the output buffer: nothing was consumed, try again */
    QUAVREL_ERROR_WRITE = -15,           /* the write callback reported a failure */
    QUAVREL_ERROR_FAILED = -16,          /* the encoder failed before; see quavrel_encoder_error() */
    QUAVREL_ERROR_FINISHED = -17,        /* the stream has been finished */
    QUAVREL_ERROR_INTERNAL = -18,
    QUAVREL_ERROR_IN_CALLBACK = -19      /* encode, finish or flush called from inside one of the
                                            same encoder's callbacks: refused, the outer call goes on */
};

/* A short English description of an error code (never NULL). */
QUAVREL_API const char* quavrel_strerror(int error);

/* "major.minor.patch" of the library actually linked. */
QUAVREL_API const char* quavrel_version(void);

enum {
    QUAVREL_MODE_STEREO = 0,
    QUAVREL_MODE_JOINT_STEREO = 1,
    QUAVREL_MODE_DUAL_CHANNEL = 2,
    QUAVREL_MODE_MONO = 3
};

enum {
    QUAVREL_MODEL_FIXED = 0, /* a fixed masking table instead of a psychoacoustic model (fast) */
    QUAVREL_MODEL_1 = 1,
    QUAVREL_MODEL_2 = 2      /* 32, 44.1 and 48 kHz only */
};

enum {
    QUAVREL_EMPHASIS_NONE = 0,
    QUAVREL_EMPHASIS_50_15 = 1,     /* 50/15 microseconds */
    QUAVREL_EMPHASIS_CCITT_J17 = 3
};

/* Message levels: NOTICE for information (the table in use, a model's
 * set-up), WARNING for something that went wrong and was dealt with, or that
 * explains the failure that follows (a table file that could not be opened,
 * with its path), ERROR for the detail of a failure, sent just before the call
 * fails with its code: a refused setting names the field and its value, a
 * missing table the file. */
enum { QUAVREL_MESSAGE_NOTICE = 0, QUAVREL_MESSAGE_WARNING = 1, QUAVREL_MESSAGE_ERROR = 2 };

/* Receives the library's messages, one line each; like quavrel_strerror's,
 * `text` has no line break at its end. Called from the caller's thread, inside
 * the call that has something to say: encode, finish or flush called from
 * here are refused with QUAVREL_ERROR_IN_CALLBACK. */
typedef void (*quavrel_message_fn)(void* data, int level, const char* text);

/* Receives the bytes of each coded frame, one call per frame; returns 0, or
 * anything else to fail the encoder with QUAVREL_ERROR_WRITE. encode, finish
 * or flush called from here are refused with QUAVREL_ERROR_IN_CALLBACK (the
 * query functions may be called); never destroy the encoder from here. */
typedef int (*quavrel_write_fn)(void* data, const uint8_t* bytes, size_t size);

struct quavrel_frame_info;

/* Fills the `size` bytes of ancillary data at the end of frame `frame`
 * (`bytes` holds zeros when it is called; in DAB mode the frame's PAD, see
 * `dab`); called for every frame just before the frame is written or copied
 * out, in stream order, from the caller's thread. */
typedef void (*quavrel_ancillary_fn)(void* data, const struct quavrel_frame_info* frame, uint8_t* bytes,
                                     size_t size);

/* The record only grows at its end. `size` tells the library which release's
 * header the caller was compiled with: this one's, or 0.3.0's (112 bytes),
 * whose missing fields take their defaults; any other size is refused with
 * QUAVREL_ERROR_ARGUMENT. */
typedef struct quavrel_settings {
    uint32_t size;            /* sizeof(quavrel_settings) as the caller was compiled; set by
                                 quavrel_settings_init */
    int32_t sample_rate;      /* Hz; default 44100 */
    int32_t input_channels;   /* 1 to 8 channels in the interleaved PCM; default 2. More than
                                 two, in WAV order (3: L R C; 4: L R Ls Rs; 5: L R C Ls Rs;
                                 6: L R C LFE Ls Rs; 7: L R C LFE Cs Ls Rs; 8: L R C LFE
                                 Lb Rb Ls Rs), are mixed down: centre and surrounds at
                                 -3 dB, the LFE left out, scaled so that nothing clips */
    int32_t mode;             /* QUAVREL_MODE_; default joint stereo. A single-channel stream
                                 from two input channels mixes them */
    int32_t bitrate;          /* kbps; 0 (default) = 192, or 96 at 16, 22.05 and 24 kHz.
                                 In VBR mode it must still be legal, but it sets only the
                                 bitrate the first frame's analysis and joint-stereo
                                 decision assume: every frame's bitrate is searched from
                                 192 kbps (96 at the low rates) up */
    int32_t vbr;              /* 1 = each frame gets the lowest bitrate from 192 kbps (96 at
                                 the low rates) up that reaches `vbr_level`; no padding */
    int32_t vbr_level;        /* dB the quantization noise stays below the masking threshold */
    int32_t model;            /* QUAVREL_MODEL_; default 1 */
    int32_t quick_interval;   /* 0 (default) or 1: the model runs on every frame; n > 1:
                                 on every n-th frame only */
    int32_t emphasis;         /* QUAVREL_EMPHASIS_; default none */
    int32_t copyright;        /* header flags, 0 or 1; default 0 */
    int32_t original;
    int32_t error_protection; /* 1 = a CRC word in every frame */
    int32_t padding;          /* 1 (default) = padded frames keep the average bitrate */
    int32_t downmix;          /* 1 = mix two input channels into a single-channel stream,
                                 whatever `mode` says */
    int32_t improved;         /* 1 = better-sounding coding decisions at the same bitrate
                                 (the joint-stereo bound and its scale factors, the
                                 allocation's order); 0 (default) = the standard ones */
    int32_t threads;          /* 1 (default): code on the calling thread; n > 1: on up to n
                                 threads (started as the frames keep them busy),
                                 frames in blocks, written in order, the same bytes
                                 (the latency this adds: quavrel_encoder_flush);
                                 0: one thread per available core; above 256 refused */
    int32_t reserved;         /* 0; ignored (keeps the pointers below where they were) */
    const char* table_directory; /* NULL (default) or "": the tables built into the library;
                                    else the directory of the table files */
    quavrel_message_fn message;  /* NULL: messages are dropped */
    void* message_data;
    quavrel_write_fn write;      /* NULL: frames go to the buffer of each call */
    void* write_data;
    /* appended in 0.4: */
    quavrel_ancillary_fn ancillary; /* NULL: the ancillary bytes stay zero */
    void* ancillary_data;
    int32_t ancillary_bytes;        /* 0 (default), or bytes of ancillary data at the very end of
                                       every frame, after the audio data and its fill: taken from
                                       the frame's budget before the allocation, so the audio is
                                       coded in what is left (in VBR mode a frame's bitrate is
                                       chosen for the audio in what is left). The encoder refuses
                                       (QUAVREL_ERROR_SETTING, with an ERROR message) a size that
                                       leaves the shortest frame of the stream no room for its
                                       header, CRC and allocation fields. Decoders ignore the
                                       bytes. */
    int32_t input_sample_rate;   /* Hz of the PCM handed in; 0 (default) = sample_rate. Another
                                    rate is resampled (high quality) to sample_rate; the
                                    stream starts and ends where the input does */
    int32_t dab;                 /* 1 = a stream for a DAB multiplexer: sample_rate 48000 or 24000
                                    only, emphasis none, no VBR, ancillary_bytes 0; every frame
                                    has the CRC word and no padding (error_protection and padding
                                    are overridden). Every frame ends with
                                      audio | stuffing (zeros) | X-PAD | ScF-CRC | F-PAD:
                                    the ScF-CRC (4 bytes; 2 at 48 kHz below 56 kbps for one
                                    channel, below 112 kbps for two) checks the scale factors of
                                    the next frame, so each frame is passed on once the next one
                                    is coded (the last frame's ScF-CRC is zero); flush cannot
                                    pass on the frame held back, finish does. The ancillary
                                    callback, when set, fills the dab_pad_bytes of PAD in frame
                                    order (the X-PAD, then the 2 bytes of F-PAD), which the
                                    library places around the ScF-CRC; without it the PAD is
                                    zeros. 0 (default) = an ordinary stream */
    int32_t dab_pad_bytes;       /* with dab: 0 (default; F-PAD only, 2 bytes), 6, or 8 to 196:
                                    the PAD's bytes, X-PAD plus the 2 of F-PAD */
} quavrel_settings;

/* Fills `settings` with the defaults (those of the programs) and `size` with
 * the caller's sizeof: the macro passes it, so that a header that does not
 * match the library is found out. (The function of this name, for binaries
 * built against 0.3.0, fills a record of 0.3.0's 112 bytes.) */
QUAVREL_API void quavrel_settings_init_size(quavrel_settings* settings, size_t size);
QUAVREL_API void(quavrel_settings_init)(quavrel_settings* settings);
#define quavrel_settings_init(settings) quavrel_settings_init_size((settings), sizeof *(settings))

/* Checks a settings record without reading any table; QUAVREL_OK or the
 * error of the first field that is wrong. Sends no message (the encoder's
 * creation sends the detail). */
QUAVREL_API int quavrel_settings_check(const quavrel_settings* settings);

/* The bitrate in kbps that `settings` select (their default resolved), or an
 * error code. */
QUAVREL_API int quavrel_settings_bitrate(const quavrel_settings* settings);

typedef struct quavrel_encoder quavrel_encoder;

/* Makes an encoder, reading the tables it needs. NULL on failure, with the
 * code in *error (when error is not NULL) and its detail sent as an ERROR
 * message (the field and its value, the table file that could not be
 * opened; a thread that could not be started gives OUT_OF_MEMORY with the
 * system's reason). */
QUAVREL_API quavrel_encoder* quavrel_encoder_create(const quavrel_settings* settings, int* error);

QUAVREL_API void quavrel_encoder_destroy(quavrel_encoder* encoder);

/* Encodes `frames` sample frames of interleaved PCM (input_channels values
 * each). Samples are kept until a frame of 1152 is complete; each complete
 * frame is coded at once. Without a write callback the frames' bytes go to
 * `out` (at most `out_size` bytes; quavrel_encoder_max_bytes() tells how many
 * suffice), and the result is their number; with one, `out` may be NULL and
 * the result is the number of bytes passed to it. A negative result is an
 * error code: ARGUMENT (NULL pcm with frames above 0, NULL out with out_size
 * above 0), BUFFER_TOO_SMALL and IN_CALLBACK consume nothing and leave the
 * encoder usable; an error while coding or writing is final (see the top).
 * NaN samples are coded as silence. */
QUAVREL_API int64_t quavrel_encode_s16(quavrel_encoder* encoder, const int16_t* pcm, size_t frames,
                                       uint8_t* out, size_t out_size);

/* The same from 32-bit floats of nominal range -1..1 (clamped to it; NaN is
 * silence): a float equal to n/32768 gives exactly the bytes of the 16-bit
 * sample n, finer values keep their precision. */
QUAVREL_API int64_t quavrel_encode_float(quavrel_encoder* encoder, const float* pcm, size_t frames,
                                         uint8_t* out, size_t out_size);

/* The same from interleaved 32-bit integers, full scale the 32-bit range
 * (24-bit audio left-justified, as files and sound cards hand it over):
 * n * 65536 gives exactly the bytes of the 16-bit sample n, finer values keep
 * their precision. */
QUAVREL_API int64_t quavrel_encode_s32(quavrel_encoder* encoder, const int32_t* pcm, size_t frames,
                                       uint8_t* out, size_t out_size);

/* Codes the samples still held, completed with zeros to a frame, and as
 * many frames more (at most one) as it takes for the last input sample to
 * reach the stream past the encoder's delay; ends the stream: later encode
 * calls are refused. Returns bytes as above. A stream with no samples at
 * all has no frame. */
QUAVREL_API int64_t quavrel_encoder_finish(quavrel_encoder* encoder, uint8_t* out, size_t out_size);

/* Codes and passes on every frame whose samples are all in, without ending
 * the stream (in DAB mode but the last one coded, which waits for the next
 * frame's scale factors): with `threads` above 1, frames are coded in blocks of up to 16
 * (8 at 16, 22.05 and 24 kHz) and come out when their block is complete and
 * coded, so a live source's stream lags its input by up to a block (0.42 s
 * at 44.1 kHz) plus the coding time; flush gets them out at once. The stream
 * is the same, byte for byte, as without the flush; the samples of a frame
 * not yet complete stay held. With one thread there is nothing to flush.
 * Returns bytes as above; quavrel_encoder_max_bytes(encoder, 0) suffices. */
QUAVREL_API int64_t quavrel_encoder_flush(quavrel_encoder* encoder, uint8_t* out, size_t out_size);

/* Bytes that suffice for the output of an encode call with `frames` sample
 * frames, and for that of quavrel_encoder_finish after it (0 frames: of
 * finish now), given what the encoder holds. */
QUAVREL_API size_t quavrel_encoder_max_bytes(const quavrel_encoder* encoder, size_t frames);

/* Sample frames per Layer II frame, and the encoder's delay in sample frames:
 * the analysis filterbank delays the signal, so a decoder gives input sample
 * n as its output sample n + 481 (with libmpg123, a click at input sample
 * 1000 decodes at sample 1481). To trim a decoded stream to the exact input,
 * drop its first `delay` samples and its last `padding` ones. */
enum { QUAVREL_FRAME_SAMPLES = 1152, QUAVREL_ENCODER_DELAY = 481 };

typedef struct quavrel_timing {
    int32_t frame_samples;  /* QUAVREL_FRAME_SAMPLES */
    int32_t delay;          /* QUAVREL_ENCODER_DELAY */
    uint64_t input_samples; /* sample frames given so far */
    uint64_t frames;        /* frames of the stream so far, those still held with threads included */
    int64_t padding;        /* after finish: the samples of silence the stream carries past the
                               input's end (frames * frame_samples = delay + input_samples + padding,
                               0 for a stream without frames); -1 before */
} quavrel_timing;

/* Fills `timing`; QUAVREL_ERROR_ARGUMENT for a NULL pointer. */
QUAVREL_API int quavrel_encoder_timing(const quavrel_encoder* encoder, quavrel_timing* timing);

typedef struct quavrel_frame_info {
    uint64_t number;         /* 1 for the first frame of the stream */
    int32_t bytes;           /* length of the frame */
    int32_t bitrate;         /* kbps (chosen per frame in VBR mode) */
    int32_t bitrate_index;   /* as in the header */
    int32_t padding;         /* 1 = the frame carries the padding slot */
    int32_t mode;            /* QUAVREL_MODE_ of this frame (joint stereo or stereo per frame) */
    int32_t mode_extension;
    int32_t bound;           /* first subband coded jointly; the coded subband count when none */
} quavrel_frame_info;

/* The frame coded last (also inside the write callback). QUAVREL_ERROR_ARGUMENT
 * before the first frame. */
QUAVREL_API int quavrel_encoder_last_frame(const quavrel_encoder* encoder, quavrel_frame_info* info);

/* What an encoder resolved from its settings: the bitrate in kbps (`bitrate`
 * 0 resolved; in VBR mode the value the first frame assumes), the sampling
 * rate in Hz, the QUAVREL_MODE_ of the stream (MONO when mixed down; joint
 * stereo streams code each frame as stereo or joint stereo), the number of
 * threads it may use (1: the caller's; `threads` 0 resolved to the cores),
 * and 1 or 0 for the improved decisions. QUAVREL_ERROR_ARGUMENT for NULL. */
QUAVREL_API int quavrel_encoder_bitrate(const quavrel_encoder* encoder);
QUAVREL_API int quavrel_encoder_sample_rate(const quavrel_encoder* encoder);
QUAVREL_API int quavrel_encoder_mode(const quavrel_encoder* encoder);
QUAVREL_API int quavrel_encoder_threads(const quavrel_encoder* encoder);
QUAVREL_API int quavrel_encoder_improved(const quavrel_encoder* encoder);

/* The frames the latest encode, flush or finish call passed on, in the order
 * of their bytes in its output (in buffer mode one after the other from the
 * start of `out`; with a write callback one call each): a packetizer needs no
 * header parser. Sets *count (when count is not NULL) to their number, 0 when
 * the call gave none or was refused; the array stays valid until the next
 * call on the encoder. */
QUAVREL_API const quavrel_frame_info* quavrel_encoder_frames(const quavrel_encoder* encoder, size_t* count);

/* QUAVREL_OK, or the error that failed the encoder. */
QUAVREL_API int quavrel_encoder_error(const quavrel_encoder* encoder);

/* The detail of that error ("" when none), without a line break at its end. */
QUAVREL_API const char* quavrel_encoder_error_message(const quavrel_encoder* encoder);

#ifdef __cplusplus
}
#endif

#endif /* QUAVREL_QUAVREL_H */
