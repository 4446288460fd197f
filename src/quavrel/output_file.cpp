/*
 * Opens the output so that the step can be undone until the run is sure to write. The calls go
 * open, begin, release: open leaves existing content in place, begin truncates a regular file, and
 * release hands the stream over. The destructor closes a stream that was not released, and removes
 * a file that open created if begin was never reached.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.h"

namespace quavrel::app {

namespace {

bool names_descriptor_1(const std::string& name) {
    return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

}  // namespace

bool is_standard_output(const std::string& name) {
    if (names_descriptor_1(name)) return true;
    struct stat named, out;
    // Equal device and inode numbers mean one file, which also catches the plain name of a file
    // that standard output is redirected to.
    return stat(name.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

OutputFile::~OutputFile() {
    if (file_) std::fclose(file_);
    if (created_ && !begun_) unlink(name_.c_str());
}

void OutputFile::open(const std::string& name) {
    name_ = name;
    int fd = -1;
    if (names_descriptor_1(name)) {
        fd = dup(STDOUT_FILENO);
    } else {
        // O_EXCL tells a new file from an old one in a single step; EEXIST leads to an open
        // without O_TRUNC, which keeps the content.
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created_ = true;
        } else if (errno == EEXIST) {
            fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
            // A dangling symbolic link: its target is created as before.
            if (fd < 0 && errno == ENOENT) fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        }
    }
    if (fd >= 0) file_ = fdopen(fd, "wb");
    // Frames are small: a larger buffer saves system calls (a writer to a pipe
    // flushes each frame).
    if (file_) {
        buffer_ = std::make_unique<char[]>(kBufferSize);
        std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
    }
    if (!file_) {
        // Saved first, since close and unlink can change errno before the message is built.
        const int err = errno;
        if (fd >= 0) close(fd);
        if (created_) unlink(name.c_str());
        created_ = false;
        fatal(Stream::Out, 1, "Could not create \"%s\": %s.\n", name.c_str(), std::strerror(err));
    }
}

void OutputFile::begin() {
    begun_ = true;
    // Descriptor 1 is not truncated, so output appended with >> keeps what the file held.
    if (!file_ || created_ || names_descriptor_1(name_)) return;
    struct stat st;
    const int fd = fileno(file_);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        fatal(Stream::Out, 1, "Could not create \"%s\": %s.\n", name_.c_str(), std::strerror(errno));
}

std::FILE* OutputFile::release() {
    std::FILE* f = file_;
    file_ = nullptr;
    return f;
}

}  // namespace quavrel::app
