// The allocation registry: live device and pinned allocations, the quarantine of freed ones and
// the loaded objects' static segments, behind one lock. Shared by the checked-memory files only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <vector>

#include "memcheck.h"

namespace vxsim::mem {

#pragma GCC visibility push(hidden)

// A device or pinned allocation, while it is live.
struct Allocation {
    size_t size;
    bool pinned;
    // Its race cells, made at the first checked access while global races are looked for.
    std::atomic<races::Cells*> cells{nullptr};
    // Which of its bytes were written, a bit each (device memory: pinned memory is the host's).
    std::atomic<uint64_t>* written = nullptr;
    Allocation(size_t n, bool p) : size(n), pinned(p) {}
};

struct Freed {
    uintptr_t base;
    size_t size;
};

// A loaded object's segment; a writable one holds `__device__` variables among others.
struct Segment {
    Range range;
    bool writable;
};

struct Registry {
    std::shared_mutex mu;
    std::map<uintptr_t, Allocation> live;
    std::deque<Freed> quarantine;
    size_t quarantined_bytes = 0;
    std::vector<Segment> statics;  // loaded objects' segments
    // The race cells of the writable segments kernels touched, by their (8-aligned) start; kept
    // for the life of the process, as the objects are.
    std::map<uintptr_t, races::Cells*> static_cells;
};

Registry& registry();

// Bumped by every release: cached hits go stale.
extern std::atomic<uint64_t> g_generation;

// What a lookup found, with the generation read under the registry's lock: a release after the
// lookup leaves a hit remembered at that generation stale.
struct Found {
    Range range;
    uint64_t generation = 0;
    races::Cells* cells = nullptr;              // its race cells, when asked for
    std::atomic<uint64_t>* written = nullptr;   // its written bits (device memory only)
};

// The live allocation holding [a, a + n), with its race cells when `with_cells` (made now if it
// has none yet).
bool find_allocation(uintptr_t a, size_t n, bool with_cells, Found& out);

// The loaded object's segment holding [a, a + n), and (`with_cells`, a writable segment) its
// race cells, made now if it has none yet; the range then starts at the cells' first word.
bool find_static(uintptr_t a, size_t n, bool with_cells, Found& out);

// The bytes of the written bits of an allocation of `size` bytes.
inline size_t written_bytes(size_t size) { return (size + 63) / 64 * 8; }

#pragma GCC visibility pop

}  // namespace vxsim::mem
