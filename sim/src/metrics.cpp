// Memory metrics: a warp's pending accesses become requests at its synchronisation points.
//
// Global memory: a request moves the 32-byte sectors its lanes' bytes fall in; its efficiency is
// the distinct bytes the lanes asked for over the bytes of those sectors. The footprint is the
// distinct bytes a launch touched, what a perfect cache would move.
// Shared memory (sm_80/86): 32 banks of 4-byte words; lanes reading one word share it (a
// broadcast); accesses of 8 bytes are served per half warp and of 16 bytes per quarter warp; in
// each of those phases the wavefronts are the most distinct words any one bank holds. A request
// needs at least one wavefront per phase its lanes take part in, and one per 128 distinct bytes
// of the phase (a lane's 32-byte access fills a wavefront with four lanes): the ideal figure
// beside it.
#include "metrics.h"

#include <algorithm>
#include <atomic>

#include "util.h"

namespace vxsim::metrics {

namespace {

std::atomic<int> g_enabled{env_int("VXSIM_METRICS", 0) != 0};

constexpr uintptr_t kSector = 32;

void global_request(Recorder& r, const Access* a, size_t n) {
    const int dir = a[0].store ? 1 : 0;
    Totals& t = r.totals;
    // The sectors the request touches, with the bytes asked of each.
    std::vector<std::pair<uintptr_t, uint32_t>> sectors;
    for (size_t i = 0; i < n; ++i) {
        t.bytes[dir] += a[i].size;
        for (uintptr_t b = a[i].addr, end = a[i].addr + a[i].size; b < end;) {
            const uintptr_t s = b / kSector, stop = std::min(end, (s + 1) * kSector);
            uint32_t mask = 0;
            for (uintptr_t x = b; x < stop; ++x) mask |= 1u << (x % kSector);
            auto it = std::find_if(sectors.begin(), sectors.end(),
                                   [s](const auto& e) { return e.first == s; });
            if (it == sectors.end()) sectors.emplace_back(s, mask);
            else it->second |= mask;
            b = stop;
        }
    }
    t.requests[dir] += 1;
    t.sectors[dir] += sectors.size();
    for (const auto& [s, mask] : sectors) {
        t.used[dir] += __builtin_popcount(mask);
        r.sectors[s] |= mask;
    }
}

void shared_request(Recorder& r, const Access* a, size_t n) {
    Totals& t = r.totals;
    const uint32_t size = a[0].size;
    const unsigned phases = size <= 4 ? 1 : size <= 8 ? 2 : 4;
    const unsigned lanes_per_phase = 32 / phases;
    unsigned wavefronts = 0, ideal = 0;
    for (unsigned ph = 0; ph < phases; ++ph) {
        std::vector<uintptr_t> words;
        for (size_t i = 0; i < n; ++i) {
            if (a[i].lane / lanes_per_phase != ph) continue;
            for (uintptr_t w = a[i].addr / 4; w <= (a[i].addr + a[i].size - 1) / 4; ++w)
                words.push_back(w);
        }
        if (words.empty()) continue;
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        unsigned per_bank[32] = {};
        unsigned most = 0;
        for (uintptr_t w : words) most = std::max(most, ++per_bank[w % 32]);
        wavefronts += most;
        ideal += unsigned((words.size() + 31) / 32);
    }
    for (size_t i = 0; i < n; ++i) t.shared_bytes += a[i].size;
    t.shared_requests += 1;
    t.wavefronts += wavefronts;
    t.ideal_wavefronts += ideal;
}

}  // namespace

void Totals::add(const Totals& o) {
    launches += o.launches;
    for (int d = 0; d < 2; ++d) {
        requests[d] += o.requests[d];
        bytes[d] += o.bytes[d];
        used[d] += o.used[d];
        sectors[d] += o.sectors[d];
    }
    footprint += o.footprint;
    atomics += o.atomics;
    shared_requests += o.shared_requests;
    wavefronts += o.wavefronts;
    ideal_wavefronts += o.ideal_wavefronts;
    shared_bytes += o.shared_bytes;
}

bool enabled() { return g_enabled.load(std::memory_order_relaxed) != 0; }

void set_enabled(int on) {
    g_enabled = on < 0 ? env_int("VXSIM_METRICS", 0) != 0 : on != 0;
}

void Recorder::begin_block(unsigned warps) {
    pending.resize(std::max<size_t>(pending.size(), warps));
    for (auto& p : pending) p.clear();
}

void Recorder::flush(unsigned w) {
    std::vector<Access>& p = pending[w];
    if (p.empty()) return;
    // Number each lane's executions of each access, then gather the k-th executions of the lanes.
    struct Key {
        uintptr_t pc;
        uint32_t occurrence;
        uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(p.size());
    std::unordered_map<uintptr_t, uint32_t> seen;
    for (uint32_t i = 0; i < p.size(); ++i) {
        const uintptr_t id = (p[i].pc << 6 | p[i].lane) << 2 | uintptr_t(p[i].shared) << 1 | p[i].store;
        keys.push_back(Key{p[i].pc, seen[id]++, i});
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
        const Access &a = p[x.index], &b = p[y.index];
        if (x.pc != y.pc) return x.pc < y.pc;
        if (x.occurrence != y.occurrence) return x.occurrence < y.occurrence;
        if (a.shared != b.shared) return a.shared < b.shared;
        if (a.store != b.store) return a.store < b.store;
        return a.lane < b.lane;
    });
    std::vector<Access> group;
    for (size_t i = 0; i < keys.size();) {
        const Access& first = p[keys[i].index];
        group.clear();
        size_t j = i;
        for (; j < keys.size(); ++j) {
            const Access& a = p[keys[j].index];
            if (keys[j].pc != keys[i].pc || keys[j].occurrence != keys[i].occurrence ||
                a.shared != first.shared || a.store != first.store)
                break;
            group.push_back(a);
        }
        if (first.shared) shared_request(*this, group.data(), group.size());
        else global_request(*this, group.data(), group.size());
        i = j;
    }
    p.clear();
}

void Recorder::flush_all() {
    for (unsigned w = 0; w < pending.size(); ++w) flush(w);
}

void merge_grid(std::vector<Recorder*> workers, Totals& out) {
    std::unordered_map<uintptr_t, uint32_t> all;
    for (Recorder* r : workers) {
        out.add(r->totals);
        r->totals = Totals{};
        if (all.empty()) all.swap(r->sectors);
        else
            for (const auto& [s, m] : r->sectors) all[s] |= m;
        r->sectors.clear();
    }
    for (const auto& [s, m] : all) out.footprint += __builtin_popcount(m);
    out.launches += 1;
}

std::string json(const std::unordered_map<std::string, Totals>& kernels) {
    std::vector<std::string> names;
    for (const auto& [k, v] : kernels) names.push_back(k);
    std::sort(names.begin(), names.end());
    std::string out = "{";
    for (const std::string& name : names) {
        const Totals& t = kernels.at(name);
        auto field = [&](const char* k, uint64_t v, bool last = false) {
            out += '"';
            out += k;
            out += "\": " + std::to_string(v) + (last ? "" : ", ");
        };
        if (out.size() > 1) out += ", ";
        out += "\"" + name + "\": {";
        field("launches", t.launches);
        field("load_requests", t.requests[0]);
        field("load_bytes", t.bytes[0]);
        field("load_used", t.used[0]);
        field("load_sectors", t.sectors[0]);
        field("store_requests", t.requests[1]);
        field("store_bytes", t.bytes[1]);
        field("store_used", t.used[1]);
        field("store_sectors", t.sectors[1]);
        field("footprint", t.footprint);
        field("atomics", t.atomics);
        field("shared_requests", t.shared_requests);
        field("shared_bytes", t.shared_bytes);
        field("wavefronts", t.wavefronts);
        field("ideal_wavefronts", t.ideal_wavefronts, true);
        out += "}";
    }
    return out + "}";
}

}  // namespace vxsim::metrics
