#include "parallel_encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <system_error>

#include "support/memory.h"

namespace quavrel {

namespace {

// Keeps the messages of one frame's coding with the frame.
void keep_message(void* frame, int level, const char* text) {
    static_cast<CodedFrame*>(frame)->messages.emplace_back(level, text);
}

}  // namespace

struct ParallelEncoder::Block {
    uint64_t first = 0;  // number of its first frame
    std::vector<Replay> replays;
    std::vector<PcmPtr> frames;
    std::vector<CodedFrame> coded;
    // What the frame before the block left (where the block starts within a
    // chain, after a flush), then what its last frame leaves.
    DecisionChain chain;
    std::atomic<bool> done{false};  // read by the caller without the lock
    int error = QUAVREL_OK;
    std::string detail;
    // Under the lock:
    Worker* owner = nullptr;  // the worker that analyses and codes it
    bool analysed = false, decided = false;

    void record(int code, const std::string& text) {
        if (error == QUAVREL_OK) {
            error = code;
            detail = text;
        }
    }
};

// A worker's state is made on its own thread: the first touch of its memory
// (a few hundred kilobytes each) then happens on every thread at once, not
// one worker after another on the caller's before the first frame.
struct ParallelEncoder::Worker {
    void make(const StreamConfig& config, const TableSource& tables) {
        analyser = std::make_unique<Analyser>(config, tables, Messages());
        analyser->announce(false);
        for (int i = 0; i < kBlockFrames; ++i) {
            analyses.push_back(allocate_zeroed<FrameAnalysis>("sb_sample"));
            decisions.push_back(allocate_zeroed<FrameDecision>("bit_alloc"));
        }
        coding = allocate_zeroed<CodingScratch>("subband");
        analyser->prepare();
    }
    std::unique_ptr<Analyser> analyser;
    std::vector<std::unique_ptr<FrameAnalysis>> analyses;
    std::vector<std::unique_ptr<FrameDecision>> decisions;
    std::unique_ptr<CodingScratch> coding;
    alignas(64) PcmBuffer rows;      // a frame of pairs split
    int prepare_error = QUAVREL_OK;  // given to every block it takes
    std::string prepare_detail;
    std::condition_variable decided_cv;  // its block's decisions taken by another worker
    std::thread thread;
};

ParallelEncoder::ParallelEncoder(const quavrel_settings& s, int threads)
    : messages_(s.message, s.message_data),
      tables_(s.table_directory ? std::string(s.table_directory) : std::string()),
      config_(make_config(s, tables_, messages_)),
      block_frames_(chain_frames(config_)),
      decider_(config_) {
    {
        // Whatever can refuse the stream does so here, with its messages.
        Analyser first(config_, tables_, messages_);
        first.prepare();
    }
    // Each worker makes its state and prepares its own model on its own
    // thread. The first starts here, so that an encoder that can have no
    // thread is refused when it is made; the others as blocks find every
    // worker busy, so that a short stream, or one fed in real time, starts
    // only the threads it keeps busy.
    max_workers_ = static_cast<size_t>(std::max(threads, 1));
    workers_.reserve(max_workers_);
    start_worker();
}

bool ParallelEncoder::start_worker() {
    workers_.push_back(std::make_unique<Worker>());
    Worker* w = workers_.back().get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++free_workers_;
    }
    try {
        w->thread = std::thread([this, w] { work(*w); });
    } catch (const std::system_error& x) {
        const std::string reason = x.code().message();
        workers_.pop_back();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --free_workers_;
        }
        // The first is needed; without a later one the others do its share.
        if (workers_.empty())
            fail(QUAVREL_ERROR_OUT_OF_MEMORY, "Could not start a coding thread: %s", reason.c_str());
        max_workers_ = workers_.size();
        return false;
    }
    return true;
}

ParallelEncoder::~ParallelEncoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& w : workers_) w->decided_cv.notify_all();
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

ParallelEncoder::PcmPtr ParallelEncoder::PcmPool::get() {
    try {
        if (free_.empty()) {
            free_.reserve(all_.size() + 1);
            all_.push_back(std::make_unique<Pcm>());  // zero, as rows not coded stay
            all_.back()->pool = this;
            free_.push_back(all_.back().get());
        }
        Pcm* p = free_.back();
        free_.pop_back();
        return PcmPtr(p);
    } catch (const std::bad_alloc&) {
        allocation_failed("buffer");
    }
}

ParallelEncoder::Pcm& ParallelEncoder::gathering_frame() {
    if (!gathering_) gathering_ = pool_.get();
    return *gathering_;
}

namespace {

// The first `count` interleaved pairs in `bytes` into the two rows of
// `rows`, in order: four pairs are read before their samples are written, so
// `bytes` may be the second row's own bytes.
void split_pairs(const unsigned char* bytes, size_t count, PcmBuffer& rows) {
    const size_t n = std::min<size_t>(count, FRAME_SAMPLES);
    size_t j = 0;
#if defined(__SSE2__)
    for (const size_t whole = n - n % 4; j < whole; j += 4) {
        __m128i pairs;
        std::memcpy(&pairs, bytes + 4 * j, sizeof pairs);
        _mm_storeu_ps(rows[0] + j, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16)));
        _mm_storeu_ps(rows[1] + j, _mm_cvtepi32_ps(_mm_srai_epi32(pairs, 16)));
    }
#endif
    for (; j < n; ++j) {
        int16_t pair[2];
        std::memcpy(pair, bytes + 4 * j, sizeof pair);
        rows[0][j] = static_cast<Sample>(pair[0]);
        rows[1][j] = static_cast<Sample>(pair[1]);
    }
}

}  // namespace

PcmBuffer& ParallelEncoder::gathering(size_t count) {
    Pcm& p = gathering_frame();
    if (p.pairs) {
        split_pairs(reinterpret_cast<const unsigned char*>(p.v[1]), count, p.v);
        p.pairs = false;
    }
    return p.v;
}

unsigned char* ParallelEncoder::gathering_pairs(size_t count) {
    Pcm& p = gathering_frame();
    if (count == 0) p.pairs = true;
    return p.pairs ? reinterpret_cast<unsigned char*>(p.v[1]) : nullptr;
}

const PcmBuffer& ParallelEncoder::rows_of(const Pcm& p, PcmBuffer& rows) {
    if (!p.pairs) return p.v;
    split_pairs(reinterpret_cast<const unsigned char*>(p.v[1]), FRAME_SAMPLES, rows);
    return rows;
}

void ParallelEncoder::push(const Deliver& deliver) {
    gathering_frame();  // the caller has gathered the frame into it
    const uint64_t number = ++pushed_;
    // Model 2's set-up notice comes with the first frame it analyses, as on one thread.
    if (!announced_ && config_.psy_model == 2 && Analyser::model_frame(config_, number)) {
        messages_.notice("absthr[][] sampling frequency index: %d\n", detail::model2_rate_index(config_.model2_rate));
        announced_ = true;
    }
    if (!filling_) {
        if (spare_blocks_.empty()) {
            filling_ = std::make_unique<Block>();
        } else {
            filling_ = std::move(spare_blocks_.back());
            spare_blocks_.pop_back();
        }
        Block& b = *filling_;
        b.first = number;
        // Only a block after a flush starts within a chain; every block
        // before it has been delivered.
        b.chain = delivered_chain_;
        plan_replays(b);
    }
    const PcmPtr frame = std::move(gathering_);
    filling_->frames.push_back(frame);

    // Keep what later blocks may replay.
    const size_t history = static_cast<size_t>(Analyser::history_frames(config_));
    if (config_.options.psy_enabled && config_.options.quick_mode && Analyser::model_frame(config_, number)) {
        model_frames_.push_back({number, recent_.empty() ? PcmPtr() : recent_.back().second, frame});
        while (model_frames_.size() > history + 1) model_frames_.pop_front();
    }
    recent_.emplace_back(number, frame);
    const size_t keep = config_.options.quick_mode ? 1 : history;
    while (recent_.size() > keep) recent_.pop_front();

    if (number % block_frames_ == 0) submit();  // where a chain ends
    deliver_ready(deliver, false);
    // At most two blocks per thread in flight: wait for the oldest while there are more.
    while (in_flight_.size() >= 2 * max_workers_) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_cv_.wait(lock, [&] { return in_flight_.front()->done.load(); });
        }
        deliver_ready(deliver, false);
    }
}

// What a block's analysis must see before its first frame, and no more.
// The filterbank's queue needs the frame before. Model 1 keeps samples of
// the frame it analysed last; model 2 the analyses of the frame it analysed
// last and the samples of the one before that. In quick mode, the frames
// the model skips leave it untouched, and the last analysis is also the
// result the frames after it take: that analysis is made again, whole.
void ParallelEncoder::plan_replays(Block& b) const {
    using What = Analyser::Replay;
    const EncoderOptions& o = config_.options;
    const bool model1 = config_.psy_model == 1;
    auto add = [&](uint64_t number, What what, const PcmPtr& pcm) { b.replays.push_back({number, what, pcm}); };
    if (!o.psy_enabled) {
        for (const auto& [n, frame] : recent_) add(n, What::filterbank, frame);
    } else if (!o.quick_mode) {
        // Every frame is analysed: the last one or two.
        for (size_t i = 0; i < recent_.size(); ++i) {
            const auto& [n, frame] = recent_[i];
            const bool last = i + 1 == recent_.size();
            if (!last) {
                add(n, What::feed, frame);
            } else {
                add(n, What::filterbank, frame);
                add(n, model1 ? What::feed : What::model, frame);
            }
        }
    } else {
        const size_t count = model_frames_.size();
        for (size_t i = 0; i < count; ++i) {
            const ModelFrame& m = model_frames_[i];
            const bool last = i + 1 == count;
            if (model1) {
                if (!last) {
                    add(m.number, What::feed, m.pcm);
                } else {
                    // Model 1 needs the frame's scale factors: the filterbank from the frame before.
                    if (m.before) add(m.number - 1, What::filterbank, m.before);
                    add(m.number, What::analysis, m.pcm);
                }
            } else {
                add(m.number, i == 0 && count > 2 ? What::feed : What::model, m.pcm);
            }
        }
        // The filterbank's queue, unless the last model frame has just filled it.
        if (!recent_.empty() && (!model1 || count == 0 || model_frames_.back().number != recent_.back().first))
            add(recent_.back().first, What::filterbank, recent_.back().second);
    }
}

void ParallelEncoder::submit() {
    Block* b = filling_.get();
    b->coded.resize(b->frames.size());
    in_flight_.push_back(std::move(filling_));
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(b);
        b->analysed = b->decided = false;
        undecided_.push_back(b);
        start = jobs_.size() > free_workers_ && workers_.size() < max_workers_;
    }
    if (start) start_worker();
    work_cv_.notify_one();
}

void ParallelEncoder::decide_in_turn(std::unique_lock<std::mutex>& lock) {
    deciding_ = true;
    while (!stopping_ && !undecided_.empty() && undecided_.front()->analysed) {
        Block& d = *undecided_.front();
        lock.unlock();
        if (d.error == QUAVREL_OK) {
            try {
                for (size_t i = 0; i < d.frames.size(); ++i)
                    decider_.decide(*d.owner->analyses[i], *d.owner->decisions[i]);
            } catch (const Failure& f) {
                d.record(f.code(), f.what());
            } catch (const std::bad_alloc&) {
                d.record(QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
            }
        }
        lock.lock();
        undecided_.pop_front();
        d.decided = true;
        d.owner->decided_cv.notify_one();
    }
    deciding_ = false;
}

void ParallelEncoder::finish(const Deliver& deliver) {
    if (filling_) submit();
    deliver_ready(deliver, true);
}

void ParallelEncoder::deliver_ready(const Deliver& deliver, bool all) {
    // Only the caller's thread changes in_flight_; the workers see their blocks.
    while (!in_flight_.empty()) {
        Block& front = *in_flight_.front();
        if (!front.done.load(std::memory_order_acquire)) {
            if (!all) return;
            std::unique_lock<std::mutex> lock(mutex_);
            done_cv_.wait(lock, [&] { return front.done.load(); });
        }
        std::unique_ptr<Block> b = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (b->error != QUAVREL_OK) throw Failure(b->error, b->detail);
        delivered_chain_ = b->chain;
        for (size_t i = 0; i < b->coded.size(); ++i) {
            CodedFrame& f = b->coded[i];
            for (const auto& [level, text] : f.messages) messages_.send(level, text);
            deliver(f);
            ++delivered_;
        }
        // Its frames may go back to the pool; the block is kept with the
        // frames' byte buffers, which the next block's coding reuses.
        b->frames.clear();
        b->replays.clear();
        for (CodedFrame& f : b->coded) {
            f.bytes.clear();
            f.messages.clear();
        }
        b->done.store(false, std::memory_order_relaxed);
        spare_blocks_.push_back(std::move(b));
    }
}

void ParallelEncoder::work(Worker& w) {
    try {
        w.make(config_, tables_);
    } catch (const Failure& f) {
        w.prepare_error = f.code();
        w.prepare_detail = f.what();
    } catch (const std::bad_alloc&) {
        w.prepare_error = QUAVREL_ERROR_OUT_OF_MEMORY;
        w.prepare_detail = "Unable to allocate memory\n";
    }
    for (;;) {
        Block* b = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            b = jobs_.front();
            jobs_.pop_front();
            --free_workers_;
            b->owner = &w;
        }
        const size_t n = b->frames.size();
        if (w.prepare_error != QUAVREL_OK) b->record(w.prepare_error, w.prepare_detail);
        if (b->error == QUAVREL_OK) {
            try {
                w.analyser->reset();
                for (const Replay& r : b->replays) w.analyser->replay(rows_of(*r.pcm, w.rows), r.number, r.what);
                for (size_t i = 0; i < n; ++i)
                    w.analyser->analyse(rows_of(*b->frames[i], w.rows), b->first + i, *w.analyses[i]);
            } catch (const Failure& f) {
                b->record(f.code(), f.what());
            } catch (const std::bad_alloc&) {
                b->record(QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
            }
        }
        // The decisions, in stream order.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            b->analysed = true;
            if (!deciding_ && undecided_.front() == b) decide_in_turn(lock);
            w.decided_cv.wait(lock, [&] { return stopping_ || b->decided; });
            if (!b->decided) return;
        }
        if (b->error == QUAVREL_OK) {
            try {
                for (size_t i = 0; i < n; ++i) {
                    CodedFrame& f = b->coded[i];
                    const Messages frame_messages(keep_message, &f);
                    code_frame(config_, *w.analyses[i], *w.decisions[i], *w.coding, b->chain, b->first + i,
                               frame_messages, f.bytes, f.info);
                    f.info.number = b->first + i;
                }
            } catch (const Failure& f) {
                b->record(f.code(), f.what());
            } catch (const std::bad_alloc&) {
                b->record(QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            b->done.store(true, std::memory_order_release);
            ++free_workers_;
        }
        done_cv_.notify_all();
    }
}

}  // namespace quavrel
