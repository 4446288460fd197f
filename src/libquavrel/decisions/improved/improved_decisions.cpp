#include "decisions/improved/improved_decisions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coding/bit_allocation.h"
#include "coding/joint_stereo.h"
#include "coding/scale_factors.h"
#include "decisions/decider.h"
#include "decisions/improved/level_refinement.h"
#include "decisions/improved/rules.h"
#include "decisions/improved/scale_refinement.h"
#include "decisions/improved/stereo_rules.h"
#include "decisions/vbr_bitrate.h"
#include "stream_encoder.h"

namespace quavrel {

namespace {

// The choice of coding the frame in stereo, after the mode extensions 1 to 3.
constexpr int kStereoChoice = 4;

// 10^y for |y| <= kShortcutRange / 10 within 1e-13 of the library's pow
// (relative), without it: 2^t with t = y log2(10) split into k + f, k whole
// and |f| <= 1/2, 2^k exact from the exponent's bits and 2^f = e^(f ln 2)
// from its series. The error, each part generously (u = 2^-53):
// - |t| is at most 133, and the rounded constant and product put it within
//   2.3e-16 of y log2(10) (relative), 3.1e-14 (absolute), which moves 2^t by
//   2.2e-14 (relative);
// - k is t rounded to the nearest whole number (the sum with 1.5 * 2^52
//   rounds it), so t - k is exact (Sterbenz: t lies within k/2 and 2k);
// - z = f ln 2, |z| <= 0.347, rounded twice: e^z moves by 1e-16;
// - the series' terms after z^12/12! sum to at most 0.347^13/13! e^0.347,
//   below 3.4e-16 of e^z >= e^-0.347;
// - Horner's rule, 13 rounded coefficients and 24 rounded operations:
//   within 25u (1 + 25u) of the sum of the terms' magnitudes, at most
//   e^0.347, below 30u e^0.347 / e^-0.347 = 6.7e-15 of e^z;
// - times 2^k, |k| <= 133: exact.
// In all within 3e-14 of 10^y; the library's pow (documented within an ulp)
// within 2.3e-16 of it: the two within 1e-13 of each other.
constexpr double kShortcutRange = 400.0;
inline double ten_to_the(double y) {
    constexpr double kLog2Of10 = 3.321928094887362, kLn2 = 0.6931471805599453, kRound = 6755399441055744.0;
    const double t = y * kLog2Of10;
    const double rounded = t + kRound, k = rounded - kRound;
    const double z = (t - k) * kLn2;
    constexpr double c[13] = {1.0,           1.0,            1.0 / 2,        1.0 / 6,      1.0 / 24,
                              1.0 / 120,     1.0 / 720,      1.0 / 5040,     1.0 / 40320,  1.0 / 362880,
                              1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600};
    double p = c[12];
    for (int j = 11; j >= 0; --j) p = p * z + c[j];
    // k in the low bits of the rounded sum (two's complement), 2^k from it.
    const uint64_t whole = std::bit_cast<uint64_t>(rounded) - std::bit_cast<uint64_t>(kRound);
    return p * std::bit_cast<double>((whole + 1023) << 52);
}

// 10^(x/10) of each signal-to-mask ratio, found once for the frame's
// choices: the library's std::pow(10.0, x / 10.0), or until a choice is too
// close to call with them (close_call) ten_to_the's values, within 1e-13 of
// the library's. Beyond kShortcutRange dB (10^-40 to 10^40) the library's.
struct MaskRatios {
    double linear[MAX_CHANNELS][SBLIMIT];
    bool exact;
    MaskRatios(const BandValues& smr, const FrameInfo& fi, bool shortcut) : exact(!shortcut) {
        if (!shortcut) {
            make_exact(smr, fi);
            return;
        }
        // The series for all (a loop the compiler can run in vector lanes),
        // then the library's beyond its range.
        for (int ch = 0; ch < fi.channels; ++ch)
            for (int sb = 0; sb < fi.sblimit; ++sb) linear[ch][sb] = ten_to_the(smr[ch][sb] / 10.0);
        for (int ch = 0; ch < fi.channels; ++ch)
            for (int sb = 0; sb < fi.sblimit; ++sb)
                if (!(std::fabs(smr[ch][sb]) <= kShortcutRange)) linear[ch][sb] = std::pow(10.0, smr[ch][sb] / 10.0);
    }
    void make_exact(const BandValues& smr, const FrameInfo& fi) {
        exact = true;
        for (int ch = 0; ch < fi.channels; ++ch)
            for (int sb = 0; sb < fi.sblimit; ++sb) linear[ch][sb] = std::pow(10.0, smr[ch][sb] / 10.0);
    }
};

// Whether a < b, for two sums that noise_to_mask or least_noise_to_mask
// make from `masks`: the answer, or with the shortcut's values, where it
// could differ from the library values' one, that it is too close to call.
// Each sum's terms are products of a factor at least 0 (the same with
// either values) and a mask value, no more than 64 of them. With each value
// within 1e-13 of the library's (relative), each rounded product lies within
// 1e-13 + 3 * 2^-53 of the product with the library's value, or where it
// falls below the normal numbers within 2^-1074 of it; the rounded sums of at
// most 64 terms of one sign lie within 64 * 2^-53 of their exact sums. So
// the two sums lie within 2e-13 (relative) plus 1e-320 of each other: a call
// taken with 10^-9 to spare on each side and 10^-300 more is the library
// values' call (as is any other answer where they are the library's).
enum class Call { below, not_below, close };
Call close_call(double a, double b, const MaskRatios& masks) {
    if (masks.exact) return a < b ? Call::below : Call::not_below;
    constexpr double kSlack = 1e-9, kTiny = 1e-300;
    if (a * (1.0 + kSlack) + kTiny < b * (1.0 - kSlack)) return Call::below;
    if (a * (1.0 - kSlack) > b * (1.0 + kSlack) + kTiny) return Call::not_below;
    return Call::close;
}

// The noise of quantizer class q relative to the signal, 10^(-quantizer_snr[q + 1]/10), by q.
const std::array<double, 17>& class_noise() {
    static const auto table = [] {
        std::array<double, 17> t{};
        for (int k = 0; k < 17; ++k) t[static_cast<size_t>(k)] = std::pow(10.0, -quantizer_snr[k + 1] / 10.0);
        return t;
    }();
    return table;
}

// What noise_to_mask gives at least for any codes with the bound of `fi`:
// each shared subband's term is at least the smaller of its uncoded term and
// its intensity error's, the others at least 0. Summed in noise_to_mask's
// order, each term no larger than its own, the rounded sum is no larger
// than noise_to_mask's either.
double least_noise_to_mask(const MaskRatios& masks, const IntensityCoding& ic, double intensity_weight,
                           const FrameInfo& fi) {
    double sum = 0.0;
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = std::max(fi.joint_bound, 0); sb < fi.sblimit; ++sb) {
            const double signal_to_mask = masks.linear[ch][sb];
            sum += std::min(signal_to_mask, (intensity_weight * ic.error[ch][sb]) * signal_to_mask);
        }
    return sum;
}

// Estimated noise-to-mask ratio of a frame coded with `codes`, summed over
// channels and subbands.
double noise_to_mask(const MaskRatios& masks, const ChannelBands& codes, const IntensityCoding& ic,
                     double intensity_weight, const FrameInfo& fi) {
    const std::array<double, 17>& class_noise_of = class_noise();
    const int shared_from = fi.channels == 2 ? std::clamp(fi.joint_bound, 0, fi.sblimit) : fi.sblimit;
    double sum = 0.0;
    for (int ch = 0; ch < fi.channels; ++ch) {
        // Each channel's subbands in order: its own ones, then the shared ones.
        for (int sb = 0; sb < shared_from; ++sb) {
            const double signal_to_mask = masks.linear[ch][sb];
            const unsigned c = codes[ch][sb];
            sum += c == 0 ? signal_to_mask : class_noise_of[fi.entry(sb, static_cast<int>(c)).quant] * signal_to_mask;
        }
        for (int sb = shared_from; sb < fi.sblimit; ++sb) {
            const double signal_to_mask = masks.linear[ch][sb];
            const unsigned c = codes[ch][sb];
            sum += c == 0 ? signal_to_mask
                          : (class_noise_of[fi.entry(sb, static_cast<int>(c)).quant] +
                             intensity_weight * ic.error[ch][sb]) *
                                signal_to_mask;
        }
    }
    return sum;
}

}  // namespace

void allocate_with_holes(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& fi, double hole, int bands, AllocationMemo* memo, int slot,
                         const double* hole_extra) {
    allocate_bits_with_hole_penalty(smr, scfsi, bit_alloc, budget, fi, hole, bands, memo, slot, hole_extra);
}

void improved_decisions(const BandValues& model_smr, const IntensityCoding& ic, ScaleIndices& scalar,
                        ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& fi,
                        const EncoderOptions& options, int psy_model, FrameBudget* frame_budget,
                        AllocationMemo* memo, const ChannelBands* previous, bool shortcut) {
    const bool limited = band_limited(scalar, fi, options);
    const double hole = limited ? 0.0 : stereo_hole_penalty(fi, options, psy_model, hole_penalty(fi, psy_model));
    const unsigned tolerance = shared_part_tolerance(fi, options);
    const double weight = intensity_weight(fi, options);
    const int bands = signal_bands(scalar, fi, options, coded_bands(fi, options));
    BandValues smr;
    if (limited) std::memcpy(smr, model_smr, sizeof smr);
    else served_smr(model_smr, fi, options, smr);
    double memory[2 * SBLIMIT];
    const double* extra = nullptr;
    if (previous && hole > 0.0 && remembers_holes(fi, options)) {
        hole_memory(*previous, fi, memory);
        extra = memory;
    }

    FrameHeader& h = *fi.header;
    // The allocation of the choice taken, which the frame keeps unless VBR
    // changes its budget: the selection information it was made with is the
    // frame's.
    ChannelBands best;
    int best_left = 0;
    bool have_best = false;
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        int choice = kStereoChoice;
        if (fi.channels == 2) {
            // Each choice is allocated with the selection information it would be sent with.
            MaskRatios masks(smr, fi, shortcut);
            double least = 0.0;
            int least_bound = fi.sblimit;
            ChannelBands trial, codes;
            std::memcpy(trial, scfsi, sizeof trial);
            // Whether the sum that `of` makes from the masks lies below the
            // least noise so far (`value` gets it). A call too close for the
            // shortcut's values is taken with the library's, and so is every
            // call after it, with the least noise so far made again from them
            // (the calls before were theirs too).
            const auto below_least = [&](const auto& of, double& value) {
                value = of();
                const Call c = close_call(value, least, masks);
                if (c != Call::close) return c == Call::below;
                const int bound = fi.joint_bound;
                masks.make_exact(smr, fi);
                fi.joint_bound = least_bound;
                least = noise_to_mask(masks, best, ic, weight, fi);
                fi.joint_bound = bound;
                value = of();
                return value < least;
            };
            // The bounds fall from choice to choice: each shares the subbands
            // of the one before and those from its bound up to there.
            int shared_from = fi.sblimit;
            const int narrowest = narrowest_bound_choice(fi);
            // The choices share most of their allocations' work.
            BoundAllocations allocations(smr, hole, bands, memo, extra);
            for (int m = kStereoChoice; m >= narrowest; --m) {
                fi.joint_bound = m == kStereoChoice ? fi.sblimit : joint_stereo_bound(m);
                for (int ch = 0; ch < 2; ++ch)
                    for (int sb = fi.joint_bound; sb < shared_from; ++sb) trial[ch][sb] = shared_scfsi(ic.scale, ch, sb, tolerance);
                shared_from = std::min(shared_from, fi.joint_bound);
                // A choice that cannot come below the least noise so far is not allocated.
                double lower = 0.0;
                if (m != kStereoChoice &&
                    !below_least([&] { return least_noise_to_mask(masks, ic, weight, fi); }, lower))
                    continue;
                int bits = *budget;
                // Slot 0 is the final allocation's.
                allocations.allocate(trial, codes, &bits, fi, m + 1);
                const auto noise_of = [&] { return noise_to_mask(masks, codes, ic, weight, fi); };
                double noise = 0.0;
                // The same codes with the same shared subbands (a bound at or
                // above sblimit, as stereo) sum the same terms to the least
                // noise itself, which is not below it with either values.
                const bool ties = std::clamp(fi.joint_bound, 0, fi.sblimit) == std::clamp(least_bound, 0, fi.sblimit) &&
                                  std::memcmp(codes, best, sizeof best) == 0;
                bool wins = m == kStereoChoice;
                if (wins) noise = noise_of();
                else wins = !ties && below_least(noise_of, noise);
                if (wins) {
                    least = noise;
                    least_bound = fi.joint_bound;
                    choice = m;
                    std::memcpy(best, codes, sizeof best);
                    best_left = bits;
                }
            }
            have_best = true;
        }
        if (choice == kStereoChoice) {
            h.mode = MPG_MD_STEREO;
            h.mode_extension = 0;
            fi.joint_bound = fi.sblimit;
        } else {
            h.mode = MPG_MD_JOINT_STEREO;
            h.mode_extension = choice;
            fi.joint_bound = joint_stereo_bound(choice);
            intensity_scale_factors(ic.scale, scalar, scfsi, fi);
            merge_shared_parts(ic.scale, scalar, scfsi, fi, tolerance);
        }
    }
    if (options.vbr_mode == 1) {
        choose_vbr_bitrate(model_smr, scfsi, budget, fi, options, *frame_budget);
    } else if (have_best) {
        std::memcpy(bit_alloc, best, sizeof best);
        *budget = best_left;
        return;
    }
    allocate_with_holes(smr, scfsi, bit_alloc, budget, fi, hole, bands, memo, 0, extra);
}

void ImprovedDecisions::analyse(const StreamConfig& config, FrameAnalysis& a, const FrameInfo& fi) const {
    if (fi.configured_mode != MPG_MD_JOINT_STEREO || fi.channels != 2) return;
    // The subbands below the narrowest bound the frame can take are never
    // shared. A VBR frame's bitrate, which that bound depends on, is chosen
    // only later: there the lowest bound of all holds.
    const int narrowest = config.options.vbr_mode == 1 ? 0 : narrowest_bound_choice(fi);
    const int from = std::min(joint_stereo_bound(narrowest), fi.sblimit) / 4 * 4;
    MixEnergies energies;
    shared_signal(a.sb_sample, a.j_sample, a.j_scf, from, fi.sblimit, energies);
    estimate_intensity(a.sb_sample, a.j_sample, a.j_scf, energies, a.scf, from, fi.sblimit, a.intensity);
}

bool ImprovedDecisions::remembers(const StreamConfig& config, const FrameInfo& fi) const {
    return remembers_holes(fi, config.options);
}

void ImprovedDecisions::decide(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi,
                               FrameBudget* vbr, AllocationMemo& memo) const {
    improved_decisions(a.smr, a.intensity, a.scf, a.scfsi, d.bit_alloc, &d.budget, fi, config.options,
                       config.psy_model, vbr, &memo, d.previous);
}

void ImprovedDecisions::allocate(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, const FrameInfo& fi,
                                 AllocationMemo&) const {
    if (keeps_level(fi, config.options)) {
        refine_kept_level(a.sb_sample, a.scf, a.scfsi, d.bit_alloc, fi);
        return;
    }
    refine_scale_factors(a.sb_sample, a.j_sample, a.j_scf, a.scf, a.scfsi, d.bit_alloc, fi,
                         refinement_keeps_energy(fi, config.options));
}

}  // namespace quavrel
