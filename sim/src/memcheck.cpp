// Checked memory. Kernel code is compiled with GCC's thread-sanitizer instrumentation and no
// sanitizer runtime: every load and store calls one of the __tsan_* hooks below, every atomic one
// of the __tsan_atomic* ones, and libc's memcpy, memmove and memset are reached through the
// __wrap_* ones (the linker's --wrap). A hook returns at once in host code; inside a kernel fiber
// it accepts the fiber's stack, the block's shared memory within its declared bounds, live device
// and pinned allocations within their exact size, the launch's arguments and the loaded objects'
// static data, and fails the launch on anything else, as the GPU's memory system would. Unlike an
// address sanitizer's, these hooks are never merged away: a store to an address the thread has
// just loaded still calls its own hook, so the race detector and the metrics see it.
#include "memcheck.h"

#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "util.h"

namespace vxsim::mem {

namespace {

// Read by every instrumented access of the module, host code included: keep it one load.
__thread Scope* tls_scope __attribute__((tls_model("initial-exec"))) = nullptr;

// A device or pinned allocation, while it is live.
struct Allocation {
    size_t size;
    bool pinned;
    // Its global hazard cells, made at the first checked access while those are checked.
    std::atomic<grace::Cells*> cells{nullptr};
    // Which of its bytes were written (device memory: pinned memory is the host's).
    uint8_t* written = nullptr;
    Allocation(size_t n, bool p) : size(n), pinned(p) {}
};

std::atomic<int> g_initcheck{env_int("VXSIM_INITCHECK", 1) != 0};

struct Freed {
    uintptr_t base;
    size_t size;
};

// Freed allocations stay unavailable until this many bytes or allocations were freed after them.
constexpr size_t kQuarantineBytes = size_t(256) << 20;
constexpr size_t kQuarantineAllocations = 4096;

struct Registry {
    std::shared_mutex mu;
    std::map<uintptr_t, Allocation> live;
    std::deque<Freed> quarantine;
    size_t quarantined_bytes = 0;
    std::vector<Range> statics;  // loaded objects' segments
};

// Bumped by every release: cached hits go stale.
std::atomic<uint64_t> g_generation{1};

Registry& R() {
    static Registry* r = new Registry;  // immortal, like the rest of the simulator
    return *r;
}

int collect_segment(dl_phdr_info* info, size_t, void* out) {
    auto* v = static_cast<std::vector<Range>*>(out);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        v->push_back(Range{lo, lo + ph.p_memsz});
    }
    return 0;
}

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

// Libraries may be loaded at any time, so the segment list is refreshed on a miss.
bool in_static_data(Scope& sc, uintptr_t a, size_t n) {
    NoPreempt in;  // holds the registry's lock
    Registry& r = R();
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            std::vector<Range> fresh;
            dl_iterate_phdr(collect_segment, &fresh);
            std::unique_lock lk(r.mu);
            r.statics = std::move(fresh);
        }
        std::shared_lock lk(r.mu);
        for (const Range& s : r.statics)
            if (s.holds(a, n)) {
                remember(sc, s, g_generation.load(std::memory_order_relaxed), false, nullptr, nullptr);
                return true;
            }
    }
    return false;
}

std::string where(const Scope& s) {
    auto d3 = [](uint3 v) {
        return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) +
               ")";
    };
    return "block " + d3(s.block) + " thread " + d3(s.thread);
}

// What lies at a refused address, for the fault text.
std::string describe(const Scope& s, uintptr_t a) {
    NoPreempt in;
    if (s.mapping.holds(a, 1)) {
        for (int i = 0; i < s.nshared; ++i) {
            const Range& g = s.shared[i];
            if (a >= g.lo && a < g.hi)
                return "runs past the end of a " + std::to_string(g.hi - g.lo) +
                       "-byte shared memory region at " + hex(g.lo);
        }
        return "is outside the block's shared memory";
    }
    Registry& r = R();
    std::shared_lock lk(r.mu);
    for (const Freed& f : r.quarantine)
        if (a >= f.base && a < f.base + f.size)
            return "is inside a freed " + std::to_string(f.size) + "-byte block at " +
                   hex(f.base);
    auto it = r.live.upper_bound(a);
    if (it != r.live.begin()) {
        --it;
        const uintptr_t end = it->first + it->second.size;
        if (a < end)
            return "runs past the end of a " + std::to_string(it->second.size) +
                   "-byte allocation at " + hex(it->first);
        if (a - end < 4096)
            return "is " + std::to_string(a - end) + " bytes past the end of a " +
                   std::to_string(it->second.size) + "-byte allocation at " + hex(it->first);
    }
    return "is not device memory";
}

[[noreturn]] void refuse(Scope& s, uintptr_t a, size_t n, bool store, bool misaligned) {
    NoPreempt in;  // the text is built with the allocator's locks
    set_scope(nullptr);  // what follows is the simulator's own work
    const char* what = store ? "store" : "load";
    std::string text = std::to_string(n) + "-byte " + what + " at " + hex(a) + " by " + where(s);
    if (misaligned) {
        text = "misaligned address: " + text + " is not aligned to its size";
        abandon_fiber(cudaErrorMisalignedAddress, text);
    }
    abandon_fiber(cudaErrorIllegalAddress, "illegal address: " + text + ": the address " +
                                               describe(s, a));
}

}  // namespace

[[noreturn]] void refuse_misaligned(Scope& s, uintptr_t a, size_t align, bool store,
                                    const std::string& site) {
    NoPreempt in;
    set_scope(nullptr);
    abandon_fiber(cudaErrorMisalignedAddress,
                  "misaligned address: " + std::to_string(align) + "-byte-aligned " +
                      (store ? "store" : "load") + " at " + hex(a) + " by " + where(s) + " (" +
                      site + ") is not aligned to its size");
}

namespace {

// The allocation holding [a, a + n), remembered for the next accesses; its hazard cells where
// global hazards are checked (made now if it has none yet), else null.
bool in_device_memory(Scope& s, uintptr_t a, size_t n, grace::Cells** cells) {
    NoPreempt in;  // holds the registry's lock
    Registry& r = R();
    std::shared_lock lk(r.mu);
    auto it = r.live.upper_bound(a);
    if (it == r.live.begin()) return false;
    --it;
    Range hit{it->first, it->first + it->second.size};
    if (!hit.holds(a, n)) return false;
    grace::Cells* c = nullptr;
    if (s.grace) {
        c = it->second.cells.load(std::memory_order_acquire);
        if (!c) {
            grace::Cells* made = grace::make_cells(it->second.size);
            if (it->second.cells.compare_exchange_strong(c, made)) c = made;
            else grace::free_cells(made);
        }
    }
    remember(s, hit, g_generation.load(std::memory_order_relaxed), true, c, it->second.written);
    *cells = c;
    return true;
}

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

[[noreturn]] void refuse_unwritten(Scope& s, uintptr_t base, uintptr_t a, size_t n, size_t first,
                                   uintptr_t pc) {
    NoPreempt in;
    set_scope(nullptr);  // what follows is the simulator's own work
    size_t bytes = 0;
    {
        Registry& r = R();
        std::shared_lock lk(r.mu);
        if (auto it = r.live.find(base); it != r.live.end()) bytes = it->second.size;
    }
    abandon_fiber(cudaErrorLaunchFailure,
                  "uninitialized read: " + std::to_string(n) + "-byte load at " + hex(a) + " by " +
                      where(s) + " at " + race::site_text(pc) + ": byte offset " +
                      std::to_string(a - base + first) + " of a " + std::to_string(bytes) +
                      "-byte allocation at " + hex(base) +
                      " that no copy, fill, kernel store or atomic has written");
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

template <bool RACE, bool METRICS>
[[gnu::noinline]] void check_slow(Scope& s, uintptr_t a, size_t n, race::Op op, uintptr_t pc) {
    NoPreempt in;  // the lookups take the registry's lock; a preempted holder would deadlock
    if (s.ctx.holds(a, n) || s.args.holds(a, n) || s.tls.holds(a, n)) return;
    grace::Cells* cells = nullptr;
    if (in_device_memory(s, a, n, &cells)) {
        const unsigned h = (s.next_hit - 1) % 4;
        global<RACE, METRICS>(s, cells, s.hit_written[h], s.hits[h].lo, a, n, op, pc);
        return;
    }
    if (in_static_data(s, a, n)) return;
    refuse(s, a, n, op == race::Op::Store, false);
}

// The order follows what kernels touch most: their stack, shared memory, recent allocations.
// `pc` is the code address of the access. RACE says whether the access takes part in race
// detection, METRICS whether it counts in the memory metrics (the simulator's own bounds checks
// take part in neither; atomics count apart).
// Past the stack, the checks read state the lanes of a worker share (the remembered hits, the
// race cells), so a lane is never preempted with it half read or half written.
template <bool RACE = true, bool METRICS = true>
inline void check(Scope& s, uintptr_t a, size_t n, race::Op op, size_t align, uintptr_t pc) {
    if (align > 1 && (a & (align - 1)) != 0) [[unlikely]]
        refuse(s, a, n, op != race::Op::Load, true);
    if (s.stack.holds(a, n)) return;
    NoPreempt in;
    if (a - s.mapping.lo < s.mapping.hi - s.mapping.lo) {
        if (shared_ok(s, a, n)) [[likely]] {
            if (RACE && s.race) race::access(*s.race, a, n, op, pc);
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

bool in_shared(const void* p, size_t n) {
    const Scope* s = tls_scope;
    return s && shared_ok(*s, reinterpret_cast<uintptr_t>(p), n);
}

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

Scope* current_scope() { return tls_scope; }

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

void set_scope(Scope* s) { tls_scope = s; }

void track(void* p, size_t size, bool pinned) {
    // Without a shadow (none could be mapped) the allocation's bytes go unchecked.
    auto* written = pinned ? nullptr : static_cast<uint8_t*>(map_zeroed(size));
    Registry& r = R();
    std::unique_lock lk(r.mu);
    r.live.try_emplace(reinterpret_cast<uintptr_t>(p), size, pinned).first->second.written = written;
}

namespace {
// The written-bytes shadow of the device allocation holding [p, p + n), at p; else null.
uint8_t* written_at(const void* p, size_t n) {
    Registry& r = R();
    std::shared_lock lk(r.mu);
    const auto a = reinterpret_cast<uintptr_t>(p);
    auto it = r.live.upper_bound(a);
    if (it == r.live.begin()) return nullptr;
    --it;
    if (!it->second.written || !Range{it->first, it->first + it->second.size}.holds(a, n))
        return nullptr;
    return it->second.written + (a - it->first);
}
}  // namespace

void written(const void* p, size_t n) {
    if (uint8_t* w = n ? written_at(p, n) : nullptr) std::memset(w, 1, n);
}

void copied(void* dst, const void* src, size_t n) {
    uint8_t* d = n ? written_at(dst, n) : nullptr;
    if (!d) return;
    if (const uint8_t* from = written_at(src, n)) std::memmove(d, from, n);
    else std::memset(d, 1, n);
}

bool initcheck_enabled() { return checking() && g_initcheck.load(std::memory_order_relaxed); }

void set_initcheck(int on) {
    g_initcheck = on < 0 ? env_int("VXSIM_INITCHECK", 1) != 0 : on != 0;
}

void retire(void* p, size_t size) {
    Registry& r = R();
    std::vector<void*> release;
    {
        std::unique_lock lk(r.mu);
        const auto base = reinterpret_cast<uintptr_t>(p);
        if (auto it = r.live.find(base); it != r.live.end()) {
            grace::free_cells(it->second.cells.load());
            if (it->second.written) munmap(it->second.written, it->second.size);
            r.live.erase(it);
        }
        g_generation.fetch_add(1, std::memory_order_relaxed);
        if (size > kQuarantineBytes) {  // would leave the quarantine at once
            lk.unlock();
            std::free(p);
            return;
        }
        // Poisoned so that an unchecked late read sees garbage, not the old contents.
        std::memset(p, 0xDB, size);
        r.quarantine.push_back(Freed{base, size});
        r.quarantined_bytes += size;
        while (r.quarantine.size() > kQuarantineAllocations ||
               r.quarantined_bytes > kQuarantineBytes) {
            const Freed& f = r.quarantine.front();
            release.push_back(reinterpret_cast<void*>(f.base));
            r.quarantined_bytes -= f.size;
            r.quarantine.pop_front();
        }
    }
    for (void* q : release) std::free(q);
}

bool checking() {
#if VXSIM_MEMCHECK
    return true;
#else
    return false;
#endif
}

}  // namespace vxsim::mem

extern "C" int vxsim_memcheck_enabled(void) { return vxsim::mem::checking() ? 1 : 0; }

#if VXSIM_MEMCHECK

// The hooks GCC's thread-sanitizer instrumentation calls. The aligned forms are emitted where the
// compiler takes the access to be aligned to its size, the unaligned ones elsewhere; an aligned
// form at an address that breaks the alignment is a misaligned access (16-byte ones are checked
// at 8: a pair of 8-byte words is fine there; a vector is checked by its type, below).
using vxsim::mem::Scope;
using vxsim::race::Op;
#define VXSIM_PC() reinterpret_cast<uintptr_t>(__builtin_return_address(0))
#define VXSIM_EXPORT extern "C" __attribute__((visibility("default")))

#define VXSIM_HOOK(size, align)                                                           \
    VXSIM_EXPORT void __tsan_read##size(void* a) {                                        \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Load, align, VXSIM_PC());       \
    }                                                                                     \
    VXSIM_EXPORT void __tsan_write##size(void* a) {                                       \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Store, align, VXSIM_PC());      \
    }                                                                                     \
    VXSIM_EXPORT void __tsan_unaligned_read##size(void* a) {                              \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Load, 1, VXSIM_PC());           \
    }                                                                                     \
    VXSIM_EXPORT void __tsan_unaligned_write##size(void* a) {                             \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                                \
            vxsim::mem::check(*s, uintptr_t(a), size, Op::Store, 1, VXSIM_PC());          \
    }
VXSIM_HOOK(1, 1)
VXSIM_HOOK(2, 2)
VXSIM_HOOK(4, 4)
VXSIM_HOOK(8, 8)
VXSIM_HOOK(16, 8)
#undef VXSIM_HOOK

VXSIM_EXPORT void __tsan_read_range(void* a, unsigned long n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) vxsim::mem::check(*s, uintptr_t(a), n, Op::Load, 1, VXSIM_PC());
}
VXSIM_EXPORT void __tsan_write_range(void* a, unsigned long n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) vxsim::mem::check(*s, uintptr_t(a), n, Op::Store, 1, VXSIM_PC());
}
// A virtual table pointer stored by a constructor, read by a virtual call.
VXSIM_EXPORT void __tsan_vptr_update(void** p, void*) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        vxsim::mem::check(*s, uintptr_t(p), sizeof(void*), Op::Store, 8, VXSIM_PC());
}
VXSIM_EXPORT void __tsan_vptr_read(void** p) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        vxsim::mem::check(*s, uintptr_t(p), sizeof(void*), Op::Load, 8, VXSIM_PC());
}
// Emitted by every instrumented object's constructor, and around functions when asked to; there
// is no runtime to start.
VXSIM_EXPORT void __tsan_init() {}
VXSIM_EXPORT void __tsan_func_entry(void*) {}
VXSIM_EXPORT void __tsan_func_exit() {}

// Atomics of instrumented code: host code's (reference counts, locks) run as they are; in a
// kernel fiber each is one atomic access of the thread, checked around the operation. Every one
// is made sequentially consistent, which every weaker order the code asks for allows.
namespace {
struct HookedAtomic {
    const volatile void* p;
    HookedAtomic(const volatile void* q, size_t n, uintptr_t pc) : p(q) {
        vxsim::mem::atomic_begin_at(const_cast<const void*>(q), n, pc);
    }
    ~HookedAtomic() { vxsim::mem::atomic_end(const_cast<const void*>(p)); }
};
}  // namespace
#define VXSIM_ATOMIC_HOOKS(bits)                                                                \
    using A##bits = uint##bits##_t;                                                             \
    VXSIM_EXPORT A##bits __tsan_atomic##bits##_load(const volatile A##bits* p, int) {          \
        const HookedAtomic at(p, sizeof(A##bits), VXSIM_PC());                                  \
        return __atomic_load_n(p, __ATOMIC_SEQ_CST);                                            \
    }                                                                                           \
    VXSIM_EXPORT void __tsan_atomic##bits##_store(volatile A##bits* p, A##bits v, int) {       \
        const HookedAtomic at(p, sizeof(A##bits), VXSIM_PC());                                  \
        __atomic_store_n(p, v, __ATOMIC_SEQ_CST);                                               \
    }                                                                                           \
    VXSIM_ATOMIC_RMW(bits, exchange, __atomic_exchange_n)                                       \
    VXSIM_ATOMIC_RMW(bits, fetch_add, __atomic_fetch_add)                                       \
    VXSIM_ATOMIC_RMW(bits, fetch_sub, __atomic_fetch_sub)                                       \
    VXSIM_ATOMIC_RMW(bits, fetch_and, __atomic_fetch_and)                                       \
    VXSIM_ATOMIC_RMW(bits, fetch_or, __atomic_fetch_or)                                         \
    VXSIM_ATOMIC_RMW(bits, fetch_xor, __atomic_fetch_xor)                                       \
    VXSIM_ATOMIC_RMW(bits, fetch_nand, __atomic_fetch_nand)                                     \
    VXSIM_ATOMIC_CAS(bits, strong, false)                                                       \
    VXSIM_ATOMIC_CAS(bits, weak, true)                                                          \
    VXSIM_EXPORT A##bits __tsan_atomic##bits##_compare_exchange_val(                           \
        volatile A##bits* p, A##bits expected, A##bits desired, int, int) {                     \
        const HookedAtomic at(p, sizeof(A##bits), VXSIM_PC());                                  \
        __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,            \
                                    __ATOMIC_SEQ_CST);                                          \
        return expected;                                                                        \
    }
#define VXSIM_ATOMIC_RMW(bits, name, builtin)                                                   \
    VXSIM_EXPORT A##bits __tsan_atomic##bits##_##name(volatile A##bits* p, A##bits v, int) {   \
        const HookedAtomic at(p, sizeof(A##bits), VXSIM_PC());                                  \
        return builtin(p, v, __ATOMIC_SEQ_CST);                                                 \
    }
#define VXSIM_ATOMIC_CAS(bits, kind, weak)                                                      \
    VXSIM_EXPORT int __tsan_atomic##bits##_compare_exchange_##kind(                            \
        volatile A##bits* p, A##bits* expected, A##bits desired, int, int) {                    \
        const HookedAtomic at(p, sizeof(A##bits), VXSIM_PC());                                  \
        return __atomic_compare_exchange_n(p, expected, desired, weak, __ATOMIC_SEQ_CST,       \
                                           __ATOMIC_SEQ_CST);                                   \
    }
VXSIM_ATOMIC_HOOKS(8)
VXSIM_ATOMIC_HOOKS(16)
VXSIM_ATOMIC_HOOKS(32)
VXSIM_ATOMIC_HOOKS(64)
#undef VXSIM_ATOMIC_CAS
#undef VXSIM_ATOMIC_RMW
#undef VXSIM_ATOMIC_HOOKS

VXSIM_EXPORT void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
VXSIM_EXPORT void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// libc's block copies and fills, called by instrumented code (a run-time size, or a loop the
// compiler turned into one): in a kernel fiber they are the thread's loads and stores.
VXSIM_EXPORT void* __wrap_memcpy(void* d, const void* src, size_t n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) {
            vxsim::mem::check(*s, uintptr_t(src), n, Op::Load, 1, VXSIM_PC());
            vxsim::mem::check(*s, uintptr_t(d), n, Op::Store, 1, VXSIM_PC());
        }
    return std::memcpy(d, src, n);
}
VXSIM_EXPORT void* __wrap_memmove(void* d, const void* src, size_t n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) {
            vxsim::mem::check(*s, uintptr_t(src), n, Op::Load, 1, VXSIM_PC());
            vxsim::mem::check(*s, uintptr_t(d), n, Op::Store, 1, VXSIM_PC());
        }
    return std::memmove(d, src, n);
}
VXSIM_EXPORT void* __wrap_memset(void* d, int c, size_t n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) vxsim::mem::check(*s, uintptr_t(d), n, Op::Store, 1, VXSIM_PC());
    return std::memset(d, c, n);
}

// A 16-byte access may be a pair of 8-byte words (fine at 8-byte alignment) or a vector that the
// device loads whole and faults on unless 16-byte aligned; the hooks cannot tell them apart. The
// type can: kernel code is also compiled with the alignment check of the undefined-behaviour
// sanitizer, which calls this (with no sanitizer runtime) when a pointer is not aligned to the
// type it is used as, before the access.
namespace {
struct UbsanLocation {
    const char* file;
    uint32_t line, column;
};
struct UbsanType {
    uint16_t kind, info;
    char name[1];
};
struct UbsanMismatch {
    UbsanLocation loc;
    const UbsanType* type;
    unsigned char log_alignment;
    unsigned char check_kind;  // 0 load, 1 store, others: references, member accesses, calls
};
}  // namespace

extern "C" __attribute__((visibility("default"))) void __ubsan_handle_type_mismatch_v1(
    UbsanMismatch* d, uintptr_t ptr) {
    Scope* s = vxsim::mem::tls_scope;
    if (!s) return;  // host code is not the device's to judge
    const uintptr_t align = uintptr_t(1) << d->log_alignment;
    if (!ptr || (ptr & (align - 1)) == 0) return;
    vxsim::mem::refuse_misaligned(*s, ptr, align, d->check_kind == 1,
                                  std::string(d->loc.file ? d->loc.file : "?") + ":" +
                                      std::to_string(d->loc.line));
}


#endif
