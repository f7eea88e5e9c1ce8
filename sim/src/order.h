// Happens-before within one launch: what each thread of the running block knows of every
// thread's accesses, from program order, barriers, warp collectives, and release and acquire
// through fences and atomics.
//
// Time is a clock per block that moves at each of its synchronisations (a barrier, a warp
// collective, a fence) and stamps every access, so that the accesses of a thread before one of
// its synchronisations carry times no later than that synchronisation's own. A thread knows:
// - its own accesses (program order);
// - every access of its block up to the block's last barrier;
// - the lanes of its warp up to their last warp collective with it (a vector clock over the
//   lanes, implicit while every collective of the epoch took in the whole warp);
// - what the threads it met in a barrier or collective knew;
// - what it acquired. An access that happens before a fence is fenced; an atomic that writes
//   releases what its thread knows to be fenced (by a __threadfence, for every block; by
//   __threadfence_block too, for its own block). An atomic that reads takes what was released
//   at its address before it (in the order the atomics of that word took effect), and the
//   thread acquires it at its next fence (of the scope the release reaches); a barrier, as a
//   block-scope fence of every thread, acquires the block's own releases.
// What is known of other blocks is kept, per block, as a barrier time (every access up to it)
// and per-thread times beyond it.
// A strong read (an atomic or volatile load) observes the atomic writes of its word before it:
// from the thread's next fence (a barrier is one), whatever follows (the thread's program order,
// the threads it meets later) follows those writes, for that word alone (PTX's observation
// order, then base causality). Not before: the simulator's loads read the latest value, where a
// device may give a load that nothing orders an older one. A poll and the fence after it is
// taken at its word; a last block's read of a maximum that it did not acquire is not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vxsim::order {

using Time = uint32_t;

// A thread index with this bit is the whole warp of the low bits (a wmma tile access).
inline constexpr uint16_t kWarpAccessor = 0x8000;

inline uint32_t warp_of(uint16_t tid) { return tid & kWarpAccessor ? tid & ~kWarpAccessor : tid / 32u; }

// A thread known up to a time.
struct ThreadTime {
    uint16_t tid;
    Time time;
};
// Threads known up to their times, sorted by thread; immutable once shared.
using Times = std::vector<ThreadTime>;
using TimesRef = std::shared_ptr<const Times>;

// What is known of one block: all of it up to `bar`, the listed threads (sorted) up to their
// times beyond it.
struct BlockKnown {
    uint32_t block;  // linear index + 1
    Time bar = 0;
    Times threads;

    Time of(uint16_t tid) const;
};

// Knowledge of several blocks, sorted by block; immutable once shared.
struct Knowledge {
    std::vector<BlockKnown> blocks;

    const BlockKnown* find(uint32_t block) const;
};
using KnowledgeRef = std::shared_ptr<const Knowledge>;

// a joined with b (either may be null).
KnowledgeRef join(const KnowledgeRef& a, const KnowledgeRef& b);

// What a thread knows to be fenced: of its own block all up to `bar` and `threads` beyond it;
// of other blocks `foreign`.
struct Fenced {
    Time bar = 0;
    TimesRef threads;
    KnowledgeRef foreign;
    bool empty() const { return !bar && !threads && !foreign; }
};

// A release: what the releasing thread knew to be fenced by device fences (for every block) and
// by any fence (for its own block), its own block's part included. An atomic whose thread knows
// nothing fenced beyond its block's barrier (what every thread of the block knows already)
// releases nothing.
struct Release {
    uint32_t origin;
    KnowledgeRef device, any;
};
using ReleaseRef = std::shared_ptr<const Release>;

// An address that releases have been made at. The releases are kept in the order the atomics
// took effect; an acquisition takes the prefix made before it. Joins of prefixes are cached.
struct SyncVar {
    std::mutex mu;
    std::vector<ReleaseRef> device;  // releases with a device part, from any block
    struct Local {
        std::vector<ReleaseRef> all;  // every release from one block
        size_t cached = 0;
        KnowledgeRef join;
    };
    std::unordered_map<uint32_t, Local> by_block;
    size_t device_cached = 0;
    KnowledgeRef device_join;
};

// An atomic write of a word that a strong read of the thread (or of one it met) observed.
struct Observation {
    const void* word;  // the word's cell
    uint32_t block;
    uint16_t tid;
    Time time;     // observed, and followed by a fence of the thread since
    Time pending;  // observed since the thread's last fence
};

// An acquisition waiting for the thread's next fence of its scope: the releases made at `var` before it.
struct Capture {
    SyncVar* var;
    size_t device_count;
    size_t local_count;
};

// The synchronisation state of one thread of the running block.
struct ThreadState {
    TimesRef intra;        // threads of the own block known beyond its barrier
    KnowledgeRef foreign;  // other blocks
    Fenced device, any;    // what it knows to be fenced by device fences, by any fence
    ReleaseRef released;   // what an atomic releases now, built at the first release
    std::vector<Capture> pending;
    std::vector<Observation> observed;
};

// A warp's vector clock over its lanes, since the block's last barrier.
struct WarpClock {
    Time all = 0;          // while implicit: every lane knows every lane up to this
    bool explicit_ = false;
    unsigned lanes = 0;    // the lanes the warp has
};

// The running block's clocks, kept by the worker that runs it.
class BlockOrder {
public:
    void begin(uint32_t linear_block, unsigned threads);

    uint32_t block() const { return block_; }
    Time now() const { return clock_; }
    Time bar() const { return bar_; }
    unsigned threads() const { return nthreads_; }
    unsigned running() const { return cur_; }
    void enter(unsigned tid) { cur_ = tid; }

    // Whether thread `t` of this block knows the access of (block, tid) at `time`.
    bool knows(unsigned t, uint32_t block, uint16_t tid, Time time) const;
    // The same for every lane of a warp (a wmma tile access is the whole warp's).
    bool warp_knows(unsigned warp, uint32_t block, uint16_t tid, Time time) const;
    // Whether thread `t` (every lane of `warp`) knows all of `block` up to `time`, whoever made
    // the accesses: the block's barrier, or the barrier acquired of another block.
    bool knows_block(unsigned t, uint32_t block, Time time) const;
    bool warp_knows_block(unsigned warp, uint32_t block, Time time) const;

    // A barrier of the block completed.
    void barrier();
    // A collective of `mask` lanes of `warp` completed.
    void collective(unsigned warp, unsigned mask);
    // A fence by the running thread: its acquisitions take effect, then all it knows is fenced.
    void fence(bool device);
    // An atomic by the running thread (`var` its address's sync variable, made when the atomic
    // releases): `reads` takes what was released there before it, `writes` releases what the
    // thread knows to be fenced. Call with the address's cell held, so that the order of these
    // calls is the order the atomics took effect.
    void atomic(SyncVar* var, bool reads, bool writes);
    // Whether an atomic of the running thread that writes releases anything.
    bool releases() const;
    // The running thread's strong read of `word` observed the atomic write of (block, tid) at
    // `time`.
    void observe(const void* word, uint32_t block, uint16_t tid, Time time);
    // Whether thread `t` (every lane of `warp`) follows an observation of that write and a
    // fence of its since.
    bool observed(unsigned t, const void* word, uint32_t block, uint16_t tid, Time time) const;
    bool warp_observed(unsigned warp, const void* word, uint32_t block, uint16_t tid, Time time) const;

private:
    Time tick();
    // A fence of the thread (or a barrier) makes what its strong reads observed since count.
    static void settle_observed(ThreadState& s);
    Time lane_known(unsigned t, unsigned lane) const;
    ReleaseRef release_of(ThreadState& s);
    void acquire(ThreadState& s, const KnowledgeRef& k);
    void acquire_pending(ThreadState& s, bool device);
    // `barrier`: all the block's threads at its barrier, which covers the block by itself.
    ThreadState joined(const unsigned* tids, unsigned n, bool barrier) const;
    void assign(const unsigned* tids, unsigned n, const ThreadState& u);

    uint32_t block_ = 0;
    Time clock_ = 1, bar_ = 0;
    unsigned nthreads_ = 0, cur_ = 0;
    std::vector<WarpClock> warps_;
    std::vector<Time> lanes_;  // [thread][lane of its warp], for warps whose clocks are explicit
    std::vector<ThreadState> threads_;
    bool linked_ = false;  // some thread fenced or acquired since the block began
    // The release built last and what it was built of: the threads of a block mostly know the
    // same (all of it up to the barrier), and then share one release.
    struct LastRelease {
        Fenced device, any;
        ReleaseRef release;
    } last_release_;
};

// The sync variables of the running launch (global memory) and of a block (shared memory).
class SyncTable {
public:
    // By location: an address and a size (address << 5 | size).
    SyncVar* get(uintptr_t location);   // made on first use
    SyncVar* find(uintptr_t location);  // null when none
    void clear();

private:
    static constexpr int kShards = 64;
    struct Shard {
        std::mutex mu;
        std::unordered_map<uintptr_t, std::unique_ptr<SyncVar>> vars;
    };
    Shard shards_[kShards];
    std::atomic<bool> used_{false};  // some variable was made since the last clear
};

}  // namespace vxsim::order
