// Logit penalties (their kernels, count caches and three layers) and the CPU reference samplers.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"
#include "select/checks.h"
#include "select/host_order.h"
#include "select/sampling_ref.h"
#include "select/selection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
void check_row(std::span<const float> logits, P param, void (*check)(P), float t) {
    if (logits.empty()) throw std::invalid_argument("sample of empty logits");
    check(param);
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using host_order::Item;

// The row in descending score order, with the masked tokens (score -inf) taken out: they would
// otherwise turn the entropy and moment sums into NaN (0 * -inf, -inf - -inf), and an engine
// that masks a token means it to be absent. A row whose every score is -inf is kept whole and
// sampled literally.
//
// The order: descending score, equal scores (+0 and -0 included) by index, NaN scores after
// all the others by index. A +inf score takes all the mass, shared equally with the other +inf
// scores: every other token is masked (its weight exp(s - inf) is 0, and the +inf ones'
// exp(inf - inf) would be NaN).
//
// Positions are made ready on demand, as a prefix of that order: a method that keeps the head
// of the row reads only the head, found in one pass over the row (the best m scores, or every
// score above a bound), while one that needs the whole row sorts it once. Either way position
// j holds what a sort of the whole row would put there, and its weight is the same expf.
// Each call's arrays are its own, sized to what it makes ready: a head of a long row costs
// the head's memory, not the row's.
class ScoreRow {
public:
    ScoreRow(std::span<const float> logits, float t)
        : x_(logits.data()), n_(logits.size()), inv_t_(1.0f / t) {
        // Token ids are 32-bit, as in every other layer.
        if (n_ > std::numeric_limits<uint32_t>::max()) {
            throw std::length_error("sample row longer than 2^32 tokens");
        }
        const host_order::Extremes e = host_order::extremes(x_, n_, inv_t_);
        if (e.max == kPosInf) {
            set_whole([](float s) { return s == kPosInf; });
        } else if (e.max > kNegInf) {
            s_max_ = e.max;
            if (e.nan || e.neg_inf) {
                for (size_t i = 0; i < n_; ++i) {
                    const float s = score_of(i);
                    nan_ += s != s;
                    masked_ += s == kNegInf;
                }
            }
            finite_ = n_ - nan_ - masked_;
            size_ = finite_ + nan_;
        } else if (e.nan) {
            set_whole([](float s) { return s != s; });
        } else {
            set_whole([](float) { return true; });  // every score -inf
        }
    }

    size_t size() const { return size_; }
    float s_max() const { return s_max_; }
    int64_t token(size_t j) { return static_cast<int64_t>(tok_[ready(j)]); }
    float score(size_t j) { return sc_[ready(j)]; }
    float weight(size_t j) { return w_[ready(j)]; }
    // s_j - s_max in double; 0 for the +inf tokens of a row whose maximum is +inf.
    double gap(size_t j) {
        return s_max_ == kPosInf ? 0.0 : static_cast<double>(score(j)) - static_cast<double>(s_max_);
    }
    // Some weight is NaN (a NaN score, or a row of NaN or -inf scores only).
    bool nan_weights() const { return !(s_max_ > kNegInf) || nan_ > 0; }

    // Z: the weights widened to double and summed in order.
    double total_double() {
        need_all();
        double z = 0.0;
        for (size_t j = 0; j < size_; ++j) z += static_cast<double>(w_[j]);
        return z;
    }

    // The weights summed in float32 in order. Once the running sum S is reached, a weight
    // below half the spacing of the floats above S leaves it unchanged, and the sum only grows:
    // so when every weight after a head of the row is below half the spacing above the head's
    // sum, that sum is the total, and only the head needs its order.
    float total_float() {
        if (nan_weights()) return kNaN;  // NaN whatever the order
        if (finite_ != 0) {
            const std::unique_ptr<float[]> by_index = index_weights();
            const float* w = by_index.get();
            // The head: every score whose weight could reach half the spacing above a little
            // less than the total (a bound for speed, with room for the roundings of the score
            // and the weight; the test below is what makes the sum exact).
            const float low = static_cast<float>(estimate_sum(w, n_) * (1.0 - 1.0 / 1024));
            const float spacing = std::nextafter(low, kPosInf) - low;
            const float bound = s_max_ + (std::log(spacing * 0.5f) - 1.0f / 64);
            need_at_least(bound);
            float head = 0.0f;
            for (size_t j = 0; j < ready_; ++j) head += w_[j];
            if (ready_ == finite_) return head;
            // The tail: every score below the bound (the head took every one at or above it).
            const float tail_max = host_order::max_weight_below(x_, w, n_, inv_t_, bound);
            if (tail_max < (std::nextafter(head, kPosInf) - head) * 0.5f) return head;
        }
        need_all();
        float total = 0.0f;
        for (size_t j = 0; j < size_; ++j) total += w_[j];
        return total;
    }

    // Positions [0, m) ready, m <= size().
    void need(size_t m) {
        if (m > ready_) grow(m);
    }
    void need_all() { need(size_); }

    // A row whose every weight is a number and whose maximum is finite.
    bool finite_weights() const { return finite_ > 0 && nan_ == 0; }

    // Intervals holding the in-order sums Z = sum w_j and E = sum gap_j * w_j (double, as
    // total_double and the entropy sums add them), from one pass in index order; for rows with
    // finite_weights(). Both sums add the same terms in any order, all of one sign, and any
    // order of m such additions is within (m - 1) u / (1 - (m - 1) u) of the exact sum, relative
    // to it (u = 2^-53): so two orders are within about twice that of each other.
    struct SumBounds {
        double z_lo, z_hi, e_lo, e_hi;
    };
    SumBounds sum_bounds() {
        const std::unique_ptr<float[]> by_index = index_weights();
        const float* w = by_index.get();
        const double s_max = s_max_;
        double z[4] = {}, e[4] = {};
        const auto add = [&](int k, size_t i) {
            const double wd = static_cast<double>(w[i]);
            z[k] += wd;
            e[k] += (static_cast<double>(score_of(i)) - s_max) * wd;
        };
        size_t i = 0;
        if (masked_ == 0) {
            for (; i + 4 <= n_; i += 4) {
                for (int k = 0; k < 4; ++k) add(k, i + k);
            }
        }
        for (; i < n_; ++i) {
            if (score_of(i) != kNegInf) add(0, i);
        }
        const double zs = (z[0] + z[1]) + (z[2] + z[3]);
        const double es = (e[0] + e[1]) + (e[2] + e[3]);
        const double mu = static_cast<double>(finite_ - 1) * 0x1p-53;
        const double rel = 2.01 * mu / (1.0 - mu) + 0x1p-48;  // and the roundings of these lines
        return {zs * (1.0 - rel), zs * (1.0 + rel), es * (1.0 + rel), es * (1.0 - rel)};
    }

    // Every finite score >= bound ready: they come before all the others.
    void need_at_least(float bound) {
        if (ready_ >= finite_ || !(bound == bound)) return;
        bound = std::max(bound, -std::numeric_limits<float>::max());  // never a masked token
        const host_order::ItemArray above = host_order::items_at_least(x_, n_, inv_t_, bound);
        if (above.size <= ready_) return;
        take(host_order::sort_items(above.items(), above.size, above.spare()), above.size);
    }

private:
    float score_of(size_t i) const { return inv_t_ * x_[i]; }

    // exp(s_i - s_max) for every token i, by index (0 for the masked ones).
    std::unique_ptr<float[]> index_weights() {
        std::unique_ptr<float[]> w = host_order::uninitialized<float>(n_);
        cpu::map_exp(
            n_, w.get(), [this](size_t i, auto lanes) { return inv_t_ * cpu::load(lanes, x_ + i) - s_max_; },
            [](size_t, auto, auto e) { return e; });
        return w;
    }

    // A row without finite scores: the tokens `in` accepts, by index, ready at once; s_max the
    // first one's score.
    template <class In>
    void set_whole(In in) {
        size_t count = 0;
        for (size_t i = 0; i < n_; ++i) count += in(score_of(i));
        room(count);
        for (size_t i = 0; i < n_; ++i) {
            const float s = score_of(i);
            if (in(s)) {
                tok_[size_] = static_cast<uint32_t>(i);
                sc_[size_++] = s;
            }
        }
        ready_ = size_;
        s_max_ = sc_[0];
        for (size_t j = 0; j < size_; ++j) w_[j] = s_max_ == kPosInf ? 1.0f : std::exp(sc_[j] - s_max_);
    }

    size_t ready(size_t j) {
        if (j >= ready_) grow(j + 1);
        return j;
    }

    // Room for positions [0, m), the ready ones kept.
    void room(size_t m) {
        if (m <= room_) return;
        const auto moved = [this, m](auto& a) {
            auto b = host_order::uninitialized<std::remove_reference_t<decltype(a[0])>>(m);
            std::copy(a.get(), a.get() + ready_, b.get());
            a = std::move(b);
        };
        moved(tok_);
        moved(sc_);
        moved(w_);
        room_ = m;
    }

    void grow(size_t m) {
        if (ready_ < finite_) {
            const size_t want = std::max({m, 2 * ready_, size_t{64}});
            if (want <= kSelectLimit && want * 16 <= finite_) {
                const std::vector<Item> best = host_order::best_items(x_, n_, inv_t_, want, false);
                take(best.data(), best.size());
            } else {
                sort_all_finite();
            }
        }
        if (m > ready_) append_nan_scores();
    }

    void sort_all_finite() {
        room(size_);  // the NaN scores follow
        const size_t m = finite_;
        const std::unique_ptr<Item[]> items = host_order::uninitialized<Item>(2 * m);  // and the sort's spare room
        if (nan_ + masked_ == 0) {
            host_order::fill_items(x_, n_, inv_t_, items.get());
        } else {
            host_order::items_at_least(x_, n_, inv_t_, -std::numeric_limits<float>::max(), items.get());
        }
        take(host_order::sort_items(items.get(), m, items.get() + m), m);
    }

    // items: the first m finite positions, sorted; the ready ones among them are unchanged.
    void take(const Item* items, size_t m) {
        room(m);
        const size_t from = ready_;
        for (size_t j = from; j < m; ++j) {
            tok_[j] = host_order::item_index(items[j]);
            sc_[j] = host_order::item_value(items[j]);
        }
        const float* sc = sc_.get() + from;
        const float s_max = s_max_;
        cpu::map_exp(
            m - from, w_.get() + from, [sc, s_max](size_t i, auto lanes) { return cpu::load(lanes, sc + i) - s_max; },
            [](size_t, auto, auto e) { return e; });
        ready_ = m;
    }

    // After every finite score: the NaN scores by index.
    void append_nan_scores() {
        room(ready_ + nan_);
        for (size_t i = 0; i < n_; ++i) {
            const float s = score_of(i);
            if (s != s) {
                tok_[ready_] = static_cast<uint32_t>(i);
                sc_[ready_] = s;
                w_[ready_++] = std::exp(s - s_max_);
            }
        }
    }

    // A sum of the weights in no particular order, for a bound.
    static double estimate_sum(const float* w, size_t n) {
        double part[8] = {};
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            for (int k = 0; k < 8; ++k) part[k] += w[i + k];
        }
        for (; i < n; ++i) part[0] += w[i];
        double sum = 0.0;
        for (double v : part) sum += v;
        return sum;
    }

    // Above this many positions the one-pass selection's final sort costs more than sorting
    // the whole row.
    static constexpr size_t kSelectLimit = 4096;

    const float* x_;
    size_t n_;
    float inv_t_;
    float s_max_ = 0.0f;
    size_t nan_ = 0, masked_ = 0, finite_ = 0, size_ = 0, ready_ = 0;
    // Positions [0, ready_) of room_: token, score and weight.
    size_t room_ = 0;
    std::unique_ptr<uint32_t[]> tok_;
    std::unique_ptr<float[]> sc_, w_;
};

// The first kept position whose single-precision running sum reaches u * mass; the last kept
// one when none does (NaN weights).
template <class Weight>
int64_t draw_prefix(ScoreRow& row, size_t kept, float mass, Weight weight, uint64_t seed) {
    const float r = seed_uniform(seed) * mass;
    float run = 0.0f;
    for (size_t j = 0; j < kept; ++j) {
        run += weight(j);
        if (run >= r) return row.token(j);
    }
    return row.token(kept - 1);
}

int64_t draw_prefix(ScoreRow& row, size_t kept, float mass, uint64_t seed) {
    return draw_prefix(row, kept, mass, [&row](size_t j) { return row.weight(j); }, seed);
}

// Keeps the prefix up to the first position that `keep` refuses. When even position 0 is
// refused (rounding or NaN only), position 0 is drawn with mass 0.
template <class Keep>
int64_t draw_while(ScoreRow& row, Keep keep, uint64_t seed) {
    size_t kept = 0;
    float mass = 0.0f;
    while (kept < row.size() && keep(kept)) {
        mass += row.weight(kept);
        ++kept;
    }
    if (kept == 0) return draw_prefix(row, 1, 0.0f, seed);
    return draw_prefix(row, kept, mass, seed);
}

// draw_while for a rule decided from bounds on the row's sums rather than the sums themselves:
// each position is kept or refused for every value the sums can have, or the draw gives up
// (nullopt) and the caller decides with the sums in order.
enum class Verdict { kKeep, kRefuse, kUnsure };

template <class Decide>
std::optional<int64_t> draw_while_decided(ScoreRow& row, Decide decide, uint64_t seed) {
    size_t kept = 0;
    float mass = 0.0f;
    while (kept < row.size()) {
        const Verdict v = decide(kept);
        if (v == Verdict::kUnsure) return std::nullopt;
        if (v == Verdict::kRefuse) break;
        mass += row.weight(kept);
        ++kept;
    }
    if (kept == 0) return draw_prefix(row, 1, 0.0f, seed);
    return draw_prefix(row, kept, mass, seed);
}

// For a value v computed by the C library's log or exp: a lower and an upper bound on what it
// computes for any argument between the two it was given, far wider than its error.
double libm_low(double v) { return v - std::fabs(v) * 0x1p-45 - 0x1p-60; }
double libm_high(double v) { return v + std::fabs(v) * 0x1p-45 + 0x1p-60; }

template <class P, int64_t (*Ref)(std::span<const float>, P, float, uint64_t)>
std::vector<int64_t> sample_batched(std::span<const float> logits, int rows, int n, P param, float t,
                                    std::span<const int64_t> seeds) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (rows != static_cast<int>(seeds.size())) throw std::invalid_argument("seeds must have one entry per row");
    if (static_cast<int64_t>(logits.size()) < static_cast<int64_t>(rows) * static_cast<int64_t>(n)) {
        throw std::invalid_argument("logits size must be at least rows * n");
    }
    // A negative n (host callers only) fails here with the vector's length error.
    if (rows > 0 && n < 0) (void)std::vector<float>(static_cast<size_t>(n));
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const auto row = logits.subspan(static_cast<size_t>(static_cast<int64_t>(r) * n), static_cast<size_t>(n));
        out.push_back(Ref(row, param, t, static_cast<uint64_t>(seeds[static_cast<size_t>(r)])));
    }
    return out;
}

}  // namespace

int64_t sample_topp_ref(std::span<const float> logits, float p, float t, uint64_t seed) {
    check_row<double>(logits, p, check_topp, t);
    ScoreRow row(logits, t);
    const float target = row.total_float() * p;
    float run = 0.0f;
    // A NaN total (NaN weights): no prefix reaches the target.
    for (size_t j = 0; target == target && j < row.size(); ++j) {
        run += row.weight(j);
        if (run >= target) return draw_prefix(row, j + 1, run, seed);
    }
    return draw_prefix(row, row.size(), 0.0f, seed);
}

int64_t sample_topk_ref(std::span<const float> logits, int k, float t, uint64_t seed) {
    check_row<int>(logits, k, check_topk, t);
    ScoreRow row(logits, t);
    const size_t kept = std::min(static_cast<size_t>(k), row.size());
    row.need(kept);
    float mass = 0.0f;
    for (size_t j = 0; j < kept; ++j) mass += row.weight(j);
    return draw_prefix(row, kept, mass, seed);
}

int64_t sample_minp_ref(std::span<const float> logits, float min_p, float t, uint64_t seed) {
    check_row<double>(logits, min_p, check_minp, t);
    ScoreRow row(logits, t);
    // The kept head: weights of at least min_p, scores within about -log(min_p) of the
    // maximum (a bound with room for expf's rounding; the rule itself decides below). A row
    // without a finite maximum is ready already.
    row.need_at_least(row.s_max() + (std::log(min_p) - 1.0f));
    return draw_while(row, [&](size_t j) { return !(row.weight(j) < min_p); }, seed);
}

int64_t sample_topa_ref(std::span<const float> logits, float top_a, float t, uint64_t seed) {
    check_row<double>(logits, top_a, check_topa, t);
    ScoreRow row(logits, t);
    if (row.finite_weights()) {
        // thr = top_a / (z z) and w / z both fall as z grows, every step rounded monotonically:
        // a position is refused for every z in [z_lo, z_hi] when thr at z_hi beats w / z_lo,
        // kept for every one when thr at z_lo does not beat w / z_hi.
        const ScoreRow::SumBounds b = row.sum_bounds();
        const double a = static_cast<double>(top_a);
        const double thr_lo = a / (b.z_hi * b.z_hi);
        const double thr_hi = a / (b.z_lo * b.z_lo);
        // Kept weights are about top_a / z and above.
        row.need_at_least(static_cast<float>(static_cast<double>(row.s_max()) + std::log(a / b.z_hi) - 1.0 / 64));
        const std::optional<int64_t> token = draw_while_decided(
            row,
            [&](size_t j) {
                const double w = static_cast<double>(row.weight(j));
                if (thr_lo > w / b.z_lo) return Verdict::kRefuse;
                if (!(thr_hi > w / b.z_hi)) return Verdict::kKeep;
                return Verdict::kUnsure;
            },
            seed);
        if (token) return *token;
    }
    const double z = row.total_double();
    const double thr = static_cast<double>(top_a) / (z * z);
    return draw_while(row, [&](size_t j) { return !(thr > static_cast<double>(row.weight(j)) / z); }, seed);
}

int64_t sample_nsigma_ref(std::span<const float> logits, float nsigma, float t, uint64_t seed) {
    check_row<double>(logits, nsigma, check_nsigma, t);
    ScoreRow row(logits, t);
    row.need_all();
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

int64_t sample_tfs_ref(std::span<const float> logits, float z, float t, uint64_t seed) {
    check_row<double>(logits, z, check_tfs, t);
    ScoreRow row(logits, t);
    row.need_all();
    const size_t n = row.size();
    // Each of these arrays is written whole before it is read.
    const std::unique_ptr<float[]> w = host_order::uninitialized<float>(n);
    for (size_t j = 0; j < n; ++j) w[j] = row.weight(j);
    size_t kept = n;
    if (n >= 3) {
        double total = 0.0;
        for (size_t j = 0; j < n; ++j) total += static_cast<double>(w[j]);
        const std::unique_ptr<float[]> q = host_order::uninitialized<float>(n);
        for (size_t j = 0; j < n; ++j) q[j] = static_cast<float>(static_cast<double>(w[j]) / total);
        const std::unique_ptr<float[]> d = host_order::uninitialized<float>(n - 2);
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
    return draw_prefix(row, kept, mass, [w = w.get()](size_t j) { return w[j]; }, seed);
}

int64_t sample_eta_ref(std::span<const float> logits, float eta, float t, uint64_t seed) {
    check_row<double>(logits, eta, check_eta, t);
    ScoreRow row(logits, t);
    if (row.finite_weights()) {
        // The threshold below for every (z, e) in the bounds: e / z rises with e and (e <= 0)
        // with z, the entropy rises with log z and falls with e / z, exp(-entropy) falls with
        // it, and min and the product keep the order; w / z falls with z. Decided positions are
        // decided for every value the in-order sums can have.
        const ScoreRow::SumBounds b = row.sum_bounds();
        const double q_lo = b.e_lo / b.z_lo, q_hi = b.e_hi / b.z_hi;
        const double h_lo = libm_low(std::log(b.z_lo)) - q_hi;
        const double h_hi = libm_high(std::log(b.z_hi)) - q_lo;
        const double thr_lo = std::min(1.0, libm_low(std::exp(-h_hi))) * static_cast<double>(eta);
        const double thr_hi = std::min(1.0, libm_high(std::exp(-h_lo))) * static_cast<double>(eta);
        // Kept weights are about thr * z and above.
        row.need_at_least(static_cast<float>(static_cast<double>(row.s_max()) + std::log(thr_lo * b.z_lo) - 1.0 / 64));
        const std::optional<int64_t> token = draw_while_decided(
            row,
            [&](size_t j) {
                const double w = static_cast<double>(row.weight(j));
                if (thr_lo > w / b.z_lo) return Verdict::kRefuse;
                if (!(thr_hi > w / b.z_hi)) return Verdict::kKeep;
                return Verdict::kUnsure;
            },
            seed);
        if (token) return *token;
    }
    row.need_all();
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

int64_t sample_typical_ref(std::span<const float> logits, float typical, float t, uint64_t seed) {
    check_row<double>(logits, typical, check_typical, t);
    ScoreRow row(logits, t);
    row.need_all();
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
std::vector<int64_t> decode_step_batched_ref(std::span<const float> logits, int rows, int n,
                                             std::span<const int64_t> ids, std::span<const int64_t> offsets,
                                             float penalty, float p, float t, std::span<const int64_t> seeds) {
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
    std::vector<float> row;
    for (int r = 0; r < rows; ++r) {
        const auto plain = logits.subspan(static_cast<size_t>(static_cast<int64_t>(r) * n), static_cast<size_t>(std::max(n, 0)));
        std::span<const float> sampled = plain;
        const int64_t begin = offsets[static_cast<size_t>(r)], end = offsets[static_cast<size_t>(r) + 1];
        if (begin < end) {
            // A repeated id takes the rule once: each penalised value comes from the plain row.
            row.assign(plain.begin(), plain.end());
            for (int64_t j = begin; j < end; ++j) {
                const int64_t id = ids[static_cast<size_t>(j)];
                if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
                row[static_cast<size_t>(id)] = repetition_rule(plain[static_cast<size_t>(id)], penalty);
            }
            sampled = row;
        }
        out.push_back(sample_topp_ref(sampled, p, t, static_cast<uint64_t>(seeds[static_cast<size_t>(r)])));
    }
    return out;
}

std::vector<int64_t> sample_topp_batched_ref(std::span<const float> logits, int rows, int n, float p, float t,
                                             std::span<const int64_t> seeds) {
    return sample_batched<float, sample_topp_ref>(logits, rows, n, p, t, seeds);
}
std::vector<int64_t> sample_topk_batched_ref(std::span<const float> logits, int rows, int n, int k, float t,
                                             std::span<const int64_t> seeds) {
    return sample_batched<int, sample_topk_ref>(logits, rows, n, k, t, seeds);
}
std::vector<int64_t> sample_minp_batched_ref(std::span<const float> logits, int rows, int n, float min_p,
                                             float t, std::span<const int64_t> seeds) {
    return sample_batched<float, sample_minp_ref>(logits, rows, n, min_p, t, seeds);
}
std::vector<int64_t> sample_topa_batched_ref(std::span<const float> logits, int rows, int n, float top_a,
                                             float t, std::span<const int64_t> seeds) {
    return sample_batched<float, sample_topa_ref>(logits, rows, n, top_a, t, seeds);
}
std::vector<int64_t> sample_nsigma_batched_ref(std::span<const float> logits, int rows, int n, float nsigma,
                                               float t, std::span<const int64_t> seeds) {
    return sample_batched<float, sample_nsigma_ref>(logits, rows, n, nsigma, t, seeds);
}
std::vector<int64_t> sample_tfs_batched_ref(std::span<const float> logits, int rows, int n, float z, float t,
                                            std::span<const int64_t> seeds) {
    return sample_batched<float, sample_tfs_ref>(logits, rows, n, z, t, seeds);
}
std::vector<int64_t> sample_eta_batched_ref(std::span<const float> logits, int rows, int n, float eta, float t,
                                            std::span<const int64_t> seeds) {
    return sample_batched<float, sample_eta_ref>(logits, rows, n, eta, t, seeds);
}
std::vector<int64_t> sample_typical_batched_ref(std::span<const float> logits, int rows, int n, float typical,
                                                float t, std::span<const int64_t> seeds) {
    return sample_batched<float, sample_typical_ref>(logits, rows, n, typical, t, seeds);
}

// ---- Python bodies --------------------------------------------------------------------------

namespace {

// The parameter as Python passes it: k stays an int, the others arrive as doubles and reach
// the references rounded to single precision.
template <class P>
using PyParam = std::conditional_t<std::is_same_v<P, float>, double, int>;

template <class P, int64_t (*Ref)(std::span<const float>, P, float, uint64_t)>
int64_t sample_cpu_py(const F32Array& logits, PyParam<P> param, double t, uint64_t seed) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
    return Ref(span_of(logits), static_cast<P>(param), static_cast<float>(t), seed);
}

template <class P, void (*Check)(PyParam<P>),
          std::vector<int64_t> (*Ref)(std::span<const float>, int, int, P, float, std::span<const int64_t>)>
py::array_t<int64_t> sample_batched_cpu_py(const F32Array& logits, int rows, int n, PyParam<P> param, double t,
                                           const I64Array& seeds) {
    check_logits_2d(logits, rows, n);
    Check(param);
    check_temperature(t);
    check_seeds(seeds, rows);
    return to_numpy_i64(Ref(span_of(logits), rows, n, static_cast<P>(param), static_cast<float>(t),
                            span_of(seeds)));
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
