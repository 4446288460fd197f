/*
 * quavrel: an MPEG audio Layer II encoder library.
 *
 * An encoder is made from a settings record, checked when it is made; PCM
 * goes in (interleaved 16-bit integers or 32-bit floats, any number of sample
 * frames per call) and whole Layer II frames come out, into the caller's
 * buffer or through a write callback, as soon as each frame is coded.
 *
 * Every function returns an error code or a count; the library never prints,
 * never exits and keeps no global state: encoders in different threads are
 * independent. An encoder that has failed stays failed. An encoder is used
 * from one thread at a time; with `threads` above 1 it codes on threads of
 * its own, and its callbacks are still called from the caller's thread.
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
    QUAVREL_ERROR_ARGUMENT = -1,         /* a null pointer, or a settings record of unknown size */
    QUAVREL_ERROR_SAMPLE_RATE = -2,      /* not 16000, 22050, 24000, 32000, 44100 or 48000 Hz (or an
                                            input_sample_rate outside 1000 to 1536000 Hz) */
    QUAVREL_ERROR_CHANNELS = -3,         /* input_channels not 1 to 8, or a two-channel mode from one */
    QUAVREL_ERROR_MODE = -4,             /* not a QUAVREL_MODE_ value */
    QUAVREL_ERROR_BITRATE = -5,          /* not a Layer II bitrate of the rate's MPEG version */
    QUAVREL_ERROR_MONO_BITRATE = -6,     /* a single-channel MPEG-1 stream above 192 kbps */
    QUAVREL_ERROR_MODEL = -7,            /* not a QUAVREL_MODEL_ value */
    QUAVREL_ERROR_MODEL_RATE = -8,       /* model 2 at 16, 22.05 or 24 kHz */
    QUAVREL_ERROR_EMPHASIS = -9,         /* not a QUAVREL_EMPHASIS_ value */
    QUAVREL_ERROR_SETTING = -10,         /* another field out of its range */
    QUAVREL_ERROR_TABLE_MISSING = -11,   /* a table file could not be opened */
    QUAVREL_ERROR_TABLE_MALFORMED = -12, /* a table file holds something else than a table */
    QUAVREL_ERROR_OUT_OF_MEMORY = -13,
    QUAVREL_ERROR_BUFFER_TOO_SMALL = -14, /* the output buffer: nothing was consumed, try again */
    QUAVREL_ERROR_WRITE = -15,           /* the write callback reported a failure */
    QUAVREL_ERROR_FAILED = -16,          /* the encoder failed before; see quavrel_encoder_error() */
    QUAVREL_ERROR_FINISHED = -17,        /* the stream has been finished */
    QUAVREL_ERROR_INTERNAL = -18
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
 * set-up), WARNING for something that went wrong and was dealt with (a table
 * file that could not be opened), ERROR for the detail of a failure, sent just
 * before the call fails with its code. */
enum { QUAVREL_MESSAGE_NOTICE = 0, QUAVREL_MESSAGE_WARNING = 1, QUAVREL_MESSAGE_ERROR = 2 };

/* Receives the library's messages; `text` ends with a line break. */
typedef void (*quavrel_message_fn)(void* data, int level, const char* text);

/* Receives the bytes of each coded frame, one call per frame; returns 0, or
 * anything else to fail the encoder with QUAVREL_ERROR_WRITE. */
typedef int (*quavrel_write_fn)(void* data, const uint8_t* bytes, size_t size);

typedef struct quavrel_settings {
    uint32_t size;            /* sizeof(quavrel_settings); set by quavrel_settings_init */
    int32_t sample_rate;      /* Hz; default 44100 */
    int32_t input_channels;   /* 1 to 8 channels in the interleaved PCM; default 2. More than
                                 two, in WAV order (3: L R C; 4: L R Ls Rs; 5: L R C Ls Rs;
                                 6: L R C LFE Ls Rs; 7: L R C LFE Cs Ls Rs; 8: L R C LFE
                                 Lb Rb Ls Rs), are mixed down: centre and surrounds at
                                 -3 dB, the LFE left out, scaled so that nothing clips */
    int32_t mode;             /* QUAVREL_MODE_; default joint stereo. A single-channel stream
                                 from two input channels mixes them */
    int32_t bitrate;          /* kbps; 0 (default) = 192, or 96 at 16, 22.05 and 24 kHz */
    int32_t vbr;              /* 1 = each frame gets the lowest bitrate from `bitrate`'s
                                 default up that reaches `vbr_level`; no padding */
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
                                 frames in blocks, written in order, the same bytes;
                                 0: one thread per available core */
    const char* table_directory; /* NULL (default): the tables built into the library;
                                    else the directory of the table files */
    quavrel_message_fn message;  /* NULL: messages are dropped */
    void* message_data;
    quavrel_write_fn write;      /* NULL: frames go to the buffer of each call */
    void* write_data;
    /* appended in 0.4: */
    int32_t input_sample_rate;   /* Hz of the PCM handed in; 0 (default) = sample_rate. Another
                                    rate is resampled (high quality) to sample_rate; the
                                    stream starts and ends where the input does */
} quavrel_settings;

/* Fills `settings` with the defaults (those of the programs). */
QUAVREL_API void quavrel_settings_init(quavrel_settings* settings);

/* Checks a settings record without reading any table; QUAVREL_OK or the
 * error of the first field that is wrong. */
QUAVREL_API int quavrel_settings_check(const quavrel_settings* settings);

/* The bitrate in kbps that `settings` select (their default resolved), or an
 * error code. */
QUAVREL_API int quavrel_settings_bitrate(const quavrel_settings* settings);

typedef struct quavrel_encoder quavrel_encoder;

/* Makes an encoder, reading the tables it needs. NULL on failure, with the
 * code in *error (when error is not NULL) and its detail sent as an ERROR
 * message. */
QUAVREL_API quavrel_encoder* quavrel_encoder_create(const quavrel_settings* settings, int* error);

QUAVREL_API void quavrel_encoder_destroy(quavrel_encoder* encoder);

/* Encodes `frames` sample frames of interleaved PCM (input_channels values
 * each). Samples are kept until a frame of 1152 is complete; each complete
 * frame is coded at once. Without a write callback the frames' bytes go to
 * `out` (at most `out_size` bytes; quavrel_encoder_max_bytes() tells how many
 * suffice), and the result is their number; with one, `out` may be NULL and
 * the result is the number of bytes passed to it. A negative result is an
 * error code. QUAVREL_ERROR_BUFFER_TOO_SMALL consumes nothing and leaves the
 * encoder usable; any other error is final. */
QUAVREL_API int64_t quavrel_encode_s16(quavrel_encoder* encoder, const int16_t* pcm, size_t frames,
                                       uint8_t* out, size_t out_size);

/* The same from 32-bit floats of nominal range -1..1 (clamped to it): a
 * float equal to n/32768 gives exactly the bytes of the 16-bit sample n,
 * finer values keep their precision. */
QUAVREL_API int64_t quavrel_encode_float(quavrel_encoder* encoder, const float* pcm, size_t frames,
                                         uint8_t* out, size_t out_size);

/* Codes the samples still held, completed with zeros to a frame, and ends
 * the stream: later encode calls are refused. Returns bytes as above. */
QUAVREL_API int64_t quavrel_encoder_finish(quavrel_encoder* encoder, uint8_t* out, size_t out_size);

/* Bytes that suffice for the output of an encode call with `frames` sample
 * frames (0 for quavrel_encoder_finish), given what the encoder holds. */
QUAVREL_API size_t quavrel_encoder_max_bytes(const quavrel_encoder* encoder, size_t frames);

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

/* QUAVREL_OK, or the error that failed the encoder. */
QUAVREL_API int quavrel_encoder_error(const quavrel_encoder* encoder);

/* The detail of that error ("" when none). */
QUAVREL_API const char* quavrel_encoder_error_message(const quavrel_encoder* encoder);

#ifdef __cplusplus
}
#endif

#endif /* QUAVREL_QUAVREL_H */
