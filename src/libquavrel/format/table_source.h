// Table files: where they come from (a directory, or the copies built into
// the library), and their line-oriented reading.
#pragma once

#include <optional>
#include <string>

#include "support/messages.h"

namespace quavrel {

// The text of a table file built into the library, or nullptr.
const char* builtin_table(const std::string& name);

// Where the table files are read from.
class TableSource {
public:
    // An empty directory stands for the tables built into the library.
    explicit TableSource(std::string directory = {}) : directory_(std::move(directory)) {}

    // The text of table file `name`. When it cannot be read, warns
    // "OpenTable: could not find <path>" and returns nothing.
    std::optional<std::string> read(const std::string& name, const Messages& messages) const;

private:
    std::string directory_;
};

// Line-oriented reading of a table file's text; a malformed line fails with
// QUAVREL_ERROR_TABLE_MALFORMED and "Table <name>, line <n>: <what>".
class TableReader {
public:
    TableReader(std::string text, std::string name) : text_(std::move(text)), name_(std::move(name)) {}
    // Reads the next line into `line`; false at the end of the text.
    bool next(std::string& line);
    const std::string& name() const { return name_; }
    [[noreturn]] void fail(const std::string& what) const;

private:
    std::string text_;
    size_t pos_ = 0;
    std::string name_;
    int line_no_ = 0;
};

}  // namespace quavrel
