/*
 * Keeps one request ahead of the frames: the constructor sends the first, and each fill takes a
 * reply or leaves zeros, then asks for the next. receive moves datagrams into replies_ and fill
 * uses the oldest, so a late reply serves a later frame. Failed sends, silence and replies taken
 * all go through reachable, which speaks only when the state changes.
 */
#include "pad_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quavrel::app {

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool make_address(const std::string& path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The terminating zero needs room too: with the 108 bytes of sun_path on Linux, at most 107
    // characters fit.
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Seconds without a reply before the PAD encoder counts as gone (a late
// reply or two is not worth a message).
constexpr double kSilenceSeconds = 1.0;
constexpr size_t kMaxQueued = 64;

}  // namespace

std::string PadClient::path_of(const std::string& id, const char* suffix) {
    const std::string base = id.find('/') == std::string::npos ? "/tmp/" + id : id;
    return base + suffix;
}

PadClient::PadClient(const std::string& id, int pad_bytes, double frame_seconds, Say say)
    : audioenc_(path_of(id, ".audioenc")),
      padenc_(path_of(id, ".padenc")),
      pad_bytes_(pad_bytes),
      frame_seconds_(frame_seconds),
      say_(std::move(say)) {
    sockaddr_un a;
    sockaddr_un b;
    // The second address is built only to check its length here, which lets request ignore
    // make_address's result.
    if (!make_address(audioenc_, a) || !make_address(padenc_, b))
        throw std::runtime_error("the PAD socket path \"" + padenc_ + "\" is too long");
    // Non-blocking, so a full queue at the PAD encoder makes sendto fail at once instead of
    // stalling the frame.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("no socket for the PAD: ") + std::strerror(errno));
    // A socket left by an earlier run is replaced; any other file is not.
    struct stat st;
    if (::lstat(audioenc_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(audioenc_.c_str());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("could not bind \"" + audioenc_ + "\": " + std::strerror(err));
    }
    replied_at_ = now_seconds();
    request();
}

PadClient::~PadClient() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(audioenc_.c_str());
    }
}

void PadClient::reachable(bool yes, const std::string& why) {
    if (yes == reached_) return;
    reached_ = yes;
    if (yes)
        say_("PAD encoder at \"" + padenc_ + "\" reached again: frames carry its PAD");
    else
        say_("PAD encoder at \"" + padenc_ + "\" cannot be reached (" + why + "): frames carry empty PAD until it can");
}

void PadClient::request() {
    sockaddr_un to;
    make_address(padenc_, to);
    const uint8_t ask[2] = {0x01, static_cast<uint8_t>(pad_bytes_)};
    const ssize_t n = ::sendto(fd_, ask, sizeof ask, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    asked_ = n == static_cast<ssize_t>(sizeof ask);
    asked_at_ = now_seconds();
    if (!asked_) reachable(false, std::strerror(errno));
}

void PadClient::receive(double deadline) {
    // The spare bytes let an overlong datagram show a wrong length instead of being cut to a
    // matching one. For 58 PAD bytes the buffer holds 122 and only a reply of 60 is accepted.
    std::vector<uint8_t> buffer(static_cast<size_t>(pad_bytes_) + 64);
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) {
            // [0x02, the PAD, the length used]: anything else is dropped.
            if (n == pad_bytes_ + 2 && buffer[0] == 0x02) {
                replies_.emplace_back(buffer.begin() + 1, buffer.begin() + 1 + pad_bytes_);
                // Replies nobody asked for do not pile up.
                if (replies_.size() > kMaxQueued) replies_.pop_front();
                asked_ = false;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        // Reached once the socket is empty: waiting makes sense only when nothing is queued and a
        // reply is still due.
        if (!replies_.empty() || !asked_) return;
        const double left = deadline - now_seconds();
        if (left <= 0) return;
        pollfd p{fd_, POLLIN, 0};
        // At least 1 ms: 0.4 ms left would otherwise become 0, and poll would end the wait early.
        const int ms = std::max(1, static_cast<int>(left * 1000.0));
        if (::poll(&p, 1, ms) <= 0) return;
    }
}

void PadClient::fill(uint8_t* bytes, size_t size) {
    std::fill(bytes, bytes + size, uint8_t{0});
    // The wait counts from the request, not from this call: with 24 ms frames and 10 ms already
    // spent coding, at most about 14 ms remain.
    receive(asked_at_ + frame_seconds_);
    if (!replies_.empty()) {
        const std::vector<uint8_t>& r = replies_.front();
        std::copy_n(r.begin(), std::min(size, r.size()), bytes);
        replies_.pop_front();
        replied_at_ = now_seconds();
        reachable(true, "");
    } else if (asked_ && now_seconds() - replied_at_ >= kSilenceSeconds) {
        // Only for a request that went out, as request itself reports a failed send.
        reachable(false, "no reply");
    }
    request();
}

}  // namespace quavrel::app
