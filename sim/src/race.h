// Shared-memory race detection. Every byte of a worker's shared-memory mapping has a shadow cell
// that remembers the last store and the loads since it, each with the thread, its position in
// the block's synchronisation order and the code address. Two accesses to one byte by different
// threads, at least one a store and neither atomic, are a hazard unless one happens before the
// other:
// - a barrier (__syncthreads and its _count/_and/_or forms) orders everything before it in the
//   block before everything after it: it starts a new epoch, and cells of an older epoch are
//   ordered before any access of the current one;
// - within an epoch, threads of different warps are never ordered;
// - within a warp, a collective (__syncwarp, shuffle, vote, match, the wmma operations) orders
//   its lanes: each lane keeps a vector clock over the lanes of its warp, joined at every
//   collective it takes part in.
// The verdict depends on the accesses and synchronisations between two barriers, not on the order
// the executor ran the threads in, so every lane order finds the same hazards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxsim::race {

inline constexpr uint16_t kNoThread = 0xFFFF;

// One byte's history in the current epoch.
struct Cell {
    uint32_t w_epoch;      // epoch of the last store (0: none)
    uint32_t w_clk;        // its thread's own clock at the store
    uint16_t w_tid;        // the storing thread (linear index in the block)
    uint16_t r_tid;        // the first loading thread of r_epoch
    uint16_t x_tid;        // a loading thread from another warp than r_tid's, or kNoThread
    uint16_t pad;
    uint32_t r_epoch;      // epoch of the loads below (0: none since the last store)
    uint32_t r_warps;      // warps that loaded it
    // While one warp alone has loaded it: the lanes whose latest load was at the highest own
    // clock seen, and the others with the highest of their clocks. Exact whenever the lanes'
    // own clocks advance together (collectives over the whole warp).
    uint32_t max_lanes, max_clk;
    uint32_t below_lanes, below_clk;
    uintptr_t w_pc, r_pc, x_pc;  // code addresses of those accesses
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

enum class Kind { ReadAfterWrite, WriteAfterRead, WriteAfterWrite };

// Per worker: the cells over its shared-memory mapping and the running block's clocks.
struct Shadow {
    uintptr_t base = 0;
    size_t size = 0;
    Cell* words = nullptr;    // a cell per 4-byte word
    Cell* cells = nullptr;    // a cell per byte, for the words that are split
    uint8_t* split = nullptr; // per word
    uint32_t epoch = 0;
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
};

// Whether the detector is on (VXSIM_RACECHECK, default on; vxsim_set_racecheck): read at each
// block's start. -1 restores the environment's setting.
bool enabled();
void set_enabled(int on);

// Fails the running block with the hazard's text; never returns.
[[noreturn]] void report(Shadow& sh, Kind kind, uintptr_t addr, size_t n, uintptr_t pc,
                         uint32_t other_tid, uintptr_t other_pc);

// Whether the access (tid, clk) of the current epoch happens before the running thread's now.
inline bool ordered(const Thread& t, uint32_t tid, uint32_t clk) {
    if (tid == t.tid) return true;
    if (tid / 32 != t.warp) return false;
    return t.entry(tid % 32) >= clk;
}

// First lane of `lanes` (other than the running one) whose load is not ordered before it.
inline int unordered_lane(const Thread& t, uint32_t lanes, uint32_t clk) {
    lanes &= ~(1u << t.lane);
    while (lanes) {
        const int l = __builtin_ctz(lanes);
        if (t.entry(l) < clk) return l;
        lanes &= lanes - 1;
    }
    return -1;
}

inline void store_cell(Shadow& sh, Cell& c, uintptr_t addr, size_t n, uintptr_t pc) {
    const Thread& t = sh.cur;
    const uint32_t e = sh.epoch;
    if (c.w_epoch == e && !ordered(t, c.w_tid, c.w_clk))
        report(sh, Kind::WriteAfterWrite, addr, n, pc, c.w_tid, c.w_pc);
    if (c.r_epoch == e) {
        const uint32_t mine = 1u << t.warp;
        if (c.r_warps & ~mine) {
            const bool first_other = c.r_tid / 32 != t.warp;
            report(sh, Kind::WriteAfterRead, addr, n, pc, first_other ? c.r_tid : c.x_tid,
                   first_other ? c.r_pc : c.x_pc);
        }
        int l = unordered_lane(t, c.max_lanes, c.max_clk);
        if (l < 0) l = unordered_lane(t, c.below_lanes, c.below_clk);
        if (l >= 0) report(sh, Kind::WriteAfterRead, addr, n, pc, t.warp * 32 + l, c.r_pc);
    }
    // Loads ordered before this store are ordered before whatever this store is ordered before.
    c.w_epoch = e;
    c.w_clk = t.own();
    c.w_tid = uint16_t(t.tid);
    c.w_pc = pc;
    c.r_epoch = 0;
}

inline void load_cell(Shadow& sh, Cell& c, uintptr_t addr, size_t n, uintptr_t pc) {
    const Thread& t = sh.cur;
    const uint32_t e = sh.epoch;
    if (c.w_epoch == e && !ordered(t, c.w_tid, c.w_clk))
        report(sh, Kind::ReadAfterWrite, addr, n, pc, c.w_tid, c.w_pc);
    const uint32_t clk = t.own(), lane = 1u << t.lane, mine = 1u << t.warp;
    if (c.r_epoch != e) {
        c.r_epoch = e;
        c.r_warps = mine;
        c.r_tid = uint16_t(t.tid);
        c.r_pc = pc;
        c.x_tid = kNoThread;
        c.max_lanes = lane;
        c.max_clk = clk;
        c.below_lanes = 0;
        c.below_clk = 0;
        return;
    }
    if (c.r_warps == mine) {
        if (clk > c.max_clk) {
            c.below_lanes |= c.max_lanes;
            c.below_clk = c.max_clk;
            c.max_lanes = lane;
            c.max_clk = clk;
        } else if (clk == c.max_clk) {
            c.max_lanes |= lane;
        } else {
            c.below_lanes |= lane;
            if (clk > c.below_clk) c.below_clk = clk;
        }
        return;
    }
    c.r_warps |= mine;
    if (c.r_tid / 32 != t.warp && c.x_tid == kNoThread) {
        c.x_tid = uint16_t(t.tid);
        c.x_pc = pc;
    }
}

// One access of the running thread to shared memory. A word accessed whole keeps one cell; a
// part of a word splits it into a cell per byte, which a later store of the whole word, leaving
// its bytes with one history again, joins back.
inline void access(Shadow& sh, uintptr_t a, size_t n, bool store, uintptr_t pc) {
    const uintptr_t off = a - sh.base, end = off + n;
    for (uintptr_t w = off / 4; w * 4 < end; ++w) {
        const uintptr_t lo = off > w * 4 ? off : w * 4, hi = end < w * 4 + 4 ? end : w * 4 + 4;
        const bool whole = lo == w * 4 && hi == w * 4 + 4;
        if (!sh.split[w]) {
            if (whole) {
                if (store) store_cell(sh, sh.words[w], a, n, pc);
                else load_cell(sh, sh.words[w], a, n, pc);
                continue;
            }
            for (int i = 0; i < 4; ++i) sh.cells[w * 4 + i] = sh.words[w];
            sh.split[w] = 1;
        }
        for (uintptr_t b = lo; b < hi; ++b) {
            if (store) store_cell(sh, sh.cells[b], a, n, pc);
            else load_cell(sh, sh.cells[b], a, n, pc);
        }
        if (whole && store) {
            sh.words[w] = sh.cells[w * 4];
            sh.split[w] = 0;
        }
    }
}

}  // namespace vxsim::race
