// The stream as the command line and the input configure it, in the terms
// of its frame header: the program's view, turned into the encoder's
// settings once everything is known.
#pragma once

#include "quavrel/quavrel.h"

namespace quavrel::app {

struct StreamHeader {
    long rate = 44100;  // Hz
    int mode = QUAVREL_MODE_JOINT_STEREO;
    int mode_extension = 2;
    int error_protection = 0;
    int copyright = 0;
    int original = 0;
    int emphasis = 0;  // 0 none, 1 50/15 microseconds, 3 CCITT J.17
};

// Whether `rate` (Hz) is one of the six the encoder takes.
inline bool legal_rate(long rate) {
    return rate == 44100 || rate == 48000 || rate == 32000 || rate == 22050 || rate == 24000 || rate == 16000;
}

// MPEG-1 rates; the others are the low sampling frequencies of MPEG-2.
inline bool mpeg1_rate(long rate) { return rate >= 32000; }

}  // namespace quavrel::app
