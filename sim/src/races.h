// The race detector's front ends: shared memory (a cell per word of the worker's mapping, fresh
// for every block) and global memory (a cell per word of every allocation a checked kernel
// touches, fresh for every launch), both over one history (history.h) and one happens-before
// (order.h). Each worker keeps one Detector for the block it runs.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contests.h"
#include "history.h"
#include "order.h"

namespace vxsim::races {

using history::Kind;

// Whether races are looked for (VXSIM_RACECHECK, default on), and in global memory too
// (VXSIM_GLOBAL_RACECHECK, default on). -1 restores the environment's setting.
bool enabled();
void set_enabled(int on);
bool global_enabled();
void set_global_enabled(int on);

// Whether the fiber running on this worker thread has a store (or volatile access) waiting to be
// settled: the watchdog leaves it running until it is (signal-safe).
bool store_pending_on_this_thread();

// One allocation's cells.
struct Cells {
    size_t bytes = 0;
    history::Cell* words = nullptr;
    const char* object = nullptr;  // static data: the loaded object whose segment it is
};
Cells* make_cells(size_t bytes);  // null when no shadow can be mapped: the block is unchecked
void free_cells(Cells* c);

// A launch starts: every global cell and sync variable of earlier launches reads as empty.
void begin_grid();
// A launch ended: a contest still open (a load whose thread exited before a later atomic met
// it) is its failure, as a text; "" when there is none.
std::string end_grid(dim3 grid, dim3 block);

// The device header names the first three by number.
enum class AtomicKind : uint8_t {
    Rmw = 0,       // reads and writes (add, max, ...)
    Cas = 1,       // compare-and-swap: also validates the thread's loads of the word since its barrier
    Exchange = 2,  // writes; reads only what it returns
    Load = 3,      // an atomic or volatile load
    Store = 4,     // an atomic or volatile store
    // A maximum or minimum: reads and writes, but what it returns is seldom what its thread goes
    // by (a ticket, a slot, a lock's swap is), so the thread is not taken to follow the atomics
    // before it, only what it acquired of them (the last block that clears a maximum fences).
    Extremum = 5,
};

class Detector {
public:
    // The worker's shared-memory mapping.
    void init(uintptr_t mapping_lo, size_t mapping_size);
    // A block starts on this worker (global: whether global memory is checked too).
    void begin_block(uint32_t linear_block, unsigned threads, bool global, dim3 grid, dim3 block);
    // The running block ended: a contest it left open fails it (the text; "" when none).
    std::string end_block();
    // The launch ended (called with the workers idle): its groups go back to the system.
    void drop_launch();
    // The running thread changes: a deferred load of the one leaving (the only thing a fiber
    // can be switched out with) waits for it to come back.
    void enter(unsigned tid);
    void leave();
    bool global() const { return global_; }
    const order::BlockOrder& order() const { return order_; }

    // A store waits for the thread's next access or synchronisation, where its bytes are known.
    bool pending() const { return npending_ != 0 || atomic_deferred_; }
    void settle();
    // A fiber left without settling (a fault): its cells are released unjudged.
    void drop_pending();

    // The running thread's access (or, `warp`, its warp's: a wmma tile) to shared memory at `a`
    // or to the global allocation at `base` with `cells`. A store's hazards with other stores
    // are decided when its bytes are known: `written` when they already are (a copy the
    // simulator made for the thread), else at settle(); `opaque` when they never will be.
    void shared_access(uintptr_t a, size_t n, Kind k, uintptr_t pc, bool warp = false, bool written = false,
                       bool opaque = false);
    void global_access(Cells& cells, uintptr_t base, uintptr_t a, size_t n, Kind k, uintptr_t pc,
                       bool warp = false, bool written = false, bool opaque = false);

    // An atomic of the running thread, around the operation itself: its cells are held from
    // begin to end, so the order of atomics on a word is the order they took effect in.
    void atomic_begin(Cells* cells, uintptr_t base, uintptr_t a, size_t n, AtomicKind k, uintptr_t pc);
    void atomic_end(bool wrote);
    // A volatile access is made after its hook, with no call after it: its end waits for the
    // thread's next access or synchronisation, as a store's bytes do.
    void defer_atomic_end();
    // The watchdog's nudge while the thread holds words: a deferred load lets them go (true), so
    // that the fiber can be preempted; anything else keeps them (false).
    bool unhold();

    void fence(bool device);
    void barrier();
    // Thread `tid` is at a barrier (the running thread arriving, or one waiting there): a load it
    // can no longer validate is a race now, before the barrier's other checks.
    void at_barrier(unsigned tid);
    void collective(unsigned warp, unsigned mask);
    // The running thread exits.
    void thread_exit();

    // An asynchronous copy of the running thread: issued (the destination in flight, the source
    // read and in flight), and landed at the wait that retires it (the destination stored, the
    // source read again, by the waiting thread).
    // `n` bytes of the destination, `copied` of them from the source (global memory, with its
    // cells; null when no cells are kept). At the issue the source's load was checked already.
    void async_issue(uintptr_t dst, size_t n, Cells* src_cells, uintptr_t src_base, uintptr_t src,
                     size_t copied, uintptr_t pc);
    void async_land(uintptr_t dst, size_t n, Cells* src_cells, uintptr_t src_base, uintptr_t src,
                    size_t copied, uintptr_t pc);

private:
    struct Sink;
    struct Word {
        history::Cell* cell;
        uintptr_t addr;  // the word's address
        uint8_t mask;    // its bytes the access covers
    };
    struct Target {  // where an access falls: shared memory, or an allocation
        bool shared;
        Cells* cells;
        uintptr_t base;
    };
    history::Cell* cell_at(const Target& t, uintptr_t word);
    void lock(const Target& t, history::Cell* c);
    void unlock(const Target& t, history::Cell* c);
    history::Access access_of(Kind k, uint8_t mask, bool warp, uintptr_t pc) const;
    uint32_t site_of(uintptr_t pc) const;
    history::Arena& arena(const Target& t) { return t.shared ? shared_arena_ : global_arena_; }
    // `record` false: checked, not added (a copy's issue checks what it will store).
    void access(const Target& t, uintptr_t a, size_t n, Kind k, uintptr_t pc, bool warp, bool written,
                bool opaque, bool record = true);
    void remove_mark(const Target& t, uintptr_t a, size_t n, Kind k);
    [[noreturn]] void report(const Target& t, uintptr_t addr, size_t n, const history::Access& a,
                             const history::Found& f, const char* extra = "");
    std::string where(const Target& t, uintptr_t addr) const;
    contests::Party party(const history::Access& a) const;
    void fail_due(order::Time through, uint16_t tid);

    order::BlockOrder order_;
    static constexpr size_t kSiteCache = 64;
    mutable uintptr_t site_pcs_[kSiteCache] = {};
    mutable uint32_t sites_[kSiteCache] = {};
    bool global_ = false;
    dim3 grid_{}, block_dim_{};
    uintptr_t map_lo_ = 0;
    size_t map_size_ = 0;
    history::Cell* shared_cells_ = nullptr;
    uint32_t shared_gen_ = 0;
    uint32_t global_gen_ = 0;  // the launch the global arena's groups belong to
    history::Arena shared_arena_, global_arena_;
    order::SyncTable* shared_sync_ = nullptr;

    // The store waiting for its bytes.
    struct PendingWord {
        Word w;
        history::PendingStore ps;
    };
    Target pending_target_{};
    history::Access pending_access_{};
    size_t pending_bytes_ = 0;
    uintptr_t pending_addr_ = 0;
    // A store waits for its bytes in as many words as a struct of kPendingBytes spans.
    static constexpr size_t kPendingBytes = 64;
    PendingWord pending_[kPendingBytes / 4 + 1];
    int npending_ = 0;
    history::PendingStore pending_ps_;  // the word being judged

    // The atomic in progress, and its location: address and size, which its releases and
    // acquisitions go by (a byte flag's release is not taken by a load of its neighbour).
    Target atomic_target_{};
    Word atomic_words_[2];
    int natomic_ = 0;
    uintptr_t atomic_location_ = 0;
    AtomicKind atomic_kind_ = AtomicKind::Rmw;
    bool atomic_deferred_ = false;
    bool atomic_unheld_ = false;
    // Deferred loads of fibers switched out, by thread.
    struct Parked {
        bool active = false;
        Target target;
        Word words[2];
        int n;
        AtomicKind kind;
        bool unheld;  // its words let go (a global load): taken again when it settles
        uintptr_t location;
    };
    std::vector<Parked> parked_;
};

}  // namespace vxsim::races
