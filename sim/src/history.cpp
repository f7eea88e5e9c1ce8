// The history of a word: finding the hazards an access makes with it, and adding the access.
#include "history.h"

#include <algorithm>
#include <cstring>

namespace vxsim::history {

// ---- groups ----------------------------------------------------------------------------------

namespace {

inline constexpr uint8_t kKeyBits = kMaskBits | kMixed;

inline uint64_t key_of(uint8_t kind, uint32_t block, uint8_t bits) {
    return uint64_t(kind) << 40 | uint64_t(block) << 5 | (bits & kKeyBits);
}
inline uint64_t key_of(const Group& g) { return key_of(g.kind, g.block, g.bits); }

inline Group* find_group(const Spill* s, uint8_t kind, uint32_t block, uint8_t mask) {
    if (!s || !(s->kinds >> kind & 1u)) return nullptr;
    const uint64_t k = key_of(kind, block, mask);
    if (s->n <= 4) {  // most cells: a group or two
        for (uint32_t i = 0; i < s->n; ++i)
            if (key_of(s->g[i]) == k) return &s->g[i];
        return nullptr;
    }
    uint32_t lo = 0, hi = s->n;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (key_of(s->g[mid]) < k) lo = mid + 1;
        else hi = mid;
    }
    return lo < s->n && key_of(s->g[lo]) == k ? &s->g[lo] : nullptr;
}

// The first group of `kind` in the spill (groups are ordered by kind first).
uint32_t first_of_kind(const Spill* s, uint8_t kind) {
    const uint64_t k = uint64_t(kind) << 40;
    uint32_t lo = 0, hi = s->n;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (key_of(s->g[mid]) < k) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

Group* make_group(Spill*& s, Arena& arena, uint8_t kind, uint32_t block, uint8_t mask) {
    if (!s) {
        s = static_cast<Spill*>(arena.alloc(sizeof(Spill)));
        *s = Spill{nullptr, 0, 0, 0};
    }
    s->kinds |= 1u << kind;
    const uint64_t k = key_of(kind, block, mask);
    uint32_t at = 0;
    while (at < s->n && key_of(s->g[at]) < k) ++at;
    if (s->n == s->cap) {
        const uint32_t cap = s->cap ? s->cap * 2 : 4;
        auto* g = static_cast<Group*>(arena.alloc(cap * sizeof(Group)));
        if (s->n) std::memcpy(static_cast<void*>(g), s->g, s->n * sizeof(Group));
        arena.give_back(s->g, s->cap * sizeof(Group));
        s->g = g;
        s->cap = cap;
    }
    std::memmove(static_cast<void*>(&s->g[at + 1]), &s->g[at], (s->n - at) * sizeof(Group));
    ++s->n;
    s->g[at] = Group{block, kind, uint8_t(mask & kKeyBits), 0, 0, 0, 0, nullptr};
    return &s->g[at];
}

// A group of more than a few threads keeps its entries by thread index (one slot per thread of
// the block, then one per warp for its tile accesses; empty slots with time 0): threads that all
// read one word (a block's broadcast of a parameter) then cost a slot each, not a search.
constexpr uint16_t kDense = 0xFFFF;
constexpr uint32_t kDenseFrom = 32;
constexpr uint32_t kWarpSlots = 32;

inline uint32_t dense_slot(uint16_t tid, uint32_t cap) {
    return tid & order::kWarpAccessor ? cap - kWarpSlots + (tid & ~order::kWarpAccessor) : tid;
}

Entry* find_entry(const Group& g, uint16_t tid) {
    if (g.sorted == kDense) {
        const uint32_t i = dense_slot(tid, g.cap);
        return i < g.cap && g.e[i].time ? &g.e[i] : nullptr;
    }
    uint32_t lo = 0, hi = g.sorted;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (g.e[mid].tid < tid) lo = mid + 1;
        else hi = mid;
    }
    if (lo < g.sorted && g.e[lo].tid == tid) return &g.e[lo];
    for (uint32_t i = g.sorted; i < g.n; ++i)
        if (g.e[i].tid == tid) return &g.e[i];
    return nullptr;
}

// Calls f on every entry of the group.
template <class F>
inline void each(const Group& g, F&& f) {
    if (g.sorted == kDense) {
        for (uint32_t i = 0; i < g.cap; ++i)
            if (g.e[i].time) f(g.e[i]);
    } else {
        for (uint32_t i = 0; i < g.n; ++i) f(g.e[i]);
    }
}

// Adds or updates thread `tid`'s entry. Below kDenseFrom threads, new ones are appended and
// sorted in with the others once a few have come (threads arrive in any order: inserting each in
// place would move them all); past it the group is dense.
void put_entry_slow(Group& g, Arena& arena, uint16_t tid, Time time, uint32_t site, unsigned nthreads,
                    bool loaded);

inline void put_entry(Group& g, Arena& arena, uint16_t tid, Time time, uint32_t site, unsigned nthreads,
                      bool loaded = false) {
    if (g.sorted == kDense && !loaded && dense_slot(tid, g.cap) < g.cap) {
        Entry& e = g.e[dense_slot(tid, g.cap)];
        if (!e.time) {
            ++g.n;
        } else if (time < e.time) {
            return;
        }
        e = Entry{tid, 0, time, site};
        g.max_time = std::max(g.max_time, time);
        return;
    }
    put_entry_slow(g, arena, tid, time, site, nthreads, loaded);
}

void put_entry_slow(Group& g, Arena& arena, uint16_t tid, Time time, uint32_t site, unsigned nthreads,
                    bool loaded) {
    if (loaded) g.bits |= kLoaded;
    const Entry mine{tid, uint16_t(loaded), time, site};
    if (Entry* e = find_entry(g, tid)) {
        if (time >= e->time) *e = mine;
    } else if (g.sorted == kDense) {
        g.e[dense_slot(tid, g.cap)] = mine;
        ++g.n;
    } else if (g.n + 1 > kDenseFrom && nthreads <= 1024) {
        const uint32_t cap = nthreads + kWarpSlots;
        auto* e = static_cast<Entry*>(arena.alloc(cap * sizeof(Entry)));
        std::memset(e, 0, cap * sizeof(Entry));
        for (uint32_t i = 0; i < g.n; ++i) e[dense_slot(g.e[i].tid, cap)] = g.e[i];
        e[dense_slot(tid, cap)] = mine;
        arena.give_back(g.e, g.cap * sizeof(Entry));
        g.e = e;
        g.cap = cap;
        g.sorted = kDense;
        ++g.n;
    } else {
        if (g.n == g.cap) {
            // Most groups keep one thread (a block's one reader of the word): start with one.
            const uint32_t cap = g.cap ? g.cap * 2 : 1;
            auto* e = static_cast<Entry*>(arena.alloc(cap * sizeof(Entry)));
            if (g.n) std::memcpy(e, g.e, g.n * sizeof(Entry));
            arena.give_back(g.e, g.cap * sizeof(Entry));
            g.e = e;
            g.cap = cap;
        }
        g.e[g.n++] = mine;
        if (g.n - g.sorted > 8) {
            std::sort(g.e, g.e + g.n, [](const Entry& a, const Entry& b) { return a.tid < b.tid; });
            g.sorted = uint16_t(g.n);
        }
    }
    g.max_time = std::max(g.max_time, time);
}

// Empties the group, keeping its storage (a dense one goes back to appending). With
// `keep_loaded`, the stores that stand for a load too stay: a store subsumes stores, not loads.
void clear_entries(Group& g, bool keep_loaded = false) {
    uint32_t kept = 0;
    Time max_time = 0;
    if (keep_loaded && (g.bits & kLoaded)) {
        Entry* out = g.e;
        auto keep = [&](const Entry& e) {
            if (!e.loaded) return;
            *out++ = e;  // never ahead of the entry it copies
            max_time = std::max(max_time, e.time);
        };
        if (g.sorted == kDense) {
            for (uint32_t i = 0; i < g.cap; ++i)
                if (g.e[i].time) keep(Entry(g.e[i]));
        } else {
            for (uint32_t i = 0; i < g.n; ++i) keep(Entry(g.e[i]));
        }
        kept = uint32_t(out - g.e);
        std::sort(g.e, out, [](const Entry& a, const Entry& b) { return a.tid < b.tid; });
    }
    g.n = kept;
    g.sorted = uint16_t(kept);
    g.max_time = max_time;
    if (!kept) g.bits &= ~kLoaded;
}

void erase_entry(Group& g, Entry* e) {
    if (g.sorted == kDense) {
        e->time = 0;
        --g.n;
        return;
    }
    const uint32_t i = uint32_t(e - g.e);
    std::memmove(&g.e[i], &g.e[i + 1], (g.n - i - 1) * sizeof(Entry));
    --g.n;
    if (i < g.sorted) --g.sorted;
}

void erase_group(Spill* s, Group* g) {
    const uint32_t i = uint32_t(g - s->g);
    std::memmove(static_cast<void*>(&s->g[i]), &s->g[i + 1], (s->n - i - 1) * sizeof(Group));
    --s->n;
}

inline uint32_t byte_mask(uint8_t mask) {
    uint32_t m = 0;
    for (int i = 0; i < 4; ++i)
        if (mask >> i & 1u) m |= 0xFFu << (8 * i);
    return m;
}

inline Found found(Kind k, uint32_t block, uint16_t tid, uint32_t site) {
    return Found{true, k, block, tid, site};
}

}  // namespace

void renew(Cell& c, uint32_t state) {
    c.state.store(state, std::memory_order_relaxed);
    c.value = 0;
    c.slot[0] = Rec{};
    c.slot[1] = Rec{};
    c.spill = nullptr;
}

// ---- checking --------------------------------------------------------------------------------

namespace {

// What one unordered earlier access means for `a`: a hazard now, or (a plain store of the bytes
// the cell holds) one the store's own bytes decide.
inline bool unordered(const Access& a, Kind then, uint8_t bits, bool loaded, uint32_t block, uint16_t tid,
                      uint32_t site, PendingStore* ps, Found& out) {
    if (a.kind == Kind::Store && then == Kind::Store && !(bits & kMixed) && ps) {
        if (loaded) {
            // The same bytes or not, the store races with the load this record stands for.
            out = found(Kind::Load, block, tid, site);
            out.with_store = true;
            return true;
        }
        ps->unordered = true;
        ps->bits |= bits & a.mask;
        if (!ps->other.hazard) ps->other = found(then, block, tid, site);
        return false;
    }
    out = found(then, block, tid, site);
    return true;
}

}  // namespace

Found check(const Cell& c, const Access& a, PendingStore* ps, ContestSink* contests) {
    Found out;
    for (const Rec& r : c.slot) {
        if (!r.block || !(r.bits & a.mask) || !conflicts(a.kind, Kind(r.kind))) continue;
        // A copy in flight is no thread's: nothing orders an access before its wait.
        if (Kind(r.kind) < Kind::Flight && a.knows(r.block, r.tid, r.time)) continue;
        if (Kind(r.kind) == Kind::Atomic && a.follows_observed(&c, r.block, r.tid, r.time)) continue;
        if (contests && contestable(a.kind, Kind(r.kind))) {
            contests->add(found(Kind(r.kind), r.block, r.tid, r.site), r.time);
            continue;
        }
        if (unordered(a, Kind(r.kind), r.bits, r.bits & kLoaded, r.block, r.tid, r.site, ps, out)) return out;
    }
    const Spill* s = c.spill;
    if (!s || !(s->kinds & conflict_kinds(a.kind))) return out;
    // Groups come by kind: only the kinds this access conflicts with are looked at (a word many
    // blocks read has a group of loads per block, which a load passes by).
    for (uint32_t i = 0; i < s->n;) {
        const Group& g = s->g[i];
        if (!conflicts(a.kind, Kind(g.kind))) {
            i = first_of_kind(s, uint8_t(g.kind + 1));
            continue;
        }
        ++i;
        if (!g.n || !(g.bits & a.mask)) continue;
        // Once one store of the cell's bytes is found unordered, the others of those bytes add
        // nothing: the store's own bytes decide them all.
        if (ps && ps->unordered && Kind(g.kind) == Kind::Store && !(g.bits & (kMixed | kLoaded)) &&
            !(g.bits & a.mask & ~ps->bits))
            continue;
        const bool flight = Kind(g.kind) >= Kind::Flight;
        if (!flight && a.knows_block(g.block, g.max_time)) continue;
        bool hazard = false;
        const bool atomic_write = Kind(g.kind) == Kind::Atomic;
        each(g, [&](const Entry& e) {
            if (hazard || (!flight && a.knows(g.block, e.tid, e.time))) return;
            if (atomic_write && a.follows_observed(&c, g.block, e.tid, e.time)) return;
            if (contests && contestable(a.kind, Kind(g.kind))) {
                contests->add(found(Kind(g.kind), g.block, e.tid, e.site), e.time);
                return;
            }
            hazard = unordered(a, Kind(g.kind), g.bits, e.loaded, g.block, e.tid, e.site, ps, out);
        });
        if (hazard) return out;
    }
    return out;
}

Found commit(const Cell& c, const Access& a, const PendingStore& ps, uint32_t bytes) {
    if (!ps.unordered) return Found{};
    const uint32_t m = byte_mask(ps.bits);
    return (c.value ^ bytes) & m ? ps.other : Found{};
}

// ---- adding ----------------------------------------------------------------------------------

namespace {

// The stores whose bytes a store of `bytes` on `mask` changes no longer wrote what the cell
// holds: they become mixed (a store that does not happen after them is a hazard, whatever it
// writes).
void mix(Cell& c, Arena& arena, uint8_t mask, uint32_t bytes, unsigned nthreads) {
    const uint32_t changed = c.value ^ bytes;
    for (Rec& r : c.slot) {
        if (!r.block || Kind(r.kind) != Kind::Store || (r.bits & kMixed) || !(changed & byte_mask(r.bits & mask)))
            continue;
        r.bits |= kMixed;
        // A thread's later mixed store implies its earlier one.
        for (Rec& o : c.slot)
            if (&o != &r && o.block == r.block && o.tid == r.tid && o.kind == r.kind && o.bits == r.bits) {
                if (o.time > r.time) r = o;
                o = Rec{};
            }
    }
    Spill* s = c.spill;
    if (!s) return;
    for (uint32_t i = first_of_kind(s, uint8_t(Kind::Store)); i < s->n;) {
        Group& g = s->g[i];
        if (Kind(g.kind) != Kind::Store) break;
        if ((g.bits & kMixed) || !(changed & byte_mask(g.bits & mask))) {
            ++i;
            continue;
        }
        if (!g.n) {
            ++i;
            continue;
        }
        // Its entries join the block's mixed group of the same bytes; the emptied group stays, to
        // take the next stores.
        const uint32_t block = g.block;
        const uint8_t bits = g.bits;
        Group* m = find_group(s, uint8_t(Kind::Store), block, bits | kMixed);
        if (!m) {
            m = make_group(c.spill, arena, uint8_t(Kind::Store), block, bits | kMixed);
            s = c.spill;
            i = first_of_kind(s, uint8_t(Kind::Store));  // the order moved: look again from the start
            continue;
        }
        Group* from = find_group(s, uint8_t(Kind::Store), block, bits);
        each(*from, [&](const Entry& e) { put_entry(*m, arena, e.tid, e.time, e.site, nthreads); });
        clear_entries(*from);
        ++i;
    }
}

// The accessor's load of bytes `m` at its own time, which its store now stands for: taken out.
bool take_own_load(Cell& c, const Access& a, uint8_t m) {
    for (Rec& r : c.slot)
        if (r.block == a.block && r.tid == a.tid && Kind(r.kind) == Kind::Load && (r.bits & kKeyBits) == m &&
            r.time == a.time) {
            r = Rec{};
            return true;
        }
    if (Group* g = find_group(c.spill, uint8_t(Kind::Load), a.block, m))
        if (Entry* e = find_entry(*g, a.tid); e && e->time == a.time) {
            erase_entry(*g, e);
            if (!g->n) erase_group(c.spill, g);
            return true;
        }
    return false;
}

// Whether the accessor's store of bytes `m` at its own time stands for this load of them too
// (marked so); a mixed store conflicts with whatever the load would.
bool into_own_store(Cell& c, const Access& a, uint8_t m) {
    for (Rec& r : c.slot)
        if (r.block == a.block && r.tid == a.tid && Kind(r.kind) == Kind::Store && (r.bits & kMaskBits) == m &&
            r.time == a.time) {
            r.bits |= kLoaded;
            return true;
        }
    if (!c.spill || !(c.spill->kinds >> unsigned(Kind::Store) & 1u)) return false;
    for (const uint8_t bits : {m, uint8_t(m | kMixed)})
        if (Group* g = find_group(c.spill, uint8_t(Kind::Store), a.block, bits))
            if (Entry* e = find_entry(*g, a.tid); e && e->time == a.time) {
                e->loaded = 1;
                g->bits |= kLoaded;
                return true;
            }
    return false;
}

// A load that was kept in a store record the thread now replaces: a record of its own again.
void keep_load(Cell& c, Arena& arena, uint32_t block, const Entry& e, uint8_t m, unsigned nthreads) {
    for (Rec& r : c.slot)
        if (!r.block) {
            r = Rec{block, e.time, e.tid, uint8_t(Kind::Load), m, e.site};
            return;
        }
    Group* g = find_group(c.spill, uint8_t(Kind::Load), block, m);
    if (!g) g = make_group(c.spill, arena, uint8_t(Kind::Load), block, m);
    put_entry(*g, arena, e.tid, e.time, e.site, nthreads);
}

}  // namespace

void add(Cell& c, Arena& arena, const Access& a, uint32_t bytes, bool opaque) {
    const uint8_t kind = uint8_t(a.kind);
    const unsigned nthreads = a.bo->threads();
    // Its key: the bytes, and whether they are known to be the cell's value.
    const uint8_t mask = uint8_t((a.mask & kMaskBits) | (opaque ? kMixed : 0));
    // A word with no history yet: the access is all of it.
    if (empty(c)) {
        if (a.kind == Kind::Store) {
            const uint32_t m = byte_mask(mask & kMaskBits);
            c.value = (c.value & ~m) | (bytes & m);
        }
        c.slot[0] = Rec{a.block, a.time, a.tid, kind, mask, a.site};
        return;
    }
    // A store of the bytes the thread has just loaded, with nothing else in the word's history
    // (a sort's compare and exchange): the two are one record.
    if (a.kind == Kind::Store && !c.spill) {
        for (int i = 0; i < 2; ++i) {
            const Rec& r = c.slot[i];
            const Rec& other = c.slot[1 - i];
            if (!other.block && r.block == a.block && r.tid == a.tid && Kind(r.kind) == Kind::Load &&
                r.bits == mask && r.time == a.time) {
                const uint32_t m = byte_mask(mask & kMaskBits);
                c.value = (c.value & ~m) | (bytes & m);
                c.slot[0] = Rec{a.block, a.time, a.tid, kind, uint8_t(mask | kLoaded), a.site};
                c.slot[1] = Rec{};
                return;
            }
        }
    }
    // A load and a store of the thread's at one time are one record.
    bool loaded = false;
    if (a.kind == Kind::Load && into_own_store(c, a, mask)) return;
    if (a.kind == Kind::Store) {
        loaded = take_own_load(c, a, mask & kMaskBits);
        mix(c, arena, mask & kMaskBits, bytes, nthreads);
        const uint32_t m = byte_mask(mask & kMaskBits);
        c.value = (c.value & ~m) | (bytes & m);
    }
    // An atomic write reads what the one before it wrote: whatever happens after it happens after
    // them all, whoever made them.
    const bool rmw = a.kind == Kind::Atomic && a.rmw;
    // The slots: the accessor's own record of the kind and bytes is updated, those it subsumes go
    // (records of another kind or of mixed stores stay: they conflict with accesses this one
    // does not).
    Rec* own = nullptr;
    Rec* free_slot = nullptr;
    for (Rec& r : c.slot) {
        if (r.block && r.kind == kind) {
            const uint8_t rb = r.bits & kKeyBits;
            if (rb == mask && r.block == a.block && r.tid == a.tid) {
                own = &r;
                continue;
            }
            if ((rmw && (rb & ~mask) == 0) || (rb == mask && !(r.bits & kLoaded) && a.knows(r.block, r.tid, r.time)))
                r = Rec{};
        }
        if (!r.block && !free_slot) free_slot = &r;
    }
    // The thread's own store record keeps the load it stands for only at the same time; else the
    // load becomes a record of its own, in the same slot.
    if (own && (own->bits & kLoaded)) {
        if (own->time == a.time) {
            loaded = true;
        } else {
            own->kind = uint8_t(Kind::Load);
            own->bits &= kMaskBits;
            own = nullptr;
        }
    }
    Spill* s = c.spill;
    if (s && rmw) {
        for (uint32_t i = first_of_kind(s, kind); i < s->n;) {
            Group& g = s->g[i];
            if (g.kind != kind) break;
            if ((g.bits & kKeyBits & ~mask) == 0 && !(g.block == a.block && (g.bits & kKeyBits) == mask)) {
                erase_group(s, &g);
                continue;
            }
            ++i;
        }
    }
    Group* g = find_group(s, kind, a.block, mask);
    if (g && (g->bits & kLoaded)) {
        if (Entry* e = find_entry(*g, a.tid); e && e->loaded) {
            if (e->time == a.time) {
                loaded = true;
            } else {
                const Entry old = *e;
                erase_entry(*g, e);
                keep_load(c, arena, a.block, old, mask & kMaskBits, nthreads);
                g = find_group(c.spill, kind, a.block, mask);  // the groups may have moved
            }
        }
    }
    if (g) {
        // Every access of the group up to the barrier the accessor knows of its block is known:
        // the group starts again (but for the loads its stores stand for).
        if (rmw || a.knows_block(g->block, g->max_time)) clear_entries(*g, a.kind == Kind::Store);
        put_entry(*g, arena, a.tid, a.time, a.site, nthreads, loaded);
        if (own) *own = Rec{};
        return;
    }
    const Rec mine{a.block, a.time, a.tid, kind, uint8_t(mask | (loaded ? kLoaded : 0)), a.site};
    if (own) {
        *own = mine;
        return;
    }
    if (free_slot) {
        *free_slot = mine;
        return;
    }
    // Both slots hold other records: the block's accesses of this kind and bytes go to a group,
    // with any slot record of the same.
    g = make_group(c.spill, arena, kind, a.block, mask);
    uint32_t joining = 1;
    for (const Rec& r : c.slot) joining += r.block == a.block && r.kind == kind && (r.bits & kKeyBits) == mask;
    if (joining > 1) {
        // Threads of one block that met on the word: room for a fourth, not one at a time.
        g->cap = 4;
        g->e = static_cast<Entry*>(arena.alloc(g->cap * sizeof(Entry)));
    }
    for (Rec& r : c.slot) {
        if (r.block == a.block && r.kind == kind && (r.bits & kKeyBits) == mask) {
            put_entry(*g, arena, r.tid, r.time, r.site, nthreads, r.bits & kLoaded);
            r = Rec{};
        }
    }
    put_entry(*g, arena, a.tid, a.time, a.site, nthreads, loaded);
}

bool quick_load(Cell& c, Arena& arena, const Access& a) {
    Spill* s = c.spill;
    if (!s || s->kinds != 1u << unsigned(Kind::Load) || a.warp) return false;
    const uint8_t mask = a.mask & kMaskBits;
    Group* g = find_group(s, uint8_t(Kind::Load), a.block, mask);
    // A group its accessor would start again goes the long way.
    if (!g || g->max_time <= a.bo->bar()) return false;
    // The slots: nothing a load conflicts with but what the accessor's block barrier orders.
    for (const Rec& r : c.slot) {
        if (!r.block) continue;
        const Kind k = Kind(r.kind);
        if (k == Kind::Load || k == Kind::AtomicRead) continue;
        if (k >= Kind::Flight || r.block != a.block || r.time > a.bo->bar()) return false;
    }
    // As add(): the accessor's own load record of these bytes joins its group, and loads it
    // happens after are subsumed.
    for (Rec& r : c.slot)
        if (r.block && Kind(r.kind) == Kind::Load && (r.bits & kKeyBits) == mask &&
            ((r.block == a.block && r.tid == a.tid) || a.knows(r.block, r.tid, r.time)))
            r = Rec{};
    put_entry(*g, arena, a.tid, a.time, a.site, a.bo->threads());
    return true;
}

namespace {

// Calls f on each of (block, tid)'s records of `kind` on bytes within `mask` after `after` (a
// slot, or a group's entry), and for loads on its store records that stand for a load too,
// until f returns true; returns whether it did.
template <class F>
bool each_own(Cell& c, Kind kind, uint8_t mask, uint32_t block, uint16_t tid, Time after, F&& f) {
    auto within = [&](uint8_t bits) { return !(bits & kMixed) && !(bits & kMaskBits & ~mask); };
    for (Rec& r : c.slot) {
        if (r.block != block || r.tid != tid || r.time <= after || !within(r.bits)) continue;
        if (Kind(r.kind) == kind && f(r.time, &r, nullptr, nullptr)) return true;
        if (kind == Kind::Load && Kind(r.kind) == Kind::Store && (r.bits & kLoaded) &&
            f(r.time, &r, nullptr, nullptr))
            return true;
    }
    Spill* s = c.spill;
    if (!s) return false;
    for (const Kind k : {kind, Kind::Store}) {
        if (k == Kind::Store && kind != Kind::Load) break;
        for (uint32_t i = first_of_kind(s, uint8_t(k)); i < s->n && Kind(s->g[i].kind) == k; ++i) {
            Group& g = s->g[i];
            if (g.block != block || !within(g.bits) || (k != kind && !(g.bits & kLoaded))) continue;
            Entry* e = find_entry(g, tid);
            if (e && e->time > after && (k == kind || e->loaded) && f(e->time, nullptr, &g, e)) return true;
        }
    }
    return false;
}

}  // namespace

Time latest_load(Cell& c, uint8_t mask, uint32_t block, uint16_t tid, Time after) {
    Time latest = 0;
    each_own(c, Kind::Load, mask & kMaskBits, block, tid, after, [&](Time t, Rec*, Group*, Entry*) {
        latest = std::max(latest, t);
        return false;
    });
    return latest;
}

void observe_atomic_writes(const Cell& c, order::BlockOrder& bo) {
    for (const Rec& r : c.slot)
        if (r.block && Kind(r.kind) == Kind::Atomic) bo.observe(&c, r.block, r.tid, r.time);
    const Spill* s = c.spill;
    if (!s) return;
    for (uint32_t i = first_of_kind(s, uint8_t(Kind::Atomic)); i < s->n && Kind(s->g[i].kind) == Kind::Atomic; ++i) {
        const Group& g = s->g[i];
        each(g, [&](const Entry& e) { bo.observe(&c, g.block, e.tid, e.time); });
    }
}

bool remove(Cell& c, Kind kind, uint8_t mask, uint32_t block, uint16_t tid, Time after) {
    return each_own(c, kind, mask & kMaskBits, block, tid, after, [&](Time, Rec* r, Group* g, Entry* e) {
        if (r) {
            if (Kind(r->kind) == kind) *r = Rec{};
            else r->bits &= ~kLoaded;  // a store that stood for the load too stays a store
        } else if (Kind(g->kind) == kind) {
            erase_entry(*g, e);
            if (!g->n) erase_group(c.spill, g);
        } else {
            e->loaded = 0;
        }
        return true;
    });
}

}  // namespace vxsim::history
