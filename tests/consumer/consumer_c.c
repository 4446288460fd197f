/* A C program on the installed library: two seconds of a sawtooth into the file
 * named by its argument, through the caller's buffer. */
#include <stdio.h>
#include <stdlib.h>

#include <quavrel/quavrel.h>

#if QUAVREL_VERSION_NUMBER != QUAVREL_VERSION_MAJOR * 10000 + QUAVREL_VERSION_MINOR * 100 + QUAVREL_VERSION_PATCH
#error "QUAVREL_VERSION_NUMBER"
#endif

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    quavrel_settings s;
    quavrel_settings_init(&s);
    /* The size set by the library must match the struct this program was compiled with, or the two
       disagree on the header. */
    if (s.size != sizeof s) return 3;
    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    if (!e) {
        fprintf(stderr, "%s\n", quavrel_strerror(error));
        return 1;
    }
    enum { FRAMES = 88200 };
    int16_t* pcm = malloc(sizeof *pcm * 2 * FRAMES);
    /* Both channels get the same ramp from -8000 up to at most 7999: i = 432 gives 7984, and i =
       433 wraps to -7979. The cast to long comes before the subtraction because i is unsigned. */
    for (size_t i = 0; i < FRAMES; ++i) pcm[2 * i] = pcm[2 * i + 1] = (int16_t)((long)(i * 37 % 16000) - 8000);
    /* One buffer takes both calls, so it needs room for the samples and for what finish adds. */
    size_t room = quavrel_encoder_max_bytes(e, FRAMES) + quavrel_encoder_max_bytes(e, 0);
    uint8_t* out = malloc(room);
    int64_t n = quavrel_encode_s16(e, pcm, FRAMES, out, room);
    /* The tail goes right behind the first n bytes. A failed encode skips finish and carries its
       error into m. */
    int64_t m = n < 0 ? n : quavrel_encoder_finish(e, out + n, room - (size_t)n);
    FILE* f = fopen(argv[1], "wb");
    int ok = n >= 0 && m >= 0 && f && fwrite(out, 1, (size_t)(n + m), f) == (size_t)(n + m);
    /* Buffered bytes may reach the file as late as fclose, so its failure counts too. */
    if (f && fclose(f) != 0) ok = 0;
    quavrel_encoder_destroy(e);
    free(pcm);
    free(out);
    printf("C, quavrel %s: %lld bytes\n", quavrel_version(), (long long)(n + m));
    return ok ? 0 : 1;
}
