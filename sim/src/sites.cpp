/*
 * Packs a code address into a 32-bit site and back, for compact records: the top 5 bits pick one
 * of up to 32 executable segments, and the low 27 bits hold the address's offset from that
 * object's load address. site_of tries the thread's last segment, then every registered one, and
 * only then asks the loader under a mutex. Site 0 stands for no address.
 */
#include "sites.h"

#include <link.h>

#include <atomic>
#include <mutex>

namespace vxsim::history {

namespace {

// For example, segment 2 at offset 0x1234 packs to (2 << 27) | 0x1234 = 0x10001234.
constexpr int kSiteBits = 27;  // offsets within an object; 32 objects
constexpr uint32_t kSiteOffset = (uint32_t(1) << kSiteBits) - 1;

struct Region {
    uintptr_t base, lo, hi;  // the object's load address and its executable segment
};
Region g_regions[32];
std::atomic<int> g_nregions{0};
std::mutex g_regions_mu;

struct Lookup {
    uintptr_t pc;
    Region* r;
};
// Callback for dl_iterate_phdr: returning 1 stops the walk once an executable loaded segment
// contains the pc.
int find_segment(dl_phdr_info* info, size_t, void* arg) {
    auto* l = static_cast<Lookup*>(arg);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (l->pc >= lo && l->pc < lo + ph.p_memsz) {
            *l->r = Region{info->dlpi_addr, lo, lo + ph.p_memsz};
            return 1;
        }
    }
    return 0;
}

__thread int tls_last_region __attribute__((tls_model("initial-exec"))) = -1;

}  // namespace

uint32_t site_of(uintptr_t pc) {
    if (!pc) return 0;
    const int last = tls_last_region;
    if (last >= 0) {
        const Region& r = g_regions[last];
        if (pc >= r.lo && pc < r.hi && pc - r.base <= kSiteOffset)
            return uint32_t(last) << kSiteBits | uint32_t(pc - r.base);
    }
    const int n = g_nregions.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const Region& r = g_regions[i];
        if (pc >= r.lo && pc < r.hi && pc - r.base <= kSiteOffset) {
            tls_last_region = i;
            return uint32_t(i) << kSiteBits | uint32_t(pc - r.base);
        }
    }
    // The entry is written before the count is stored with release, so lock-free readers that
    // acquire the count see it filled.
    std::lock_guard<std::mutex> lk(g_regions_mu);
    const int have = g_nregions.load(std::memory_order_relaxed);
    Region r{};
    Lookup l{pc, &r};
    // Gives 0 when the table is full, no segment holds the pc, or the offset needs more than 27
    // bits.
    if (have >= 32 || !dl_iterate_phdr(find_segment, &l) || pc - r.base > kSiteOffset) return 0;
    g_regions[have] = r;
    g_nregions.store(have + 1, std::memory_order_release);
    tls_last_region = have;
    return uint32_t(have) << kSiteBits | uint32_t(pc - r.base);
}

uintptr_t pc_of(uint32_t site) {
    if (!site) return 0;
    const int i = int(site >> kSiteBits);
    if (i >= g_nregions.load(std::memory_order_acquire)) return 0;
    return g_regions[i].base + (site & kSiteOffset);
}

}  // namespace vxsim::history
