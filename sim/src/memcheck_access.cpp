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
    // Fresh shared memory holds whatever the last block left: nothing of it is written yet.
    if (s.shared_written) clear_bits(s.shared_written, off, n);
}

bool in_shared(const void* p, size_t n) {
    const Scope* s = tls_scope;
    return s && shared_ok(*s, reinterpret_cast<uintptr_t>(p), n);
}

void shared_race(Scope& s, uintptr_t a, size_t n, Op op, uintptr_t pc) {
    s.races->shared_access(a, n, op == Op::Store ? races::Kind::Store : races::Kind::Load, pc);
}

void global_race(Scope& s, races::Cells& cells, uintptr_t base, uintptr_t a, size_t n, Op op, uintptr_t pc) {
    s.races->global_access(cells, base, a, n, op == Op::Store ? races::Kind::Store : races::Kind::Load, pc);
}

namespace {
void remember(Scope& s, Range hit, uint64_t generation, bool global, races::Cells* cells,
              std::atomic<uint64_t>* written) {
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
void check_slow(Scope& s, uintptr_t a, size_t n, Op op, uintptr_t pc) {
    NoPreempt in;  // the lookups take the registry's lock; a preempted holder would deadlock
    if (s.ctx.holds(a, n) || s.args.holds(a, n) || s.tls.holds(a, n)) return;
    Found f;
    // Race cells only where global races are looked for.
    if (find_allocation(a, n, s.global_races, f)) {
        remember(s, f.range, f.generation, true, f.cells, f.written);
        global<RACE, METRICS>(s, f.cells, f.written, f.range.lo, a, n, op, pc);
        return;
    }
    if (find_static(a, n, s.global_races, f)) {
        // A `__device__` variable is global memory: its races are looked for (its bytes were
        // written when the object was loaded).
        remember(s, f.range, f.generation, f.cells != nullptr, f.cells, nullptr);
        if (f.cells) global<RACE, METRICS>(s, f.cells, nullptr, f.range.lo, a, n, op, pc);
        return;
    }
    refuse(s, a, n, op == Op::Store, false);
}

template void check_slow<true, true>(Scope&, uintptr_t, size_t, Op, uintptr_t);
template void check_slow<true, false>(Scope&, uintptr_t, size_t, Op, uintptr_t);
template void check_slow<false, true>(Scope&, uintptr_t, size_t, Op, uintptr_t);
template void check_slow<false, false>(Scope&, uintptr_t, size_t, Op, uintptr_t);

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
// -1.
int global_hit(const Scope& s, uintptr_t a) {
    if (s.hit_generation != g_generation.load(std::memory_order_relaxed)) return -1;
    for (int i = 0; i < 4; ++i)
        if (s.hit_global[i] && s.hits[i].holds(a, 1)) return i;
    return -1;
}

inline bool in_mapping(const Scope& s, uintptr_t a) { return a - s.mapping.lo < s.mapping.hi - s.mapping.lo; }

// The written bits of [a, a + n) (shared memory or a device allocation) and their base; null
// for pinned memory and static data.
std::atomic<uint64_t>* bits_of(const Scope& s, uintptr_t a, uintptr_t* base) {
    if (in_mapping(s, a)) {
        *base = s.mapping.lo;
        return s.shared_written;
    }
    const int h = global_hit(s, a);
    if (h < 0) return nullptr;
    *base = s.hits[h].lo;
    return s.hit_written[h];
}

// The race cells of the allocation the check just found [a, ...) in (null: not looked for);
// shared memory has the detector's own.
races::Cells* cells_of(const Scope& s, uintptr_t a, uintptr_t* base) {
    const int h = global_hit(s, a);
    if (h < 0 || !s.global_races) return nullptr;
    *base = s.hits[h].lo;
    return s.hit_cells[h];
}

}  // namespace

void atomic_begin(const void* p, size_t n, races::AtomicKind kind) {
    if (tls_scope) atomic_begin_at(p, n, kind, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void atomic_begin_at(const void* p, size_t n, races::AtomicKind kind, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s) return;
    NoPreempt in;
    const auto a = reinterpret_cast<uintptr_t>(p);
    check<true, false>(*s, a, n, Op::Atomic, n, pc);  // bounds, alignment
    if (s->metrics) s->metrics->atomic();
    uintptr_t base = 0;
    if (std::atomic<uint64_t>* bits = bits_of(*s, a, &base)) {
        // Every atomic but an exchange or a store reads what it replaces.
        const bool reads = kind != races::AtomicKind::Exchange && kind != races::AtomicKind::Store;
        if (reads && g_initcheck.load(std::memory_order_relaxed))
            if (const size_t i = first_unset(bits, a - base, n); i < n) refuse_unwritten(*s, base, a, n, i, pc, true);
        if (kind != races::AtomicKind::Load) set_bits(bits, a - base, n);
    }
    if (!s->races) return;
    if (in_mapping(*s, a)) {
        s->races->atomic_begin(nullptr, 0, a, n, kind, pc);
    } else if (races::Cells* c = cells_of(*s, a, &base)) {
        s->races->atomic_begin(c, base, a, n, kind, pc);
    }
}

void volatile_access(const void* p, size_t n, bool store, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s) return;
    NoPreempt in;
    const auto a = reinterpret_cast<uintptr_t>(p);
    check<false, true>(*s, a, n, op_of(store), 1, pc);  // bounds, written bytes, metrics
    if (!s->races) return;
    const races::AtomicKind k = store ? races::AtomicKind::Store : races::AtomicKind::Load;
    uintptr_t base = 0;
    if (in_mapping(*s, a)) s->races->atomic_begin(nullptr, 0, a, n, k, pc);
    else if (races::Cells* c = cells_of(*s, a, &base)) s->races->atomic_begin(c, base, a, n, k, pc);
    else return;
    s->races->defer_atomic_end();
}

void atomic_end(const void*, bool wrote) {
    Scope* s = tls_scope;
    if (!s || !s->races) return;
    NoPreempt in;
    s->races->atomic_end(wrote);
}

void fence(bool device) {
    Scope* s = tls_scope;
    if (!s || !s->races) return;
    NoPreempt in;
    s->races->fence(device);
}

void settle() {
    Scope* s = tls_scope;
    if (!s || !s->races || !s->races->pending()) return;
    NoPreempt in;
    s->races->settle();
}

void stored(const void* p, size_t n, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s || !n) return;
    NoPreempt in;
    const auto a = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = 0;
    if (std::atomic<uint64_t>* bits = bits_of(*s, a, &base)) set_bits(bits, a - base, n);
    if (s->metrics) record(*s, a, n, in_mapping(*s, a), true, pc);
    if (!s->races) return;
    if (in_mapping(*s, a)) s->races->shared_access(a, n, races::Kind::Store, pc, false, true);
    else if (races::Cells* c = cells_of(*s, a, &base))
        s->races->global_access(*c, base, a, n, races::Kind::Store, pc, false, true);
}

void copy_issued(void* dst, const void* src, size_t n, size_t copied, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s || !s->races) return;
    NoPreempt in;
    uintptr_t base = 0;
    const auto a = reinterpret_cast<uintptr_t>(src);
    races::Cells* c = src ? cells_of(*s, a, &base) : nullptr;
    s->races->async_issue(reinterpret_cast<uintptr_t>(dst), n, c, base, a, copied, pc);
}

void copy_landed(void* dst, const void* src, size_t n, size_t copied, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s) return;
    NoPreempt in;
    const auto d = reinterpret_cast<uintptr_t>(dst), a = reinterpret_cast<uintptr_t>(src);
    uintptr_t base = 0;
    if (src) {
        // The source is read again: the copy may have read it any time until now.
        check<false, false>(*s, a, copied, Op::Load, 1, pc);
    }
    if (s->shared_written && in_mapping(*s, d)) set_bits(s->shared_written, d - s->mapping.lo, n);
    if (!s->races) return;
    races::Cells* c = src ? cells_of(*s, a, &base) : nullptr;
    s->races->async_land(d, n, c, base, a, copied, pc);
}

void tile_access(const void* p, size_t line_bytes, size_t stride, bool store, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s) return;
    NoPreempt in;
    const auto base = reinterpret_cast<uintptr_t>(p);
    const Op op = op_of(store);
    for (unsigned line = 0; line < 16; ++line) {
        const uintptr_t a = base + line * stride;
        check<false, false>(*s, a, line_bytes, op, 1, pc);  // bounds, written bytes
        if (s->races) {
            // The warp's access, any lane's; a tile's stores are written after this, their bytes
            // never known here.
            const races::Kind k = store ? races::Kind::Store : races::Kind::Load;
            uintptr_t cb = 0;
            if (in_mapping(*s, a)) s->races->shared_access(a, line_bytes, k, pc, true, false, store);
            else if (races::Cells* c = cells_of(*s, a, &cb))
                s->races->global_access(*c, cb, a, line_bytes, k, pc, true, false, store);
        }
        if (s->metrics) {
            // Lane l holds half a line: as on the device, each element is one lane's access.
            const bool shared = in_mapping(*s, a);
            for (unsigned half = 0; half < 2; ++half)
                s->metrics->access_as(line * 2 + half, pc, a + half * line_bytes / 2,
                                      line_bytes / 2, shared, store);
        }
    }
}

}  // namespace vxsim::mem
