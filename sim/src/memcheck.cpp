// Checked memory. Kernel code is compiled so that every load and store first calls one of the
// __asan_* hooks below (GCC's kernel-address instrumentation, with no sanitizer runtime). A hook
// returns at once in host code; inside a kernel fiber it accepts the fiber's stack, the block's
// shared memory within its declared bounds, live device and pinned allocations within their
// exact size, the launch's arguments and the loaded objects' static data, and fails the launch
// on anything else, as the GPU's memory system would.
#include "memcheck.h"

#include <link.h>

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

namespace vxsim::mem {

namespace {

// Read by every instrumented access of the module, host code included: keep it one load.
__thread Scope* tls_scope __attribute__((tls_model("initial-exec"))) = nullptr;

struct Block {
    size_t size;
    bool pinned;
};

struct Freed {
    uintptr_t base;
    size_t size;
};

// Freed blocks stay unavailable until this many bytes or blocks were freed after them.
constexpr size_t kQuarantineBytes = size_t(256) << 20;
constexpr size_t kQuarantineBlocks = 4096;

struct Registry {
    std::shared_mutex mu;
    std::map<uintptr_t, Block> live;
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

void remember(Scope& s, Range hit, uint64_t generation, bool global) {
    if (s.hit_generation != generation) {
        for (Range& h : s.hits) h = Range{};
        s.hit_generation = generation;
    }
    s.hit_global[s.next_hit % 4] = global;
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
                remember(sc, s, g_generation.load(std::memory_order_relaxed), false);
                return true;
            }
    }
    return false;
}

std::string hex(uintptr_t a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
    return buf;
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

bool in_device_memory(Scope& s, uintptr_t a, size_t n) {
    NoPreempt in;  // holds the registry's lock
    Registry& r = R();
    std::shared_lock lk(r.mu);
    auto it = r.live.upper_bound(a);
    if (it == r.live.begin()) return false;
    --it;
    Range hit{it->first, it->first + it->second.size};
    if (!hit.holds(a, n)) return false;
    remember(s, hit, g_generation.load(std::memory_order_relaxed), true);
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

// A thread's access to global memory, for the metrics.
inline void count_global(Scope& s, uintptr_t a, size_t n, bool store, uintptr_t pc) {
    if (s.metrics) [[unlikely]]
        record(s, a, n, false, store, pc);
}

template <bool METRICS>
[[gnu::noinline]] void check_slow(Scope& s, uintptr_t a, size_t n, bool store, uintptr_t pc) {
    NoPreempt in;  // the lookups take the registry's lock; a preempted holder would deadlock
    if (s.ctx.holds(a, n) || s.args.holds(a, n) || s.tls.holds(a, n)) return;
    if (in_device_memory(s, a, n)) {
        if (METRICS) count_global(s, a, n, store, pc);
        return;
    }
    if (in_static_data(s, a, n)) return;
    refuse(s, a, n, store, false);
}

// The order follows what kernels touch most: their stack, shared memory, recent allocations.
// `pc` is the code address of the access. RACE says whether a shared-memory access takes part in
// race detection, METRICS whether the access counts in the memory metrics (the simulator's own
// bounds checks take part in neither, atomics in neither as plain accesses).
template <bool RACE = true, bool METRICS = true>
inline void check(Scope& s, uintptr_t a, size_t n, bool store, size_t align, uintptr_t pc) {
    if (align > 1 && (a & (align - 1)) != 0) [[unlikely]]
        refuse(s, a, n, store, true);
    if (s.stack.holds(a, n)) return;
    if (a - s.mapping.lo < s.mapping.hi - s.mapping.lo) {
        if (shared_ok(s, a, n)) [[likely]] {
            if (RACE && s.race) race::access(*s.race, a, n, store, pc);
            if (METRICS && s.metrics) [[unlikely]]
                record(s, a, n, true, store, pc);
            return;
        }
        refuse(s, a, n, store, false);
    }
    if (s.hit_generation == g_generation.load(std::memory_order_relaxed))
        for (int i = 0; i < 4; ++i)
            if (s.hits[i].holds(a, n)) {
                if (METRICS && s.hit_global[i]) count_global(s, a, n, store, pc);
                return;
            }
    check_slow<METRICS>(s, a, n, store, pc);
}

}  // namespace

void check_range(const void* p, size_t n, bool store, bool as_thread, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s || !n) return;
    if (as_thread) check<true, false>(*s, reinterpret_cast<uintptr_t>(p), n, store, 1, pc);
    else check<false, false>(*s, reinterpret_cast<uintptr_t>(p), n, store, 1, pc);
}

void count_access(const void* p, size_t n, bool store, uintptr_t pc) {
    Scope* s = tls_scope;
    if (!s || !s->metrics || !n) return;
    const auto a = reinterpret_cast<uintptr_t>(p);
    record(*s, a, n, a - s->mapping.lo < s->mapping.hi - s->mapping.lo, store, pc);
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

void atomic_access(const void* p, size_t n) {
    if (Scope* s = tls_scope) {
        check<false, false>(*s, reinterpret_cast<uintptr_t>(p), n, true, n,
                            reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
        if (s->metrics) s->metrics->atomic();
    }
}
void set_scope(Scope* s) { tls_scope = s; }

void track(void* p, size_t size, bool pinned) {
    Registry& r = R();
    std::unique_lock lk(r.mu);
    r.live[reinterpret_cast<uintptr_t>(p)] = Block{size, pinned};
}

void retire(void* p, size_t size) {
    Registry& r = R();
    std::vector<void*> release;
    {
        std::unique_lock lk(r.mu);
        const auto base = reinterpret_cast<uintptr_t>(p);
        r.live.erase(base);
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
        while (r.quarantine.size() > kQuarantineBlocks || r.quarantined_bytes > kQuarantineBytes) {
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

// The hooks GCC's kernel-address instrumentation calls. Fixed-size forms are emitted only where
// the compiler knows the access is aligned to its size (16-byte ones also for 8-byte alignment),
// so an address that breaks that alignment is a misaligned vector or scalar access.
using vxsim::mem::Scope;
#define VXSIM_PC() reinterpret_cast<uintptr_t>(__builtin_return_address(0))

#define VXSIM_HOOK(size, align)                                                          \
    extern "C" __attribute__((visibility("default"))) void __asan_load##size##_noabort(  \
        uintptr_t a) {                                                                   \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                               \
            vxsim::mem::check(*s, a, size, false, align, VXSIM_PC());                    \
    }                                                                                    \
    extern "C" __attribute__((visibility("default"))) void __asan_store##size##_noabort( \
        uintptr_t a) {                                                                   \
        if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]                               \
            vxsim::mem::check(*s, a, size, true, align, VXSIM_PC());                     \
    }
VXSIM_HOOK(1, 1)
VXSIM_HOOK(2, 2)
VXSIM_HOOK(4, 4)
VXSIM_HOOK(8, 8)
VXSIM_HOOK(16, 8)
#undef VXSIM_HOOK

extern "C" __attribute__((visibility("default"))) void __asan_loadN_noabort(uintptr_t a,
                                                                           size_t n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) vxsim::mem::check(*s, a, n, false, 1, VXSIM_PC());
}
extern "C" __attribute__((visibility("default"))) void __asan_storeN_noabort(uintptr_t a,
                                                                            size_t n) {
    if (Scope* s = vxsim::mem::tls_scope) [[unlikely]]
        if (n) vxsim::mem::check(*s, a, n, true, 1, VXSIM_PC());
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

// Emitted around dynamic initializers and before noreturn calls; nothing to do without shadow
// memory.
extern "C" __attribute__((visibility("default"))) void __asan_handle_no_return() {}
extern "C" __attribute__((visibility("default"))) void __asan_before_dynamic_init(const char*) {}
extern "C" __attribute__((visibility("default"))) void __asan_after_dynamic_init() {}

#endif
