// Checked memory. Kernel code is compiled with GCC's thread-sanitizer instrumentation and no
// sanitizer runtime: every load and store calls one of the __tsan_* hooks, every atomic one of the
// __tsan_atomic* ones, and libc's memcpy, memmove and memset are reached through the __wrap_* ones
// (the linker's --wrap). A hook returns at once in host code; inside a kernel fiber it accepts the
// fiber's stack, the block's shared memory within its declared bounds, live device and pinned
// allocations within their exact size, the launch's arguments and the loaded objects' static
// data, and fails the launch on anything else, as the GPU's memory system would. Unlike an address
// sanitizer's, these hooks are never merged away: a store to an address the thread has just
// loaded still calls its own hook, so the race detector and the metrics see it.
//
//   memcheck_hooks.cpp         the hooks and libc wraps
//   memcheck_access.h, .cpp    the checks they call, inline up to the remembered hits, and those
//                              the simulator makes on the running thread's behalf
//   memcheck_registry.h, .cpp  allocations, their quarantine and the static segments
//   memcheck_written.cpp       device memory's written bytes
//   memcheck_faults.cpp        the fault texts
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics.h"
#include "races.h"

namespace vxsim::mem {

// What an access does to the bytes, for the checks.
enum class Op : uint8_t { Load, Store, Atomic };

// An address range [lo, hi).
struct Range {
    uintptr_t lo = 0, hi = 0;
    bool holds(uintptr_t a, size_t n) const { return a >= lo && a <= hi && n <= hi - a; }
};

constexpr int kMaxSharedRegions = 64;

// What the thread running a kernel fiber may touch besides device memory and static data.
// The executor fills it per worker; `stack` and `ctx` change at every switch.
struct Scope {
    Range stack;          // the running fiber's stack
    Range ctx;            // the running fiber's built-in variables
    Range args;           // the grid's argument block
    Range tls;            // the worker's pointer to the running fiber's built-in variables
    Range mapping;        // the worker's whole shared-memory mapping (guards included)
    Range shared[kMaxSharedRegions];  // the block's dynamic and static shared memory
    int nshared = 0;
    // One byte per 8-byte granule of the mapping: how many of its bytes, from its start, lie in
    // a region of the block. Regions start 8-byte aligned.
    uint8_t* shadow = nullptr;
    // One bit per byte of the mapping: written since the block began (regions open unwritten).
    std::atomic<uint64_t>* shared_written = nullptr;
    Range hits[4];        // allocations and static segments accesses fell in lately
    bool hit_global[4] = {};  // which of them are device or pinned memory
    races::Cells* hit_cells[4] = {};  // their race cells, where global races are looked for
    std::atomic<uint64_t>* hit_written[4] = {};  // their written-bytes bits (device memory only)
    unsigned next_hit = 0;
    uint64_t hit_generation = 0;
    uint3 block{}, thread{};
    races::Detector* races = nullptr;  // while the running block is checked for races
    bool global_races = false;         // in global memory too
    metrics::Recorder* metrics = nullptr;  // while the memory metrics are on
};

// The block's shared memory: forget the previous block's regions; open one more region.
void reset_shared(Scope& s);
void open_shared(Scope& s, Range r);

// The scope of the fiber running on this thread, or null in host code.
Scope* current_scope();
void set_scope(Scope* s);

// Checks an access the simulator makes on behalf of the running fiber (no-op in host code): its
// bounds only, or (`as_thread`) also as the thread's own access at `pc` for the race detectors
// and the memory metrics.
void check_range(const void* p, size_t n, bool store, bool as_thread = false, uintptr_t pc = 0);

// Counts an access the simulator makes on the running thread's behalf in the memory metrics.
void count_access(const void* p, size_t n, bool store, uintptr_t pc);

// Fails the running fiber's launch for an access at `a` that breaks its type's alignment.
[[noreturn]] void refuse_misaligned(Scope& s, uintptr_t a, size_t align, bool store,
                                    const std::string& site);

// An atomic access at `pc` (the caller's code address when not given): checked for bounds,
// alignment and (unless it only writes) unwritten bytes, a party to races only with plain
// accesses, and a release or an acquisition. `atomic_end` follows the operation itself and says
// whether it wrote (a compare-and-swap that failed did not).
void atomic_begin(const void* p, size_t n, races::AtomicKind kind);
void atomic_begin_at(const void* p, size_t n, races::AtomicKind kind, uintptr_t pc);
void atomic_end(const void* p, bool wrote = true);

// A wmma tile access of the running thread's warp, made once for the warp at `pc`: 16 lines of
// `line_bytes` every `stride` bytes from `p`, lane l's share 1/32 of them (line l / 2, its half
// l % 2), each element any lane's for the race detectors.
void tile_access(const void* p, size_t line_bytes, size_t stride, bool store, uintptr_t pc);

// Whether [p, p + n) is the running block's shared memory.
bool in_shared(const void* p, size_t n);

// A volatile load or store of the running thread, about to be made: one of its strong accesses.
void volatile_access(const void* p, size_t n, bool store, uintptr_t pc);

// A fence of the running thread: __threadfence (`device`) or __threadfence_block.
void fence(bool device);

// A block copy or fill the simulator made on the running thread's behalf after `check_range`
// checked its bounds: [p, p + n) was stored, as the thread's access at `pc`.
void stored(const void* p, size_t n, uintptr_t pc);

// An asynchronous copy of the running thread of `copied` bytes from global `src` (null: none,
// all zero fill) into `n` bytes of shared `dst`: issued (after the source's check as the
// thread's load), and landed at the wait that retires it, after the simulator made it.
void copy_issued(void* dst, const void* src, size_t n, size_t copied, uintptr_t pc);
void copy_landed(void* dst, const void* src, size_t n, size_t copied, uintptr_t pc);

// The running thread is about to leave its fiber (a barrier, a collective, its exit): a store
// waiting for its bytes is settled first.
void settle();

// Device memory's written bytes: a bit per byte, set where a copy, fill, kernel store or atomic
// wrote; a kernel load (or atomic that reads) of a byte no one wrote fails its launch while the
// check is on (VXSIM_INITCHECK, default on; vxsim_set_initcheck; -1 restores the environment's
// setting). A copy from device memory passes the source's state on; other copies and fills set
// it. Shared memory has the same bits, fresh for every block.
void written(const void* p, size_t n);
void copied(void* dst, const void* src, size_t n);
bool initcheck_enabled();
void set_initcheck(int on);

// Device and pinned allocations: registered when made; on release their bytes are poisoned and
// kept out of use for a while, so late accesses find a freed block rather than a new one.
void track(void* p, size_t size, bool pinned);
void retire(void* p, size_t size);

// Whether the access hooks check anything (the checks are compiled in and not switched off).
bool checking();

}  // namespace vxsim::mem
