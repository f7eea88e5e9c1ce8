#include "streams.h"

#include <algorithm>
#include <utility>

namespace vxsim {

namespace {

// A device queues only so much work before the host blocks in the next enqueue; so does this.
constexpr size_t kMaxPending = 1024;

struct Need {
    StreamQueue* q;
    uint64_t upto;  // every operation of q up to this number must run
};

Need* find(std::vector<Need>& need, StreamQueue* q) {
    for (Need& n : need)
        if (n.q == q) return &n;
    return nullptr;
}

// Raises q's requirement to `seq`; true when that added anything.
bool require(std::vector<Need>& need, StreamQueue* q, uint64_t seq) {
    if (Need* n = find(need, q)) {
        if (n->upto >= seq) return false;
        n->upto = seq;
        return true;
    }
    need.push_back({q, seq});
    return true;
}

}  // namespace

Scheduler::Scheduler() : rng_(0) {}

void Scheduler::add(StreamQueue* q) { queues_.push_back(q); }

void Scheduler::remove(StreamQueue* q) {
    queues_.erase(std::remove(queues_.begin(), queues_.end(), q), queues_.end());
}

OpRef Scheduler::enqueue(StreamQueue* q, std::function<void()> body, std::vector<OpRef> extra) {
    auto op = std::make_shared<Op>();
    op->seq = next_seq_++;
    op->queue = q;
    op->body = std::move(body);
    for (OpRef& d : extra)
        if (d && !d->done) op->deps.push_back(std::move(d));
    if (q->legacy) {
        for (StreamQueue* other : queues_)
            if (other != q && other->blocking && !other->ops.empty())
                op->deps.push_back(other->ops.back());
    } else if (q->blocking) {
        for (StreamQueue* other : queues_)
            if (other->legacy && !other->ops.empty()) op->deps.push_back(other->ops.back());
    }
    q->ops.push_back(op);
    if (mode_ == StreamMode::Immediate) run_until({op.get()});
    else if (q->ops.size() > kMaxPending) run_until({q->ops.front().get()});
    return op;
}

std::vector<Op*> Scheduler::tails_of(StreamQueue* q) const {
    std::vector<Op*> out;
    if (!q->ops.empty()) out.push_back(q->ops.back().get());
    if (q->legacy)
        for (StreamQueue* other : queues_)
            if (other != q && other->blocking && !other->ops.empty())
                out.push_back(other->ops.back().get());
    return out;
}

void Scheduler::run_head(StreamQueue* q) {
    OpRef op = std::move(q->ops.front());
    q->ops.pop_front();
    // Release what the body holds before anyone can observe the operation as done.
    std::function<void()> body = std::move(op->body);
    op->body = nullptr;
    if (body) body();
    op->deps.clear();
    op->done = true;
}

void Scheduler::run_until(const std::vector<Op*>& targets) {
    std::vector<Need> need;
    for (Op* t : targets)
        if (t && !t->done) require(need, t->queue, t->seq);
    // Close the set over dependencies: a needed operation needs what it waits for, and being
    // in a stream, everything before it there.
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i = 0; i < need.size(); ++i) {
            const Need n = need[i];
            for (const OpRef& op : n.q->ops) {
                if (op->seq > n.upto) break;
                for (const OpRef& d : op->deps)
                    if (!d->done && require(need, d->queue, d->seq)) grew = true;
            }
        }
    }
    std::vector<StreamQueue*> ready;
    for (;;) {
        ready.clear();
        for (const Need& n : need) {
            if (n.q->ops.empty() || n.q->ops.front()->seq > n.upto) continue;
            const Op& head = *n.q->ops.front();
            if (std::all_of(head.deps.begin(), head.deps.end(), [](const OpRef& d) { return d->done; }))
                ready.push_back(n.q);
        }
        // The oldest needed head always has its dependencies done, so this ends only when all
        // the needed work has run.
        if (ready.empty()) break;
        StreamQueue* pick = ready.size() == 1 ? ready[0] : ready[rng_() % ready.size()];
        run_head(pick);
    }
}

void Scheduler::run_all() {
    std::vector<Op*> tails;
    for (StreamQueue* q : queues_)
        if (!q->ops.empty()) tails.push_back(q->ops.back().get());
    run_until(tails);
}

void Scheduler::discard_all() {
    for (StreamQueue* q : queues_) {
        for (OpRef& op : q->ops) {
            op->body = nullptr;
            op->deps.clear();
            op->done = true;
        }
        q->ops.clear();
    }
}

void Scheduler::note_poll(const std::vector<Op*>& pending) {
    bool progress = false;
    for (Op* op : pending)
        if (++op->polls >= kPollsBeforeProgress) progress = true;
    if (progress) run_until(pending);
}

void Scheduler::set_mode(StreamMode mode, uint64_t seed) {
    if (mode == StreamMode::Immediate) run_all();
    mode_ = mode;
    seed_ = seed;
    rng_.seed(seed);
}

}  // namespace vxsim
