// The open contests of the running launch, under one lock: they are rare (a compare-and-swap
// loop, or a racing read about to be reported), and a counter keeps the common case lock-free.
#include "contests.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace vxsim::contests {

namespace {

struct Open {
    std::mutex mu;
    std::vector<Contest> list;
    std::atomic<size_t> count{0};
};
Open& O() {
    static Open* o = new Open;  // immortal, like the rest of the simulator
    return *o;
}

template <class Pred>
bool take_if(Pred pred, Contest* out) {
    Open& o = O();
    if (!o.count.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lk(o.mu);
    for (size_t i = 0; i < o.list.size(); ++i)
        if (pred(o.list[i])) {
            *out = std::move(o.list[i]);
            o.list.erase(o.list.begin() + long(i));
            o.count.store(o.list.size(), std::memory_order_release);
            return true;
        }
    return false;
}

}  // namespace

bool any() { return O().count.load(std::memory_order_acquire) != 0; }

void add(Contest c) {
    Open& o = O();
    std::lock_guard<std::mutex> lk(o.mu);
    o.list.push_back(std::move(c));
    o.count.store(o.list.size(), std::memory_order_release);
}

void validate(uint32_t block, uint16_t tid, uintptr_t word, order::Time from, bool shared) {
    Open& o = O();
    if (!o.count.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(o.mu);
    std::erase_if(o.list, [&](const Contest& c) {
        return c.block == block && c.tid == tid && c.word == word && c.shared == shared && c.load_time >= from;
    });
    o.count.store(o.list.size(), std::memory_order_release);
}

bool take_due(uint32_t block, uint16_t tid, order::Time through, Contest* out) {
    return take_if(
        [&](const Contest& c) {
            return c.block == block && (tid == 0xFFFF || c.tid == tid) && c.load_time <= through;
        },
        out);
}

bool take_any(Contest* out) {
    return take_if([](const Contest&) { return true; }, out);
}

void clear() {
    Open& o = O();
    std::lock_guard<std::mutex> lk(o.mu);
    o.list.clear();
    o.count.store(0, std::memory_order_release);
}

}  // namespace vxsim::contests
