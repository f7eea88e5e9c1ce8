// The allocation registry: allocations are registered when made; on release their bytes are
// poisoned and kept out of use for a while, so that a late access finds a freed block rather
// than a new allocation. The access checks look addresses up here when their remembered hits
// miss.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "memcheck_registry.h"
#include "util.h"

namespace vxsim::mem {

std::atomic<uint64_t> g_generation{1};

Registry& registry() {
    static Registry* r = new Registry;  // immortal, like the rest of the simulator
    return *r;
}

namespace {

// Freed allocations stay unavailable until this many bytes or allocations were freed after them.
constexpr size_t kQuarantineBytes = size_t(256) << 20;
constexpr size_t kQuarantineAllocations = 4096;

// The writable part of a segment is what follows its relocated, then read-only, head (RELRO:
// the data of source locations, virtual tables and the like), where `__device__` variables are.
int collect_segment(dl_phdr_info* info, size_t, void* out) {
    auto* v = static_cast<std::vector<Segment>*>(out);
    Range relro{};
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (const auto& ph = info->dlpi_phdr[i]; ph.p_type == PT_GNU_RELRO)
            relro = Range{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
        if (!(ph.p_flags & PF_W)) {
            v->push_back(Segment{Range{lo, hi}, false});
            continue;
        }
        if (relro.hi > lo && relro.lo <= lo) {
            const uintptr_t end = std::min(relro.hi, hi);
            v->push_back(Segment{Range{lo, end}, false});
            lo = end;
        }
        if (lo < hi) v->push_back(Segment{Range{lo, hi}, true});
    }
    return 0;
}

}  // namespace

void track(void* p, size_t size, bool pinned) {
    // Without a shadow (none could be mapped) the allocation's bytes go unchecked.
    auto* written = pinned ? nullptr : static_cast<std::atomic<uint64_t>*>(map_zeroed(written_bytes(size)));
    Registry& r = registry();
    std::unique_lock lk(r.mu);
    r.live.try_emplace(reinterpret_cast<uintptr_t>(p), size, pinned).first->second.written = written;
}

void retire(void* p, size_t size) {
    Registry& r = registry();
    std::vector<void*> release;
    {
        std::unique_lock lk(r.mu);
        const auto base = reinterpret_cast<uintptr_t>(p);
        if (auto it = r.live.find(base); it != r.live.end()) {
            races::free_cells(it->second.cells.load());
            if (it->second.written) munmap(it->second.written, written_bytes(it->second.size));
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

bool find_allocation(uintptr_t a, size_t n, bool with_cells, Found& out) {
    NoPreempt in;  // holds the registry's lock
    Registry& r = registry();
    std::shared_lock lk(r.mu);
    auto it = r.live.upper_bound(a);
    if (it == r.live.begin()) return false;
    --it;
    Range hit{it->first, it->first + it->second.size};
    if (!hit.holds(a, n)) return false;
    races::Cells* c = nullptr;
    if (with_cells) {
        c = it->second.cells.load(std::memory_order_acquire);
        if (!c) {
            races::Cells* made = races::make_cells(it->second.size);
            if (it->second.cells.compare_exchange_strong(c, made)) c = made;
            else races::free_cells(made);
        }
    }
    out = Found{hit, g_generation.load(std::memory_order_relaxed), c, it->second.written};
    return true;
}

// Libraries may be loaded at any time, so the segment list is refreshed on a miss.
bool find_static(uintptr_t a, size_t n, bool with_cells, Found& out) {
    NoPreempt in;  // holds the registry's lock
    Registry& r = registry();
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            std::vector<Segment> fresh;
            dl_iterate_phdr(collect_segment, &fresh);
            std::unique_lock lk(r.mu);
            r.statics = std::move(fresh);
        }
        Segment hit{};
        {
            std::shared_lock lk(r.mu);
            for (const Segment& s : r.statics)
                if (s.range.holds(a, n)) hit = s;
        }
        if (!hit.range.hi) continue;
        out = Found{hit.range, g_generation.load(std::memory_order_relaxed)};
        if (with_cells && hit.writable) {
            // Cells of whole words: a segment need not start on one.
            const uintptr_t lo = hit.range.lo & ~uintptr_t(7);
            std::unique_lock lk(r.mu);
            races::Cells*& c = r.static_cells[lo];
            if (!c && (c = races::make_cells(hit.range.hi - lo))) {
                Dl_info info{};
                const char* path = dladdr(reinterpret_cast<void*>(a), &info) && info.dli_fname ? info.dli_fname : "?";
                const char* slash = std::strrchr(path, '/');
                c->object = strdup(slash ? slash + 1 : path);  // as immortal as the cells
            }
            if (c) {
                out.range.lo = lo;
                out.cells = c;
            }
        }
        return true;
    }
    return false;
}

}  // namespace vxsim::mem
