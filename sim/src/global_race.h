// Hazards in global memory within one launch. Every device or pinned allocation that checked kernel
// code touches gets a shadow cell per 4-byte word (a cell per byte where parts of a word are
// accessed apart), stamped with the launch it belongs to, so cells of older launches read as
// empty and nothing is reset between launches.
// - Within a block the rules are shared memory's (race.h): barriers, and within a warp its
//   collectives, order accesses; any other pair of accesses to one byte, at least one a store or
//   one plain and one atomic, is a hazard.
// - Between blocks the only order is the one a last-block ticket builds: the writer's accesses,
//   a __threadfence they happen before, then an atomic that the fence happens before (a release);
//   on the reader's side an atomic on the same address that comes later (it observes the
//   release), a __threadfence it happens before, then the accesses that fence happens before (an
//   acquire). "Happens before" within a block is the barrier order and a thread's own program
//   order; the lanes' clocks are not consulted across blocks, which can only err towards a
//   report.
// A cell keeps the last store, the loads and the atomics since it of the first block that made
// them, and those of a few other blocks; a store is checked against all of those. A load that
// would change nothing in a cell (the usual case for data many threads read) is decided on a
// consistent copy of it, without taking the cell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "race.h"

namespace vxsim::grace {

using race::Op;

// The accesses of one kind by another block than the one a cell's summaries belong to.
struct Rec {
    uint32_t block;   // linear block index + 1 (0: none)
    uint32_t epoch;   // in its block's epochs
    uint32_t clk;     // the highest own clock of its accessors
    uint32_t lanes;   // its accessors, lanes of the warp of `tid`; 0 when several warps made them
    uint16_t tid;     // its first accessor (a thread, or race::kWarpBit | warp)
    uint16_t fences;  // the most fences an accessor had made before
    uint8_t op;       // Op::Load or Op::Atomic
    uint8_t multi;    // several threads made them
    uintptr_t pc;
};

inline constexpr int kOtherRecs = 4;

struct Cell {
    // Even while the cell is free, odd while a writer holds it; a reader that sees it unchanged
    // around its copy has a consistent one.
    std::atomic<uint32_t> seq;
    uint8_t split;   // its bytes have cells of their own
    uint8_t nx, xnext;
    uint64_t stamp;  // the launch it belongs to; a cell of another launch is empty
    // The last store.
    uint32_t w_block, w_epoch, w_clk;
    uint16_t w_tid, w_fences;
    uintptr_t w_pc;
    // The loads and the atomics since, of the blocks named (0: none).
    uint32_t l_block, a_block;
    uint16_t l_fences, a_fences;
    race::Readers loads;
    // What follows is read only where the cell has atomics or other blocks' records, so a cell
    // of data one block touches costs the lines above.
    race::Readers atomics;
    Rec x[kOtherRecs];  // loads and atomics of other blocks, the oldest dropped first
};
inline constexpr size_t kCellHead = offsetof(Cell, atomics);

// One allocation's cells.
struct Cells {
    size_t bytes = 0;
    Cell* words = nullptr;
    Cell* bytes_of = nullptr;  // 4 per word, used where a word is split
};
Cells* make_cells(size_t bytes);  // null when no shadow can be mapped: the block is unchecked
void free_cells(Cells* c);

// A release: an atomic by `tid` of `block` at epoch `epoch` that a __threadfence happens before.
struct Release {
    uint32_t block, epoch;
    uint16_t tid, t_fences;  // the releasing thread and the fences it had made
    bool t_fenced_here;      // one of them in this epoch
    uint32_t fence_epoch;    // the latest epoch before this one with a fence in the block (0: none)
    std::shared_ptr<const std::vector<uint16_t>> fences_by;  // each thread's fences by its end
    std::shared_ptr<const Release> next;  // the sync object's older releases
};
using ReleaseList = std::shared_ptr<const Release>;

// A block's synchronisation state on the worker that runs it.
struct Block {
    uint32_t block = 0;  // linear index + 1
    uint64_t stamp = 0;
    std::vector<uint16_t> fences;      // per thread: fences made
    std::vector<uint16_t> ep_fences;   // per thread: those made in ep_of[thread]
    std::vector<uint32_t> ep_of;
    uint32_t last_fence_epoch = 0, prev_fence_epoch = 0;
    uint64_t fence_version = 0;
    std::shared_ptr<const std::vector<uint16_t>> fences_by;  // cached for a release
    uint64_t fences_by_version = ~0ull;
    uint32_t fences_by_epoch = 0;
    // Atomics that saw releases, waiting for a fence they happen before.
    struct Seen {
        uint32_t epoch;
        uint16_t tid, fences;
        ReleaseList head;
    };
    std::vector<Seen> seen;
    // What the block has acquired: lists whose releases order the block's accesses after a
    // barrier (by epoch) or a thread's own later accesses (by its fence count).
    struct Acquired {
        uint32_t epoch;
        ReleaseList head;
    };
    std::vector<Acquired> acquired;
    struct ThreadAcquired {
        uint32_t epoch = 0;
        uint16_t index = 0;  // the fence's number in its thread
        ReleaseList head;
    };
    std::vector<ThreadAcquired> by_thread;
    // Per list head: its releases by block, built when first needed.
    std::unordered_map<const Release*, std::unordered_map<uint32_t, std::vector<const Release*>>> index;

    void begin(uint32_t linear_block, unsigned threads, uint64_t launch_stamp);
};

// Whether global hazards are checked (VXSIM_GLOBAL_RACECHECK, default on; vxsim_set_global_racecheck;
// needs the shared-memory detector on too). -1 restores the environment's setting.
bool enabled();
void set_enabled(int on);

// A launch starts: a new stamp for its cells; its releases start afresh.
void begin_grid();
uint64_t current_stamp();

// An access by `now` of the running block to [a, a + n), `off` bytes into the allocation whose
// cells are `cells`.
void access(race::Shadow& sh, Block& b, Cells& cells, uintptr_t base, const race::Now& now,
            uintptr_t a, size_t n, Op op, uintptr_t pc);

// A __threadfence by the running thread.
void fence(race::Shadow& sh, Block& b);

// Around an atomic on global memory at `a` by the running thread: before it, a release if a fence
// happens before it; after it, what it saw, for the fences that come after.
void atomic_before(race::Shadow& sh, Block& b, uintptr_t a);
void atomic_after(race::Shadow& sh, Block& b, uintptr_t a);

}  // namespace vxsim::grace
