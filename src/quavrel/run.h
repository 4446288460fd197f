// The program: the command line, the input file, the output file and the
// console around an encoder of the public interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "input/audio_input.h"
#include "input/stream_header.h"
#include "output_file.h"
#include "pad_client.h"
#include "zmq_output.h"
#include "quavrel/quavrel.h"

namespace quavrel::app {

class Run {
public:
    explicit Run(Console& console);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Runs the program on the command line; returns the exit code. Fatal
    // errors are thrown as FatalError.
    int execute(int argc, const char* const* argv);

private:
    void set_up();
    void encode_all();
    // Ends the stream: the frames still held, and those the delay takes.
    void finish();
    void show_progress();
    void print_statistics();
    static void on_message(void* self, int level, const char* text);
    static int on_frame(void* self, const uint8_t* bytes, size_t size);
    // DAB: a frame's PAD from the PAD encoder.
    static void on_pad(void* self, const quavrel_frame_info* frame, uint8_t* bytes, size_t size);
    // ZeroMQ: the peak levels of the `n` sample frames about to be encoded.
    void note_peaks(const PcmFrame& frame, size_t n);
    // --realtime: waits until `given` sample frames of input have played.
    void pace(uint64_t given);
    // Writes the frames held back; false on a write error (write_errno_).
    bool drain();
    [[noreturn]] void write_failed(int err);

    Console& console_;
    StreamHeader header_;
    RunConfig config_;
    std::unique_ptr<AudioInput> input_;
    OutputFile output_;
    std::FILE* out_ = nullptr;     // the output once the run writes it (through its descriptor)
    bool flush_each_frame_ = false;
    // Frames are written in blocks; the ends of those held back tell, after a
    // failed write, where the last whole frame ends.
    static constexpr size_t kWriteBlock = size_t{1} << 15;
    std::vector<uint8_t> pending_;
    std::vector<size_t> pending_ends_;
    uint64_t whole_bytes_ = 0, whole_frames_ = 0;  // written whole
    size_t partial_bytes_ = 0;                     // of a frame cut by a failed write
    std::unique_ptr<PcmFrame> first_;
    bool have_first_ = false;
    int write_errno_ = 0;
    int input_channels_ = 2;
    long input_rate_ = 44100;      // Hz of the input (the stream's own unless resampled)
    std::string table_dir_;        // MPEGTABLES; empty: the built-in tables
    quavrel_encoder* encoder_ = nullptr;
    uint64_t frame_num_ = 0;
    uint64_t bytes_written_ = 0;
    uint64_t samples_read_ = 0;    // per channel, zero completion not counted
    // Progress on a terminal.
    bool progress_tty_ = false;
    double started_ = 0, shown_ = 0;  // seconds
    // DAB: the PAD encoder, the ZeroMQ output, and the pace of the input.
    std::unique_ptr<PadClient> pad_;
    std::unique_ptr<ZmqOutput> zmq_;
    double paced_from_ = -1;  // seconds; -1 before the first frame
};

}  // namespace quavrel::app
