// The bit allocation tables: their entries and the reading of a table file.
#pragma once

#include <array>

#include "format/table_source.h"
#include "support/messages.h"

namespace quavrel {

struct AllocEntry {
    int steps = 0;  // quantizer levels; radix of a grouped codeword
    int bits = 0;   // bits per codeword; for code 0: width nbal of the allocation field
    int group = 0;  // 3: one codeword per sample; 1: three samples in one codeword
    int quant = 0;  // quantizer class 0..16
};

// [subband 0..31][allocation code 0..15]
using AllocTable = std::array<std::array<AllocEntry, 16>, 32>;

// Reads alloc_<number> into `table` and returns its sblimit. Notices
// "using bit allocation table %s\n". A missing file fails with
// QUAVREL_ERROR_TABLE_MISSING, lines that do not hold valid entries with
// QUAVREL_ERROR_TABLE_MALFORMED naming the line.
int read_allocation_table(int number, AllocTable& table, const TableSource& source, const Messages& messages);

}  // namespace quavrel
