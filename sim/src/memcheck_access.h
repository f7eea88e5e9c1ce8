// The inline part of every access check, shared by the hooks and the simulator's own checks of
// the running thread's accesses: the fiber's scope, then its stack, the block's shared memory and
// the remembered hits, with the written bytes, race cells and metrics of global memory; the rest
// is check_slow's. Shared by the checked-memory files only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"
#include "memcheck.h"
#include "memcheck_registry.h"

namespace vxsim::mem {

#pragma GCC visibility push(hidden)

// Read by every instrumented access of the module, host code included: keep it one load.
extern __thread Scope* tls_scope __attribute__((tls_model("initial-exec")));

// Whether a kernel load of a byte no one wrote fails its launch (see set_initcheck).
extern std::atomic<int> g_initcheck;

// Who made the access, for the fault texts.
std::string where(const Scope& s);

// Fails the launch for an access outside everything the thread may touch, or (`misaligned`) at
// an address that breaks its size's alignment.
[[noreturn]] void refuse(Scope& s, uintptr_t a, size_t n, bool store, bool misaligned);

// Fails the launch for a load (or an atomic that reads: `atomic`) whose byte at `first` no one
// wrote: of the device allocation at `base`, or of the block's shared memory.
[[noreturn]] void refuse_unwritten(Scope& s, uintptr_t base, uintptr_t a, size_t n, size_t first,
                                   uintptr_t pc, bool atomic = false);

// The running thread's access to shared memory and to global memory, for the race detector. Out
// of line: inlined into the check, the detector's walk would cost every access a larger frame.
void shared_race(Scope& s, uintptr_t a, size_t n, Op op, uintptr_t pc);
void global_race(Scope& s, races::Cells& cells, uintptr_t base, uintptr_t a, size_t n, Op op,
                 uintptr_t pc);

// The rest of the thread's memory: its built-in variables, the launch's arguments, device memory
// and static data looked up in the registry; anything else is refused.
template <bool RACE, bool METRICS>
[[gnu::noinline]] void check_slow(Scope& s, uintptr_t a, size_t n, Op op, uintptr_t pc);

// Each file that includes these has copies of its own: the hooks' check is compiled with the
// hooks alone, as if it were theirs.
namespace {

// Whether [a, a + n) lies in the block's shared regions, by the shadow bytes of the mapping.
inline bool shared_ok(const Scope& s, uintptr_t a, size_t n) {
    const uintptr_t off = a - s.mapping.lo;
    if (off + n > s.mapping.hi - s.mapping.lo || off + n < off) return false;
    const uintptr_t end = off + n;
    for (uintptr_t g = off >> 3; g <= (end - 1) >> 3; ++g) {
        const uintptr_t need = std::min<uintptr_t>(end - (g << 3), 8);
        if (s.shadow[g] < need) return false;
    }
    return true;
}

// Written bits, one per byte: set for [off, off + n), or the first of them not set (n if none).
// Workers set bits of the same words at once, hence the atomics; a bit once set stays set.
inline void set_bits(std::atomic<uint64_t>* bits, uintptr_t off, size_t n) {
    for (uintptr_t i = off, end = off + n; i < end;) {
        const unsigned lo = unsigned(i & 63), k = unsigned(std::min<uintptr_t>(64 - lo, end - i));
        const uint64_t m = (k == 64 ? ~0ull : ((1ull << k) - 1)) << lo;
        std::atomic<uint64_t>& w = bits[i >> 6];
        if ((w.load(std::memory_order_relaxed) & m) != m) w.fetch_or(m, std::memory_order_relaxed);
        i += k;
    }
}
inline void clear_bits(std::atomic<uint64_t>* bits, uintptr_t off, size_t n) {
    for (uintptr_t i = off, end = off + n; i < end;) {
        const unsigned lo = unsigned(i & 63), k = unsigned(std::min<uintptr_t>(64 - lo, end - i));
        const uint64_t m = (k == 64 ? ~0ull : ((1ull << k) - 1)) << lo;
        bits[i >> 6].fetch_and(~m, std::memory_order_relaxed);
        i += k;
    }
}
inline size_t first_unset(const std::atomic<uint64_t>* bits, uintptr_t off, size_t n) {
    for (uintptr_t i = off, end = off + n; i < end;) {
        const unsigned lo = unsigned(i & 63), k = unsigned(std::min<uintptr_t>(64 - lo, end - i));
        const uint64_t m = (k == 64 ? ~0ull : ((1ull << k) - 1)) << lo;
        const uint64_t missing = ~bits[i >> 6].load(std::memory_order_relaxed) & m;
        if (missing) [[unlikely]]
            return size_t((i & ~uintptr_t(63)) + unsigned(__builtin_ctzll(missing)) - off);
        i += k;
    }
    return n;
}

inline bool any_set(const std::atomic<uint64_t>* bits, uintptr_t off, size_t n) {
    for (uintptr_t i = off, end = off + n; i < end;) {
        const unsigned lo = unsigned(i & 63), k = unsigned(std::min<uintptr_t>(64 - lo, end - i));
        const uint64_t m = (k == 64 ? ~0ull : ((1ull << k) - 1)) << lo;
        if (bits[i >> 6].load(std::memory_order_relaxed) & m) return true;
        i += k;
    }
    return false;
}

// The written bits of a plain access: a load must find some of its bytes written, a store
// writes them. A load of written bytes may carry unwritten ones along (a struct's padding, the
// lanes of a vector nobody filled), as copies of whole structs and vectors do: what the program
// then does with them is what would matter, and no load can tell.
inline void written_bits(Scope& s, std::atomic<uint64_t>* bits, uintptr_t base, uintptr_t a, size_t n,
                         Op op, uintptr_t pc) {
    if (op == Op::Store) {
        set_bits(bits, a - base, n);
    } else if (op == Op::Load && g_initcheck.load(std::memory_order_relaxed)) {
        if (!any_set(bits, a - base, n)) [[unlikely]]
            refuse_unwritten(s, base, a, n, 0, pc);
    }
}

// An access in the memory metrics. The lanes of a warp share its list, so a lane preempted while
// the list grows would hand the next lane a half-moved vector.
inline void record(Scope& s, uintptr_t a, size_t n, bool shared, bool store, uintptr_t pc) {
    NoPreempt in;
    s.metrics->access(pc, a, n, shared, store);
}

// A thread's access to global memory: the bytes it reads must have been written, those it
// writes are; the race cells of its allocation; the metrics. Atomics see to their own.
template <bool RACE, bool METRICS>
inline void global(Scope& s, races::Cells* cells, std::atomic<uint64_t>* written, uintptr_t base,
                   uintptr_t a, size_t n, Op op, uintptr_t pc) {
    if (written) written_bits(s, written, base, a, n, op, pc);
    if (RACE && cells && s.global_races && op != Op::Atomic) [[unlikely]]
        global_race(s, *cells, base, a, n, op, pc);
    if (METRICS && s.metrics && op != Op::Atomic) [[unlikely]]
        record(s, a, n, false, op == Op::Store, pc);
}

// The order follows what kernels touch most: their stack, shared memory, recent allocations.
// `pc` is the code address of the access. RACE says whether the access takes part in race
// detection, METRICS whether it counts in the memory metrics (the simulator's own bounds checks
// take part in neither; atomics count apart).
// Past the stack, the checks read state the lanes of a worker share (the remembered hits, the
// race cells), so a lane is never preempted with it half read or half written. A store the race
// detector holds until its bytes are known is settled first: they are in memory by now.
// Cache-line aligned, so that its loops and branches sit alike in every build: 16 bytes off a
// line, shared-memory accesses measured 4% slower.
template <bool RACE = true, bool METRICS = true>
[[gnu::aligned(64)]] inline void check(Scope& s, uintptr_t a, size_t n, Op op, size_t align,
                                       uintptr_t pc) {
    if (align > 1 && (a & (align - 1)) != 0) [[unlikely]]
        refuse(s, a, n, op != Op::Load, true);
    if (s.stack.holds(a, n)) return;
    NoPreempt in;
    if (s.races && s.races->pending()) [[unlikely]]
        s.races->settle();
    if (a - s.mapping.lo < s.mapping.hi - s.mapping.lo) {
        if (shared_ok(s, a, n)) [[likely]] {
            if (op != Op::Atomic) written_bits(s, s.shared_written, s.mapping.lo, a, n, op, pc);
            if (RACE && s.races && op != Op::Atomic) shared_race(s, a, n, op, pc);
            if (METRICS && s.metrics && op != Op::Atomic) [[unlikely]]
                record(s, a, n, true, op == Op::Store, pc);
            return;
        }
        refuse(s, a, n, op != Op::Load, false);
    }
    if (s.hit_generation == g_generation.load(std::memory_order_relaxed))
        for (int i = 0; i < 4; ++i)
            if (s.hits[i].holds(a, n)) {
                if (s.hit_global[i])
                    global<RACE, METRICS>(s, s.hit_cells[i], s.hit_written[i], s.hits[i].lo, a, n,
                                          op, pc);
                return;
            }
    check_slow<RACE, METRICS>(s, a, n, op, pc);
}

inline Op op_of(bool store) { return store ? Op::Store : Op::Load; }

}  // namespace

#pragma GCC visibility pop

}  // namespace vxsim::mem
