// CPU references of argmax, topk and topp.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

struct TopkResult {
    std::vector<float> vals;
    std::vector<int64_t> idxs;
};

int64_t argmax_ref(const std::vector<float>& values) {
    if (values.empty()) throw std::invalid_argument("argmax of empty vector");
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[best]) best = i;
    return static_cast<int64_t>(best);
}

std::vector<int64_t> argmax_batched_ref(const std::vector<float>& values, int rows, int n) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("argmax of empty vector");
    if (values.size() < static_cast<size_t>(rows) * static_cast<size_t>(n)) {
        throw std::invalid_argument("x size must be at least rows * n");
    }
    std::vector<int64_t> out(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const float* row = values.data() + static_cast<size_t>(r) * n;
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (row[i] > row[best]) best = i;
        out[r] = best;
    }
    return out;
}

// Position j takes the lowest index not yet taken unless a later one is strictly greater.
TopkResult topk_ref(const std::vector<float>& values, int64_t k) {
    if (k < 0) throw std::invalid_argument("k must be >= 0");
    if (k > static_cast<int64_t>(values.size())) throw std::invalid_argument("k must not exceed x.size()");
    TopkResult r;
    r.vals.reserve(static_cast<size_t>(k));
    r.idxs.reserve(static_cast<size_t>(k));
    std::vector<char> taken(values.size(), 0);
    size_t first_free = 0;
    for (int64_t j = 0; j < k; ++j) {
        while (taken[first_free]) ++first_free;
        size_t best = first_free;
        for (size_t i = first_free + 1; i < values.size(); ++i)
            if (!taken[i] && values[i] > values[best]) best = i;
        taken[best] = 1;
        r.vals.push_back(values[best]);
        r.idxs.push_back(static_cast<int64_t>(best));
    }
    return r;
}

TopkResult topp_ref(const std::vector<float>& values, float p) {
    if (!(p > 0.0f && p <= 1.0f)) throw std::invalid_argument("p must be in (0, 1]");
    TopkResult r = topk_ref(values, static_cast<int64_t>(values.size()));
    float sum = 0.0f;
    size_t keep = r.vals.size();
    for (size_t i = 0; i < r.vals.size(); ++i) {
        sum += r.vals[i];
        if (sum >= p) {
            keep = i + 1;
            break;
        }
    }
    r.vals.resize(keep);
    r.idxs.resize(keep);
    return r;
}

}  // namespace vardomix
