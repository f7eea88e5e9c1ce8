// The texts of the faults the access checks raise: who made the access, and what lies at an
// address they refused.
#include <mutex>
#include <string>

#include "internal.h"
#include "memcheck_access.h"
#include "util.h"

namespace vxsim::mem {

// Formats the thread's block and thread indices as "block (x,y,z) thread (x,y,z)", for example
// "block (1,0,0) thread (31,0,0)".
std::string where(const Scope& s) {
    auto d3 = [](uint3 v) {
        return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) +
               ")";
    };
    return "block " + d3(s.block) + " thread " + d3(s.thread);
}

namespace {

// What lies at a refused address, for the fault text.
std::string describe(const Scope& s, uintptr_t a) {
    NoPreempt in;
    // Only the first byte at a is tested: an address in the block's shared window is explained
    // against its shared regions, which are half-open, so a == g.hi matches none.
    if (s.mapping.holds(a, 1)) {
        for (int i = 0; i < s.nshared; ++i) {
            const Range& g = s.shared[i];
            if (a >= g.lo && a < g.hi)
                return "runs past the end of a " + std::to_string(g.hi - g.lo) +
                       "-byte shared memory region at " + hex(g.lo);
        }
        return "is outside the block's shared memory";
    }
    Registry& r = registry();
    std::shared_lock lk(r.mu);
    // The quarantine is searched before live allocations, so a late access to a freed block is
    // reported as freed.
    for (const Freed& f : r.quarantine)
        if (a >= f.base && a < f.base + f.size)
            return "is inside a freed " + std::to_string(f.size) + "-byte block at " +
                   hex(f.base);
    // upper_bound gives the first allocation starting after a; stepping back gives the last one
    // starting at or before a.
    auto it = r.live.upper_bound(a);
    if (it != r.live.begin()) {
        --it;
        const uintptr_t end = it->first + it->second.size;
        // describe sees only the start address, so a start inside the allocation means the
        // access's bytes ran past its end.
        if (a < end)
            return "runs past the end of a " + std::to_string(it->second.size) +
                   "-byte allocation at " + hex(it->first);
        // Example: a 256-byte allocation at 0x1000 ends at 0x1100, and a = 0x1110 yields "is 16
        // bytes past the end"; 4096 or more bytes past falls through.
        if (a - end < 4096)
            return "is " + std::to_string(a - end) + " bytes past the end of a " +
                   std::to_string(it->second.size) + "-byte allocation at " + hex(it->first);
    }
    return "is not device memory";
}

}  // namespace

[[noreturn]] void refuse(Scope& s, uintptr_t a, size_t n, bool store, bool misaligned) {
    NoPreempt in;  // the text is built with the allocator's locks
    // Cleared first so that memory hooks reached while the text is built return at once instead of
    // checking as the kernel thread.
    set_scope(nullptr);  // what follows is the simulator's own work
    const char* what = store ? "store" : "load";
    std::string text = std::to_string(n) + "-byte " + what + " at " + hex(a) + " by " + where(s);
    // A misaligned access gets its own error code, and its text has no describe part.
    if (misaligned) {
        text = "misaligned address: " + text + " is not aligned to its size";
        abandon_fiber(cudaErrorMisalignedAddress, text);
    }
    abandon_fiber(cudaErrorIllegalAddress, "illegal address: " + text + ": the address " +
                                               describe(s, a));
}

// site is the source location the caller names, shown in parentheses.
[[noreturn]] void refuse_misaligned(Scope& s, uintptr_t a, size_t align, bool store,
                                    const std::string& site) {
    NoPreempt in;
    set_scope(nullptr);
    abandon_fiber(cudaErrorMisalignedAddress,
                  "misaligned address: " + std::to_string(align) + "-byte-aligned " +
                      (store ? "store" : "load") + " at " + hex(a) + " by " + where(s) + " (" +
                      site + ") is not aligned to its size");
}

}  // namespace vxsim::mem
