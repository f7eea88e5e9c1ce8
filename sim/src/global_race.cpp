// Global-memory hazards within a launch: the cells, the releases and acquisitions between blocks,
// and the report.
#include "global_race.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "executor.h"
#include "util.h"

namespace vxsim::grace {

namespace {

std::atomic<int> g_enabled{env_int("VXSIM_GLOBAL_RACECHECK", 1) != 0};
std::atomic<uint64_t> g_stamp{0};

// The running launch's sync objects: per atomic address, the releases made at it.
struct Launch {
    std::mutex mu;
    std::unordered_map<uintptr_t, ReleaseList> sync;
};
Launch& L() {
    static Launch* l = new Launch;  // immortal, like the rest of the simulator
    return *l;
}

// A writer's hold on a cell: the sequence word odd. Waits yield the processor soon, since the
// holder may be a worker the machine has descheduled.
struct CellLock {
    Cell& c;
    uint32_t s;
    explicit CellLock(Cell& cell) : c(cell) {
        for (int spins = 0;; ++spins) {
            s = c.seq.load(std::memory_order_relaxed);
            if (!(s & 1u) &&
                c.seq.compare_exchange_weak(s, s + 1, std::memory_order_acquire))
                break;
            if (spins < 64) __builtin_ia32_pause();
            else sched_yield();
        }
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    ~CellLock() { c.seq.store(s + 2, std::memory_order_release); }
};

// A consistent copy of `c` into `out`, or false when a writer holds or changed it meanwhile.
// Only the head where the rest is unused.
bool read_copy(const Cell& c, Cell& out) {
    const uint32_t s = c.seq.load(std::memory_order_acquire);
    if (s & 1u) return false;
    std::memcpy(static_cast<void*>(&out), static_cast<const void*>(&c), kCellHead);
    if (out.a_block || out.nx)
        std::memcpy(reinterpret_cast<char*>(&out) + kCellHead,
                    reinterpret_cast<const char*>(&c) + kCellHead, sizeof(Cell) - kCellHead);
    std::atomic_thread_fence(std::memory_order_acquire);
    return c.seq.load(std::memory_order_relaxed) == s;
}

// A cell of another launch is empty; the sequence word and the split flag are the word's own.
void renew(Cell& c, uint64_t stamp) {
    c.split = 0;
    c.nx = c.xnext = 0;
    c.w_block = c.l_block = c.a_block = 0;
    c.l_fences = c.a_fences = 0;
    c.loads.epoch = c.atomics.epoch = 0;
    c.stamp = stamp;
}

// A byte's history copied from its word: everything but the sequence word.
void copy_history(Cell& to, const Cell& from) {
    const uint32_t seq = to.seq.load(std::memory_order_relaxed);
    std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(Cell));
    to.seq.store(seq, std::memory_order_relaxed);
    to.split = 0;
}

struct Found {
    Op now = Op::Load, then = Op::Store;
    uint32_t block = 0;  // 0: no hazard
    uint16_t tid = 0;
    uintptr_t pc = 0;
};

bool lanes_multi(const race::Readers& r) {
    return (r.tid & race::kWarpBit) || __builtin_popcount(r.warps) > 1 ||
           __builtin_popcount(r.max_lanes | r.below_lanes) > 1;
}

Rec summary(uint32_t block, const race::Readers& r, uint16_t fences, Op op) {
    const uint32_t lanes = __builtin_popcount(r.warps) > 1 ? 0 : r.max_lanes | r.below_lanes;
    return Rec{.block = block, .epoch = r.epoch, .clk = r.max_clk, .lanes = lanes, .tid = r.tid,
               .fences = fences, .op = uint8_t(op), .multi = uint8_t(lanes_multi(r)), .pc = r.pc};
}

// Whether the access `e` of another block is ordered before the running block's access now by
// a release of e's block that the running block has acquired.
struct Cover {
    race::Shadow& sh;
    Block& b;
    const race::Now& now;

    static bool covers(const Release& r, const Rec& e) {
        const bool one = !e.multi && !(e.tid & race::kWarpBit);
        // The releasing thread's own fence after the access (and so before its atomic).
        if (one && e.tid == r.tid && e.fences < r.t_fences) return true;
        // The releasing atomic itself (or another of its thread's at that point).
        if (one && Op(e.op) == Op::Atomic && e.tid == r.tid && e.fences == r.t_fences &&
            e.epoch == r.epoch)
            return true;
        // A fence in a later epoch before the atomic's: a barrier orders it after the access.
        if (r.fence_epoch > e.epoch) return true;
        // The releasing thread's fence in its atomic's epoch, after the barrier that ends e's.
        if (r.t_fenced_here && e.epoch < r.epoch) return true;
        // A fence in e's own epoch by e's thread, after it.
        if (e.epoch == r.fence_epoch && r.fences_by) {
            const std::vector<uint16_t>& f = *r.fences_by;
            if (one) return e.tid < f.size() && f[e.tid] > e.fences;
            return !f.empty() && *std::min_element(f.begin(), f.end()) > e.fences;
        }
        return false;
    }

    bool through(const ReleaseList& head, const Rec& e) {
        auto& idx = b.index[head.get()];
        if (idx.empty())
            for (const Release* r = head.get(); r; r = r->next.get()) idx[r->block].push_back(r);
        const auto it = idx.find(e.block);
        if (it == idx.end()) return false;
        for (const Release* r : it->second)
            if (covers(*r, e)) return true;
        return false;
    }

    bool operator()(const Rec& e) {
        for (const Block::Acquired& a : b.acquired)
            if (a.epoch < sh.epoch && through(a.head, e)) return true;
        if (!(now.id & race::kWarpBit) && now.id < b.by_thread.size()) {
            const Block::ThreadAcquired& t = b.by_thread[now.id];
            if (t.head && t.epoch == sh.epoch && b.fences[now.id] >= t.index && through(t.head, e))
                return true;
        }
        return false;
    }
};

// The hazard `op` by `now` makes with cell `c`, if any; then the access joins the cell, and
// `changed` says whether that changed it.
Found visit(race::Shadow& sh, Block& b, Cell& c, const race::Now& now, Op op, uintptr_t pc,
            uint16_t fences, bool& changed) {
    Found f;
    changed = false;
    f.now = op;
    const uint32_t me = b.block;
    Cover covered{sh, b, now};
    // Whether the accesses `x` of this block are ordered before this one.
    auto mine_before = [&](const Rec& x) {
        if (x.epoch != sh.epoch) return true;
        if (!x.lanes) return false;  // several warps: one of them is not
        const uint32_t warp = race::warp_of(x.tid);
        for (uint32_t m = x.lanes; m; m &= m - 1)
            if (!race::before(sh, now, uint16_t(warp * 32 + unsigned(__builtin_ctz(m))), x.clk))
                return false;
        return true;
    };
    auto hazard = [&](Op then, uint32_t block, uint16_t tid, uintptr_t at) {
        f.then = then;
        f.block = block;
        f.tid = tid;
        f.pc = at;
        return f;
    };
    // The last store.
    if (c.w_block) {
        if (c.w_block == me) {
            if (c.w_epoch == sh.epoch && !race::before(sh, now, c.w_tid, c.w_clk))
                return hazard(Op::Store, me, c.w_tid, c.w_pc);
        } else if (!covered(Rec{.block = c.w_block, .epoch = c.w_epoch, .clk = c.w_clk,
                                .lanes = 0, .tid = c.w_tid, .fences = c.w_fences,
                                .op = uint8_t(Op::Store), .multi = 0, .pc = c.w_pc})) {
            return hazard(Op::Store, c.w_block, c.w_tid, c.w_pc);
        }
    }
    // The loads and atomics since, where this access conflicts with them.
    auto check_kind = [&](Op kind, uint32_t block, const race::Readers& r, uint16_t kfences) -> bool {
        if (!block || r.epoch == 0) return false;
        if (block == me) {
            const uint16_t id = race::unordered_in(sh, now, r);
            if (id == race::kNoThread) return false;
            hazard(kind, me, id, id == r.x_tid ? r.x_pc : r.pc);
            return true;
        }
        if (covered(summary(block, r, kfences, kind))) return false;
        hazard(kind, block, r.tid, r.pc);
        return true;
    };
    if (op != Op::Atomic && check_kind(Op::Atomic, c.a_block, c.atomics, c.a_fences)) return f;
    if (op != Op::Load && check_kind(Op::Load, c.l_block, c.loads, c.l_fences)) return f;
    for (int i = 0; i < c.nx; ++i) {
        const Rec& x = c.x[i];
        if (Op(x.op) == op && op != Op::Store) continue;  // loads with loads, atomics with atomics
        if (!(x.block == me ? mine_before(x) : covered(x)))
            return hazard(Op(x.op), x.block, x.tid, x.pc);
    }
    // Join the history.
    // Another block's accesses join its record: a later epoch replaces it, the same one widens it.
    auto push_other = [&](const Rec& r) {
        for (int i = 0; i < c.nx; ++i) {
            Rec& x = c.x[i];
            if (x.block != r.block || x.op != r.op) continue;
            if (r.epoch > x.epoch) {
                x = r;
                changed = true;
            } else if (r.epoch == x.epoch) {
                const Rec was = x;
                if (x.tid != r.tid) x.multi = 1;
                x.lanes = race::warp_of(x.tid) == race::warp_of(r.tid) && x.lanes ? x.lanes | r.lanes : 0;
                x.fences = std::max(x.fences, r.fences);
                x.clk = std::max(x.clk, r.clk);
                changed = std::memcmp(&was, &x, sizeof x) != 0;
            }
            return;
        }
        changed = true;
        if (c.nx < kOtherRecs) c.x[c.nx++] = r;
        else c.x[c.xnext++ % kOtherRecs] = r;  // the oldest goes
    };
    // The first block to make accesses of a kind since the last store keeps their summary; the
    // others' go to records of their own.
    auto join = [&](uint32_t& block, race::Readers& r, uint16_t& kfences, Op kind) {
        if (block && block != me && r.epoch) {
            push_other(Rec{.block = me, .epoch = sh.epoch, .clk = now.clk, .lanes = now.lanes,
                           .tid = now.id, .fences = fences, .op = uint8_t(kind),
                           .multi = uint8_t(__builtin_popcount(now.lanes) > 1), .pc = pc});
            return;
        }
        const uint16_t was = kfences;
        if (block != me || r.epoch != sh.epoch) kfences = 0;
        changed |= block != me;
        block = me;
        changed |= race::add_reader(sh, r, now, pc);
        kfences = std::max(kfences, fences);
        changed |= kfences != was;
    };
    switch (op) {
        case Op::Store:
            changed = true;
            c.w_block = me;
            c.w_epoch = sh.epoch;
            c.w_clk = now.clk;
            c.w_tid = now.id;
            c.w_fences = fences;
            c.w_pc = pc;
            c.l_block = c.a_block = 0;
            c.nx = c.xnext = 0;
            break;
        case Op::Load: join(c.l_block, c.loads, c.l_fences, Op::Load); break;
        default: join(c.a_block, c.atomics, c.a_fences, Op::Atomic); break;
    }
    f.block = 0;
    return f;
}

[[noreturn]] void report(const race::Now& now, const Found& f, uintptr_t base, size_t alloc_bytes,
                         uintptr_t addr, size_t n, uintptr_t pc) {
    NoPreempt in;
    mem::set_scope(nullptr);  // what follows is the simulator's own work
    const exec::Fiber& me = *exec::tls_fiber;
    const dim3 gd = me.ctx.grid_dim;
    const uint32_t mine = me.ctx.block_idx.x + me.ctx.block_idx.y * gd.x +
                          me.ctx.block_idx.z * gd.x * gd.y + 1;
    const bool other_block = f.block != mine;
    const uint32_t ob = f.block - 1;
    char at[96];
    std::snprintf(at, sizeof at, "%zu-byte allocation at 0x%llx, byte offset %llu", alloc_bytes,
                  static_cast<unsigned long long>(base),
                  static_cast<unsigned long long>(addr - base));
    abandon_fiber(
        cudaErrorLaunchFailure,
        std::string("global memory race (") + race::kind_text(f.now, f.then) + ") on a " + at +
            " in block " + race::coords(me.ctx.block_idx) + ": " +
            race::accessor_text(now.id, true, f.now, n) + race::site_text(pc) + ", " +
            (other_block ? "block " + race::coords(uint3{ob % gd.x, ob / gd.x % gd.y, ob / (gd.x * gd.y)}) + " "
                         : std::string()) +
            race::accessor_text(f.tid, false, f.then, n) + race::site_text(f.pc) +
            race::missing_order_text(f.then, other_block, race::warp_of(f.tid) == now.warp));
}

}  // namespace

bool enabled() { return g_enabled.load(std::memory_order_relaxed) != 0; }

void set_enabled(int on) {
    g_enabled = on < 0 ? env_int("VXSIM_GLOBAL_RACECHECK", 1) != 0 : on != 0;
}

Cells* make_cells(size_t bytes) {
    const size_t words = (bytes + 3) / 4;
    auto* c = new Cells;
    c->bytes = bytes;
    c->words = static_cast<Cell*>(map_zeroed(words * sizeof(Cell)));
    c->bytes_of = static_cast<Cell*>(map_zeroed(words * 4 * sizeof(Cell)));
    if (!c->words || !c->bytes_of) {
        free_cells(c);
        return nullptr;
    }
    return c;
}

void free_cells(Cells* c) {
    if (!c) return;
    const size_t words = (c->bytes + 3) / 4;
    if (c->words) munmap(c->words, words * sizeof(Cell));
    if (c->bytes_of) munmap(c->bytes_of, words * 4 * sizeof(Cell));
    delete c;
}

void Block::begin(uint32_t linear_block, unsigned threads, uint64_t launch_stamp) {
    block = linear_block + 1;
    stamp = launch_stamp;
    fences.assign(threads, 0);
    ep_fences.assign(threads, 0);
    ep_of.assign(threads, 0);
    last_fence_epoch = prev_fence_epoch = 0;
    ++fence_version;
    fences_by.reset();
    seen.clear();
    acquired.clear();
    by_thread.assign(threads, ThreadAcquired{});
    index.clear();
}

void begin_grid() {
    Launch& l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    l.sync.clear();
    g_stamp.fetch_add(1, std::memory_order_relaxed);
}

uint64_t current_stamp() { return g_stamp.load(std::memory_order_relaxed); }

void access(race::Shadow& sh, Block& b, Cells& cells, uintptr_t base, const race::Now& now,
            uintptr_t a, size_t n, Op op, uintptr_t pc) {
    NoPreempt in;  // a cell's lock is never held by a preempted fiber
    uint16_t fences = 0;
    if (now.id & race::kWarpBit) {
        for (uint32_t m = now.lanes; m; m &= m - 1)
            fences = std::max(fences, b.fences[now.warp * 32 + unsigned(__builtin_ctz(m))]);
    } else {
        fences = b.fences[now.id];
    }
    const uintptr_t off = a - base, end = off + n;
    Found f;
    for (uintptr_t w = off / 4; w * 4 < end && !f.block; ++w) {
        Cell& wc = cells.words[w];
        bool changed;
        if (op == Op::Load && w * 4 >= off && w * 4 + 4 <= end) {
            // A load that changes nothing needs no hold on the cell: run it on a copy.
            Cell copy;
            if (read_copy(wc, copy) && copy.stamp == b.stamp && !copy.split &&
                !visit(sh, b, copy, now, op, pc, fences, changed).block && !changed)
                continue;
        }
        CellLock lock(wc);
        if (wc.stamp != b.stamp) renew(wc, b.stamp);
        const uintptr_t lo = std::max(off, w * 4), hi = std::min(end, w * 4 + 4);
        const bool whole = lo == w * 4 && hi == w * 4 + 4;
        if (!wc.split) {
            if (whole) {
                f = visit(sh, b, wc, now, op, pc, fences, changed);
                continue;
            }
            for (int i = 0; i < 4; ++i) copy_history(cells.bytes_of[w * 4 + i], wc);
            wc.split = 1;
        }
        for (uintptr_t x = lo; x < hi && !f.block; ++x)
            f = visit(sh, b, cells.bytes_of[x], now, op, pc, fences, changed);
        if (whole && op == Op::Store && !f.block) {
            copy_history(wc, cells.bytes_of[w * 4]);
            wc.split = 0;
        }
    }
    if (f.block) report(now, f, base, cells.bytes, a, n, pc);
}

void fence(race::Shadow& sh, Block& b) {
    const uint32_t t = sh.cur.tid;
    if (t >= b.fences.size()) return;
    ++b.fences[t];
    if (b.ep_of[t] != sh.epoch) {
        b.ep_of[t] = sh.epoch;
        b.ep_fences[t] = 0;
    }
    ++b.ep_fences[t];
    if (sh.epoch > b.last_fence_epoch) {
        b.prev_fence_epoch = b.last_fence_epoch;
        b.last_fence_epoch = sh.epoch;
    }
    ++b.fence_version;
    // The atomics this fence comes after acquire what they saw.
    for (const Block::Seen& s : b.seen) {
        if (!(s.epoch < sh.epoch || (s.tid == t && s.fences < b.fences[t]))) continue;
        bool have = false;
        for (Block::Acquired& a : b.acquired)
            if (a.head == s.head) {
                a.epoch = std::min(a.epoch, sh.epoch);
                have = true;
            }
        if (!have) b.acquired.push_back(Block::Acquired{sh.epoch, s.head});
        b.by_thread[t] = Block::ThreadAcquired{sh.epoch, b.fences[t], s.head};
    }
}

void atomic_before(race::Shadow& sh, Block& b, uintptr_t a) {
    const uint32_t t = sh.cur.tid;
    if (b.last_fence_epoch == 0 || t >= b.fences.size()) return;
    const uint32_t fence_epoch =
        b.last_fence_epoch < sh.epoch ? b.last_fence_epoch : b.prev_fence_epoch;
    const bool here = b.ep_of[t] == sh.epoch && b.ep_fences[t] > 0;
    if (fence_epoch == 0 && !here) return;  // no fence happens before this atomic
    if (fence_epoch && (b.fences_by_version != b.fence_version || b.fences_by_epoch != sh.epoch)) {
        // Each thread's fences by the end of fence_epoch: all but those of this epoch.
        auto f = std::make_shared<std::vector<uint16_t>>(b.fences);
        for (size_t u = 0; u < f->size(); ++u)
            if (b.ep_of[u] == sh.epoch) (*f)[u] = uint16_t((*f)[u] - b.ep_fences[u]);
        b.fences_by = std::move(f);
        b.fences_by_version = b.fence_version;
        b.fences_by_epoch = sh.epoch;
    }
    Launch& l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    ReleaseList& head = l.sync[a];
    if (const Release* h = head.get())
        if (h->block == b.block && h->epoch == sh.epoch && h->tid == t &&
            h->t_fences == b.fences[t] && h->t_fenced_here == here &&
            h->fence_epoch == fence_epoch && h->fences_by == (fence_epoch ? b.fences_by : nullptr))
            return;  // the same release again
    head = std::make_shared<const Release>(Release{b.block, sh.epoch, uint16_t(t), b.fences[t], here,
                                                   fence_epoch, fence_epoch ? b.fences_by : nullptr,
                                                   head});
}

void atomic_after(race::Shadow& sh, Block& b, uintptr_t a) {
    const uint32_t t = sh.cur.tid;
    if (t >= b.fences.size()) return;
    ReleaseList head;
    {
        Launch& l = L();
        std::lock_guard<std::mutex> lk(l.mu);
        const auto it = l.sync.find(a);
        if (it == l.sync.end()) return;
        head = it->second;
    }
    if (!head) return;
    for (Block::Seen& s : b.seen)
        if (s.tid == t && s.epoch == sh.epoch && s.fences == b.fences[t]) {
            s.head = head;  // a later view of the same thread at the same point
            return;
        }
    b.seen.push_back(Block::Seen{sh.epoch, uint16_t(t), b.fences[t], head});
}

}  // namespace vxsim::grace
