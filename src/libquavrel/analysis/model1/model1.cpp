/*
 * Turns each frame of PCM into signal-to-mask ratios per subband, with the history of earlier
 * samples kept per channel between calls. A frame passes through the FFT levels, the tonal search,
 * the noise bands, decimation and the threshold minima, each stage reading the labels or lists
 * left by the one before. The tables are read once, by whichever of prepare and analyse comes
 * first.
 */
#include "analysis/model1/model1.h"

#include <memory>

#include "analysis/fft.h"
#include "analysis/model1/internal.h"

namespace quavrel {

using namespace detail;

struct PsychoModel1::Impl {
    Impl(TableSource t, Messages m) : source(std::move(t)), messages(m) {}
    TableSource source;
    Messages messages;
    bool init = false;
    Tables tables;
    Spectrum power[MAX_CHANNELS]{};  // a frame's channels side by side
    Sample fifo[MAX_CHANNELS][FIFO_SIZE] = {};
    int off[MAX_CHANNELS] = {256, 256};
    double sb_level[MAX_CHANNELS][SBLIMIT] = {};
    LineLevels level[MAX_CHANNELS];  // the levels of `power` while tonal_components runs
    SubbandEntries walk;  // for the sblimit of the last frame

    void start(const FrameHeader& header) {
        // Table number: id 1 uses sampling_frequency as it is, the other id adds 4, so id 0 with
        // sampling_frequency 1 reads set 5.
        const int digit = header.id == 1 ? header.sampling_frequency : header.sampling_frequency + 4;
        tables = read_tables(digit, source, messages);
        for (Spectrum& p : power) map_entries(p, tables.entries);
        init = true;
    }
};

PsychoModel1::PsychoModel1(TableSource tables, Messages messages)
    : impl_(std::make_unique<Impl>(std::move(tables), messages)) {}
PsychoModel1::~PsychoModel1() = default;

void PsychoModel1::prepare(const FrameHeader& header) {
    if (!impl_->init) impl_->start(header);
}

// Clears only the sample history and its offsets; the tables stay loaded, so no second read
// follows.
void PsychoModel1::reset() {
    Impl& m = *impl_;
    for (auto& row : m.fifo)
        for (Sample& v : row) v = 0;
    m.off[0] = m.off[1] = 256;
}

void PsychoModel1::analyse(const PcmBuffer& buffer, const BandValues& max_sc, BandValues& ltmin,
                           const FrameInfo& frame_info) {
    Impl& m = *impl_;
    const FrameHeader& header = *frame_info.header;
    if (!m.init) m.start(header);

    const int channels = frame_info.channels;
    const int sblimit = frame_info.sblimit;
    // Checked before channels serves as a divisor and the rest as array indices and bounds.
    if (channels < 1 || channels > MAX_CHANNELS || sblimit < 0 || sblimit > SBLIMIT ||
        header.id < 0 || header.id > 1 || header.bitrate_index < 0 || header.bitrate_index > 14)
        fail(QUAVREL_ERROR_INTERNAL, "psycho_i: invalid stream parameters\n");
    // Whole kbit/s: 192 over two channels gives 96, just enough for the threshold in quiet to
    // count 12 dB lower.
    const int rate_per_channel = bitrates_kbps[header.id][header.bitrate_index] / channels;
    // The walk depends only on the tables, fixed after start, and on sblimit, so it is rebuilt
    // only when sblimit changes.
    if (m.walk.sblimit != sblimit) m.walk = subband_entries(m.tables.entries, sblimit);

    float line_energy[MAX_CHANNELS][FFT_SIZE / 2 + 1];
    int tone_head[MAX_CHANNELS], noise_head[MAX_CHANNELS];
    for (int ch = 0; ch < channels; ++ch) {
        const int start = analysis_block(m.fifo[ch], m.off[ch], buffer[ch]);
        line_spectrum_levels(m.fifo[ch], FIFO_SIZE, start, m.power[ch], m.level[ch].at(), m.sb_level[ch],
                             line_energy[ch]);
        // Has to precede the noise bands, which leave out lines labelled tonal.
        tone_head[ch] = tonal_lines(m.power[ch], m.level[ch].at());
    }
    // The noise bands' chains are latency bound: two channels' side by side
    // take little longer than one's. The lines they count are not emptied:
    // from here on only the lists' lines are read, and the next frame's
    // spectrum sets every line anew.
    if (channels == 2) {
        const float* const energy[2] = {line_energy[0], line_energy[1]};
        noise_components(m.power, energy, m.tables.noise, noise_head, false);
    } else {
        noise_head[0] = noise_components(m.power[0], line_energy[0], m.tables.noise, false);
    }
    for (int ch = 0; ch < channels; ++ch) {
        // Both heads go by reference and may move when a list's first component is dropped, so
        // threshold_minima must run afterwards.
        decimate_components(m.power[ch], m.tables.entries, tone_head[ch], noise_head[ch]);
        threshold_minima(m.power[ch], m.tables.entries, tone_head[ch], noise_head[ch], rate_per_channel, m.walk,
                         ltmin[ch]);
        // Until here ltmin holds thresholds in dB; this replaces them in place by level minus
        // threshold, so a level of 80 over a threshold of 30 becomes 50.
        signal_to_mask(ltmin[ch], m.sb_level[ch], max_sc[ch], sblimit);
    }
}

void PsychoModel1::feed(const PcmBuffer& buffer, int channels) {
    Impl& m = *impl_;
    for (int ch = 0; ch < channels && ch < MAX_CHANNELS; ++ch) analysis_block(m.fifo[ch], m.off[ch], buffer[ch]);
}

}  // namespace quavrel
