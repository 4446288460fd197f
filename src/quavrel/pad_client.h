// PAD from a PAD encoder through two UNIX datagram sockets: ID.audioenc,
// bound here, and ID.padenc, bound by the PAD encoder (an ID without '/'
// names /tmp/ID.*). For every frame the request [0x01, L] goes out; the reply
// [0x02, L bytes of PAD in frame order, the length used] fills the frame.
// The PAD encoder may be late, absent or restarted: no wait is longer than a
// frame lasts, a frame without its reply carries empty PAD, and a reply that
// comes later fills the next frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace quavrel::app {

class PadClient {
public:
    // Says `text` (one line) on the error stream.
    using Say = std::function<void(const std::string& text)>;

    // Binds ID.audioenc (a stale socket there is replaced); throws
    // std::runtime_error with the reason when it cannot. `frame_seconds`
    // bounds each wait.
    PadClient(const std::string& id, int pad_bytes, double frame_seconds, Say say);
    ~PadClient();
    PadClient(const PadClient&) = delete;
    PadClient& operator=(const PadClient&) = delete;

    // Fills `size` bytes (the PAD length) of the next frame: the reply to
    // the request sent for it, or zeros; then asks for the frame after it.
    void fill(uint8_t* bytes, size_t size);

    const std::string& padenc_path() const { return padenc_; }

    // The socket paths an identifier names.
    static std::string path_of(const std::string& id, const char* suffix);

private:
    void request();
    // Takes the replies that came; waits until `deadline` (seconds of the
    // steady clock) for one when none has.
    void receive(double deadline);
    void reachable(bool yes, const std::string& why);

    std::string audioenc_, padenc_;
    int pad_bytes_;
    double frame_seconds_;
    Say say_;
    int fd_ = -1;
    bool asked_ = false;         // a request is out and its reply not yet taken
    double asked_at_ = 0;        // when it went out
    bool reached_ = true;        // as last said (nothing is said while it is)
    double replied_at_ = 0;      // when the latest reply came (or the client started)
    std::deque<std::vector<uint8_t>> replies_;
};

}  // namespace quavrel::app
