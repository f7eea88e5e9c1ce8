// The race detector's front ends over the cells of shared and global memory.
#include "races.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "executor.h"
#include "race_report.h"
#include "sites.h"
#include "util.h"

namespace vxsim::races {

using history::Access;
using history::Cell;
using history::Found;
using order::Time;

namespace {

std::atomic<int> g_enabled{env_int("VXSIM_RACECHECK", 1) != 0};
std::atomic<int> g_global{env_int("VXSIM_GLOBAL_RACECHECK", 1) != 0};

// A cell's state word: held by a writer (global memory), the word has a sync variable, and the
// generation (launch, or shared memory's block) the history belongs to.
constexpr uint32_t kHeld = 1, kSync = 2;
constexpr uint32_t kMaxGen = (uint32_t(1) << 30) - 1;

std::atomic<uint32_t> g_gen{1};

struct Registry {
    std::mutex mu;
    std::unordered_set<Cells*> all;
};
Registry& cells_registry() {
    static Registry* r = new Registry;  // immortal, like the rest of the simulator
    return *r;
}

// Every worker's detector: a launch's groups go back when it ends.
struct Detectors {
    std::mutex mu;
    std::vector<Detector*> all;
};
Detectors& detectors() {
    static Detectors* d = new Detectors;
    return *d;
}

order::SyncTable& global_sync() {
    static order::SyncTable* t = new order::SyncTable;
    return *t;
}

inline size_t word_count(size_t bytes) { return (bytes + 3) / 4; }

// The bytes of a word the access [a, a + n) covers.
inline uint8_t mask_of(uintptr_t word, uintptr_t a, size_t n) {
    const uintptr_t lo = std::max(word, a), hi = std::min(word + 4, a + n);
    return uint8_t(((1u << (hi - lo)) - 1) << (lo - word));
}

// The bytes a store left in its word, where it wrote.
inline uint32_t bytes_at(uintptr_t word, uint8_t mask) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        if (mask >> i & 1u) v |= uint32_t(*reinterpret_cast<const volatile uint8_t*>(word + i)) << (8 * i);
    return v;
}

// Set while a store waits for its bytes: the watchdog does not preempt the fiber then, since
// another fiber of the worker could reach the word (or wait for its cell) before the store ends.
__thread volatile sig_atomic_t tls_pending_store __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

bool store_pending_on_this_thread() { return tls_pending_store != 0; }

bool enabled() { return g_enabled.load(std::memory_order_relaxed) != 0; }
void set_enabled(int on) { g_enabled = on < 0 ? env_int("VXSIM_RACECHECK", 1) != 0 : on != 0; }
bool global_enabled() { return g_global.load(std::memory_order_relaxed) != 0; }
void set_global_enabled(int on) {
    g_global = on < 0 ? env_int("VXSIM_GLOBAL_RACECHECK", 1) != 0 : on != 0;
}

Cells* make_cells(size_t bytes) {
    auto* c = new Cells;
    c->bytes = bytes;
    c->words = static_cast<Cell*>(map_zeroed(word_count(bytes) * sizeof(Cell)));
    if (!c->words) {
        delete c;
        return nullptr;
    }
    Registry& r = cells_registry();
    std::lock_guard<std::mutex> lk(r.mu);
    r.all.insert(c);
    return c;
}

void free_cells(Cells* c) {
    if (!c) return;
    {
        Registry& r = cells_registry();
        std::lock_guard<std::mutex> lk(r.mu);
        r.all.erase(c);
    }
    munmap(c->words, word_count(c->bytes) * sizeof(Cell));
    delete c;
}

void begin_grid() {
    uint32_t next = g_gen.load(std::memory_order_relaxed) + 1;
    if (next > kMaxGen) {
        // The generations wrapped: every cell forgets, so none of an old launch passes for new.
        Registry& r = cells_registry();
        std::lock_guard<std::mutex> lk(r.mu);
        for (Cells* c : r.all) madvise(c->words, word_count(c->bytes) * sizeof(Cell), MADV_DONTNEED);
        next = 1;
    }
    g_gen.store(next, std::memory_order_relaxed);
    global_sync().clear();
    contests::clear();
}

namespace {

std::string contest_text(const contests::Contest& c, dim3 grid, dim3 block) {
    return race_report::text(c.shared, c.where, c.now, c.bytes, c.then, grid, block,
                             "; no atomicCAS of the word by the loading thread validated the load before its "
                             "next barrier");
}

}  // namespace

std::string end_grid(dim3 grid, dim3 block) {
    // The workers are idle: what the launch kept of its accesses goes (the cells, stamped with it,
    // read as empty from the next launch on).
    {
        Detectors& d = detectors();
        std::lock_guard<std::mutex> lk(d.mu);
        for (Detector* det : d.all) det->drop_launch();
    }
    global_sync().clear();
    contests::Contest c;
    if (!contests::take_any(&c)) return "";
    std::string t = contest_text(c, grid, block);
    contests::clear();
    return t;
}

// ---- the detector ----------------------------------------------------------------------------

void Detector::init(uintptr_t mapping_lo, size_t mapping_size) {
    map_lo_ = mapping_lo;
    map_size_ = mapping_size;
    shared_cells_ = static_cast<Cell*>(map_zeroed(word_count(mapping_size) * sizeof(Cell)));
    if (!shared_cells_) std::abort();
    shared_sync_ = new order::SyncTable;
    Detectors& d = detectors();
    std::lock_guard<std::mutex> lk(d.mu);
    d.all.push_back(this);
}

void Detector::drop_launch() { global_arena_.reset(); }

void Detector::begin_block(uint32_t linear_block, unsigned threads, bool global, dim3 grid, dim3 block) {
    order_.begin(linear_block, threads);
    global_ = global;
    grid_ = grid;
    block_dim_ = block;
    if (++shared_gen_ > kMaxGen) {
        madvise(shared_cells_, word_count(map_size_) * sizeof(Cell), MADV_DONTNEED);
        shared_gen_ = 1;
    }
    shared_arena_.reset();
    shared_sync_->clear();
    const uint32_t gen = g_gen.load(std::memory_order_relaxed);
    if (gen != global_gen_) {
        global_arena_.reset();
        global_gen_ = gen;
    }
    npending_ = 0;
    natomic_ = 0;
    atomic_deferred_ = false;
    atomic_unheld_ = false;
}

void Detector::enter(unsigned tid) {
    order_.enter(tid);
    if (tid < parked_.size() && parked_[tid].active) {
        Parked& p = parked_[tid];
        atomic_target_ = p.target;
        std::copy(p.words, p.words + p.n, atomic_words_);
        natomic_ = p.n;
        atomic_kind_ = p.kind;
        atomic_deferred_ = true;
        atomic_unheld_ = p.unheld;
        atomic_location_ = p.location;
        p.active = false;
    }
}

void Detector::leave() {
    if (!atomic_deferred_) return;
    const unsigned tid = order_.running();
    if (parked_.size() <= tid) parked_.resize(tid + 1);
    Parked& p = parked_[tid];
    p = Parked{true, atomic_target_, {}, natomic_, atomic_kind_, atomic_unheld_, atomic_location_};
    std::copy(atomic_words_, atomic_words_ + natomic_, p.words);
    // The next fiber's atomics are its own: held, until it lets them go.
    atomic_deferred_ = false;
    atomic_unheld_ = false;
    natomic_ = 0;
}

std::string Detector::end_block() {
    contests::Contest c;
    if (!contests::take_due(order_.block(), 0xFFFF, UINT32_MAX, &c)) return "";
    return contest_text(c, grid_, block_dim_);
}

inline Cell* Detector::cell_at(const Target& t, uintptr_t word) {
    if (t.shared) return &shared_cells_[(word - map_lo_) / 4];
    return &t.cells->words[(word - t.base) / 4];
}

inline void Detector::lock(const Target& t, Cell* c) {
    if (t.shared) {
        if ((c->state.load(std::memory_order_relaxed) >> 2) != shared_gen_) history::renew(*c, shared_gen_ << 2);
        return;
    }
    const uint32_t gen = global_gen_;
    for (int spins = 0;; ++spins) {
        uint32_t s = c->state.load(std::memory_order_relaxed);
        if (!(s & kHeld) && c->state.compare_exchange_weak(s, s | kHeld, std::memory_order_acquire)) {
            if ((s >> 2) != gen) history::renew(*c, gen << 2 | kHeld);
            return;
        }
        // The holder may be a worker the machine has descheduled: yield soon.
        if (spins < 64) __builtin_ia32_pause();
        else sched_yield();
    }
}

inline void Detector::unlock(const Target& t, Cell* c) {
    if (t.shared) return;
    c->state.store(c->state.load(std::memory_order_relaxed) & ~kHeld, std::memory_order_release);
}

inline uint32_t Detector::site_of(uintptr_t pc) const {
    // A kernel's accesses come from a few sites, over and over.
    const size_t i = (pc >> 2) % kSiteCache;
    if (site_pcs_[i] != pc) {
        site_pcs_[i] = pc;
        sites_[i] = history::site_of(pc);
    }
    return sites_[i];
}

Access Detector::access_of(Kind k, uint8_t mask, bool warp, uintptr_t pc) const {
    const unsigned tid = order_.running();
    Access a{};
    a.kind = k;
    a.mask = mask;
    a.warp = warp;
    a.rmw = false;
    a.block = order_.block();
    a.tid = warp ? uint16_t(order::kWarpAccessor | (tid / 32)) : uint16_t(tid);
    a.time = order_.now();
    a.site = site_of(pc);
    a.bo = &order_;
    a.knower = warp ? tid / 32 : tid;
    return a;
}

contests::Party Detector::party(const Access& a) const {
    return contests::Party{a.block, a.tid, a.site, a.kind};
}

std::string Detector::where(const Target& t, uintptr_t addr) const {
    if (t.shared) return exec::describe_shared(addr);
    if (t.cells->object) return "static data (a __device__ variable) at " + hex(addr) + " in " + t.cells->object;
    return "a " + std::to_string(t.cells->bytes) + "-byte allocation at " + hex(t.base) + ", byte offset " +
           std::to_string(addr - t.base);
}

void Detector::report(const Target& t, uintptr_t addr, size_t n, const Access& a, const Found& f,
                      const char* extra) {
    const std::string text = race_report::text(t.shared, where(t, addr), party(a), n,
                                               contests::Party{f.block, f.tid, f.site, f.then, f.with_store}, grid_,
                                               block_dim_, extra);
    abandon_fiber(cudaErrorLaunchFailure, text);
}

// Contestable pairs of one access: held until the loading thread validates its load or passes
// its next barrier without doing so.
struct Detector::Sink final : history::ContestSink {
    const Detector& d;
    const Target& t;
    const Access& a;
    uintptr_t word;
    size_t bytes;

    Sink(const Detector& det, const Target& tg, const Access& acc, uintptr_t w, size_t n)
        : d(det), t(tg), a(acc), word(w), bytes(n) {}

    void add(const Found& then, Time then_time) override {
        contests::Contest c;
        const bool load_now = a.kind == Kind::Load;
        c.block = load_now ? a.block : then.block;
        c.tid = load_now ? a.tid : then.tid;
        c.word = word;
        c.load_time = load_now ? a.time : then_time;
        c.now = contests::Party{a.block, a.tid, a.site, a.kind};
        c.then = contests::Party{then.block, then.tid, then.site, then.then, then.with_store};
        c.shared = t.shared;
        c.bytes = bytes;
        c.where = d.where(t, word);
        contests::add(std::move(c));
    }
};

namespace {

// Whether the running thread's load of a word (its cell held, and of this launch or block)
// repeats one it made since the block's last synchronisation: nothing can have happened after
// that one that this one would not meet in the same way (a store since would have been found
// against it), so the cell has nothing to learn.
inline bool repeats_load(const Cell& c, uint32_t block, uint16_t tid, uint8_t mask, Time now) {
    for (const history::Rec& r : c.slot)
        if (r.time == now && r.tid == tid && r.block == block && Kind(r.kind) == Kind::Load &&
            (r.bits & (history::kMaskBits | history::kMixed)) == mask)
            return true;
    return false;
}

// A shared word's history is the block's alone: once every access in it came before the
// block's last barrier, every thread of the block knows them all for good, and nothing can
// conflict with them again. (Copies in flight are no thread's, and stay.)
inline void forget_before_barrier(Cell& c, Time bar) {
    for (const history::Rec& r : c.slot)
        if (r.block && (r.time > bar || Kind(r.kind) >= Kind::Flight)) return;
    if (const history::Spill* s = c.spill)
        for (uint32_t i = 0; i < s->n; ++i)
            if (s->g[i].n && (s->g[i].max_time > bar || Kind(s->g[i].kind) >= Kind::Flight)) return;
    c.slot[0] = history::Rec{};
    c.slot[1] = history::Rec{};
    c.spill = nullptr;
}

}  // namespace

void Detector::access(const Target& t, uintptr_t a, size_t n, Kind k, uintptr_t pc, bool warp, bool written,
                      bool opaque, bool record) {
    if (pending()) settle();
    Access ax = access_of(k, 0, warp, pc);
    // Stores of more than a struct's bytes (a range the compiler could not split, made before
    // its bytes are known) are judged as if their bytes were unknown.
    opaque |= k == Kind::Store && !written && n > kPendingBytes;
    const bool deferred = k == Kind::Store && !opaque && !written;
    const bool repeatable = k == Kind::Load && !warp && record;
    history::PendingStore* const want_ps = k == Kind::Store && !opaque ? &pending_ps_ : nullptr;
    Sink sink(*this, t, ax, 0, n);
    for (uintptr_t w = a & ~uintptr_t(3); w < a + n; w += 4) {
        ax.mask = mask_of(w, a, n);
        Cell* c = cell_at(t, w);
        lock(t, c);
        if (t.shared) forget_before_barrier(*c, order_.bar());
        if (repeatable && (history::first_load(*c, ax) || repeats_load(*c, ax.block, ax.tid, ax.mask, ax.time) ||
                           history::quick_load(*c, arena(t), ax))) {
            unlock(t, c);
            continue;
        }
        if (want_ps) *want_ps = history::PendingStore{};
        sink.word = w;
        const Found f = history::check(*c, ax, want_ps, &sink);
        if (f.hazard) {
            unlock(t, c);
            drop_pending();
            report(t, std::max(w, a), n, ax, f);
        }
        if (!record) {
            unlock(t, c);
            continue;
        }
        if (deferred) {
            pending_[npending_++] = PendingWord{Word{c, w, ax.mask}, pending_ps_};
            continue;  // held until the bytes are known
        }
        uint32_t bytes = 0;
        if (k == Kind::Store) {
            bytes = opaque ? ~c->value : bytes_at(w, ax.mask);
            if (want_ps) {
                const Found g = history::commit(*c, ax, *want_ps, bytes);
                if (g.hazard) {
                    unlock(t, c);
                    report(t, std::max(w, a), n, ax, g);
                }
            }
        }
        history::add(*c, arena(t), ax, bytes, opaque);
        unlock(t, c);
    }
    if (npending_) {
        pending_target_ = t;
        pending_access_ = ax;
        pending_addr_ = a;
        pending_bytes_ = n;
        tls_pending_store = 1;
    }
}

void Detector::shared_access(uintptr_t a, size_t n, Kind k, uintptr_t pc, bool warp, bool written, bool opaque) {
    access(Target{true, nullptr, 0}, a, n, k, pc, warp, written, opaque);
}

void Detector::global_access(Cells& cells, uintptr_t base, uintptr_t a, size_t n, Kind k, uintptr_t pc, bool warp,
                             bool written, bool opaque) {
    access(Target{false, &cells, base}, a, n, k, pc, warp, written, opaque);
}

void Detector::defer_atomic_end() {
    atomic_deferred_ = true;
    // A load of shared memory holds no lock another fiber could wait for, and what it acquires is
    // taken when it settles, after the load: the fiber may be preempted meanwhile.
    tls_pending_store = atomic_target_.shared && atomic_kind_ == AtomicKind::Load ? 0 : 1;
}

bool Detector::unhold() {
    if (!atomic_deferred_ || atomic_kind_ != AtomicKind::Load || atomic_unheld_) return false;
    // A load of global memory spinning on a word another fiber of this worker must write: its
    // words are let go, and taken again when it settles.
    for (int i = 0; i < natomic_; ++i) unlock(atomic_target_, atomic_words_[i].cell);
    atomic_unheld_ = true;
    tls_pending_store = 0;
    return true;
}

void Detector::settle() {
    if (atomic_deferred_) {
        if (atomic_unheld_)
            for (int i = 0; i < natomic_; ++i) lock(atomic_target_, atomic_words_[i].cell);
        atomic_deferred_ = false;
        atomic_unheld_ = false;
        tls_pending_store = 0;
        atomic_end(true);
        return;
    }
    const int n = npending_;
    npending_ = 0;
    tls_pending_store = 0;
    const Target& t = pending_target_;
    for (int i = 0; i < n; ++i) {
        PendingWord& p = pending_[i];
        Access ax = pending_access_;
        ax.mask = p.w.mask;
        const uint32_t bytes = bytes_at(p.w.addr, p.w.mask);
        const Found f = history::commit(*p.w.cell, ax, p.ps, bytes);
        if (f.hazard) {
            for (int j = i; j < n; ++j) unlock(t, pending_[j].w.cell);
            report(t, std::max(p.w.addr, pending_addr_), pending_bytes_, ax, f);
        }
        history::add(*p.w.cell, arena(t), ax, bytes);
        unlock(t, p.w.cell);
    }
}

void Detector::drop_pending() {
    for (int i = 0; i < npending_; ++i) unlock(pending_target_, pending_[i].w.cell);
    npending_ = 0;
    tls_pending_store = 0;
    if (!atomic_unheld_)
        for (int i = 0; i < natomic_; ++i) unlock(atomic_target_, atomic_words_[i].cell);
    natomic_ = 0;
    atomic_deferred_ = false;
    atomic_unheld_ = false;
}

void Detector::atomic_begin(Cells* cells, uintptr_t base, uintptr_t a, size_t n, AtomicKind k, uintptr_t pc) {
    if (pending()) settle();
    const Target t = cells ? Target{false, cells, base} : Target{true, nullptr, 0};
    Access ax = access_of(k == AtomicKind::Load ? Kind::AtomicRead : Kind::Atomic, 0, false, pc);
    ax.rmw = k != AtomicKind::Store && k != AtomicKind::Extremum;
    atomic_target_ = t;
    atomic_kind_ = k;
    atomic_location_ = a << 5 | n;  // sizes up to 16 bytes
    natomic_ = 0;
    for (uintptr_t w = a & ~uintptr_t(3); w < a + n; w += 4) {
        Cell* c = cell_at(t, w);
        lock(t, c);
        atomic_words_[natomic_++] = Word{c, w, mask_of(w, a, n)};
    }
    // Held across the operation itself: the fiber must not be preempted with its words held.
    tls_pending_store = 1;
    for (int i = 0; i < natomic_; ++i) {
        const Word& w = atomic_words_[i];
        ax.mask = w.mask;
        if (k == AtomicKind::Cas) {
            // The compare-and-swap checks the guess it compares: the thread's latest load of the
            // word (since its barrier). Earlier loads that raced with atomics stay races.
            if (const Time latest = history::latest_load(*w.cell, w.mask, ax.block, ax.tid, order_.bar())) {
                contests::validate(ax.block, ax.tid, w.addr, latest, t.shared);
                while (history::remove(*w.cell, Kind::Load, w.mask, ax.block, ax.tid, latest - 1)) {
                }
            }
        }
        Sink sink(*this, t, ax, w.addr, n);
        const Found f = history::check(*w.cell, ax, nullptr, &sink);
        if (f.hazard) {
            drop_pending();
            report(t, std::max(w.addr, a), n, ax, f);
        }
        // A strong read observes the word's atomic writes; a read-modify-write's own record
        // stands for those it follows (history::add).
        if (k == AtomicKind::Load) history::observe_atomic_writes(*w.cell, order_);
        history::add(*w.cell, arena(t), ax);
    }
}

void Detector::atomic_end(bool wrote) {
    if (!natomic_) return;
    const Target& t = atomic_target_;
    const bool reads = atomic_kind_ != AtomicKind::Store;
    const bool writes = wrote && atomic_kind_ != AtomicKind::Load;
    Cell* c = atomic_words_[0].cell;
    order::SyncTable& table = t.shared ? *shared_sync_ : global_sync();
    order::SyncVar* var = nullptr;
    if (writes && order_.releases()) {
        var = table.get(atomic_location_);
        c->state.store(c->state.load(std::memory_order_relaxed) | kSync, std::memory_order_relaxed);
    } else if (reads && (c->state.load(std::memory_order_relaxed) & kSync)) {
        var = table.find(atomic_location_);
    }
    order_.atomic(var, reads, writes);
    for (int i = 0; i < natomic_; ++i) unlock(t, atomic_words_[i].cell);
    natomic_ = 0;
    tls_pending_store = 0;
}

void Detector::fence(bool device) {
    if (pending()) settle();
    order_.fence(device);
}

void Detector::fail_due(Time through, uint16_t tid) {
    contests::Contest c;
    if (!contests::take_due(order_.block(), tid, through, &c)) return;
    drop_pending();
    abandon_fiber(cudaErrorLaunchFailure, contest_text(c, grid_, block_dim_));
}

void Detector::barrier() {
    order_.barrier();
    if (contests::any()) fail_due(order_.bar(), 0xFFFF);
}

void Detector::at_barrier(unsigned tid) {
    if (contests::any()) fail_due(UINT32_MAX, uint16_t(tid));
}

void Detector::collective(unsigned warp, unsigned mask) { order_.collective(warp, mask); }

void Detector::thread_exit() {
    if (pending()) settle();
    if (contests::any()) fail_due(UINT32_MAX, uint16_t(order_.running()));
}

void Detector::remove_mark(const Target& t, uintptr_t a, size_t n, Kind k) {
    const Access ax = access_of(k, 0, false, 0);
    for (uintptr_t w = a & ~uintptr_t(3); w < a + n; w += 4) {
        Cell* c = cell_at(t, w);
        lock(t, c);
        history::remove(*c, k, mask_of(w, a, n), ax.block, ax.tid, 0);
        unlock(t, c);
    }
}

void Detector::async_issue(uintptr_t dst, size_t n, Cells* src_cells, uintptr_t src_base, uintptr_t src,
                           size_t copied, uintptr_t pc) {
    if (pending()) settle();
    // The destination is the copy's from now on, whoever else (the issuing thread included)
    // touches it; the source may be read until the wait.
    const Target d{true, nullptr, 0};
    access(d, dst, n, Kind::Store, pc, false, false, true, false);
    auto mark = [&](const Target& t, uintptr_t a, size_t len, Kind k) {
        Access ax = access_of(k, 0, false, pc);
        for (uintptr_t w = a & ~uintptr_t(3); w < a + len; w += 4) {
            ax.mask = mask_of(w, a, len);
            Cell* c = cell_at(t, w);
            lock(t, c);
            history::add(*c, arena(t), ax);
            unlock(t, c);
        }
    };
    mark(d, dst, n, Kind::Flight);
    if (src_cells && copied) mark(Target{false, src_cells, src_base}, src, copied, Kind::SourceFlight);
}

void Detector::async_land(uintptr_t dst, size_t n, Cells* src_cells, uintptr_t src_base, uintptr_t src,
                          size_t copied, uintptr_t pc) {
    if (pending()) settle();
    const Target d{true, nullptr, 0};
    remove_mark(d, dst, n, Kind::Flight);
    access(d, dst, n, Kind::Store, pc, false, true, false);
    if (src_cells && copied) {
        const Target s{false, src_cells, src_base};
        remove_mark(s, src, copied, Kind::SourceFlight);
        access(s, src, copied, Kind::Load, pc, false, false, false);
    }
}

}  // namespace vxsim::races
