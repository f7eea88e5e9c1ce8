// Device memory's written bytes: the shadow of each allocation (made and freed with it by the
// registry), the copies and fills that set it, and the refusal of a kernel load of a byte no one
// wrote. Kernel stores and loads update and read it inline, in the access checks.
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "memcheck_access.h"
#include "util.h"

namespace vxsim::mem {

std::atomic<int> g_initcheck{env_int("VXSIM_INITCHECK", 1) != 0};

namespace {
// The written-bytes shadow of the device allocation holding [p, p + n), at p; else null.
uint8_t* written_at(const void* p, size_t n) {
    Registry& r = registry();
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

[[noreturn]] void refuse_unwritten(Scope& s, uintptr_t base, uintptr_t a, size_t n, size_t first,
                                   uintptr_t pc) {
    NoPreempt in;
    set_scope(nullptr);  // what follows is the simulator's own work
    size_t bytes = 0;
    {
        Registry& r = registry();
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

}  // namespace vxsim::mem
