// Frame-parallel encoding: the same bytes as StreamEncoder, from several
// threads.
//
// Frames are gathered into blocks that threads code at once. What one frame
// carries to the next is rebuilt or kept in order:
// - the filterbank's queue and the model's history are rebuilt exactly: each
//   block's thread first replays the frames before the block that the state
//   depends on, each only through the parts whose state it leaves (see
//   plan_replays);
// - the decisions (the padding balance, the bitrate a VBR frame leaves for
//   the next one's joint-stereo decision) are taken in stream order, block
//   after block, between the analysis and the coding, which run in parallel;
// - the improved decisions' memory of the frame before starts again with
//   each chain (DecisionChain), and blocks start where chains do: a block is
//   one chain, decided on its thread as it is coded. A block that a flush
//   ends early is followed by one that ends where its chain does, and that
//   starts from what the flushed block left (delivered by then).
// Blocks are written in order; at most two per thread are in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_encoder.h"

namespace quavrel {

// One coded frame as it is handed out: its bytes, its information and the
// messages its coding sent.
struct CodedFrame {
    std::vector<uint8_t> bytes;
    quavrel_frame_info info{};
    std::vector<std::pair<int, std::string>> messages;
};

class ParallelEncoder {
public:
    using Deliver = std::function<void(const CodedFrame&)>;

    // `settings` must have passed check_settings; fails as StreamEncoder does.
    ParallelEncoder(const quavrel_settings& settings, int threads);
    ~ParallelEncoder();
    ParallelEncoder(const ParallelEncoder&) = delete;
    ParallelEncoder& operator=(const ParallelEncoder&) = delete;

    const StreamConfig& config() const { return config_; }

    // Where the next frame is gathered, as rows per coded channel (rows not
    // coded stay zero), its first `count` sample frames there already.
    PcmBuffer& gathering(size_t count);
    // Where the next frame of two coded channels is gathered as interleaved
    // 16-bit pairs instead, 4 bytes a sample frame: the workers split them
    // into rows, not the caller's thread, which feeds them all. nullptr when
    // the frame's first `count` sample frames are in rows already.
    unsigned char* gathering_pairs(size_t count);
    // Takes the frame gathered. Frames whose coding is complete go to
    // `deliver`, in order; waits while too many are in flight.
    void push(const Deliver& deliver);
    // Codes every frame taken and delivers them all; the stream may go on
    // (the next frame starts a block, which changes no byte).
    void finish(const Deliver& deliver);
    // Frames taken but not delivered yet.
    uint64_t frames_held() const { return pushed_ - delivered_; }

    // Frames per block: up to 16 (chain_frames: fewer at the low sampling
    // rates), so that a block holds at most about half a second and a stream
    // fed in real time comes out about that far behind.
    static constexpr int kBlockFrames = kChainFrames;

private:
    class PcmPool;
    // A frame's samples and the number of its holders: the block that codes
    // it, those that replay it, the caller's recent frames. Holders are made
    // and dropped on the caller's thread only (a block's when it is
    // delivered), so the count needs no atomic operations, whose cache line
    // would travel between cores with every frame; the workers only read the
    // samples. The last holder gives the buffer back to the pool.
    // The count has a cache line of its own: the samples are written past
    // the cache (for the worker that reads them), which would evict it.
    // Pairs are kept in the bytes of the second row: pair j lies where that
    // row's sample j goes, so the caller splits a frame's first pairs in
    // place, in order, when rows follow them.
    struct Pcm {
        alignas(64) int refs = 0;
        PcmPool* pool = nullptr;
        alignas(64) PcmBuffer v;
        bool pairs = false;  // v holds interleaved pairs, not rows
    };
    // The rows of `p`: its own, or its pairs split into `rows`.
    static const PcmBuffer& rows_of(const Pcm& p, PcmBuffer& rows);
    Pcm& gathering_frame();
    class PcmPtr {
    public:
        PcmPtr() = default;
        explicit PcmPtr(Pcm* p) : p_(p) {
            if (p_) ++p_->refs;
        }
        PcmPtr(const PcmPtr& o) : PcmPtr(o.p_) {}
        PcmPtr(PcmPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        PcmPtr& operator=(PcmPtr o) noexcept {
            std::swap(p_, o.p_);
            return *this;
        }
        ~PcmPtr() {
            if (p_ && --p_->refs == 0) p_->pool->put(p_);
        }
        Pcm* operator->() const { return p_; }
        Pcm& operator*() const { return *p_; }
        explicit operator bool() const { return p_ != nullptr; }
    private:
        Pcm* p_ = nullptr;
    };
    // Frame buffers are used again rather than freed: as many as are in
    // flight at once.
    class PcmPool {
    public:
        PcmPtr get();
        void put(Pcm* p) { free_.push_back(p); }  // never allocates: room is made in get
    private:
        std::vector<std::unique_ptr<Pcm>> all_;
        std::vector<Pcm*> free_;
    };
    struct Replay {
        uint64_t number;
        Analyser::Replay what;
        PcmPtr pcm;
    };
    struct Block;
    struct Worker;

    // Starts one more worker; false when no thread could be had for it
    // (then no more are started). Throws for the first.
    bool start_worker();
    void plan_replays(Block& b) const;
    void submit();
    void deliver_ready(const Deliver& deliver, bool all);
    void work(Worker& w);

    PcmPool pool_;  // first made, last gone: every frame returns to it
    Messages messages_;
    TableSource tables_;
    StreamConfig config_;
    size_t block_frames_;
    Decider decider_;
    std::vector<std::unique_ptr<Worker>> workers_;  // started so far; reserved, never moved
    size_t max_workers_ = 1;

    // The decisions of a block whose analysis is done need only the block
    // before decided: whichever worker finds the next block's turn come
    // takes its decisions, also for a block another worker analysed, so the
    // order never waits for a sleeping thread to wake.
    void decide_in_turn(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<Block*> jobs_;
    std::deque<Block*> undecided_;  // in stream order
    bool deciding_ = false;         // a worker is taking decisions
    size_t free_workers_ = 0; // workers that will take a job without waiting for one to finish
    bool stopping_ = false;

    // The caller's side.
    std::deque<std::unique_ptr<Block>> in_flight_;  // in stream order
    std::unique_ptr<Block> filling_;
    PcmPtr gathering_;
    std::vector<std::unique_ptr<Block>> spare_blocks_;  // delivered, kept for their buffers
    DecisionChain delivered_chain_;  // what the last block delivered left
    uint64_t pushed_ = 0, delivered_ = 0;
    bool announced_ = false;
    // The frames the next block may have to replay.
    std::deque<std::pair<uint64_t, PcmPtr>> recent_;
    struct ModelFrame {
        uint64_t number;
        PcmPtr before, pcm;  // the frame before it (none for the first), and itself
    };
    std::deque<ModelFrame> model_frames_;
};

}  // namespace quavrel
