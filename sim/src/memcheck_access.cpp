// Access dispatch: the running fiber's scope and the block's shared regions, the slow path of an
// access check, and the checks the simulator makes for the running thread (its copies, atomics,
// fences and wmma tiles), each handed on to the race detectors and the metrics as the thread's.
#include <cstring>

#include "internal.h"
#include "memcheck_access.h"

namespace vxsim::mem {

__thread Scope* tls_scope __attribute__((tls_model("initial-exec"))) = nullptr;

Scope* current_scope() { return tls_scope; }

void set_scope(Scope* s) { tls_scope = s; }

void reset_shared(Scope& s) {
    for (int i = 0; i < s.nshared; ++i) {
        const Range& r = s.shared[i];
        const uintptr_t lo = (r.lo - s.mapping.lo) >> 3, hi = (r.hi - s.mapping.lo + 7) >> 3;
        std::memset(s.shadow + lo, 0, hi - lo);
    }
    s.nshared = 0;
}

void open_shared(Scope& s, Range r) {
    s.shared[s.nshared++] = r;
    const uintptr_t off = r.lo - s.mapping.lo, n = r.hi - r.lo;
    std::memset(s.shadow + (off >> 3), 8, n >> 3);
    if (n & 7) s.shadow[(off >> 3) + (n >> 3)] = uint8_t(n & 7);
}

bool in_shared(const void* p, size_t n) {
    const Scope* s = tls_scope;
    return s && shared_ok(*s, reinterpret_cast<uintptr_t>(p), n);
}

void race_access(race::Shadow& sh, uintptr_t a, size_t n, race::Op op, uintptr_t pc) {
    race::access(sh, a, n, op, pc);
}

namespace {
void remember(Scope& s, Range hit, uint64_t generation, bool global, grace::Cells* cells,
              uint8_t* written) {
    if (s.hit_generation != generation) {
        for (Range& h : s.hits) h = Range{};
        s.hit_generation = generation;
    }
    s.hit_global[s.next_hit % 4] = global;
    s.hit_cells[s.next_hit % 4] = cells;
    s.hit_written[s.next_hit % 4] = written;
    s.hits[s.next_hit++ % 4] = hit;
}
}  // namespace

template <bool RACE, bool METRICS>
void check_slow(Scope& s, uintptr_t a, size_t n, race::Op op, uintptr_t pc) {
    NoPreempt in;  // the lookups take the registry's lock; a preempted holder would deadlock
    if (s.ctx.holds(a, n) || s.args.holds(a, n) || s.tls.holds(a, n)) return;
    Found f;
    // Hazard cells only where global hazards are checked.
    if (find_allocation(a, n, s.grace != nullptr, f)) {
        remember(s, f.range, f.generation, true, f.cells, f.written);
        global<RACE, METRICS>(s, f.cells, f.written, f.range.lo, a, n, op, pc);
        return;
    }
    if (find_static(a, n, f)) {
        remember(s, f.range, f.generation, false, nullptr, nullptr);
        return;
    }
    refuse(s, a, n, op == race::Op::Store, false);
}

template void check_slow<true, true>(Scope&, uintptr_t, size_t, race::Op, uintptr_t);
template void check_slow<true, false>(Scope&, uintptr_t, size_t, race::Op, uintptr_t);
template void check_slow<false, false>(Scope&, uintptr_t, size_t, race::Op, uintptr_t);

void check_range(const void* p, size_t n, bool store, bool as_thread, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s || !n) return;
    const auto a = reinterpret_cast<uintptr_t>(p);
    if (as_thread) check<true, true>(*s, a, n, op_of(store), 1, pc);
    else check<false, false>(*s, a, n, op_of(store), 1, pc);
}

void count_access(const void* p, size_t n, bool store, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s || !s->metrics || !n) return;
    const auto a = reinterpret_cast<uintptr_t>(p);
    record(*s, a, n, a - s->mapping.lo < s->mapping.hi - s->mapping.lo, store, pc);
}

namespace {
// The remembered hit of the global allocation that `a` falls in, as the check just found it, or
// -1; the hit's hazard cells.
int global_hit(const Scope& s, uintptr_t a) {
    if (s.hit_generation != g_generation.load(std::memory_order_relaxed)) return -1;
    for (int i = 0; i < 4; ++i)
        if (s.hit_global[i] && s.hits[i].holds(a, 1)) return i;
    return -1;
}
grace::Cells* global_target(const Scope& s, uintptr_t a) {
    const int i = global_hit(s, a);
    return i < 0 ? nullptr : s.hit_cells[i];
}
}  // namespace

void atomic_begin(const void* p, size_t n) {
    if (tls_scope) atomic_begin_at(p, n, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void atomic_begin_at(const void* p, size_t n, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s) return;
    NoPreempt in;
    const auto a = reinterpret_cast<uintptr_t>(p);
    check<true, false>(*s, a, n, race::Op::Atomic, n, pc);
    if (s->metrics) s->metrics->atomic();
    if (s->grace && global_target(*s, a)) grace::atomic_before(*s->race, *s->grace, a);
}

void atomic_end(const void* p) {
    Scope* s = tls_scope;
    if (!s || !s->grace) return;
    NoPreempt in;
    const auto a = reinterpret_cast<uintptr_t>(p);
    if (global_target(*s, a)) grace::atomic_after(*s->race, *s->grace, a);
}

void fence() {
    Scope* s = tls_scope;
    if (!s || !s->grace) return;
    NoPreempt in;
    grace::fence(*s->race, *s->grace);
}

void tile_access(const void* p, size_t line_bytes, size_t stride, bool store, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s) return;
    NoPreempt in;
    const auto base = reinterpret_cast<uintptr_t>(p);
    const race::Op op = op_of(store);
    const unsigned warp = s->race ? s->race->cur.warp : 0;
    for (unsigned line = 0; line < 16; ++line) {
        const uintptr_t a = base + line * stride;
        check<false, false>(*s, a, line_bytes, op, 1, pc);  // bounds, written bytes
        if (s->race) {
            const race::Now now = s->race->warp_now(warp);
            if (a - s->mapping.lo < s->mapping.hi - s->mapping.lo) {
                race::access(*s->race, now, a, line_bytes, op, pc);
            } else if (const int h = global_hit(*s, a); s->grace && h >= 0 && s->hit_cells[h]) {
                grace::access(*s->race, *s->grace, *s->hit_cells[h], s->hits[h].lo, now, a,
                              line_bytes, op, pc);
            }
        }
        if (s->metrics) {
            // Lane l holds half a line: as on the device, each element is one lane's access.
            const bool shared = a - s->mapping.lo < s->mapping.hi - s->mapping.lo;
            for (unsigned half = 0; half < 2; ++half)
                s->metrics->access_as(line * 2 + half, pc, a + half * line_bytes / 2,
                                      line_bytes / 2, shared, store);
        }
    }
}

}  // namespace vxsim::mem
