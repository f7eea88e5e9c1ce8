// Device memory's written bytes: the shadow of each allocation (made and freed with it by the
// registry), the copies and fills that set it, and the refusal of a kernel load of a byte no one
// wrote. Kernel stores and loads update and read it inline, in the access checks.
#include <cstring>
#include <mutex>
#include <string>

#include "executor.h"
#include "internal.h"
#include "memcheck_access.h"
#include "race_report.h"
#include "util.h"

namespace vxsim::mem {

std::atomic<int> g_initcheck{env_int("VXSIM_INITCHECK", 1) != 0};

namespace {
// The written bits of the device allocation holding [p, p + n) and p's offset in it; else null.
std::atomic<uint64_t>* written_at(const void* p, size_t n, uintptr_t* off) {
    Registry& r = registry();
    std::shared_lock lk(r.mu);
    const auto a = reinterpret_cast<uintptr_t>(p);
    auto it = r.live.upper_bound(a);
    if (it == r.live.begin()) return nullptr;
    --it;
    if (!it->second.written || !Range{it->first, it->first + it->second.size}.holds(a, n))
        return nullptr;
    *off = a - it->first;
    return it->second.written;
}
}  // namespace

void written(const void* p, size_t n) {
    uintptr_t off = 0;
    if (std::atomic<uint64_t>* bits = n ? written_at(p, n, &off) : nullptr) set_bits(bits, off, n);
}

void copied(void* dst, const void* src, size_t n) {
    uintptr_t doff = 0, soff = 0;
    std::atomic<uint64_t>* d = n ? written_at(dst, n, &doff) : nullptr;
    if (!d) return;
    const std::atomic<uint64_t>* from = written_at(src, n, &soff);
    if (!from) {
        set_bits(d, doff, n);
        return;
    }
    // Byte by byte, in the direction that reads each source bit before an overlapping copy
    // writes it.
    auto bit = [](const std::atomic<uint64_t>* b, uintptr_t i) {
        return (b[i >> 6].load(std::memory_order_relaxed) >> (i & 63)) & 1u;
    };
    auto put = [&](uintptr_t i, bool on) {
        const uint64_t m = 1ull << (i & 63);
        if (on) d[i >> 6].fetch_or(m, std::memory_order_relaxed);
        else d[i >> 6].fetch_and(~m, std::memory_order_relaxed);
    };
    if (d != from || doff <= soff)
        for (size_t i = 0; i < n; ++i) put(doff + i, bit(from, soff + i));
    else
        for (size_t i = n; i-- > 0;) put(doff + i, bit(from, soff + i));
}

bool initcheck_enabled() { return checking() && g_initcheck.load(std::memory_order_relaxed); }

void set_initcheck(int on) {
    g_initcheck = on < 0 ? env_int("VXSIM_INITCHECK", 1) != 0 : on != 0;
}

[[noreturn]] void refuse_unwritten(Scope& s, uintptr_t base, uintptr_t a, size_t n, size_t first,
                                   uintptr_t pc, bool atomic) {
    NoPreempt in;
    set_scope(nullptr);  // what follows is the simulator's own work
    const std::string head = "uninitialized read: " + std::to_string(n) + (atomic ? "-byte atomic at " : "-byte load at ") +
                             hex(a) + " by " + where(s) + " at " + race_report::site_text(pc) + ": ";
    if (s.mapping.holds(a, n))
        abandon_fiber(cudaErrorLaunchFailure,
                      head + exec::describe_shared(a + first) + " that no thread of the block has written");
    size_t bytes = 0;
    {
        Registry& r = registry();
        std::shared_lock lk(r.mu);
        if (auto it = r.live.find(base); it != r.live.end()) bytes = it->second.size;
    }
    abandon_fiber(cudaErrorLaunchFailure,
                  head + "byte offset " + std::to_string(a - base + first) + " of a " + std::to_string(bytes) +
                      "-byte allocation at " + hex(base) +
                      " that no copy, fill, kernel store or atomic has written");
}

}  // namespace vxsim::mem
