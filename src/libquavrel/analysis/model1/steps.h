// Model 1's steps on explicit data, so that each can be exercised alone.
#pragma once

#include <vector>

#include "format/frame_header.h"
#include "format/table_source.h"
#include "support/messages.h"

namespace quavrel {

namespace detail {

constexpr int LINES = 512;          // FFT lines 0..511 carry levels
constexpr int FIFO_SIZE = 1408;     // per-channel sample history
constexpr double FLOOR_DB = -200.0; // emptied line; start of every level sum
constexpr int NOT_COMPONENT = 0;
constexpr int NOISE_COMPONENT = 10;
constexpr int TONAL_COMPONENT = 20;
constexpr int LIST_END = -1;
constexpr int UNLISTED = -100;

struct SpectrumLine {
    double level_db = 0.0;
    int label = NOT_COMPONENT;
    int link = UNLISTED;
    int entry = 0;  // threshold entry of the line (map_entries)
};

struct ThresholdEntry {
    int line_index = 0;
    double band_rate = 0.0;  // Bark
    double quiet_db = 0.0;
    double mask_db = 0.0;
};

using Spectrum = SpectrumLine[LINES];

// The critical bands dealt to four lanes whose sums noise_components forms side by
// side: step t takes one line of each lane.
struct NoiseBands {
    struct Step {
        int line[4] = {};
        long long fresh[4] = {};   // all ones at a band's first line
        long long counts[4] = {};  // all ones where the lane has a line
        double offset[4] = {};     // line - band start
        double width[4] = {1.0, 1.0, 1.0, 1.0};
    };
    std::vector<int> band_edges;
    std::vector<Step> steps;
    std::vector<int> lane, last_step;  // per band
};

NoiseBands noise_bands(const std::vector<int>& band_edges);

struct Tables {
    std::vector<int> band_edges;           // critical band boundaries (FFT lines)
    std::vector<ThresholdEntry> entries;   // entry 0 (line 0, rate 0, quiet 0) + file rows
    NoiseBands noise;                  // from band_edges
};

// Power sum of two levels in dB; below 0.1 dB difference `a` gets the correction.
double add_db(double a, double b);

// Reads 2cbN and 2thN (N = `digit`); table errors are failures.
Tables read_tables(int digit, const TableSource& source, const Messages& messages);

void map_entries(Spectrum& power, const std::vector<ThresholdEntry>& entries);

// Appends one frame of `samples` to the channel's circular FIFO and returns
// where in it the next 1024-sample analysis block starts.
int analysis_block(Sample* fifo, int& off, const Sample* samples);

// Window, transform, line levels (power) and subband levels (sb_level[32]) of
// the block of 1024 samples from `start` in the circular buffer `ring` of
// ring_size samples; line_energy receives the 513 energies. The samples are
// scaled to +-1, or as they come (the FIFO's): both give the same results.
void line_spectrum(const double* ring, int ring_size, int start, Spectrum& power, double* sb_level,
                   float* line_energy);
void line_spectrum(const Sample* ring, int ring_size, int start, Spectrum& power, double* sb_level,
                   float* line_energy);

// Each returns the head of the list it builds. noise_components empties the lines
// it counts unless told not to (where no line off the lists is read again).
int tonal_components(Spectrum& power);
int noise_components(Spectrum& power, const float* line_energy, const NoiseBands& bands, bool empty_counted = true);
// Both channels of a frame at once (the same results as one after the other).
void noise_components(Spectrum (&power)[2], const float* const line_energy[2], const NoiseBands& bands, int head[2],
                      bool empty_counted = true);
int noise_components(Spectrum& power, const float* line_energy, const std::vector<int>& band_edges);

void decimate_components(Spectrum& power, const std::vector<ThresholdEntry>& entries, int& tone_head,
                         int& noise_head);
void masking_thresholds(const Spectrum& power, std::vector<ThresholdEntry>& entries, int tone_head,
                        int noise_head, int bitrate_per_channel);
void subband_minima(const std::vector<ThresholdEntry>& entries, double* ltmin, int sblimit);
// The entries subband_minima takes for each subband: [first, end), or first = -1
// where it takes the last entry's threshold in quiet; entries 1..top-1 count.
struct SubbandEntries {
    int sblimit = -1;
    int top = 1;
    int first[SBLIMIT] = {}, end[SBLIMIT] = {};
    // For the lower bounds: the entries within -1..+1 Bark of entry e's band
    // rate (e from 0, the entry of the lines past the table's last) lie in
    // near_lo[e]..near_hi[e]-1 where the rates ascend; rate[k] is entry k's
    // band rate, +inf past the last entry.
    int near_lo[LINES + 1] = {}, near_hi[LINES + 1] = {};
    double rate[LINES + 4] = {};
    // quiet[h][k]: the threshold in quiet of entry k as it counts below 96
    // kbit/s per channel (h = 0) and from there (h = 1) for 1 <= k < top,
    // -inf at 0 and from top on.
    double quiet[2][LINES + 4] = {};
};
SubbandEntries subband_entries(const std::vector<ThresholdEntry>& entries, int sblimit);
// ltmin[sb] as subband_minima gives it after masking_thresholds, for finite levels,
// without forming the masks that cannot be a subband's minimum. `walk` is
// subband_entries(entries, sblimit).
void threshold_minima(const Spectrum& power, const std::vector<ThresholdEntry>& entries, int tone_head,
                      int noise_head, int bitrate_per_channel, const SubbandEntries& walk, double* ltmin);
void signal_to_mask(double* ltmin, const double* sb_level, const double* max_sc, int sblimit);

}  // namespace detail

}  // namespace quavrel
