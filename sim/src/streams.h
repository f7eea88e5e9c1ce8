// Asynchronous streams: work is queued per stream and runs only when something waits for it.
//
// Every queued operation knows the operations it waits for (the ones before it in its stream
// implicitly, an event's record, the legacy stream's blocking rules explicitly). Waiting for an
// operation runs it and everything it depends on, and nothing else; between independent streams
// the order is drawn from a seeded generator, so a missing dependency shows up as a wrong result.
// In the immediate mode every operation runs as it is enqueued.
//
// Not thread-safe by itself: the runtime calls it with its own lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace vxsim {

struct StreamQueue;

struct Op {
    uint64_t seq = 0;  // global enqueue order; dependencies always point to smaller numbers
    StreamQueue* queue = nullptr;
    std::function<void()> body;
    std::vector<std::shared_ptr<Op>> deps;
    bool done = false;
    unsigned polls = 0;  // queries that found it pending
};
using OpRef = std::shared_ptr<Op>;

// The pending operations of one stream, oldest first; an operation leaves when it runs.
struct StreamQueue {
    bool legacy = false;
    bool blocking = true;  // waits for the legacy stream and is waited for by it
    std::deque<OpRef> ops;
};

enum class StreamMode { Async = 0, Immediate = 1 };

class Scheduler {
public:
    Scheduler();

    void add(StreamQueue* q);
    void remove(StreamQueue* q);  // the queue must be empty

    // Queues `body` on `q` behind the stream's earlier work, `extra` and the legacy-stream rules.
    OpRef enqueue(StreamQueue* q, std::function<void()> body, std::vector<OpRef> extra = {});

    // Runs the targets and everything they depend on.
    void run_until(const std::vector<Op*>& targets);
    void run_queue(StreamQueue* q) { run_until(tails_of(q)); }
    void run_all();
    void discard_all();  // drops every pending operation unrun, as a lost context does

    // The last operation of `q`, and for the legacy stream those of every blocking stream: what a
    // synchronize or query of `q` waits for.
    std::vector<Op*> tails_of(StreamQueue* q) const;

    // A query that finds work pending: after this many for the same operation it runs, as the
    // device would have finished it meanwhile, so a polling loop cannot spin forever.
    static constexpr unsigned kPollsBeforeProgress = 1000;
    void note_poll(const std::vector<Op*>& pending);

    void set_mode(StreamMode mode, uint64_t seed);
    StreamMode mode() const { return mode_; }
    uint64_t seed() const { return seed_; }

private:
    void run_head(StreamQueue* q);

    std::vector<StreamQueue*> queues_;
    StreamMode mode_ = StreamMode::Async;
    std::mt19937_64 rng_;
    uint64_t seed_ = 0;
    uint64_t next_seq_ = 1;
};

}  // namespace vxsim
