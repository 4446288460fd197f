#include "decisions/improved/improved_decisions.h"

#include <algorithm>
#include <array>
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

// 10^(x/10) of each signal-to-mask ratio, found once for the frame's choices.
struct MaskRatios {
    double linear[MAX_CHANNELS][SBLIMIT];
    MaskRatios(const BandValues& smr, const FrameInfo& fi) {
        for (int ch = 0; ch < fi.channels; ++ch)
            for (int sb = 0; sb < fi.sblimit; ++sb) linear[ch][sb] = std::pow(10.0, smr[ch][sb] / 10.0);
    }
};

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
                        AllocationMemo* memo, const ChannelBands* previous) {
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
            const MaskRatios masks(smr, fi);
            double least = 0.0;
            ChannelBands trial, codes;
            std::memcpy(trial, scfsi, sizeof trial);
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
                if (m != kStereoChoice && !(least_noise_to_mask(masks, ic, weight, fi) < least)) continue;
                int bits = *budget;
                // Slot 0 is the final allocation's.
                allocations.allocate(trial, codes, &bits, fi, m + 1);
                const double noise = noise_to_mask(masks, codes, ic, weight, fi);
                if (m == kStereoChoice || noise < least) {
                    least = noise;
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

bool ImprovedDecisions::in_order(const StreamConfig& config, const FrameInfo& fi) const {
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
