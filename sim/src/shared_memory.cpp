// Shared memory of a block: static declarations carved out of the worker's guarded mapping on
// first use, counted as the device counts them, and the dynamic area.
#include <algorithm>
#include <cstring>
#include <string>

#include "executor.h"

namespace vxsim {

using namespace exec;

void* dynamic_smem() { return tls_fiber->block->dyn_smem; }

void* static_shared(const SharedSite* site, size_t bytes) {
    NoPreempt in;
    Fiber* f = tls_fiber;
    Block& b = *f->block;
    for (const SiteStorage& s : b.sites)
        if (s.site == site) return s.ptr;
    // First use in this block: carve the site out of the static area, counted as the device
    // counts it, and fill it with garbage.
    const size_t counted = round16(b.static_bytes) + bytes;
    if (counted > kStaticLimit || counted + b.dyn_bytes > b.smem_limit) {
        b.refused = true;
        abandon_fiber(cudaErrorInvalidValue,
                      "static shared memory (" + std::to_string(counted) + " bytes) plus dynamic (" +
                          std::to_string(b.dyn_bytes) + " bytes) exceeds the block's limit of " +
                          std::to_string(std::min(b.smem_limit, kStaticLimit + b.dyn_bytes)) +
                          " bytes");
    }
    const size_t offset = round16(b.static_used + kRedZone);
    if (offset + bytes > kStaticArea || b.sites.size() + 1 >= size_t(mem::kMaxSharedRegions))
        abandon_fiber(cudaErrorLaunchFailure, "too many static shared memory declarations");
    unsigned char* p = worker().static_area() + offset;
    std::memset(p, kGarbage, bytes);
    b.static_used = offset + bytes;
    b.static_bytes = counted;
    b.sites.push_back(SiteStorage{site, p, bytes});
    const auto lo = reinterpret_cast<uintptr_t>(p);
    mem::open_shared(worker().scope, mem::Range{lo, lo + bytes});
    return p;
}

namespace exec {

std::string describe_shared(uintptr_t addr) {
    const Block& b = *tls_fiber->block;
    const auto dyn = reinterpret_cast<uintptr_t>(b.dyn_smem);
    if (addr >= dyn && addr < dyn + b.dyn_bytes)
        return "dynamic shared memory (" + std::to_string(b.dyn_bytes) + " bytes) at offset " +
               std::to_string(addr - dyn);
    for (const SiteStorage& s : b.sites) {
        const auto lo = reinterpret_cast<uintptr_t>(s.ptr);
        if (addr >= lo && addr < lo + s.bytes)
            return "`" + std::string(s.site->name ? s.site->name : "?") + "` (" +
                   std::to_string(s.bytes) + " bytes of static shared memory) at offset " +
                   std::to_string(addr - lo);
    }
    return "shared memory";
}

}  // namespace exec
}  // namespace vxsim
