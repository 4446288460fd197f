/*
 * Averages the left and right samples of every slot into one shared set, leaving subbands below
 * `from` untouched.
 */
#include "coding/joint_stereo.h"

namespace quavrel {

void average_channels(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit, int from) {
    for (int p = 0; p < PARTS; ++p)
        for (int s = 0; s < SCALE_BLOCK; ++s)
            for (int sb = from; sb < sblimit; ++sb)
                j_sample[p][s][sb] = (sb_sample[0][p][s][sb] + sb_sample[1][p][s][sb]) * 0.5;
}

}  // namespace quavrel
