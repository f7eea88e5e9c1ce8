// Memory metrics of kernel code (off by default): what each warp's accesses cost the memory
// system. The lanes of a warp that execute the same access at the same point form one request:
// between two synchronisation points of the warp (a collective, a barrier, the block's end), the
// k-th execution of an access by one lane meets the k-th execution of the same access by the
// others. A request to global memory touches 32-byte sectors; one to shared memory is served in
// wavefronts by 32 banks of 4 bytes, with sm_80/86's rules (see metrics.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vxsim::metrics {

// One kernel's figures, summed over its launches.
struct Totals {
    uint64_t launches = 0;
    // Global memory, loads [0] and stores [1].
    uint64_t requests[2] = {}, bytes[2] = {}, used[2] = {}, sectors[2] = {};
    uint64_t footprint = 0;  // distinct bytes each launch touched, summed over launches
    uint64_t atomics = 0;    // atomic accesses (global or shared), not in the figures above
    // Shared memory.
    uint64_t shared_requests = 0, wavefronts = 0, ideal_wavefronts = 0, shared_bytes = 0;

    void add(const Totals& o);
};

struct Access {
    uintptr_t pc;
    uintptr_t addr;
    uint32_t size;
    uint16_t lane;
    uint8_t shared;
    uint8_t store;
};

// Per worker: the running block's pending accesses per warp, and what the worker's blocks of the
// running grid added up to.
struct Recorder {
    std::vector<std::vector<Access>> pending;  // per warp
    Totals totals;
    std::unordered_map<uintptr_t, uint32_t> sectors;  // global sector -> bytes touched (mask)
    uint32_t warp = 0, lane = 0;                      // the running thread

    void begin_block(unsigned warps);
    void enter(unsigned tid) {
        warp = tid / 32;
        lane = tid % 32;
    }
    void access(uintptr_t pc, uintptr_t addr, size_t n, bool shared, bool store) {
        std::vector<Access>& p = pending[warp];
        p.push_back(Access{pc, addr, uint32_t(n), uint16_t(lane), uint8_t(shared), uint8_t(store)});
        if (p.size() >= kFlushAt) [[unlikely]] flush(warp);
    }
    // An access the simulator makes for lane `l` of the running warp (a wmma tile's share).
    void access_as(unsigned l, uintptr_t pc, uintptr_t addr, size_t n, bool shared, bool store) {
        const uint32_t saved = lane;
        lane = l;
        access(pc, addr, n, shared, store);
        lane = saved;
    }
    void atomic() { ++totals.atomics; }
    // The warp reached a synchronisation point: its pending accesses become requests.
    void flush(unsigned w);
    void flush_all();

    // A warp that never synchronises is turned into requests in chunks this long.
    static constexpr size_t kFlushAt = size_t(1) << 22;
};

// Whether the mode is on (VXSIM_METRICS, default off; vxsim_set_metrics).
bool enabled();
void set_enabled(int on);

// A grid's figures: the recorders of the workers that ran it, merged.
void merge_grid(std::vector<Recorder*> workers, Totals& out);

// Per kernel name, since the last reset, as a JSON object.
std::string json(const std::unordered_map<std::string, Totals>& kernels);

}  // namespace vxsim::metrics
