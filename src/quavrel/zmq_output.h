// Output to a DAB multiplexer over ZeroMQ: a PUB socket that connects to the
// address the multiplexer's SUB socket is bound to, one message per 24 ms of
// audio: a 12-byte header in the machine's byte order (version 1, encoder 2
// for Layer II, the data size, the peak level of the left and the right
// channel over the message's audio), then the data: a 48 kHz frame, or half
// of a 24 kHz frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace quavrel::app {

// Whether `name` is a ZeroMQ address (tcp://host:port, ipc://path).
bool is_zmq_address(const std::string& name);

class ZmqOutput {
public:
    // Connects to `address`; throws std::runtime_error with the reason when
    // it cannot. `halves`: each frame goes as two messages (24 kHz).
    ZmqOutput(const std::string& address, bool halves);
    ~ZmqOutput();
    ZmqOutput(const ZmqOutput&) = delete;
    ZmqOutput& operator=(const ZmqOutput&) = delete;

    // The peak levels (0 to 32767) of the next 24 ms of audio read.
    void add_peaks(int left, int right);
    // Sends one frame; false (errno set) when it cannot.
    bool send_frame(const uint8_t* bytes, size_t size);
    // Lets the messages queued go out (for a while), then closes.
    void close();

private:
    bool send(const uint8_t* data, size_t size);

    void* context_ = nullptr;
    void* socket_ = nullptr;
    bool halves_;
    std::deque<std::pair<int, int>> peaks_;
    std::pair<int, int> last_peaks_{0, 0};
};

}  // namespace quavrel::app
