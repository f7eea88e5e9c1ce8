// The selection and sampling references in their plain forms: the O(n k) selection passes of
// argmax, topk and topp, and samplers that sort the whole row before they read it. The module's
// references must give exactly their results; the tests compare the two through the probe.
#pragma once

#include "select/selection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace vxoracle {

using vardomix::seed_uniform;

struct TopkResult {
    std::vector<float> vals;
    std::vector<int64_t> idxs;
};

inline int64_t argmax_ref(const std::vector<float>& values) {
    if (values.empty()) throw std::invalid_argument("argmax of empty vector");
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[best]) best = i;
    return static_cast<int64_t>(best);
}

inline std::vector<int64_t> argmax_batched_ref(const std::vector<float>& values, int rows, int n) {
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
inline TopkResult topk_ref(const std::vector<float>& values, int64_t k) {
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

inline TopkResult topp_ref(const std::vector<float>& values, float p) {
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

// Parameter ranges. A NaN fails each of them. The references test the single-precision value
// (widened exactly), the batched bodies the caller's double.
void check_unit(double x, const char* message) {
    if (!(x > 0.0 && x <= 1.0)) throw std::invalid_argument(message);
}
void check_topp(double p) { check_unit(p, "p must be in (0, 1]"); }
void check_topk(int k) {
    if (k < 1) throw std::invalid_argument("k must be >= 1");
}
void check_minp(double min_p) { check_unit(min_p, "min_p must be in (0, 1]"); }
void check_topa(double top_a) { check_unit(top_a, "top_a must be in (0, 1]"); }
void check_nsigma(double nsigma) {
    if (!(nsigma > 0.0)) throw std::invalid_argument("nsigma must be > 0");
}
void check_tfs(double z) { check_unit(z, "z must be in (0, 1]"); }
void check_eta(double eta) { check_unit(eta, "eta must be in (0, 1]"); }
void check_typical(double typical) { check_unit(typical, "typical must be in (0, 1]"); }

template <class P>
void check_row(const std::vector<float>& logits, P param, void (*check)(P), float t) {
    if (logits.empty()) throw std::invalid_argument("sample of empty logits");
    check(param);
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

// Sorts the token ids in `idx` by the score inv_t * logits[i]: descending, ties (and +0/-0) to
// the lower index, NaN scores after all others by index.
void sort_by_scaled_logit(std::vector<uint32_t>& idx, const std::vector<float>& logits, float inv_t);

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// The row in descending score order, with the masked tokens (score -inf) taken out: they would
// otherwise turn the entropy and moment sums into NaN (0 * -inf, -inf - -inf), and an engine
// that masks a token means it to be absent. A row whose every score is -inf is kept whole and
// sampled literally.
class SortedRow {
public:
    SortedRow(const std::vector<float>& logits, float t) : logits_(logits), inv_t_(1.0f / t) {
        // Token ids are 32-bit, as in every other layer.
        if (logits.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::length_error("sample row longer than 2^32 tokens");
        }
        idx_.resize(logits.size());
        std::iota(idx_.begin(), idx_.end(), 0u);
        sort_by_scaled_logit(idx_, logits, inv_t_);
        const auto live_end = std::remove_if(idx_.begin(), idx_.end(),
                                             [this](uint32_t i) { return score_of(i) == kNegInf; });
        if (live_end != idx_.begin()) idx_.erase(live_end, idx_.end());
        s_max_ = score(0);
        // A +inf score takes all the mass, shared equally with the other +inf scores: every
        // other token is masked (its weight exp(s - inf) is 0, and the +inf ones' exp(inf - inf)
        // would be NaN).
        if (s_max_ == kPosInf) {
            idx_.erase(std::find_if(idx_.begin(), idx_.end(), [this](uint32_t i) { return score_of(i) != kPosInf; }),
                       idx_.end());
        }
    }

    size_t size() const { return idx_.size(); }
    int64_t token(size_t j) const { return static_cast<int64_t>(idx_[j]); }
    float score(size_t j) const { return score_of(idx_[j]); }
    float s_max() const { return s_max_; }
    float weight(size_t j) const { return s_max_ == kPosInf ? 1.0f : std::exp(score(j) - s_max_); }
    // s_j - s_max in double; 0 for the +inf tokens of a row whose maximum is +inf.
    double gap(size_t j) const {
        return s_max_ == kPosInf ? 0.0 : static_cast<double>(score(j)) - static_cast<double>(s_max_);
    }

    // Z: the weights widened to double and summed in order.
    double total_double() const {
        double z = 0.0;
        for (size_t j = 0; j < size(); ++j) z += static_cast<double>(weight(j));
        return z;
    }

private:
    float score_of(uint32_t i) const { return inv_t_ * logits_[i]; }

    const std::vector<float>& logits_;
    float inv_t_;
    float s_max_ = 0.0f;
    std::vector<uint32_t> idx_;
};

// The first kept position whose single-precision running sum reaches u * mass; the last kept
// one when none does (NaN weights).
template <class Weight>
int64_t draw_prefix(const SortedRow& row, size_t kept, float mass, Weight weight, uint64_t seed) {
    const float r = seed_uniform(seed) * mass;
    float run = 0.0f;
    for (size_t j = 0; j < kept; ++j) {
        run += weight(j);
        if (run >= r) return row.token(j);
    }
    return row.token(kept - 1);
}

int64_t draw_prefix(const SortedRow& row, size_t kept, float mass, uint64_t seed) {
    return draw_prefix(row, kept, mass, [&row](size_t j) { return row.weight(j); }, seed);
}

// Keeps the prefix up to the first position that `keep` refuses. When even position 0 is
// refused (rounding or NaN only), position 0 is drawn with mass 0.
template <class Keep>
int64_t draw_while(const SortedRow& row, Keep keep, uint64_t seed) {
    size_t kept = 0;
    float mass = 0.0f;
    while (kept < row.size() && keep(kept)) {
        mass += row.weight(kept);
        ++kept;
    }
    if (kept == 0) return draw_prefix(row, 1, 0.0f, seed);
    return draw_prefix(row, kept, mass, seed);
}

namespace {

// Ascending order of this key is the samplers' order: descending score, equal scores (+0 and
// -0 included) together, every NaN score after all the others.
uint32_t descending_score_key(float s) {
    if (std::isnan(s)) return 0xFFFFFFFFu;
    if (s == 0.0f) s = 0.0f;
    uint32_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    const uint32_t ascending = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    return ~ascending;
}

}  // namespace

// A total order: ascending key, equal keys by index. A stable radix sort of the keys over the
// ids in ascending order gives it in four linear passes, where a comparison sort of a whole
// vocabulary row costs more than the rest of a sampler together.
void sort_by_scaled_logit(std::vector<uint32_t>& idx, const std::vector<float>& logits, float inv_t) {
    const size_t n = idx.size();
    if (n < 2) return;
    if (!std::is_sorted(idx.begin(), idx.end())) std::sort(idx.begin(), idx.end());
    std::vector<uint32_t> key(n), key_tmp(n), idx_tmp(n);
    for (size_t j = 0; j < n; ++j) key[j] = descending_score_key(inv_t * logits[idx[j]]);
    for (int shift = 0; shift < 32; shift += 8) {
        size_t count[257] = {};
        for (size_t j = 0; j < n; ++j) ++count[((key[j] >> shift) & 0xFFu) + 1];
        if (count[((key[0] >> shift) & 0xFFu) + 1] == n) continue;  // one digit value: order kept
        for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
        for (size_t j = 0; j < n; ++j) {
            const size_t at = count[(key[j] >> shift) & 0xFFu]++;
            key_tmp[at] = key[j];
            idx_tmp[at] = idx[j];
        }
        key.swap(key_tmp);
        idx.swap(idx_tmp);
    }
}

int64_t sample_topp_ref(const std::vector<float>& logits, float p, float t, uint64_t seed) {
    check_row<double>(logits, p, check_topp, t);
    const SortedRow row(logits, t);
    float total = 0.0f;
    for (size_t j = 0; j < row.size(); ++j) total += row.weight(j);
    const float target = total * p;
    float run = 0.0f;
    for (size_t j = 0; j < row.size(); ++j) {
        run += row.weight(j);
        if (run >= target) return draw_prefix(row, j + 1, run, seed);
    }
    return draw_prefix(row, row.size(), 0.0f, seed);  // NaN weights: no prefix reaches the target
}

int64_t sample_topk_ref(const std::vector<float>& logits, int k, float t, uint64_t seed) {
    check_row<int>(logits, k, check_topk, t);
    const SortedRow row(logits, t);
    const size_t kept = std::min(static_cast<size_t>(k), row.size());
    float mass = 0.0f;
    for (size_t j = 0; j < kept; ++j) mass += row.weight(j);
    return draw_prefix(row, kept, mass, seed);
}

int64_t sample_minp_ref(const std::vector<float>& logits, float min_p, float t, uint64_t seed) {
    check_row<double>(logits, min_p, check_minp, t);
    const SortedRow row(logits, t);
    return draw_while(row, [&](size_t j) { return !(row.weight(j) < min_p); }, seed);
}

int64_t sample_topa_ref(const std::vector<float>& logits, float top_a, float t, uint64_t seed) {
    check_row<double>(logits, top_a, check_topa, t);
    const SortedRow row(logits, t);
    const double z = row.total_double();
    const double thr = static_cast<double>(top_a) / (z * z);
    return draw_while(row, [&](size_t j) { return !(thr > static_cast<double>(row.weight(j)) / z); }, seed);
}

int64_t sample_nsigma_ref(const std::vector<float>& logits, float nsigma, float t, uint64_t seed) {
    check_row<double>(logits, nsigma, check_nsigma, t);
    const SortedRow row(logits, t);
    const double s_max = static_cast<double>(row.s_max());
    double s1 = 0.0, s2 = 0.0;
    for (size_t j = 0; j < row.size(); ++j) {
        const double d = row.gap(j);
        s1 += d;
        s2 += d * d;
    }
    const double count = static_cast<double>(row.size());  // unmasked tokens only
    const double mean = s1 / count;
    const double var = std::max(s2 / count - mean * mean, 0.0);
    const double thr = (s_max + mean) - std::sqrt(var) * static_cast<double>(nsigma);
    return draw_while(row, [&](size_t j) { return !(thr > static_cast<double>(row.score(j))); }, seed);
}

int64_t sample_tfs_ref(const std::vector<float>& logits, float z, float t, uint64_t seed) {
    check_row<double>(logits, z, check_tfs, t);
    const SortedRow row(logits, t);
    const size_t n = row.size();
    std::vector<float> w(n);
    for (size_t j = 0; j < n; ++j) w[j] = row.weight(j);
    size_t kept = n;
    if (n >= 3) {
        double total = 0.0;
        for (float v : w) total += static_cast<double>(v);
        std::vector<float> q(n);
        for (size_t j = 0; j < n; ++j) q[j] = static_cast<float>(static_cast<double>(w[j]) / total);
        std::vector<float> d(n - 2);
        float d_max = 0.0f;
        for (size_t i = 0; i + 2 < n; ++i) {
            d[i] = std::fabs(2.0f * q[i + 1] - q[i] - q[i + 2]);
            if (d[i] > d_max) d_max = d[i];
        }
        if (d_max > 0.0f) {
            const float thr = static_cast<float>((1.0 - static_cast<double>(z)) * static_cast<double>(d_max));
            for (size_t i = 0; i + 2 < n; ++i) {
                if (d[i] < thr) {
                    kept = i + 2;
                    break;
                }
            }
        }
    }
    float mass = 0.0f;
    for (size_t j = 0; j < kept; ++j) mass += w[j];
    return draw_prefix(row, kept, mass, [&w](size_t j) { return w[j]; }, seed);
}

int64_t sample_eta_ref(const std::vector<float>& logits, float eta, float t, uint64_t seed) {
    check_row<double>(logits, eta, check_eta, t);
    const SortedRow row(logits, t);
    double z = 0.0, e = 0.0;
    for (size_t j = 0; j < row.size(); ++j) {
        const double w = static_cast<double>(row.weight(j));
        z += w;
        e += row.gap(j) * w;
    }
    const double entropy = std::log(z) - e / z;
    const double thr = std::min(1.0, std::exp(-entropy)) * static_cast<double>(eta);
    return draw_while(row, [&](size_t j) { return !(thr > static_cast<double>(row.weight(j)) / z); }, seed);
}

int64_t sample_typical_ref(const std::vector<float>& logits, float typical, float t, uint64_t seed) {
    check_row<double>(logits, typical, check_typical, t);
    const SortedRow row(logits, t);
    const size_t n = row.size();
    double z = 0.0, e = 0.0;
    for (size_t j = 0; j < n; ++j) {
        const double w = static_cast<double>(row.weight(j));
        z += w;
        e += row.gap(j) * w;
    }
    const double o = e / z;
    // Measured on the scores, so a weight that underflows to 0 still has a finite deviation.
    const auto dev = [&](size_t j) { return std::fabs(row.gap(j) - o); };

    size_t g = 0;
    double best = dev(0);
    for (size_t j = 1; j < n; ++j) {
        const double d = dev(j);
        if (std::isnan(best) ? !std::isnan(d) : d < best) {
            best = d;
            g = j;
        }
    }

    size_t lo = g, hi = g;
    double mass = static_cast<double>(row.weight(g));
    const double target = static_cast<double>(typical) * z;
    while (mass < target) {
        const bool low_closed = lo == 0;
        const bool high_closed = hi == n - 1;
        if (low_closed && high_closed) break;
        bool up;
        if (low_closed || high_closed) {
            up = low_closed;
        } else {
            const double d_down = dev(lo - 1);
            const double d_up = dev(hi + 1);
            up = d_up < d_down || std::isnan(d_down) || std::isnan(d_up);
        }
        const size_t j = up ? ++hi : --lo;
        mass += static_cast<double>(row.weight(j));
    }

    const double r = static_cast<double>(seed_uniform(seed)) * mass;
    double run = 0.0;
    for (size_t j = lo; j <= hi; ++j) {
        run += static_cast<double>(row.weight(j));
        if (run >= r) return row.token(j);
    }
    return row.token(hi);
}

}  // namespace vxoracle
