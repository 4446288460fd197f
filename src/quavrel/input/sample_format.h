// How an input stores its sample values.
#pragma once

namespace quavrel::app {

// How the input stores a sample value.
enum class SampleFormat { S16, S24, S32, F32, F64 };

// How headerless input stores its samples (the command line's --raw-*).
struct RawFormat {
    bool given = false;   // any of them was given
    int channels = 0;     // 0: as many as the channel mode codes
    SampleFormat format = SampleFormat::S16;
    bool big_endian = false;
};

// Integer formats by sample size.
inline bool integer_format(int bits, SampleFormat& f) {
    if (bits == 16) f = SampleFormat::S16;
    else if (bits == 24) f = SampleFormat::S24;
    else if (bits == 32) f = SampleFormat::S32;
    else return false;
    return true;
}

inline unsigned bytes_per_value(SampleFormat f) {
    switch (f) {
        case SampleFormat::S16: return 2;
        case SampleFormat::S24: return 3;
        case SampleFormat::S32: return 4;
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
    }
    return 2;
}

}  // namespace quavrel::app
