// The history of one 4-byte word of shared or global memory within a launch (shared memory:
// within a block), and the hazards an access makes with it. Both front ends (shared memory per
// worker, global memory per allocation) keep one Cell per word and call these.
//
// A cell keeps, per kind of access (load, store, atomic read, atomic write, and the copies in
// flight that have the bytes as destination or source), per block and per byte mask, the latest
// access of every thread that made one and that no later access of that kind has subsumed: an
// access subsumes those of its kind it happens after (whoever happens after it happens after
// them), and an atomic that writes subsumes every earlier atomic write of the word (each reads
// what the one before wrote, and whatever follows the latest follows them all). Nothing else is
// forgotten within the launch. A thread's load and store of the same bytes with no
// synchronisation of its block between them share one record: whoever orders one orders the
// other, and the store conflicts with all the load does but a later plain store of the same
// bytes, which races with the load alone (the record says it has one). Two accesses conflict when they overlap, one writes, and they are
// not both atomic; a conflict is a hazard unless one happens before the other (order.h), except:
// - two plain stores that wrote the same bytes (decided when the second store's bytes are known,
//   at its thread's next access or synchronisation);
// - a plain load that the same thread's atomicCAS of the word validates before the thread's next
//   barrier: the load a compare-and-swap loop starts with is not reported against the atomics it
//   races with (contests.h).
// A copy in flight makes any access to its destination a hazard, and a store to its source.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "arena.h"
#include "order.h"

namespace vxsim::history {

using order::Time;

enum class Kind : uint8_t { Load, Store, AtomicRead, Atomic, Flight, SourceFlight };
inline constexpr int kKinds = 6;

// The kinds (bit k: Kind k) an access of kind `now` conflicts with on common bytes.
inline uint32_t conflict_kinds(Kind now) {
    static constexpr uint8_t kWith[kKinds] = {
        // bit k: conflicts with Kind k
        1u << 1 | 1u << 3 | 1u << 4,                                  // Load
        1u << 0 | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 5,     // Store
        1u << 1 | 1u << 4,                                            // AtomicRead
        1u << 0 | 1u << 1 | 1u << 4 | 1u << 5,                        // Atomic
        0x3f,                                                         // Flight (never an access now)
        0x3f,                                                         // SourceFlight
    };
    return kWith[int(now)];
}
// Whether an access of kind `now` conflicts with an earlier one of kind `then` on common bytes.
inline bool conflicts(Kind now, Kind then) { return conflict_kinds(now) >> int(then) & 1u; }

inline constexpr uint8_t kMaskBits = 0x0f;  // the bytes of the word the accesses cover
inline constexpr uint8_t kMixed = 0x10;     // stores whose bytes are no longer the cell's value
// Not part of a record's key: a store record that also stands for its thread's load of the same
// bytes at the same time; on a group, that some entry may be one.
inline constexpr uint8_t kLoaded = 0x20;

// One thread's latest access of a group.
struct Entry {
    uint16_t tid;
    uint16_t loaded;  // a store that stands for the thread's load too (as kLoaded on a record)
    Time time;
    uint32_t site;
};
static_assert(sizeof(Entry) == 12);

// One thread's accesses of a kind, block and byte mask, kept in the cell itself.
struct Rec {
    uint32_t block;  // linear block index + 1; 0: an empty slot
    Time time;
    uint16_t tid;
    uint8_t kind;
    uint8_t bits;
    uint32_t site;
};
static_assert(sizeof(Rec) == 16);

// Several threads' accesses of a kind, block and bits (byte mask, mixed): one entry per
// thread, the first `sorted` of them by thread, the rest as they came.
struct Group {
    uint32_t block;
    uint8_t kind;
    uint8_t bits;
    uint16_t sorted;
    Time max_time;
    uint32_t n, cap;
    Entry* e;
};

// The groups of a cell that do not fit in it, by kind, then block, then bits.
struct Spill {
    Group* g;
    uint32_t n, cap;
    uint32_t kinds;  // bit k: a group of Kind k may be here (lookups of other kinds stop at once)
};

struct Cell {
    // Global memory: bit 0 held by a writer, bit 1 the word has a sync variable, the rest the
    // launch the history belongs to. Shared memory: the block it belongs to.
    std::atomic<uint32_t> state;
    uint32_t value;  // the bytes the latest plain stores wrote
    Rec slot[2];
    Spill* spill;
};
static_assert(sizeof(Cell) == 48);

// Who accesses now, and what they know.
struct Access {
    Kind kind;
    uint8_t mask;
    bool warp;       // a wmma tile access: the whole warp `knower` (else the thread `knower`)
    bool rmw;        // an atomic whose thread follows the atomics before it (but a store, maximum, minimum)
    uint32_t block;  // the accessor's block (linear index + 1)
    uint16_t tid;    // its thread index, or order::kWarpAccessor | warp
    Time time;
    uint32_t site;
    const order::BlockOrder* bo;
    unsigned knower;

    bool knows(uint32_t b, uint16_t t, Time at) const {
        // The common answers first: the block's barrier, the thread's own program order.
        if (b == block && (at <= bo->bar() || (t == tid && !warp))) return true;
        return warp ? bo->warp_knows(knower, b, t, at) : bo->knows(knower, b, t, at);
    }
    // Whether the accessor follows a strong read of the word `cell` that observed the atomic
    // write of (b, t) at `at`.
    bool follows_observed(const Cell* cell, uint32_t b, uint16_t t, Time at) const {
        return warp ? bo->warp_observed(knower, cell, b, t, at) : bo->observed(knower, cell, b, t, at);
    }
    // Whether everything of block `b` up to `at` is known, whoever made it.
    bool knows_block(uint32_t b, Time at) const {
        if (b == block) return at <= bo->bar();
        return warp ? bo->warp_knows_block(knower, b, at) : bo->knows_block(knower, b, at);
    }
};

// The earlier access a hazard is with.
struct Found {
    bool hazard = false;
    Kind then = Kind::Load;
    uint32_t block = 0;
    uint16_t tid = 0;
    uint32_t site = 0;
    bool with_store = false;  // a load kept in its thread's store record: `site` is the store's
};

// A store waits for its bytes: the stores it does not happen after that wrote the bytes the
// cell holds are compared with them then.
struct PendingStore {
    bool unordered = false;
    uint8_t bits = 0;  // the bytes they share with the store
    Found other;       // one of them, for the report
};

// A plain load and an atomic write that race, with the load's thread able to validate its load
// by a compare-and-swap (the front end decides): `then` is the earlier access, `load_time` the
// time of the load whichever came first.
inline bool contestable(Kind now, Kind then) {
    return (now == Kind::Load && then == Kind::Atomic) || (now == Kind::Atomic && then == Kind::Load);
}
struct ContestSink {
    virtual void add(const Found& then, Time then_time) = 0;
};

// Makes a cell of an older generation empty.
void renew(Cell& c, uint32_t state);

// The first hazard `a` makes with the cell's history. A store's unordered stores of the cell's
// bytes go to `ps`, for the commit; contestable pairs go to `contests` (when given) instead.
Found check(const Cell& c, const Access& a, PendingStore* ps, ContestSink* contests);
// The access joins the cell's history. A store passes the bytes it wrote, or (`opaque`) none
// are known: it is then mixed from the start.
void add(Cell& c, Arena& arena, const Access& a, uint32_t bytes = 0, bool opaque = false);
// Whether the word has no history (of this launch or block, or since the block's barrier).
inline bool empty(const Cell& c) { return !c.spill && !c.slot[0].block && !c.slot[1].block; }
// A thread's plain load of a word with no history: nothing to check, and it is all the history.
inline bool first_load(Cell& c, const Access& a) {
    if (!empty(c)) return false;
    c.slot[0] = Rec{a.block, a.time, a.tid, uint8_t(Kind::Load), uint8_t(a.mask & kMaskBits), a.site};
    return true;
}
// A plain load of a thread into a word whose history holds only loads of its block's group of
// them and what its barrier orders (a word many threads read): checked and added at once. False
// when the history needs check() and add().
bool quick_load(Cell& c, Arena& arena, const Access& a);
// A store's bytes are known: a hazard with a store it does not happen after that wrote others.
Found commit(const Cell& c, const Access& a, const PendingStore& ps, uint32_t bytes);
// Removes one of thread (block, tid)'s accesses of `kind` on bytes within `mask` after `after`
// (a copy in flight landed; a load a compare-and-swap validated, kept alone or in a store
// record). Returns whether there was one.
bool remove(Cell& c, Kind kind, uint8_t mask, uint32_t block, uint16_t tid, Time after);
// The time of thread (block, tid)'s latest load of bytes within `mask` after `after`; 0 if none.
Time latest_load(Cell& c, uint8_t mask, uint32_t block, uint16_t tid, Time after);

// The running thread's strong read of the word observes every atomic write in its history (in
// the order they took effect, each read what the one before wrote).
void observe_atomic_writes(const Cell& c, order::BlockOrder& bo);

}  // namespace vxsim::history
