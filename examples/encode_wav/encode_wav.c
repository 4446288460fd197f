/*
 * encode_wav: a 16-bit PCM WAV file to an MPEG audio Layer II stream, through
 * the public interface of the quavrel library alone.
 *
 *     encode_wav input.wav output.mp2 [kbps]
 *
 * With one channel the stream is single channel, with two joint stereo; the
 * library's built-in tables are used. The stream is the one the quavrel
 * program writes for the same file and bitrate.
 */
#include <quavrel/quavrel.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Walks the chunks to the samples; fills rate and channels. */
static int read_wav_header(FILE* in, long* rate, int* channels, uint32_t* data_size) {
    unsigned char head[12], chunk[8], fmt[16];
    int have_fmt = 0;
    if (fread(head, 1, 12, in) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
        return 0;
    while (fread(chunk, 1, 8, in) == 8) {
        const uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(fmt, 1, 16, in) != 16) return 0;
            if (fmt[0] != 1 || fmt[1] != 0 || fmt[14] != 16 || fmt[15] != 0) return 0; /* 16-bit PCM only */
            *channels = fmt[2];
            *rate = (long)le32(fmt + 4);
            have_fmt = 1;
            if (fseek(in, (long)(size - 16 + (size & 1)), SEEK_CUR) != 0) return 0;
        } else if (memcmp(chunk, "data", 4) == 0) {
            *data_size = size;
            return have_fmt;
        } else if (fseek(in, (long)(size + (size & 1)), SEEK_CUR) != 0) {
            return 0;
        }
    }
    return 0;
}

/* The write callback: each coded frame goes straight to the file. */
static int write_frame(void* file, const uint8_t* bytes, size_t size) {
    return fwrite(bytes, 1, size, (FILE*)file) == size ? 0 : -1;
}

static void print_message(void* data, int level, const char* text) {
    (void)data;
    if (level != QUAVREL_MESSAGE_NOTICE) fprintf(stderr, "%s\n", text); /* texts have no line break */
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s input.wav output.mp2 [kbps]\n", argv[0]);
        return 1;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    long rate = 0;
    int channels = 0;
    uint32_t data_size = 0;
    if (!read_wav_header(in, &rate, &channels, &data_size) || (channels != 1 && channels != 2)) {
        fprintf(stderr, "%s: not a mono or stereo 16-bit PCM WAV file\n", argv[1]);
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        return 1;
    }

    quavrel_settings settings;
    quavrel_settings_init(&settings);
    settings.sample_rate = (int32_t)rate;
    settings.input_channels = channels;
    settings.mode = channels == 1 ? QUAVREL_MODE_MONO : QUAVREL_MODE_JOINT_STEREO;
    settings.bitrate = argc > 3 ? atoi(argv[3]) : 0;
    settings.write = write_frame;
    settings.write_data = out;
    settings.message = print_message;

    int error = 0;
    quavrel_encoder* encoder = quavrel_encoder_create(&settings, &error);
    if (!encoder) {
        fprintf(stderr, "cannot encode %s: %s\n", argv[1], quavrel_strerror(error));
        return 1;
    }

    /* Any number of samples per call: the encoder gathers whole frames. */
    enum { CHUNK = 1000 };
    int16_t pcm[CHUNK * 2];
    unsigned char raw[CHUNK * 4];
    uint32_t left = data_size == 0 || data_size == 0xFFFFFFFFu ? 0xFFFFFFFFu : data_size;
    for (;;) {
        const size_t want = (size_t)CHUNK * (size_t)channels * 2u;
        const size_t got = fread(raw, 1, left < want ? left : want, in);
        const size_t frames = got / (2u * (size_t)channels);
        if (frames == 0) break;
        for (size_t i = 0; i < frames * (size_t)channels; ++i)
            pcm[i] = (int16_t)(uint16_t)(raw[2 * i] | raw[2 * i + 1] << 8);
        if (quavrel_encode_s16(encoder, pcm, frames, NULL, 0) < 0) break;
        left -= (uint32_t)got;
    }
    const int64_t last = quavrel_encoder_finish(encoder, NULL, 0);
    error = last < 0 ? (int)last : quavrel_encoder_error(encoder);
    quavrel_encoder_destroy(encoder);
    fclose(in);
    if (fclose(out) != 0 || error != QUAVREL_OK) {
        fprintf(stderr, "encoding failed: %s\n", quavrel_strerror(error != QUAVREL_OK ? error : QUAVREL_ERROR_WRITE));
        return 1;
    }
    return 0;
}
