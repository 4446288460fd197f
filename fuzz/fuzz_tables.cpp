// Any bytes as a table file of each kind: the allocation tables, model 1's
// boundary and threshold tables, and model 2's threshold table.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/common.h"
#include "fuzz_support.h"
#include "psycho/psycho_I.h"
#include "psycho/psycho_II.h"

namespace {

void fill_tables_dir(const std::string& dir) {
    setenv("MPEGTABLES", dir.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string dir = fuzz::scratch_dir();
    fill_tables_dir(dir);
    const int kind = data[0] % 3;
    ++data;
    --size;
    quavrel::Console& console = fuzz::null_console();
    try {
        if (kind == 0) {
            fuzz::write_file(dir + "/alloc_0", data, size);
            quavrel::AllocTable table{};
            quavrel::read_bit_alloc(0, table, console);
        } else if (kind == 1) {
            // Model 1 reads two files: split at the first NUL byte.
            const void* nul = std::memchr(data, 0, size);
            const size_t first = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
            fuzz::write_file(dir + "/2cb0", data, first);
            fuzz::write_file(dir + "/2th0", data + first + (nul ? 1 : 0), size - first - (nul ? 1 : 0));
            quavrel::FrameHeader header;
            header.bitrate_index = 10;
            quavrel::FrameInfo fi;
            fi.header = &header;
            fi.channels = 2;
            fi.sblimit = 30;
            static quavrel::PcmBuffer buffer;
            for (int i = 0; i < quavrel::FRAME_SAMPLES; ++i) buffer[0][i] = buffer[1][i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
            quavrel::BandValues max_sc, ltmin;
            for (auto& row : max_sc) for (double& v : row) v = 0.5;
            quavrel::PsychoModel1 model(console);
            model.psycho_i(buffer, max_sc, ltmin, fi);
            model.psycho_i(buffer, max_sc, ltmin, fi);
        } else {
            fuzz::write_file(dir + "/absthr_1", data, size);
            quavrel::PsychoModel2 model(console);
            int16_t samples[quavrel::FRAME_SAMPLES];
            for (int i = 0; i < quavrel::FRAME_SAMPLES; ++i) samples[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
            int16_t history[quavrel::PSY2_HISTORY] = {};
            float smr[32];
            model.psycho_ii(samples, history, 0, smr, 44099.998474121094);
            model.psycho_ii(samples, history, 0, smr, 44099.998474121094);
        }
    } catch (const quavrel::FatalError&) {
    }
    return 0;
}
