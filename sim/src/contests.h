// Plain loads that race with atomic writes of their word, held until the loading thread either
// validates the load with an atomicCAS of the word (the guess of a compare-and-swap loop, its
// latest load of the word, which the CAS compares with memory) or passes its next barrier or
// exits without one (a plain read of a count that others are still adding to, or the plain
// test loop of a lock before its swap), which reports the race.
#pragma once

#include <cstdint>
#include <string>

#include "history.h"

namespace vxsim::contests {

// One side of a race, as a report names it.
struct Party {
    uint32_t block;  // linear index + 1
    uint16_t tid;
    uint32_t site;
    history::Kind kind;
    bool with_store = false;  // a load kept with its thread's store: `site` is the store's
};

struct Contest {
    uint32_t block;  // the loading thread
    uint16_t tid;
    uintptr_t word;  // the word (shared memory: its address in the worker's mapping)
    order::Time load_time;
    Party now, then;    // the later access and the earlier, as they met
    bool shared;
    size_t bytes;       // of the later access
    std::string where;  // "on ..." of the report
};

// Whether any contest is open (cheap: the hooks ask at every barrier and exit).
bool any();
void add(Contest c);
// The loading thread's atomicCAS of `word`: its loads of the word at or after `from` (its
// latest, the guess the swap compares) are validated.
void validate(uint32_t block, uint16_t tid, uintptr_t word, order::Time from, bool shared);
// Removes and returns a contest whose load by (block, tid) came at or before `through` (tid
// 0xFFFF: any thread of the block); false when there is none.
bool take_due(uint32_t block, uint16_t tid, order::Time through, Contest* out);
// Removes and returns any contest still open (at the end of the launch).
bool take_any(Contest* out);
// Drops every contest (a launch starts).
void clear();

}  // namespace vxsim::contests
