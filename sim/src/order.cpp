// Happens-before within one launch: the block clocks, the warps' vector clocks, fences, and the
// releases and acquisitions that carry knowledge between threads and blocks.
#include "order.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal.h"

namespace vxsim::order {

namespace {

// `into` joined with `from` (both sorted by thread), keeping only times beyond `bar`.
void merge_threads(std::vector<ThreadTime>& into, const std::vector<ThreadTime>& from, Time bar) {
    std::vector<ThreadTime> out;
    out.reserve(into.size() + from.size());
    auto a = into.cbegin();
    auto b = from.cbegin();
    while (a != into.cend() || b != from.cend()) {
        ThreadTime t;
        if (b == from.cend() || (a != into.cend() && a->tid < b->tid)) {
            t = *a++;
        } else if (a == into.cend() || b->tid < a->tid) {
            t = *b++;
        } else {
            t = ThreadTime{a->tid, std::max(a->time, b->time)};
            ++a;
            ++b;
        }
        if (t.time > bar) out.push_back(t);
    }
    into.swap(out);
}

void prune(std::vector<ThreadTime>& v, Time bar) {
    v.erase(std::remove_if(v.begin(), v.end(), [bar](const ThreadTime& t) { return t.time <= bar; }),
            v.end());
}

Time time_of(const std::vector<ThreadTime>& v, uint16_t tid) {
    const auto it = std::lower_bound(v.begin(), v.end(), tid,
                                     [](const ThreadTime& t, uint16_t id) { return t.tid < id; });
    return it != v.end() && it->tid == tid ? it->time : 0;
}

}  // namespace

Time BlockKnown::of(uint16_t tid) const { return time_of(threads, tid); }

const BlockKnown* Knowledge::find(uint32_t block) const {
    const auto it = std::lower_bound(blocks.begin(), blocks.end(), block,
                                     [](const BlockKnown& k, uint32_t b) { return k.block < b; });
    return it != blocks.end() && it->block == block ? &*it : nullptr;
}

KnowledgeRef join(const KnowledgeRef& a, const KnowledgeRef& b) {
    if (!a || a->blocks.empty()) return b;
    if (!b || b->blocks.empty() || a == b) return a;
    auto k = std::make_shared<Knowledge>();
    k->blocks.reserve(a->blocks.size() + b->blocks.size());
    auto x = a->blocks.begin(), y = b->blocks.begin();
    while (x != a->blocks.end() || y != b->blocks.end()) {
        if (y == b->blocks.end() || (x != a->blocks.end() && x->block < y->block)) {
            k->blocks.push_back(*x++);
        } else if (x == a->blocks.end() || y->block < x->block) {
            k->blocks.push_back(*y++);
        } else {
            BlockKnown m{x->block, std::max(x->bar, y->bar), x->threads};
            merge_threads(m.threads, y->threads, m.bar);
            k->blocks.push_back(std::move(m));
            ++x;
            ++y;
        }
    }
    return k;
}


// ---- the running block ---------------------------------------------------------------------

namespace {

Time time_of(const TimesRef& v, uint16_t tid) { return v ? time_of(*v, tid) : 0; }

// a and b joined, beyond `bar` (either may be null).
TimesRef join_times(const TimesRef& a, const TimesRef& b, Time bar) {
    if (!b || b->empty()) return a;
    if (!a || a->empty() || a == b) return b;
    auto t = std::make_shared<Times>(*a);
    merge_threads(*t, *b, bar);
    return t;
}

TimesRef pruned(const TimesRef& v, Time bar) {
    if (!v) return v;
    bool stale = false;
    for (const ThreadTime& t : *v) stale |= t.time <= bar;
    if (!stale) return v;
    auto t = std::make_shared<Times>(*v);
    prune(*t, bar);
    return t->empty() ? nullptr : TimesRef(std::move(t));
}

// The join of releases [from, to) onto `base`, through their device or `any` part.
KnowledgeRef join_range(KnowledgeRef base, const std::vector<ReleaseRef>& v, size_t from, size_t to,
                        bool device) {
    for (size_t i = from; i < to; ++i) base = join(base, device ? v[i]->device : v[i]->any);
    return base;
}

// The join of the first `count` releases of `v`, through a cache of the longest prefix joined.
KnowledgeRef prefix(const std::vector<ReleaseRef>& v, size_t count, size_t& cached, KnowledgeRef& cache,
                    bool device) {
    if (count < cached) return join_range(nullptr, v, 0, count, device);  // an older capture: rare
    cache = join_range(cache, v, cached, count, device);
    cached = count;
    return cache;
}

}  // namespace

void BlockOrder::begin(uint32_t linear_block, unsigned threads) {
    block_ = linear_block + 1;
    clock_ = 1;
    bar_ = 0;
    nthreads_ = threads;
    cur_ = 0;
    const unsigned nwarps = (threads + 31) / 32;
    warps_.assign(nwarps, WarpClock{});
    for (unsigned w = 0; w < nwarps; ++w) {
        const unsigned n = std::min(32u, threads - 32 * w);
        warps_[w].lanes = n == 32 ? ~0u : (1u << n) - 1;
    }
    if (lanes_.size() < size_t(nwarps) * 32 * 32) lanes_.resize(size_t(nwarps) * 32 * 32);
    threads_.resize(threads);
    for (unsigned t = 0; t < threads; ++t) threads_[t] = ThreadState{};
    linked_ = false;
    last_release_ = LastRelease{};
}

Time BlockOrder::tick() {
    // A block synchronises at most 2^32 - 2 times in a launch; a wrapped clock would order
    // accesses it must not.
    if (clock_ == UINT32_MAX) {
        NoPreempt in;
        abandon_fiber(cudaErrorLaunchFailure,
                      "race detector: a block synchronised more than 2^32 - 2 times in one launch");
    }
    return clock_++;
}

Time BlockOrder::lane_known(unsigned t, unsigned lane) const {
    const WarpClock& w = warps_[t / 32];
    return w.explicit_ ? lanes_[size_t(t) * 32 + lane] : w.all;
}

bool BlockOrder::knows(unsigned t, uint32_t block, uint16_t tid, Time time) const {
    if (block == block_) {
        if (time <= bar_) return true;
        if (tid & kWarpAccessor) {
            const unsigned w = tid & ~kWarpAccessor;
            for (unsigned m = warps_[w].lanes; m; m &= m - 1)
                if (!knows(t, block, uint16_t(w * 32 + unsigned(__builtin_ctz(m))), time)) return false;
            return true;
        }
        if (tid == t) return true;
        if (tid / 32u == t / 32u && lane_known(t, tid % 32u) >= time) return true;
        return time_of(threads_[t].intra, tid) >= time;
    }
    const ThreadState& s = threads_[t];
    if (!s.foreign) return false;
    const BlockKnown* k = s.foreign->find(block);
    if (!k) return false;
    if (time <= k->bar) return true;
    if (tid & kWarpAccessor) {
        // Blocks of one launch have the same shape: the warp's lanes are the running block's.
        const unsigned w = tid & ~kWarpAccessor;
        for (unsigned m = warps_[w].lanes; m; m &= m - 1)
            if (k->of(uint16_t(w * 32 + unsigned(__builtin_ctz(m)))) < time) return false;
        return true;
    }
    return k->of(tid) >= time;
}

bool BlockOrder::warp_knows(unsigned warp, uint32_t block, uint16_t tid, Time time) const {
    if (block == block_ && time <= bar_) return true;
    const WarpClock& w = warps_[warp];
    if (!linked_) {
        // Nothing acquired: another block's access is unknown, and within the warp an implicit
        // clock knows every lane alike.
        if (block != block_) return false;
        if (!w.explicit_ && !(tid & kWarpAccessor) && tid / 32u == warp) return time <= w.all || w.lanes == 1u << (tid % 32u);
    }
    for (unsigned m = w.lanes; m; m &= m - 1)
        if (!knows(warp * 32 + unsigned(__builtin_ctz(m)), block, tid, time)) return false;
    return true;
}

bool BlockOrder::knows_block(unsigned t, uint32_t block, Time time) const {
    if (block == block_) return time <= bar_;
    const ThreadState& s = threads_[t];
    const BlockKnown* k = s.foreign ? s.foreign->find(block) : nullptr;
    return k && time <= k->bar;
}

bool BlockOrder::warp_knows_block(unsigned warp, uint32_t block, Time time) const {
    if (block == block_) return time <= bar_;
    if (!linked_) return false;
    for (unsigned m = warps_[warp].lanes; m; m &= m - 1)
        if (!knows_block(warp * 32 + unsigned(__builtin_ctz(m)), block, time)) return false;
    return true;
}

void BlockOrder::acquire(ThreadState& s, const KnowledgeRef& k) {
    if (!k) return;
    linked_ = true;
    KnowledgeRef others;
    bool own_only = true;
    for (const BlockKnown& b : k->blocks) {
        if (b.block == block_) {
            auto t = std::make_shared<Times>(s.intra ? *s.intra : Times{});
            merge_threads(*t, b.threads, bar_);
            s.intra = t->empty() ? nullptr : TimesRef(std::move(t));
        } else {
            own_only = false;
        }
    }
    if (own_only) return;
    if (k->find(block_)) {
        auto rest = std::make_shared<Knowledge>();
        for (const BlockKnown& b : k->blocks)
            if (b.block != block_) rest->blocks.push_back(b);
        others = std::move(rest);
    } else {
        others = k;
    }
    s.foreign = join(s.foreign, others);
}

void BlockOrder::acquire_pending(ThreadState& s, bool device) {
    for (const Capture& c : s.pending) {
        std::lock_guard<std::mutex> lk(c.var->mu);
        if (device)
            acquire(s, prefix(c.var->device, c.device_count, c.var->device_cached, c.var->device_join, true));
        if (const auto it = c.var->by_block.find(block_); it != c.var->by_block.end()) {
            SyncVar::Local& l = it->second;
            acquire(s, prefix(l.all, std::min(c.local_count, l.all.size()), l.cached, l.join, false));
        }
    }
}

// What several threads know, and know to be fenced, and what their atomics took, joined. Threads
// that met before share their sets: each distinct one is taken once.
ThreadState BlockOrder::joined(const unsigned* tids, unsigned n, bool barrier) const {
    struct Gather {
        Times all;
        const Times* last = nullptr;
        void add(const TimesRef& t) {
            if (!t || t.get() == last) return;
            last = t.get();
            all.insert(all.end(), t->begin(), t->end());
        }
        TimesRef done(Time bar) {
            if (all.empty()) return nullptr;
            std::sort(all.begin(), all.end(), [](const ThreadTime& a, const ThreadTime& b) {
                return a.tid < b.tid || (a.tid == b.tid && a.time > b.time);
            });
            auto out = std::make_shared<Times>();
            for (const ThreadTime& t : all)
                if (t.time > bar && (out->empty() || out->back().tid != t.tid)) out->push_back(t);
            return out->empty() ? nullptr : TimesRef(std::move(out));
        }
    };
    ThreadState u;
    Gather intra, device, any;
    for (unsigned i = 0; i < n; ++i) {
        const ThreadState& s = threads_[tids[i]];
        for (const Observation& o : s.observed) {
            auto same = std::find_if(u.observed.begin(), u.observed.end(), [&](const Observation& p) {
                return p.word == o.word && p.block == o.block && p.tid == o.tid;
            });
            if (same == u.observed.end()) {
                u.observed.push_back(o);
            } else {
                same->time = std::max(same->time, o.time);
                same->pending = std::max(same->pending, o.pending);
            }
        }
        auto take = [](KnowledgeRef& into, const KnowledgeRef& k) {
            if (k && k != into) into = join(into, k);
        };
        take(u.foreign, s.foreign);
        u.device.bar = std::max(u.device.bar, s.device.bar);
        device.add(s.device.threads);
        take(u.device.foreign, s.device.foreign);
        u.any.bar = std::max(u.any.bar, s.any.bar);
        take(u.any.foreign, s.any.foreign);
        // A barrier covers its block up to itself, for all and for fences of any scope.
        if (!barrier) {
            intra.add(s.intra);
            any.add(s.any.threads);
        }
        for (const Capture& c : s.pending) {
            auto same = std::find_if(u.pending.begin(), u.pending.end(), [&](const Capture& p) { return p.var == c.var; });
            if (same == u.pending.end()) {
                u.pending.push_back(c);
            } else {
                same->device_count = std::max(same->device_count, c.device_count);
                same->local_count = std::max(same->local_count, c.local_count);
            }
        }
    }
    u.intra = intra.done(bar_);
    u.device.threads = device.done(u.device.bar);
    u.any.threads = any.done(u.any.bar);
    return u;
}

void BlockOrder::assign(const unsigned* tids, unsigned n, const ThreadState& u) {
    // Most threads hold these already (from the last barrier): a shared pointer copied onto
    // itself still counts its references twice.
    auto set = [](auto& to, const auto& from) {
        if (to != from) to = from;
    };
    for (unsigned i = 0; i < n; ++i) {
        ThreadState& s = threads_[tids[i]];
        set(s.foreign, u.foreign);
        set(s.intra, u.intra);
        s.device.bar = u.device.bar;
        set(s.device.threads, u.device.threads);
        set(s.device.foreign, u.device.foreign);
        s.any.bar = u.any.bar;
        set(s.any.threads, u.any.threads);
        set(s.any.foreign, u.any.foreign);
        if (!s.pending.empty() || !u.pending.empty()) s.pending = u.pending;
        if (!s.observed.empty() || !u.observed.empty()) s.observed = u.observed;
        s.released.reset();
    }
}

void BlockOrder::barrier() {
    bar_ = tick();
    for (WarpClock& w : warps_) {
        w.all = bar_;
        w.explicit_ = false;
    }
    if (!linked_) {
        for (ThreadState& s : threads_) {
            s.any.bar = bar_;
            s.released.reset();
        }
        return;
    }
    // Every thread knows, and knows to be fenced, what any did before the barrier, and takes what
    // their atomics took. The barrier orders memory as a block-scope fence of every thread: the
    // block's own releases are acquired, and all the block did is fenced for the block.
    std::vector<unsigned> all(nthreads_);
    for (unsigned t = 0; t < nthreads_; ++t) {
        all[t] = t;
        settle_observed(threads_[t]);
    }
    ThreadState u = joined(all.data(), nthreads_, true);
    if (!u.pending.empty()) acquire_pending(u, false);
    // The barrier covers the own block: what the block's releases give of it is all before it.
    u.intra.reset();
    u.any.bar = bar_;
    u.any.threads = pruned(u.any.threads, bar_);
    assign(all.data(), nthreads_, u);
}

void BlockOrder::collective(unsigned warp, unsigned mask) {
    if (linked_) {
        // The lanes that met know, and know to be fenced, what any of them did.
        unsigned tids[32], n = 0;
        for (unsigned m = mask; m; m &= m - 1) tids[n++] = warp * 32 + unsigned(__builtin_ctz(m));
        assign(tids, n, joined(tids, n, false));
    }
    const Time s = tick();
    WarpClock& w = warps_[warp];
    if (!w.explicit_ && mask == w.lanes) {
        w.all = s;
        return;
    }
    Time* c = &lanes_[size_t(warp) * 32 * 32];
    if (!w.explicit_) {
        std::fill(c, c + 32 * 32, w.all);
        w.explicit_ = true;
    }
    Time joined[32];
    std::fill(joined, joined + 32, Time(0));
    for (unsigned m = mask; m; m &= m - 1) {
        const unsigned l = unsigned(__builtin_ctz(m));
        for (unsigned k = 0; k < 32; ++k) joined[k] = std::max(joined[k], c[l * 32 + k]);
    }
    // Every lane of the collective has arrived: all it did before is known to the others.
    for (unsigned m = mask; m; m &= m - 1) joined[__builtin_ctz(m)] = s;
    for (unsigned m = mask; m; m &= m - 1) std::copy(joined, joined + 32, c + __builtin_ctz(m) * 32);
}

void BlockOrder::fence(bool device) {
    ThreadState& s = threads_[cur_];
    settle_observed(s);
    acquire_pending(s, device);
    // A block-scope fence takes only its block's releases: the others wait for a device fence.
    if (device) s.pending.clear();
    const Time now = tick();
    // All the thread knows is fenced now: the block up to its barrier, the lanes known through
    // collectives, the threads acquired, and the thread itself.
    // The warp's lanes and the thread itself, by thread; then the threads acquired.
    ThreadTime warp[32];
    unsigned n = 0;
    const unsigned w = cur_ / 32;
    const WarpClock& wc = warps_[w];
    if (!wc.explicit_ && wc.all <= bar_) {
        warp[n++] = ThreadTime{uint16_t(cur_), now};  // no collective since the barrier
    } else {
        for (unsigned m = wc.lanes; m; m &= m - 1) {
            const unsigned l = unsigned(__builtin_ctz(m));
            const Time known = w * 32 + l == cur_ ? now : lane_known(cur_, l);
            if (known > bar_) warp[n++] = ThreadTime{uint16_t(w * 32 + l), known};
        }
    }
    auto t = std::make_shared<Times>(warp, warp + n);
    if (s.intra) merge_threads(*t, *s.intra, bar_);
    const Fenced f{bar_, std::move(t), s.foreign};
    s.any = f;
    if (device) s.device = f;
    s.released.reset();
    linked_ = true;
}

void BlockOrder::observe(const void* word, uint32_t block, uint16_t tid, Time time) {
    std::vector<Observation>& v = threads_[cur_].observed;
    for (Observation& o : v)
        if (o.word == word && o.block == block && o.tid == tid) {
            if (time > o.time) o.pending = std::max(o.pending, time);
            return;
        }
    v.push_back(Observation{word, block, tid, 0, time});
    linked_ = true;  // the block's barriers and collectives pass it on
}

void BlockOrder::settle_observed(ThreadState& s) {
    for (Observation& o : s.observed) {
        o.time = std::max(o.time, o.pending);
        o.pending = 0;
    }
}

bool BlockOrder::observed(unsigned t, const void* word, uint32_t block, uint16_t tid, Time time) const {
    for (const Observation& o : threads_[t].observed)
        if (o.word == word && o.block == block && o.tid == tid && o.time >= time) return true;
    return false;
}

bool BlockOrder::warp_observed(unsigned warp, const void* word, uint32_t block, uint16_t tid, Time time) const {
    for (unsigned m = warps_[warp].lanes; m; m &= m - 1)
        if (!observed(warp * 32 + unsigned(__builtin_ctz(m)), word, block, tid, time)) return false;
    return true;
}

namespace {

// Whether a release of the thread would hold more than its block up to a barrier, which every
// thread of the block knows already: a histogram's atomics after a barrier release nothing.
bool informs(const ThreadState& s) { return !s.device.empty() || s.any.threads || s.any.foreign; }

}  // namespace

bool BlockOrder::releases() const { return informs(threads_[cur_]); }

ReleaseRef BlockOrder::release_of(ThreadState& s) {
    auto same = [](const Fenced& a, const Fenced& b) {
        return a.bar == b.bar && a.threads == b.threads && a.foreign == b.foreign;
    };
    if (!s.released && last_release_.release && same(s.device, last_release_.device) &&
        same(s.any, last_release_.any))
        s.released = last_release_.release;
    if (!s.released) {
        auto of = [&](const Fenced& f) -> KnowledgeRef {
            if (f.empty()) return nullptr;
            auto k = std::make_shared<Knowledge>();
            k->blocks.push_back(BlockKnown{block_, f.bar, f.threads ? *f.threads : Times{}});
            return join(k, f.foreign);
        };
        s.released = std::make_shared<Release>(Release{block_, of(s.device), of(s.any)});
        last_release_ = LastRelease{s.device, s.any, s.released};
    }
    return s.released;
}

void BlockOrder::atomic(SyncVar* var, bool reads, bool writes) {
    if (!var) return;
    ThreadState& s = threads_[cur_];
    std::lock_guard<std::mutex> lk(var->mu);
    if (reads) {
        const auto it = var->by_block.find(block_);
        const size_t local = it == var->by_block.end() ? 0 : it->second.all.size();
        if (!var->device.empty() || local) {
            // A later capture of a variable covers an earlier one: a spin keeps one.
            const Capture c{var, var->device.size(), local};
            auto same = std::find_if(s.pending.begin(), s.pending.end(), [var](const Capture& p) { return p.var == var; });
            if (same != s.pending.end()) *same = c;
            else s.pending.push_back(c);
            linked_ = true;
        }
    }
    if (writes && informs(s)) {
        const ReleaseRef r = release_of(s);
        SyncVar::Local& l = var->by_block[block_];
        if (!l.all.empty() && l.all.back() == r) return;  // the same release again
        l.all.push_back(r);
        if (r->device) var->device.push_back(r);
    }
}

// ---- sync variables --------------------------------------------------------------------------

SyncVar* SyncTable::get(uintptr_t location) {
    if (!used_.load(std::memory_order_relaxed)) used_.store(true, std::memory_order_relaxed);
    Shard& s = shards_[(location >> 7) % kShards];
    std::lock_guard<std::mutex> lk(s.mu);
    auto& v = s.vars[location];
    if (!v) v = std::make_unique<SyncVar>();
    return v.get();
}

SyncVar* SyncTable::find(uintptr_t location) {
    Shard& s = shards_[(location >> 7) % kShards];
    std::lock_guard<std::mutex> lk(s.mu);
    const auto it = s.vars.find(location);
    return it == s.vars.end() ? nullptr : it->second.get();
}

void SyncTable::clear() {
    // Called with the table's users idle (a launch's end or start, a block's start).
    if (!used_.load(std::memory_order_relaxed)) return;
    used_.store(false, std::memory_order_relaxed);
    for (Shard& s : shards_) {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.vars.empty()) s.vars.clear();  // an empty map's clear still wipes its buckets
    }
}

}  // namespace vxsim::order
