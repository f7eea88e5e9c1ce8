// Race detection within a block. Every byte of a worker's shared-memory mapping has a shadow cell
// that remembers the last store, and the loads and the atomics since it, each with the thread,
// its position in the block's synchronisation order and the code address. Two accesses to one
// byte by different threads, at least one a plain store or one a plain access and the other an
// atomic, are a hazard unless one happens before the other (atomics never conflict with each
// other):
// - a barrier (__syncthreads and its _count/_and/_or forms) orders everything before it in the
//   block before everything after it: it starts a new epoch, and cells of an older epoch are
//   ordered before any access of the current one;
// - within an epoch, threads of different warps are never ordered;
// - within a warp, a collective (__syncwarp, shuffle, vote, match, reduce) orders its lanes: each
//   lane keeps a vector clock over the lanes of its warp, joined at every collective it takes part
//   in.
// Two accessors are not a single thread: a wmma tile load or store is the warp's, with every lane
// of it a possible accessor of every element, so it is ordered against a lane only by a
// collective on the right side of it; and an asynchronous copy owns its destination from its issue
// until the wait that retires it, when it lands as the waiting thread's store, so any access to
// those bytes in between is a hazard, the issuing thread's own included.
// The verdict depends on the accesses and synchronisations between two barriers, not on the order
// the executor ran the threads in, so every lane order finds the same hazards. The cells of global
// memory (global_race.h) use the same logic within a block.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vxsim::race {

inline constexpr uint16_t kNoThread = 0xFFFF;
// An accessor with this bit is the whole warp of the low bits (a wmma tile access).
inline constexpr uint16_t kWarpBit = 0x8000;

enum class Op : uint8_t { Load, Store, Atomic, Flight };

// The accesses of one kind (loads, or atomics) of an epoch since its last store.
struct Readers {
    uint32_t epoch;      // 0: none
    uint16_t tid;        // the first accessor of the epoch
    uint16_t x_tid;      // an accessor from another warp than tid's, or kNoThread
    uint32_t warps;      // warps that made them
    // While one warp alone has: the lanes whose latest access was at the highest own clock seen,
    // and the others with the highest of their clocks. Exact whenever the lanes' own clocks
    // advance together (collectives over the whole warp).
    uint32_t max_lanes, max_clk;
    uint32_t below_lanes, below_clk;
    uintptr_t pc, x_pc;
};

// One byte's history in the current epoch.
struct Cell {
    uint32_t w_epoch;       // epoch of the last store (0: none)
    uint32_t w_clk;         // its accessor's own clock at the store
    uint16_t w_tid;         // the storing thread (linear index in the block) or warp
    uint16_t flight_tid;    // the thread whose asynchronous copy has this byte in flight
    uint32_t flight_block;  // the block serial of that copy (0: none in flight)
    uintptr_t w_pc, flight_pc;
    Readers loads, atomics;
};

// A warp's clocks in the current epoch. While every collective of the epoch has taken in the
// whole warp, its lanes' clocks move together and are implicit: after `gen` collectives a lane's
// own clock is gen + 1 and every other lane's entry gen. A collective over part of the warp makes
// them explicit, a vector per lane, for the rest of the epoch.
struct WarpClock {
    uint32_t gen = 0;
    bool explicit_ = false;
    unsigned lanes = 0;  // the lanes the warp has
};

// The running thread, as the detector sees it.
struct Thread {
    uint32_t tid = 0, warp = 0, lane = 0;
    const WarpClock* wc = nullptr;
    const uint32_t* clock = nullptr;  // its explicit vector clock: one entry per lane of its warp

    // What this thread knows of lane `l`'s clock, and its own.
    uint32_t entry(uint32_t l) const { return wc->explicit_ ? clock[l] : wc->gen; }
    uint32_t own() const { return wc->explicit_ ? clock[lane] : wc->gen + 1; }
};

// Who is accessing now: the running thread, or (a wmma tile) its whole warp.
struct Now {
    uint16_t id;     // thread index, or kWarpBit | warp
    uint32_t warp;
    uint32_t lanes;  // the lanes that may make the access
    uint32_t clk;    // the highest own clock among them
};

// Per worker: the cells over its shared-memory mapping and the running block's clocks.
struct Shadow {
    uintptr_t base = 0;
    size_t size = 0;
    Cell* words = nullptr;    // a cell per 4-byte word
    Cell* cells = nullptr;    // a cell per byte, for the words that are split
    uint8_t* split = nullptr; // per word
    uint32_t epoch = 0;
    uint32_t block_serial = 0;  // bumped per block: a copy in flight lives no longer than its block
    unsigned nthreads = 0;
    std::vector<WarpClock> warps;
    std::vector<uint32_t> clocks;  // [thread][lane of its warp], for warps whose clocks are explicit
    Thread cur;

    void init(uintptr_t mapping_lo, size_t mapping_size);
    // A new block starts: a fresh epoch and fresh clocks for `threads` threads.
    void begin_block(unsigned threads);
    // A barrier completed.
    void next_epoch();
    // A collective of `mask` lanes of `warp` completed.
    void join(unsigned warp, unsigned mask);
    // The running thread changes.
    void enter(unsigned tid) {
        cur.tid = tid;
        cur.warp = tid / 32;
        cur.lane = tid % 32;
        cur.wc = &warps[cur.warp];
        cur.clock = &clocks[size_t(tid) * 32];
    }

    // The least that any lane of `warp` other than `k` knows of lane k's clock.
    uint32_t known(unsigned warp, unsigned k) const;
    // The least that any lane of `warp` knows of any other lane's clock.
    uint32_t known_all(unsigned warp) const;

    Now thread_now() const {
        return Now{uint16_t(cur.tid), cur.warp, 1u << cur.lane, cur.own()};
    }
    Now warp_now(unsigned warp) const;
};

// Whether the detector is on (VXSIM_RACECHECK, default on; vxsim_set_racecheck): read at each
// block's start. -1 restores the environment's setting.
bool enabled();
void set_enabled(int on);

// A hazard between the access now and an earlier one by `other` (a thread, or kWarpBit | warp).
struct Hazard {
    Op now, then;
    uint16_t other;
    uintptr_t other_pc;
};

// Fails the running block with a shared-memory hazard's text; never returns.
[[noreturn]] void report(Shadow& sh, const Now& now, const Hazard& h, uintptr_t addr, size_t n,
                         uintptr_t pc);

// The warp of an accessor (a thread, or kWarpBit | warp).
inline uint32_t warp_of(uint16_t id) { return id & kWarpBit ? id & ~kWarpBit : id / 32u; }

// Texts the shared and global reports share: the kind; "thread (x,y,z) loads 4 byte(s) at " for
// the access now and "thread (x,y,z) stored at " for the earlier one (threads named by their
// index in the running block, which every block of a launch shares); the code address's site;
// and what the two accesses lack between them.
const char* kind_text(Op now, Op then);
std::string accessor_text(uint16_t id, bool now, Op op, size_t n);
std::string site_text(uintptr_t pc);
std::string missing_order_text(Op then, bool other_block, bool same_warp);
std::string coords(const uint3& v);

// Whether the access by `id` at `clk` of the current epoch happens before the access `now`.
inline bool before(const Shadow& sh, const Now& now, uint16_t id, uint32_t clk) {
    if (id == now.id && !(id & kWarpBit)) return true;  // one thread, in program order
    const uint32_t warp = warp_of(id);
    if (warp != now.warp) return false;
    if (!(now.id & kWarpBit)) {
        const Thread& t = sh.cur;
        if (!(id & kWarpBit)) return t.entry(id % 32u) >= clk;
        // Any lane but this one may have made it.
        if (!t.wc->explicit_) return (t.wc->lanes & ~(1u << t.lane)) == 0 || t.wc->gen >= clk;
        for (unsigned l = 0, m = t.wc->lanes & ~(1u << t.lane); m; m &= m - 1) {
            l = unsigned(__builtin_ctz(m));
            if (t.entry(l) < clk) return false;
        }
        return true;
    }
    // Now is the warp's: every lane of it must know the access.
    return (id & kWarpBit ? sh.known_all(warp) : sh.known(warp, id % 32u)) >= clk;
}

// The first accessor in `r` (of the current epoch) not ordered before `now`, or kNoThread.
inline uint16_t unordered_in(const Shadow& sh, const Now& now, const Readers& r) {
    if (r.epoch != sh.epoch) return kNoThread;
    if (r.warps & ~(1u << now.warp)) {
        return warp_of(r.tid) != now.warp ? r.tid : r.x_tid;
    }
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t lanes = pass ? r.below_lanes : r.max_lanes;
        const uint32_t clk = pass ? r.below_clk : r.max_clk;
        for (uint32_t m = lanes; m; m &= m - 1) {
            const uint16_t id = uint16_t(now.warp * 32 + unsigned(__builtin_ctz(m)));
            if (!before(sh, now, id, clk)) return id;
        }
    }
    return kNoThread;
}

// Adds the access `now` to `r`; returns whether `r` changed.
inline bool add_reader(const Shadow& sh, Readers& r, const Now& now, uintptr_t pc) {
    const uint32_t mine = 1u << now.warp;
    if (r.epoch != sh.epoch) {
        r = Readers{sh.epoch, now.id, kNoThread, mine, now.lanes, now.clk, 0, 0, pc, 0};
        return true;
    }
    if (r.warps == mine) {
        if (now.clk > r.max_clk) {
            r.below_lanes |= r.max_lanes & ~now.lanes;
            r.below_clk = r.max_clk;
            r.max_lanes = now.lanes;
            r.max_clk = now.clk;
        } else if (now.clk == r.max_clk) {
            if ((r.max_lanes & now.lanes) == now.lanes) return false;
            r.max_lanes |= now.lanes;
        } else {
            if ((r.below_lanes & now.lanes) == now.lanes && now.clk <= r.below_clk) return false;
            r.below_lanes |= now.lanes;
            if (now.clk > r.below_clk) r.below_clk = now.clk;
        }
        return true;
    }
    const bool x_needed = warp_of(r.tid) != now.warp && r.x_tid == kNoThread;
    if ((r.warps & mine) && !x_needed) return false;
    r.warps |= mine;
    if (x_needed) {
        r.x_tid = now.id;
        r.x_pc = pc;
    }
    return true;
}

// The hazard the access `op` by `now` makes with the cell's history, if any (Hazard::other is
// kNoThread when there is none); then the access joins the history. Ordered accesses pass
// their order on: what is ordered before a store is ordered before whatever the store is.
inline Hazard access_cell(const Shadow& sh, Cell& c, const Now& now, Op op, uintptr_t pc) {
    const uint32_t e = sh.epoch;
    Hazard h{op, Op::Store, kNoThread, 0};
    if (c.flight_block == sh.block_serial && c.flight_block != 0)
        return Hazard{op, Op::Flight, c.flight_tid, c.flight_pc};
    if (c.w_epoch == e && !before(sh, now, c.w_tid, c.w_clk))
        return Hazard{op, Op::Store, c.w_tid, c.w_pc};
    if (op != Op::Atomic) {
        const uint16_t a = unordered_in(sh, now, c.atomics);
        if (a != kNoThread)
            return Hazard{op, Op::Atomic, a, a == c.atomics.x_tid ? c.atomics.x_pc : c.atomics.pc};
    }
    if (op != Op::Load) {
        const uint16_t l = unordered_in(sh, now, c.loads);
        if (l != kNoThread)
            return Hazard{op, Op::Load, l, l == c.loads.x_tid ? c.loads.x_pc : c.loads.pc};
    }
    switch (op) {
        case Op::Store:
            c.w_epoch = e;
            c.w_clk = now.clk;
            c.w_tid = now.id;
            c.w_pc = pc;
            c.loads.epoch = 0;
            c.atomics.epoch = 0;
            break;
        case Op::Load: add_reader(sh, c.loads, now, pc); break;
        default: add_reader(sh, c.atomics, now, pc); break;
    }
    return h;
}

// Splits or visits the cells of [a, a + n): a word accessed whole keeps one cell; a part of a
// word splits it into a cell per byte, which a later store of the whole word, leaving its bytes
// with one history again, joins back. `visit(cell)` returns whether to go on.
template <class Visit>
inline void for_cells(Cell* words, Cell* bytes, uint8_t* split, uintptr_t off, size_t n, bool store,
                      Visit&& visit) {
    const uintptr_t end = off + n;
    for (uintptr_t w = off / 4; w * 4 < end; ++w) {
        const uintptr_t lo = off > w * 4 ? off : w * 4, hi = end < w * 4 + 4 ? end : w * 4 + 4;
        const bool whole = lo == w * 4 && hi == w * 4 + 4;
        if (!split[w]) {
            if (whole) {
                visit(words[w]);
                continue;
            }
            for (int i = 0; i < 4; ++i) bytes[w * 4 + i] = words[w];
            split[w] = 1;
        }
        for (uintptr_t b = lo; b < hi; ++b) visit(bytes[b]);
        if (whole && store) {
            words[w] = bytes[w * 4];
            split[w] = 0;
        }
    }
}

// One access to shared memory by `now`.
inline void access(Shadow& sh, const Now& now, uintptr_t a, size_t n, Op op, uintptr_t pc) {
    for_cells(sh.words, sh.cells, sh.split, a - sh.base, n, op == Op::Store, [&](Cell& c) {
        const Hazard h = access_cell(sh, c, now, op, pc);
        if (h.other != kNoThread) report(sh, now, h, a, n, pc);
    });
}

// The running thread's own access.
inline void access(Shadow& sh, uintptr_t a, size_t n, Op op, uintptr_t pc) {
    access(sh, sh.thread_now(), a, n, op, pc);
}

// An asynchronous copy by the running thread into [a, a + n): issued (its destination is then
// in flight), or landed at the wait that retires it.
void async_issue(Shadow& sh, uintptr_t a, size_t n, uintptr_t pc);
void async_land(Shadow& sh, uintptr_t a, size_t n, uintptr_t pc);

}  // namespace vxsim::race
