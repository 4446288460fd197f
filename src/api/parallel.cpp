/*
 * Codes a stream on several threads and delivers its frames in stream order. The calling thread
 * gathers copied PCM into blocks and queues them; a worker takes a block, rebuilds the analysis
 * state by replaying earlier frames, analyses it, waits its turn for the shared decider, then
 * codes it. Blocks overlap in analysis and coding, but decisions follow the block index. The mutex
 * guards the queues, the turn and the done flags, while a block's contents pass from caller to
 * worker and back without it. Callers push frames and then call finish, which submits a short last
 * block and waits for the rest.
 */
#include "api/parallel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "output/mem.h"

namespace quavrel {

namespace {

// Keeps the messages of one frame's coding with the frame.
void keep_message(void* frame, int level, const char* text) {
    static_cast<CodedFrame*>(frame)->messages.emplace_back(level, text);
}

}  // namespace

// Belongs to one thread at a time: the caller fills it, a worker codes it, and the caller takes it
// back once it sees `done` under the mutex.
struct ParallelEncoder::Block {
    uint64_t index = 0;
    uint64_t first = 0;  // number of its first frame
    std::vector<Replay> replays;
    std::vector<PcmPtr> frames;
    std::vector<CodedFrame> coded;
    bool done = false;
    int error = QUAVREL_OK;
    std::string detail;
};

// Holds an analysis and a decision for each frame of a block, since a block is analysed whole
// before its decisions start. One coding scratch is enough, because a worker codes its frames one
// after the other.
struct ParallelEncoder::Worker {
    Worker(const StreamConfig& config, const TableSource& tables) : analyser(config, tables, Messages()) {
        analyser.announce(false);
        for (int i = 0; i < kBlockFrames; ++i) {
            analyses.push_back(mem_alloc<FrameAnalysis>("sb_sample"));
            decisions.push_back(mem_alloc<FrameDecision>("bit_alloc"));
        }
        coding = mem_alloc<CodingScratch>("subband");
    }
    Analyser analyser;
    std::vector<std::unique_ptr<FrameAnalysis>> analyses;
    std::vector<std::unique_ptr<FrameDecision>> decisions;
    std::unique_ptr<CodingScratch> coding;
    std::thread thread;
};

ParallelEncoder::ParallelEncoder(const quavrel_settings& s, int threads)
    : messages_(s.message, s.message_data),
      tables_(s.table_directory ? std::string(s.table_directory) : std::string()),
      config_(make_config(s, tables_, messages_)),
      decider_(config_) {
    {
        // Whatever can refuse the stream does so here, with its messages.
        Analyser first(config_, tables_, messages_);
        first.prepare();
    }
    // At least one thread is needed: push asks workers_[0] which frames the model runs on.
    for (int i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>(config_, tables_));
        workers_.back()->analyser.prepare();
    }
    // Threads start only after the vector is complete, as each keeps a reference to its element.
    // If a start throws, the destructor will not run, and destroying a joinable std::thread ends
    // the program, so those already running are stopped and joined here.
    try {
        for (auto& w : workers_) w->thread = std::thread([this, &w] { work(*w); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_cv_.notify_all();
        for (auto& w : workers_)
            if (w->thread.joinable()) w->thread.join();
        throw;
    }
}

ParallelEncoder::~ParallelEncoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    turn_cv_.notify_all();
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

ParallelEncoder::PcmPtr ParallelEncoder::copy(const PcmBuffer& pcm) {
    try {
        // Plain new default-initialises, where std::make_shared<Pcm>() would value-initialise.
        auto p = std::shared_ptr<Pcm>(new Pcm);  // no need to clear what is copied over
        std::memcpy(p->v, pcm, sizeof(PcmBuffer));
        return p;
    } catch (const std::bad_alloc&) {
        allocation_failed("buffer");
    }
}

void ParallelEncoder::push(const PcmBuffer& pcm, const Deliver& deliver) {
    const uint64_t number = ++pushed_;
    // Model 2's set-up notice comes with the first frame it analyses, as on one thread.
    if (!announced_ && config_.psy_model == 2 && workers_[0]->analyser.model_frame(number)) {
        messages_.notice("absthr[][] sampling frequency index: %d\n", detail::psy2_rate_index(config_.model2_rate));
        announced_ = true;
    }
    if (!filling_) {
        filling_ = std::make_unique<Block>();
        Block& b = *filling_;
        // Blocks are numbered in the order they are opened, and the worker later waits for
        // next_turn_ to reach this number.
        b.index = blocks_++;
        b.first = number;
        // What the block's analysis must see before its first frame.
        if (config_.options.psy_enabled && config_.options.quick_mode) {
            for (const ModelFrame& m : model_frames_) {
                b.replays.push_back({m.number - 1, false, m.before});
                b.replays.push_back({m.number, true, m.pcm});
            }
            // The frame just before the block is added too, unless it is itself the last model
            // frame and so already in the list.
            if (!recent_.empty() && (model_frames_.empty() || model_frames_.back().number != recent_.back().first))
                b.replays.push_back({recent_.back().first, false, recent_.back().second});
        } else {
            for (const auto& [n, frame] : recent_) b.replays.push_back({n, config_.options.psy_enabled != 0, frame});
        }
    }
    // One shared copy serves this block, the replay lists and the blocks that replay it; it is
    // freed when the last of them lets go.
    const PcmPtr frame = copy(pcm);
    filling_->frames.push_back(frame);

    // Keep what later blocks may replay.
    const Analyser& a = workers_[0]->analyser;
    // recent_ must not hold the new frame yet: its back is still the frame before, which is stored
    // along with the model frame. The stream's first frame has none before it and is not kept.
    if (config_.options.psy_enabled && config_.options.quick_mode && a.model_frame(number) && !recent_.empty()) {
        model_frames_.push_back({number, recent_.back().second, frame});
        while (model_frames_.size() > static_cast<size_t>(a.history_frames()) + 1) model_frames_.pop_front();
    }
    recent_.emplace_back(number, frame);
    // Without quick mode this is one frame, or two with model 2. Quick mode needs only the latest,
    // as model_frames_ holds the older ones.
    const size_t keep = config_.options.quick_mode ? 1 : static_cast<size_t>(a.history_frames());
    while (recent_.size() > keep) recent_.pop_front();

    if (filling_->frames.size() == static_cast<size_t>(kBlockFrames)) submit();
    deliver_ready(deliver, false);
    // At most two blocks per thread in flight: wait for the oldest while there are more.
    for (;;) {
        {
            // With 4 workers the limit is 8, so push returns with at most 7 blocks in flight. This
            // bounds the memory held when input comes faster than coding.
            std::unique_lock<std::mutex> lock(mutex_);
            if (in_flight_.size() < 2 * workers_.size()) break;
            done_cv_.wait(lock, [&] { return in_flight_.front()->done; });
        }
        deliver_ready(deliver, false);
    }
}

void ParallelEncoder::submit() {
    // The raw pointer stays good after the move, since only ownership changes hands. `coded` gets
    // its full size first, so that workers write to elements that do not move.
    Block* b = filling_.get();
    b->coded.resize(b->frames.size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_.push_back(std::move(filling_));
        jobs_.push_back(b);
    }
    work_cv_.notify_one();
}

void ParallelEncoder::finish(const Deliver& deliver) {
    if (filling_) submit();
    deliver_ready(deliver, true);
}

void ParallelEncoder::deliver_ready(const Deliver& deliver, bool all) {
    for (;;) {
        std::unique_ptr<Block> b;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (in_flight_.empty()) return;
            if (all) done_cv_.wait(lock, [&] { return in_flight_.front()->done; });
            if (!in_flight_.front()->done) return;
            // The block leaves the queue under the lock but is delivered outside it, so workers go
            // on while `deliver` runs.
            b = std::move(in_flight_.front());
            in_flight_.pop_front();
        }
        // A failed block delivers none of its frames, even those coded before the error.
        if (b->error != QUAVREL_OK) throw Failure(b->error, b->detail);
        for (size_t i = 0; i < b->coded.size(); ++i) {
            CodedFrame& f = b->coded[i];
            for (const auto& [level, text] : f.messages) messages_.send(level, text);
            deliver(f);
            ++delivered_;
        }
    }
}

void ParallelEncoder::work(Worker& w) {
    for (;;) {
        Block* b = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // A stop does not drop queued jobs: a worker leaves only when the queue is empty.
            if (jobs_.empty()) return;
            b = jobs_.front();
            jobs_.pop_front();
        }
        const size_t n = b->frames.size();
        auto record = [&](int code, const std::string& detail) {
            if (b->error == QUAVREL_OK) {
                b->error = code;
                b->detail = detail;
            }
        };
        try {
            // This worker's last block may lie anywhere earlier in the stream, so its state is
            // cleared before the replays rebuild it.
            w.analyser.reset();
            for (const Replay& r : b->replays) w.analyser.replay(r.pcm->v, r.number, r.model);
            for (size_t i = 0; i < n; ++i) w.analyser.analyse(b->frames[i]->v, b->first + i, *w.analyses[i]);
        } catch (const Failure& f) {
            record(f.code(), f.what());
        } catch (const std::bad_alloc&) {
            record(QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
        }
        // The decisions, in stream order: every block takes and passes its turn.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            turn_cv_.wait(lock, [&] { return stopping_ || next_turn_ == b->index; });
        }
        if (b->error == QUAVREL_OK) {
            try {
                for (size_t i = 0; i < n; ++i) decider_.decide(*w.analyses[i], *w.decisions[i]);
            } catch (const Failure& f) {
                record(f.code(), f.what());
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The turn passes even after an error, or later blocks would wait for it forever. It
            // passes before the coding, which needs no order.
            ++next_turn_;
        }
        // Workers wait for different indices, so waking just one could wake the wrong one.
        turn_cv_.notify_all();
        if (b->error == QUAVREL_OK) {
            try {
                for (size_t i = 0; i < n; ++i) {
                    CodedFrame& f = b->coded[i];
                    const Messages frame_messages(keep_message, &f);
                    code_frame(config_, *w.analyses[i], *w.decisions[i], *w.coding, frame_messages, f.bytes, f.info);
                    // code_frame leaves the number unset; in a block whose first frame is 25, the
                    // third gets 27.
                    f.info.number = b->first + i;
                }
            } catch (const Failure& f) {
                record(f.code(), f.what());
            } catch (const std::bad_alloc&) {
                record(QUAVREL_ERROR_OUT_OF_MEMORY, "Unable to allocate memory\n");
            }
        }
        // Lets go of the PCM now, as a finished block may wait long behind an older one.
        b->frames.clear();
        b->replays.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Once this is set the caller may take and destroy the block, so the worker must not
            // touch it again.
            b->done = true;
        }
        done_cv_.notify_all();
    }
}

}  // namespace quavrel
