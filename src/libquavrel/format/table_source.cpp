/*
 * Loads a table's whole text into memory and then hands it out line by line. A table that cannot
 * be found gives a warning and an empty result, leaving the decision to the caller, while a read
 * error or a malformed line is reported as a failure.
 */
#include "format/table_source.h"

#include <cstdio>

namespace quavrel {

std::optional<std::string> TableSource::read(const std::string& name, const Messages& messages) const {
    if (directory_.empty()) {
        if (const char* text = builtin_table(name)) return std::string(text);
        messages.warning("OpenTable: could not find %s (built in)\n", name.c_str());
        return std::nullopt;
    }
    const std::string path = directory_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        messages.warning("OpenTable: could not find %s\n", path.c_str());
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before the file is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) quavrel::fail(QUAVREL_ERROR_TABLE_MALFORMED, "Table %s, line 1: read error\n", name.c_str());
    return text;
}

bool TableReader::next(std::string& line) {
    line.clear();
    if (pos_ >= text_.size()) return false;
    const size_t end = text_.find('\n', pos_);
    // A last line without a newline is still returned, and a final newline adds no empty line:
    // "a\nb" and "a\nb\n" both give two lines.
    const size_t stop = end == std::string::npos ? text_.size() : end;
    line.assign(text_, pos_, stop - pos_);
    pos_ = end == std::string::npos ? text_.size() : end + 1;
    ++line_no_;
    return true;
}

void TableReader::fail(const std::string& what) const {
    if (line_no_ == 0)
        quavrel::fail(QUAVREL_ERROR_TABLE_MALFORMED, "Table %s, line 1: %s (the file is empty)\n", name_.c_str(),
                      what.c_str());
    quavrel::fail(QUAVREL_ERROR_TABLE_MALFORMED, "Table %s, line %d: %s\n", name_.c_str(), line_no_, what.c_str());
}

}  // namespace quavrel
