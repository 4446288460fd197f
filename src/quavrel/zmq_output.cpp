/*
 * Publishes encoded frames as ZeroMQ messages, each a header followed by the data. Peak pairs
 * queue up as audio is read and send takes one off the front per message, so they have to be added
 * in the order of the audio. send_frame decides between one message and two; once close has run,
 * it fails with EBADF.
 */
#include "zmq_output.h"

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quavrel::app {

namespace {

// The header of every message, in the machine's byte order.
struct MessageHeader {
    uint16_t version;
    uint16_t encoder;
    uint32_t size;
    int16_t peak_left;
    int16_t peak_right;
};
// The struct is copied into the message byte for byte, so it must hold no padding: 2 + 2 + 4 + 2 +
// 2 = 12.
static_assert(sizeof(MessageHeader) == 12);

constexpr uint16_t kVersion = 1;
constexpr uint16_t kLayerII = 2;
// How long closing waits for the messages still queued, in ms.
constexpr int kLingerMs = 2000;

}  // namespace

bool is_zmq_address(const std::string& name) { return name.rfind("tcp://", 0) == 0 || name.rfind("ipc://", 0) == 0; }

ZmqOutput::ZmqOutput(const std::string& address, bool halves) : halves_(halves) {
    context_ = zmq_ctx_new();
    if (!context_) throw std::runtime_error(zmq_strerror(errno));
    socket_ = zmq_socket(context_, ZMQ_PUB);
    if (!socket_) {
        // errno is saved first, since the clean-up call may overwrite it. The destructor does not
        // run when a constructor throws, so the context is ended here.
        const int err = errno;
        zmq_ctx_term(context_);
        throw std::runtime_error(zmq_strerror(err));
    }
    const int linger = kLingerMs;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_connect(socket_, address.c_str()) != 0) {
        const int err = errno;
        zmq_close(socket_);
        zmq_ctx_term(context_);
        socket_ = context_ = nullptr;
        throw std::runtime_error(zmq_strerror(err));
    }
}

ZmqOutput::~ZmqOutput() { close(); }

void ZmqOutput::add_peaks(int left, int right) { peaks_.emplace_back(left, right); }

bool ZmqOutput::send(const uint8_t* data, size_t size) {
    // The peaks of the audio read in step with the frames; the latest again
    // for the frames the encoder's delay adds at the end.
    if (!peaks_.empty()) {
        last_peaks_ = peaks_.front();
        peaks_.pop_front();
    }
    MessageHeader h{kVersion, kLayerII, static_cast<uint32_t>(size), static_cast<int16_t>(last_peaks_.first),
                    static_cast<int16_t>(last_peaks_.second)};
    // Header and data share one buffer, so that they travel as a single message part.
    std::vector<uint8_t> message(sizeof h + size);
    std::memcpy(message.data(), &h, sizeof h);
    std::memcpy(message.data() + sizeof h, data, size);
    for (;;) {
        if (zmq_send(socket_, message.data(), message.size(), 0) >= 0) return true;
        // A signal may interrupt the call before the message is queued; it is then tried again.
        if (errno != EINTR) return false;
    }
}

bool ZmqOutput::send_frame(const uint8_t* bytes, size_t size) {
    if (!socket_) {
        errno = EBADF;
        return false;
    }
    if (!halves_) return send(bytes, size);
    // An odd size leaves the extra byte to the second message: 577 gives 288 and 289.
    const size_t half = size / 2;
    return send(bytes, half) && send(bytes + half, size - half);
}

void ZmqOutput::close() {
    // The socket goes first, because ending the context blocks while a socket is open. The null
    // pointers make a second call, such as the destructor's, do nothing.
    if (socket_) zmq_close(socket_);
    if (context_) zmq_ctx_term(context_);
    socket_ = context_ = nullptr;
}

}  // namespace quavrel::app
