// Logit penalties (their kernels, count caches and three layers) and the CPU reference samplers.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"
#include "select/checks.h"
#include "select/sampling_ref.h"
#include "select/selection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "select/penalties.cuh"

namespace vardomix {

// ---- CPU reference samplers -----------------------------------------------------------------

namespace {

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

template <class P, int64_t (*Ref)(const std::vector<float>&, P, float, uint64_t)>
std::vector<int64_t> sample_batched(const std::vector<float>& logits, int rows, int n, P param, float t,
                                    const std::vector<int64_t>& seeds) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (rows != static_cast<int>(seeds.size())) throw std::invalid_argument("seeds must have one entry per row");
    if (static_cast<int64_t>(logits.size()) < static_cast<int64_t>(rows) * static_cast<int64_t>(n)) {
        throw std::invalid_argument("logits size must be at least rows * n");
    }
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        // A negative n (host callers only) fails here with the vector's length error.
        std::vector<float> row(static_cast<size_t>(n));
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(static_cast<int64_t>(r) * n);
        std::copy(first, first + n, row.begin());
        out.push_back(Ref(row, param, t, static_cast<uint64_t>(seeds[static_cast<size_t>(r)])));
    }
    return out;
}

}  // namespace

// A total order, so std::sort never reads outside the array: descending score, equal scores
// (+0 and -0 included) by index, and every NaN score after all the others, by index.
void sort_by_scaled_logit(std::vector<uint32_t>& idx, const std::vector<float>& logits, float inv_t) {
    std::sort(idx.begin(), idx.end(), [&logits, inv_t](uint32_t a, uint32_t b) {
        const float sa = inv_t * logits[a];
        const float sb = inv_t * logits[b];
        const bool nan_a = std::isnan(sa);
        const bool nan_b = std::isnan(sb);
        if (nan_a || nan_b) return nan_a == nan_b ? a < b : nan_b;
        if (sa != sb) return sa > sb;
        return a < b;
    });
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

// The rows penalised by the repetition rule, each from its unpenalised values, then sampled
// as sample_topp_ref does.
std::vector<int64_t> decode_step_batched_ref(const std::vector<float>& logits, int rows, int n,
                                             const std::vector<int64_t>& ids, const std::vector<int64_t>& offsets,
                                             float penalty, float p, float t, const std::vector<int64_t>& seeds) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (rows != static_cast<int>(seeds.size())) throw std::invalid_argument("seeds must have one entry per row");
    if (static_cast<int64_t>(logits.size()) < static_cast<int64_t>(rows) * static_cast<int64_t>(n)) {
        throw std::invalid_argument("logits size must be at least rows * n");
    }
    if (static_cast<int64_t>(offsets.size()) != static_cast<int64_t>(rows) + 1) {
        throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
    }
    if (offsets.front() != 0 || offsets.back() != static_cast<int64_t>(ids.size())) {
        throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
    }
    for (size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
    }
    if (!(penalty > 0.0f)) throw std::invalid_argument("penalty must be > 0");
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(static_cast<int64_t>(r) * n);
        std::vector<float> row(first, first + std::max(n, 0));
        if (!ids.empty()) {
            const std::vector<float> plain = row;
            for (int64_t j = offsets[static_cast<size_t>(r)]; j < offsets[static_cast<size_t>(r) + 1]; ++j) {
                const int64_t id = ids[static_cast<size_t>(j)];
                if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
                row[static_cast<size_t>(id)] = repetition_rule(plain[static_cast<size_t>(id)], penalty);
            }
        }
        out.push_back(sample_topp_ref(row, p, t, static_cast<uint64_t>(seeds[static_cast<size_t>(r)])));
    }
    return out;
}

std::vector<int64_t> sample_topp_batched_ref(const std::vector<float>& logits, int rows, int n, float p,
                                             float t, const std::vector<int64_t>& seeds) {
    return sample_batched<float, sample_topp_ref>(logits, rows, n, p, t, seeds);
}
std::vector<int64_t> sample_topk_batched_ref(const std::vector<float>& logits, int rows, int n, int k,
                                             float t, const std::vector<int64_t>& seeds) {
    return sample_batched<int, sample_topk_ref>(logits, rows, n, k, t, seeds);
}
std::vector<int64_t> sample_minp_batched_ref(const std::vector<float>& logits, int rows, int n, float min_p,
                                             float t, const std::vector<int64_t>& seeds) {
    return sample_batched<float, sample_minp_ref>(logits, rows, n, min_p, t, seeds);
}
std::vector<int64_t> sample_topa_batched_ref(const std::vector<float>& logits, int rows, int n, float top_a,
                                             float t, const std::vector<int64_t>& seeds) {
    return sample_batched<float, sample_topa_ref>(logits, rows, n, top_a, t, seeds);
}
std::vector<int64_t> sample_nsigma_batched_ref(const std::vector<float>& logits, int rows, int n,
                                               float nsigma, float t, const std::vector<int64_t>& seeds) {
    return sample_batched<float, sample_nsigma_ref>(logits, rows, n, nsigma, t, seeds);
}
std::vector<int64_t> sample_tfs_batched_ref(const std::vector<float>& logits, int rows, int n, float z,
                                            float t, const std::vector<int64_t>& seeds) {
    return sample_batched<float, sample_tfs_ref>(logits, rows, n, z, t, seeds);
}
std::vector<int64_t> sample_eta_batched_ref(const std::vector<float>& logits, int rows, int n, float eta,
                                            float t, const std::vector<int64_t>& seeds) {
    return sample_batched<float, sample_eta_ref>(logits, rows, n, eta, t, seeds);
}
std::vector<int64_t> sample_typical_batched_ref(const std::vector<float>& logits, int rows, int n,
                                                float typical, float t, const std::vector<int64_t>& seeds) {
    return sample_batched<float, sample_typical_ref>(logits, rows, n, typical, t, seeds);
}

// ---- Python bodies --------------------------------------------------------------------------

namespace {

// The parameter as Python passes it: k stays an int, the others arrive as doubles and reach
// the references rounded to single precision.
template <class P>
using PyParam = std::conditional_t<std::is_same_v<P, float>, double, int>;

template <class P, int64_t (*Ref)(const std::vector<float>&, P, float, uint64_t)>
int64_t sample_cpu_py(const F32Array& logits, PyParam<P> param, double t, uint64_t seed) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
    return Ref(to_vector_f32(logits), static_cast<P>(param), static_cast<float>(t), seed);
}

template <class P, void (*Check)(PyParam<P>),
          std::vector<int64_t> (*Ref)(const std::vector<float>&, int, int, P, float, const std::vector<int64_t>&)>
py::array_t<int64_t> sample_batched_cpu_py(const F32Array& logits, int rows, int n, PyParam<P> param, double t,
                                           const I64Array& seeds) {
    check_logits_2d(logits, rows, n);
    Check(param);
    check_temperature(t);
    check_seeds(seeds, rows);
    return to_numpy_i64(Ref(to_vector_f32(logits), rows, n, static_cast<P>(param), static_cast<float>(t),
                            to_vector_i64(seeds)));
}

}  // namespace

}  // namespace vardomix

#include "select/penalty_bodies.h"

namespace vardomix {

void register_sampling(Registry& reg) {
    reg.def("repetition_penalty_cpu", &repetition_penalty_cpu_py, py::arg("logits"), py::arg("token_ids"),
            py::arg("penalty"));
    reg.def("repetition_penalty", &repetition_penalty_py, py::arg("logits"), py::arg("token_ids"), py::arg("penalty"));
    reg.def("repetition_penalty_launch", &repetition_penalty_launch_py, py::arg("logits"), py::arg("token_ids"),
            py::arg("out"), py::arg("n"), py::arg("m"), py::arg("penalty"), py::arg("stream") = 0);
    reg.def("logit_penalties_cpu", &logit_penalties_cpu_py, py::arg("logits"), py::arg("token_ids"),
            py::arg("repetition"), py::arg("presence"), py::arg("frequency"));
    reg.def("logit_penalties", &logit_penalties_py, py::arg("logits"), py::arg("token_ids"), py::arg("repetition"),
            py::arg("presence"), py::arg("frequency"));
    reg.def("logit_penalties_launch", &logit_penalties_launch_py, py::arg("logits"), py::arg("token_ids"),
            py::arg("out"), py::arg("n"), py::arg("m"), py::arg("repetition"), py::arg("presence"),
            py::arg("frequency"), py::arg("stream") = 0);
    reg.def("logit_penalties_batched_cpu", &logit_penalties_batched_cpu_py, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("repetition") = 1.0, py::arg("presence") = 0.0,
            py::arg("frequency") = 0.0);
    reg.def("logit_penalties_batched", &logit_penalties_batched_py, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("repetition") = 1.0, py::arg("presence") = 0.0,
            py::arg("frequency") = 0.0);
    reg.def("logit_penalties_batched_launch", &logit_penalties_batched_launch_py, py::arg("logits"),
            py::arg("token_ids"), py::arg("ids_offsets"), py::arg("out"), py::arg("rows"), py::arg("n"),
            py::arg("repetition"), py::arg("presence"), py::arg("frequency"), py::arg("stream") = 0);
    reg.def("decode_step_batched_cpu", &decode_step_batched_cpu_py, py::arg("logits"), py::arg("rows"), py::arg("n"),
            py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0,
            py::arg("seeds"));

    reg.def("sample_topp_cpu", &sample_cpu_py<float, sample_topp_ref>, py::arg("logits"), py::arg("p"),
            py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("sample_topk_cpu", &sample_cpu_py<int, sample_topk_ref>, py::arg("logits"), py::arg("k"),
            py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("sample_minp_cpu", &sample_cpu_py<float, sample_minp_ref>, py::arg("logits"), py::arg("min_p"),
            py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("sample_topa_cpu", &sample_cpu_py<float, sample_topa_ref>, py::arg("logits"), py::arg("top_a"),
            py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("sample_nsigma_cpu", &sample_cpu_py<float, sample_nsigma_ref>, py::arg("logits"),
            py::arg("nsigma"), py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("sample_tfs_cpu", &sample_cpu_py<float, sample_tfs_ref>, py::arg("logits"), py::arg("z"),
            py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("sample_eta_cpu", &sample_cpu_py<float, sample_eta_ref>, py::arg("logits"), py::arg("eta"),
            py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("sample_typical_cpu", &sample_cpu_py<float, sample_typical_ref>, py::arg("logits"),
            py::arg("typical"), py::arg("t") = 1.0, py::arg("seed") = 0);

    // `t` has a default and `seeds`, after it, has none: a call without `t` names `seeds`.
    reg.def("sample_topp_batched_cpu", &sample_batched_cpu_py<float, check_topp, sample_topp_batched_ref>,
            py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("p"), py::arg("t") = 1.0, py::arg("seeds"));
    reg.def("sample_topk_batched_cpu", &sample_batched_cpu_py<int, check_topk, sample_topk_batched_ref>,
            py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"));
    reg.def("sample_minp_batched_cpu", &sample_batched_cpu_py<float, check_minp, sample_minp_batched_ref>,
            py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("min_p"), py::arg("t") = 1.0,
            py::arg("seeds"));
    reg.def("sample_topa_batched_cpu", &sample_batched_cpu_py<float, check_topa, sample_topa_batched_ref>,
            py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_a"), py::arg("t") = 1.0,
            py::arg("seeds"));
    reg.def("sample_nsigma_batched_cpu", &sample_batched_cpu_py<float, check_nsigma, sample_nsigma_batched_ref>,
            py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("nsigma"), py::arg("t") = 1.0,
            py::arg("seeds"));
    reg.def("sample_tfs_batched_cpu", &sample_batched_cpu_py<float, check_tfs, sample_tfs_batched_ref>,
            py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("z"), py::arg("t") = 1.0, py::arg("seeds"));
    reg.def("sample_eta_batched_cpu", &sample_batched_cpu_py<float, check_eta, sample_eta_batched_ref>,
            py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("eta"), py::arg("t") = 1.0,
            py::arg("seeds"));
    reg.def("sample_typical_batched_cpu",
            &sample_batched_cpu_py<float, check_typical, sample_typical_batched_ref>, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("typical"), py::arg("t") = 1.0, py::arg("seeds"));
}

}  // namespace vardomix
