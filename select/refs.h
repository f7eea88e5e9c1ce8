// CPU references of argmax, topk and topp, over the arrays' own memory.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

#include "select/host_order.h"

namespace vardomix {

struct TopkResult {
    std::vector<float> vals;
    std::vector<int64_t> idxs;
};

// The first element is the best; a later one replaces it only when strictly greater (a NaN
// never does, and a NaN first element stays the result).
int64_t argmax_ref(const float* values, size_t n) {
    if (n == 0) throw std::invalid_argument("argmax of empty vector");
    return host_order::first_argmax(values, n);
}

std::vector<int64_t> argmax_batched_ref(const float* values, size_t size, int rows, int n) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("argmax of empty vector");
    if (size < static_cast<size_t>(rows) * static_cast<size_t>(n)) {
        throw std::invalid_argument("x size must be at least rows * n");
    }
    std::vector<int64_t> out(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        out[r] = host_order::first_argmax(values + static_cast<size_t>(r) * n, static_cast<size_t>(n));
    }
    return out;
}

namespace {

// The order of topk_ref: position j takes the lowest index not yet taken unless a later one is
// strictly greater, and then the first strictly greatest. So a number goes after every greater
// number and every equal one of lower index, and a NaN, which no comparison prefers, is taken
// exactly when it is the lowest index left: the numbers come in (value descending, index
// ascending) order, and each NaN as soon as every index below it has been taken.
//
// The numbers are read from a sorted prefix of their order that grows on demand: the best m
// items of the row in one pass while m is small, the whole sorted row otherwise.
class TopkOrder {
public:
    TopkOrder(const float* x, size_t n) : x_(x), n_(n), taken_((n + 63) / 64, 0) {}

    // The next position's index; at most n calls.
    size_t next() {
        while (taken(first_free_)) ++first_free_;
        size_t at = first_free_;
        if (x_[at] == x_[at]) {
            if (used_ == count_) grow();
            at = host_order::item_index(sorted_[used_++]);
        }
        taken_[at / 64] |= uint64_t{1} << (at % 64);
        return at;
    }

    // Makes the first `m` numbers of the order ready at once (a hint; next() grows as needed).
    void expect(size_t m) {
        if (m > count_) fill(m);
    }

private:
    bool taken(size_t i) const { return (taken_[i / 64] >> (i % 64)) & 1; }

    void grow() { fill(std::max<size_t>(2 * count_, 1024)); }

    // The best m numbers sorted, or all of them. The earlier prefix is part of it unchanged.
    void fill(size_t m) {
        if (complete_) return;
        if (m <= kSelectLimit && m * 16 <= n_) {
            selected_ = host_order::best_items(x_, n_, 1.0f, m, true);
            sorted_ = selected_.data();
            count_ = selected_.size();
            complete_ = count_ < m;
            return;
        }
        whole_ = host_order::items_at_least(x_, n_, 1.0f, -INFINITY);  // every number
        count_ = whole_.size;
        sorted_ = host_order::sort_items(whole_.items(), count_, whole_.spare());
        complete_ = true;
    }

    // Above this the one-pass selection's final sort costs more than sorting the whole row.
    static constexpr size_t kSelectLimit = 4096;

    const float* x_;
    size_t n_;
    std::vector<uint64_t> taken_;
    size_t first_free_ = 0;
    std::vector<host_order::Item> selected_;
    host_order::ItemArray whole_;
    const host_order::Item* sorted_ = nullptr;
    size_t count_ = 0, used_ = 0;
    bool complete_ = false;
};

// Rows whose indices do not fit an item: the selection passes themselves.
class PlainOrder {
public:
    PlainOrder(const float* x, size_t n) : x_(x), n_(n), taken_(n, 0) {}

    size_t next() {
        while (taken_[first_free_]) ++first_free_;
        size_t best = first_free_;
        for (size_t i = first_free_ + 1; i < n_; ++i)
            if (!taken_[i] && x_[i] > x_[best]) best = i;
        taken_[best] = 1;
        return best;
    }

    void expect(size_t) {}

private:
    const float* x_;
    size_t n_;
    std::vector<char> taken_;
    size_t first_free_ = 0;
};

template <class Order>
TopkResult topk_in(Order&& order, const float* values, int64_t k) {
    TopkResult r;
    r.vals.reserve(static_cast<size_t>(k));
    r.idxs.reserve(static_cast<size_t>(k));
    order.expect(static_cast<size_t>(k));
    for (int64_t j = 0; j < k; ++j) {
        const size_t at = order.next();
        r.vals.push_back(values[at]);
        r.idxs.push_back(static_cast<int64_t>(at));
    }
    return r;
}

// The shortest prefix of the order whose float32 running sum reaches p, or the whole row.
template <class Order>
TopkResult topp_in(Order&& order, const float* values, size_t n, float p) {
    TopkResult r;
    float sum = 0.0f;
    for (size_t j = 0; j < n; ++j) {
        const size_t at = order.next();
        r.vals.push_back(values[at]);
        r.idxs.push_back(static_cast<int64_t>(at));
        sum += values[at];
        if (sum >= p) break;
    }
    return r;
}

}  // namespace

// Position j takes the lowest index not yet taken unless a later one is strictly greater.
TopkResult topk_ref(const float* values, size_t n, int64_t k) {
    if (k < 0) throw std::invalid_argument("k must be >= 0");
    if (k > static_cast<int64_t>(n)) throw std::invalid_argument("k must not exceed x.size()");
    if (k == 0) return {};
    if (n > host_order::kMaxItemRow) return topk_in(PlainOrder(values, n), values, k);
    return topk_in(TopkOrder(values, n), values, k);
}

TopkResult topp_ref(const float* values, size_t n, float p) {
    if (!(p > 0.0f && p <= 1.0f)) throw std::invalid_argument("p must be in (0, 1]");
    if (n > host_order::kMaxItemRow) return topp_in(PlainOrder(values, n), values, n, p);
    return topp_in(TopkOrder(values, n), values, n, p);
}

}  // namespace vardomix
