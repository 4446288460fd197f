/*
 * Turns sampling rates, bitrates and header fields into the indices and table numbers the encoder
 * works with, by lookup in constant tables and without keeping any state. The id that
 * sample_rate_index sets picks the row of both the rate and the bitrate table, so it must be known
 * before a bitrate is looked up or an allocation table is chosen.
 */
#include "format/frame_header.h"


namespace quavrel {

// The 0.0 in column 3 fills the one index that sample_rate_index never returns.
const double sample_rates_khz[2][4] = {{22.05, 24.0, 16.0, 0.0}, {44.1, 48.0, 32.0, 0.0}};

const int bitrates_kbps[2][15] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};

const char* const mode_names[4] = {"stereo", "j-stereo", "dual-ch", "single-ch"};
const char* const version_names[2] = {"MPEG-2 LSF", "MPEG-1"};

// 2^(1 - i/3) to 14 decimal places; index 63 is the scale factor of silence.
const double scale_factor_values[SCALE_RANGE] = {
    2.00000000000000, 1.58740105196820, 1.25992104989487, 1.00000000000000, 0.79370052598410,
    0.62996052494744, 0.50000000000000, 0.39685026299205, 0.31498026247372, 0.25000000000000,
    0.19842513149602, 0.15749013123686, 0.12500000000000, 0.09921256574801, 0.07874506561843,
    0.06250000000000, 0.04960628287401, 0.03937253280921, 0.03125000000000, 0.02480314143700,
    0.01968626640461, 0.01562500000000, 0.01240157071850, 0.00984313320230, 0.00781250000000,
    0.00620078535925, 0.00492156660115, 0.00390625000000, 0.00310039267963, 0.00246078330058,
    0.00195312500000, 0.00155019633981, 0.00123039165029, 0.00097656250000, 0.00077509816991,
    0.00061519582514, 0.00048828125000, 0.00038754908495, 0.00030759791257, 0.00024414062500,
    0.00019377454248, 0.00015379895629, 0.00012207031250, 0.00009688727124, 0.00007689947814,
    0.00006103515625, 0.00004844363562, 0.00003844973907, 0.00003051757813, 0.00002422181781,
    0.00001922486954, 0.00001525878906, 0.00001211090890, 0.00000961243477, 0.00000762939453,
    0.00000605545445, 0.00000480621738, 0.00000381469727, 0.00000302772723, 0.00000240310869,
    0.00000190734863, 0.00000151386361, 0.00000120155435, 1E-20};

int sample_rate_index(long rate, int* id) {
    switch (rate) {
        case 44100: *id = 1; return 0;
        case 48000: *id = 1; return 1;
        case 32000: *id = 1; return 2;
        case 22050: *id = 0; return 0;
        case 24000: *id = 0; return 1;
        case 16000: *id = 0; return 2;
        // *id keeps its old value here, so callers must test the result before using it.
        default: return -1;
    }
}

int bitrate_index_of(int kbps, int id) {
    // The first entry is 0, so 0 kbps is found at index 0; only -1 means no match. The id is used
    // unchecked as a row number.
    for (int i = 0; i < 15; ++i)
        if (bitrates_kbps[id][i] == kbps) return i;
    return -1;
}

int joint_stereo_bound(int m) {
    static const int jsb_table[4] = {4, 8, 12, 16};
    // The cast turns a negative m into a large value, so one comparison rejects both ends of the
    // range.
    if (static_cast<unsigned>(m) > 3) fail(QUAVREL_ERROR_INTERNAL, "js_bound bad modext (%d)\n", m);
    return jsb_table[m];
}

int choose_table(const FrameHeader& header, int channels, bool vbr) {
    if (header.id == 0) return 4;
    const int index = vbr ? 10 : header.bitrate_index;
    const int r = bitrates_kbps[header.id][index] / channels;
    const int f = static_cast<int>(sample_rates_khz[header.id][header.sampling_frequency]);
    // The tests run on kbps per channel, and their order matters. 192 kbps stereo at 44.1 kHz
    // gives r = 96 and f = 44 (truncated), which fails here and takes table 1 below. With one or
    // two channels, only 32 kHz at 48 kbps or less per channel reaches table 3.
    if ((f == 48 && r >= 56) || (r >= 56 && r <= 80)) return 0;
    if (f != 48 && r >= 96) return 1;
    if (f != 32 && r <= 48) return 2;
    return 3;
}

}  // namespace quavrel
