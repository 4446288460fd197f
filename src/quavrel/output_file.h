// The output file of a run. It is opened before the first frame without
// destroying what it holds, so that a run refused during its set-up leaves an
// existing file as it was (and removes a file it created itself); only
// begin() empties it, once the run is sure to write.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace quavrel::app {

// Whether `name` names descriptor 1 (-, /dev/stdout, /dev/fd/1,
// /proc/self/fd/1) or the same open file as standard output, whatever that
// is: a pipe, a FIFO, a socket, a terminal or a regular file.
bool is_standard_output(const std::string& name);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `name` for writing ("Could not create" on failure, exit 1).
    // A name of descriptor 1 writes to standard output itself, which works
    // for sockets too.
    void open(const std::string& name);
    // Empties an existing regular file: from here on the file belongs to the run.
    void begin();
    // The stream to write to; the caller closes it (and reports its errors)
    // while this object lives, as the stream's buffer belongs to it.
    std::FILE* release();

private:
    static constexpr size_t kBufferSize = size_t{1} << 15;
    std::string name_;
    std::unique_ptr<char[]> buffer_;
    std::FILE* file_ = nullptr;
    bool created_ = false;  // the file did not exist before open()
    bool begun_ = false;
};

}  // namespace quavrel::app
