// Table files: where they are looked for, and the Layer II bit allocation
// tables read from them.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "output/console.h"

namespace quavrel {

struct AllocEntry {
    int steps = 0;  // quantizer levels; radix of a grouped codeword
    int bits = 0;   // bits per codeword; for code 0: width nbal of the allocation field
    int group = 0;  // 3: one codeword per sample; 1: three samples in one codeword
    int quant = 0;  // quantizer class 0..16
};

// [subband 0..31][allocation code 0..15]
using AllocTable = std::array<std::array<AllocEntry, 16>, 32>;

// The table directory: $MPEGTABLES when set, else the build's default.
std::string table_directory();

// Opens <table dir>/<name> for reading as text. On failure prints the two
// "OpenTable" lines on the error stream and returns nullptr.
std::FILE* OpenTableFile(const std::string& name, Console& console);

// Owning handle for a table file that closes it on every path.
struct TableFile {
    std::FILE* f = nullptr;
    explicit TableFile(std::FILE* file) : f(file) {}
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;
    ~TableFile() { if (f) std::fclose(f); }
    explicit operator bool() const { return f != nullptr; }
};

// Line-oriented reading of a table file with error reports that name the file
// and the line: "Table <name>, line <n>: <what>" on standard output, exit 1.
class TableReader {
public:
    TableReader(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
    // Reads the next line into `line`; false at the end of the file.
    bool next(std::string& line);
    const std::string& name() const { return name_; }
    [[noreturn]] void fail(const std::string& what) const;

private:
    std::FILE* f_;
    std::string name_;
    int line_no_ = 0;
};

// Reads alloc_<number> into `table` and returns its sblimit. Prints
// "using bit allocation table %s\n". Missing file: exit code 1. A file whose
// lines do not hold valid entries ends the run with a message naming the line.
int read_bit_alloc(int number, AllocTable& table, Console& console);

}  // namespace quavrel
