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

// Fails the launch for a load of device memory whose byte at `first` no one wrote; `base` is the
// allocation's.
[[noreturn]] void refuse_unwritten(Scope& s, uintptr_t base, uintptr_t a, size_t n, size_t first,
                                   uintptr_t pc);

// The running thread's access to shared memory, in the race shadow. Out of line, with the shadow's
// walk inlined into it: inlined into the check, the walk would cost every access a larger frame.
void race_access(race::Shadow& sh, uintptr_t a, size_t n, race::Op op, uintptr_t pc);

// The rest of the thread's memory: its built-in variables, the launch's arguments, device memory
// and static data looked up in the registry; anything else is refused.
template <bool RACE, bool METRICS>
[[gnu::noinline]] void check_slow(Scope& s, uintptr_t a, size_t n, race::Op op, uintptr_t pc);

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

// An access in the memory metrics. The lanes of a warp share its list, so a lane preempted while
// the list grows would hand the next lane a half-moved vector.
inline void record(Scope& s, uintptr_t a, size_t n, bool shared, bool store, uintptr_t pc) {
    NoPreempt in;
    s.metrics->access(pc, a, n, shared, store);
}

// A thread's access to global memory: the bytes it reads must have been written, those it
// writes are; the hazard cells of its allocation; the metrics.
template <bool RACE, bool METRICS>
inline void global(Scope& s, grace::Cells* cells, uint8_t* written, uintptr_t base, uintptr_t a,
                   size_t n, race::Op op, uintptr_t pc) {
    if (written) {
        uint8_t* w = written + (a - base);
        if (op != race::Op::Load) {
            std::memset(w, 1, n);
        } else if (g_initcheck.load(std::memory_order_relaxed)) {
            for (size_t i = 0; i < n; ++i)
                if (!w[i]) [[unlikely]]
                    refuse_unwritten(s, base, a, n, i, pc);
        }
    }
    if (RACE && cells && s.grace) [[unlikely]]
        grace::access(*s.race, *s.grace, *cells, base, s.race->thread_now(), a, n, op, pc);
    if (METRICS && s.metrics && op != race::Op::Atomic) [[unlikely]]
        record(s, a, n, false, op == race::Op::Store, pc);
}

// The order follows what kernels touch most: their stack, shared memory, recent allocations.
// `pc` is the code address of the access. RACE says whether the access takes part in race
// detection, METRICS whether it counts in the memory metrics (the simulator's own bounds checks
// take part in neither; atomics count apart).
// Past the stack, the checks read state the lanes of a worker share (the remembered hits, the
// race cells), so a lane is never preempted with it half read or half written.
// Cache-line aligned, so that its loops and branches sit alike in every build: 16 bytes off a
// line, shared-memory accesses measured 4% slower.
template <bool RACE = true, bool METRICS = true>
[[gnu::aligned(64)]] inline void check(Scope& s, uintptr_t a, size_t n, race::Op op, size_t align,
                                       uintptr_t pc) {
    if (align > 1 && (a & (align - 1)) != 0) [[unlikely]]
        refuse(s, a, n, op != race::Op::Load, true);
    if (s.stack.holds(a, n)) return;
    NoPreempt in;
    if (a - s.mapping.lo < s.mapping.hi - s.mapping.lo) {
        if (shared_ok(s, a, n)) [[likely]] {
            if (RACE && s.race) race_access(*s.race, a, n, op, pc);
            if (METRICS && s.metrics && op != race::Op::Atomic) [[unlikely]]
                record(s, a, n, true, op == race::Op::Store, pc);
            return;
        }
        refuse(s, a, n, op != race::Op::Load, false);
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

inline race::Op op_of(bool store) { return store ? race::Op::Store : race::Op::Load; }

}  // namespace

#pragma GCC visibility pop

}  // namespace vxsim::mem
