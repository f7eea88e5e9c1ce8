// CPU references of the attention family. A plain two-pass softmax in single precision with a
// fixed order of operations (sums in ascending index, every product and sum rounded on its
// own: the build keeps the host compiler from contracting them), so results are reproducible;
// the appends are plain copies. Size tests ask for at least the stated element count.
#pragma once

#include "attention/layout.h"
#include "attention/reference_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vardomix::attn {

// Product of shape integers, exact whatever their values (four int32 factors need up to 124
// bits), so a count never wraps into agreement with an array's size.
using Count = __int128;

inline Count count_of(std::initializer_list<int64_t> factors) {
    Count c = 1;
    for (int64_t f : factors) c *= f;
    return c;
}

// Read-only host elements: a vector, or an array its owner keeps alive for the call (the
// Python bodies pass numpy's own buffers instead of copying them).
template <class T>
class HostView {
public:
    HostView(const std::vector<T>& v) : data_(v.data()), size_(v.size()) {}
    HostView(const T* data, size_t size) : data_(data), size_(size) {}
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    const T* data_;
    size_t size_;
};
using Floats = HostView<float>;
using Ints = HostView<int32_t>;

template <class V>
void require_at_least(const V& v, Count n, const char* what) {
    if (static_cast<Count>(v.size()) < n) throw std::invalid_argument(what);
}

namespace detail {

inline float attention_scale(int dim) { return 1.0f / sqrtf(static_cast<float>(dim)); }

// The query heads of kv head `kvh`'s group read the same rows: up to four share a pass.
template <class KeyAt, class ValueAt>
void attend_group(RowPass& pass, Widened& scratch, const float* q, float* out, int b, int kvh,
                  int group, int hq, int dim, int64_t len, float scale, KeyAt key_at,
                  ValueAt value_at) {
    const int64_t passes = (group + kRowsPerPass - 1) / kRowsPerPass;
    over_slab(scratch, len, dim, passes, key_at, value_at, [&](auto key, auto value) {
        for (int h0 = kvh * group; h0 < (kvh + 1) * group; h0 += kRowsPerPass) {
            pass.nrows = 0;
            for (int h = h0; h < std::min((kvh + 1) * group, h0 + kRowsPerPass); ++h) {
                const int64_t offset = element_offset(slab_row(b, h, hq, 1, 0), dim, 0);
                pass.add(q + offset, len, out + offset);
            }
            attend_rows(pass, dim, scale, key, value);
        }
    });
}

}  // namespace detail

// The keys and values may be float, Half or BFloat (both of one type); they are widened exactly,
// so a 16-bit cache gives the results of its float32 conversion.
template <class E>
std::vector<float> attention_decode_ref(Floats q, HostView<E> k, HostView<E> v,
                                        const std::vector<int32_t>* lens, int batch, int hq,
                                        int hkv, int t_seq, int dim) {
    const int group = check_attention_shapes(batch, hq, hkv, t_seq, dim);
    const char* mismatch = "attention operand size mismatch";
    require_at_least(q, count_of({batch, hq, dim}), mismatch);
    require_at_least(k, count_of({batch, hkv, t_seq, dim}), mismatch);
    require_at_least(v, count_of({batch, hkv, t_seq, dim}), mismatch);
    if (lens != nullptr) {
        require_at_least(*lens, batch, "lens must have batch entries");
        for (int b = 0; b < batch; ++b) {
            if ((*lens)[b] < 0 || (*lens)[b] > t_seq) {
                throw std::invalid_argument("lens entries must be within [0, cache rows]");
            }
        }
    }
    const float scale = detail::attention_scale(dim);
    std::vector<float> out(static_cast<size_t>(count_of({batch, hq, dim})), 0.0f);
    detail::RowPass pass;
    detail::Widened scratch;
    for (int b = 0; b < batch; ++b) {
        const int64_t len = lens != nullptr ? (*lens)[b] : t_seq;
        for (int kvh = 0; kvh < hkv; ++kvh) {
            auto at = [&](const HostView<E>& cache) {
                return [&cache, b, kvh, hkv, t_seq, dim](int64_t j) {
                    return cache.data() + element_offset(slab_row(b, kvh, hkv, t_seq, j), dim, 0);
                };
            };
            detail::attend_group(pass, scratch, q.data(), out.data(), b, kvh, group, hq, dim, len,
                                 scale, at(k), at(v));
        }
    }
    return out;
}

template <class E>
std::vector<float> attention_decode_paged_ref(Floats q, HostView<E> k_pool, HostView<E> v_pool,
                                              Ints table, const std::vector<int32_t>* lens,
                                              int batch, int hq, int hkv, int page, int tbl_width,
                                              int num_blocks, int dim) {
    const int64_t capacity = int64_t{page} * tbl_width;
    const int group = check_attention_shapes(batch, hq, hkv, capacity, dim);
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
    const char* mismatch = "attention operand size mismatch";
    require_at_least(q, count_of({batch, hq, dim}), mismatch);
    require_at_least(k_pool, count_of({num_blocks, hkv, page, dim}), mismatch);
    require_at_least(v_pool, count_of({num_blocks, hkv, page, dim}), mismatch);
    require_at_least(table, count_of({batch, tbl_width}), "block table must be [batch, tbl_width]");
    if (lens != nullptr) {
        require_at_least(*lens, batch, "lens must have batch entries");
        for (int b = 0; b < batch; ++b) {
            if ((*lens)[b] < 0 || (*lens)[b] > capacity) {
                throw std::invalid_argument("lens entries must be within [0, table width * page]");
            }
        }
    }
    auto len_of = [&](int b) -> int64_t { return lens != nullptr ? (*lens)[b] : capacity; };
    // Only the entries a sequence's length reaches are looked at; the rest may hold anything.
    for (int b = 0; b < batch; ++b) {
        const int64_t used = pages_for(len_of(b), page);
        for (int64_t i = 0; i < used; ++i) {
            const int32_t blk = table[static_cast<size_t>(int64_t{b} * tbl_width + i)];
            if (blk < 0 || blk >= num_blocks) {
                throw std::invalid_argument("block table entries must be valid pool block ids");
            }
        }
    }
    const float scale = detail::attention_scale(dim);
    std::vector<float> out(static_cast<size_t>(count_of({batch, hq, dim})), 0.0f);
    detail::RowPass pass;
    detail::Widened scratch;
    for (int b = 0; b < batch; ++b) {
        const int64_t len = len_of(b);
        for (int kvh = 0; kvh < hkv; ++kvh) {
            auto at = [&](const HostView<E>& pool) {
                return [&pool, &table, b, kvh, hkv, page, tbl_width, dim](int64_t j) {
                    const int32_t blk = table[static_cast<size_t>(table_entry(b, tbl_width, j, page))];
                    return pool.data() + element_offset(pool_row(blk, kvh, hkv, page, j % page), dim, 0);
                };
            };
            detail::attend_group(pass, scratch, q.data(), out.data(), b, kvh, group, hq, dim, len,
                                 scale, at(k_pool), at(v_pool));
        }
    }
    return out;
}

template <class E>
std::vector<float> attention_prefill_ref(Floats q, HostView<E> k, HostView<E> v, int batch, int hq,
                                         int hkv, int seq, int dim, bool causal) {
    const int group = check_attention_shapes(batch, hq, hkv, seq, dim);
    const char* mismatch = "attention operand size mismatch";
    require_at_least(q, count_of({batch, hq, seq, dim}), mismatch);
    require_at_least(k, count_of({batch, hkv, seq, dim}), mismatch);
    require_at_least(v, count_of({batch, hkv, seq, dim}), mismatch);
    const float scale = detail::attention_scale(dim);
    std::vector<float> out(static_cast<size_t>(count_of({batch, hq, seq, dim})), 0.0f);
    detail::RowPass pass;
    detail::Widened scratch;
    const int64_t passes = int64_t{group} * ((seq + detail::kRowsPerPass - 1) / detail::kRowsPerPass);
    for (int b = 0; b < batch; ++b) {
        for (int kvh = 0; kvh < hkv; ++kvh) {
            auto at = [&](const HostView<E>& cache) {
                return [&cache, b, kvh, hkv, seq, dim](int64_t j) {
                    return cache.data() + element_offset(slab_row(b, kvh, hkv, seq, j), dim, 0);
                };
            };
            detail::over_slab(scratch, seq, dim, passes, at(k), at(v), [&](auto key, auto value) {
                for (int h = kvh * group; h < (kvh + 1) * group; ++h) {
                    // Consecutive query rows share a pass; a causal row reads only its prefix.
                    for (int i0 = 0; i0 < seq; i0 += detail::kRowsPerPass) {
                        pass.nrows = 0;
                        for (int i = i0; i < std::min(seq, i0 + detail::kRowsPerPass); ++i) {
                            const int64_t offset = element_offset(slab_row(b, h, hq, seq, i), dim, 0);
                            pass.add(q.data() + offset, causal ? int64_t{i} + 1 : seq,
                                     out.data() + offset);
                        }
                        detail::attend_rows(pass, dim, scale, key, value);
                    }
                }
            });
        }
    }
    return out;
}

// Float caches, from vectors or views.
inline std::vector<float> attention_decode_ref(Floats q, Floats k, Floats v,
                                               const std::vector<int32_t>* lens, int batch, int hq,
                                               int hkv, int t_seq, int dim) {
    return attention_decode_ref<float>(q, k, v, lens, batch, hq, hkv, t_seq, dim);
}

inline std::vector<float> attention_decode_paged_ref(Floats q, Floats k_pool, Floats v_pool,
                                                     Ints table, const std::vector<int32_t>* lens,
                                                     int batch, int hq, int hkv, int page,
                                                     int tbl_width, int num_blocks, int dim) {
    return attention_decode_paged_ref<float>(q, k_pool, v_pool, table, lens, batch, hq, hkv, page,
                                             tbl_width, num_blocks, dim);
}

inline std::vector<float> attention_prefill_ref(Floats q, Floats k, Floats v, int batch, int hq,
                                                int hkv, int seq, int dim, bool causal) {
    return attention_prefill_ref<float>(q, k, v, batch, hq, hkv, seq, dim, causal);
}

// Negative extents could multiply into a count the arrays satisfy and then address rows
// before the data; they are refused with the size text.
inline void check_append_extents(std::initializer_list<int> extents) {
    for (int e : extents) {
        if (e < 0) throw std::invalid_argument("kv append operand size mismatch");
    }
}

// Writable host elements of a caller's array; the caches of the appends are vectors or these.
class HostSpan {
public:
    HostSpan(float* data, size_t size) : data_(data), size_(size) {}
    float* data() const { return data_; }
    size_t size() const { return size_; }

private:
    float* data_;
    size_t size_;
};

// Writes sequence by sequence: a failing lens entry leaves the sequences before it written.
// With write = false it makes every test and writes nothing, so that a caller can write into
// arrays that must stay unchanged when a test fails once all tests have passed.
template <class Cache>
void kv_append_ref(Floats k_new, Floats v_new, Ints lens, Cache& k_cache, Cache& v_cache,
                   int batch, int hkv, int dim, int t_rows, bool write = true) {
    if (dim % kChunk != 0) throw std::invalid_argument("dim must be a multiple of 4");
    const char* mismatch = "kv append operand size mismatch";
    check_append_extents({hkv, dim, t_rows});
    require_at_least(lens, batch, mismatch);
    require_at_least(k_new, count_of({batch, hkv, dim}), mismatch);
    require_at_least(v_new, count_of({batch, hkv, dim}), mismatch);
    require_at_least(k_cache, count_of({batch, hkv, t_rows, dim}), mismatch);
    require_at_least(v_cache, count_of({batch, hkv, t_rows, dim}), mismatch);
    if (batch <= 0) return;
    const size_t row_bytes = static_cast<size_t>(dim) * sizeof(float);
    for (int b = 0; b < batch; ++b) {
        const int32_t pos = lens[b];
        if (pos < 0 || pos >= t_rows) {
            throw std::invalid_argument("lens entries must be within [0, cache rows)");
        }
        for (int kvh = 0; write && kvh < hkv; ++kvh) {
            const int64_t src = element_offset(slab_row(b, kvh, hkv, 1, 0), dim, 0);
            const int64_t dst = element_offset(slab_row(b, kvh, hkv, t_rows, pos), dim, 0);
            std::memcpy(k_cache.data() + dst, k_new.data() + src, row_bytes);
            std::memcpy(v_cache.data() + dst, v_new.data() + src, row_bytes);
        }
    }
}

template <class Cache>
void kv_append_paged_ref(Floats k_new, Floats v_new, Ints table, Ints lens, Cache& k_pool,
                         Cache& v_pool, int batch, int hkv, int dim, int page, int tbl_width,
                         int num_blocks, bool write = true) {
    if (dim % kChunk != 0) throw std::invalid_argument("dim must be a multiple of 4");
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
    const char* mismatch = "kv append operand size mismatch";
    check_append_extents({hkv, dim, tbl_width});
    require_at_least(lens, batch, mismatch);
    require_at_least(table, count_of({batch, tbl_width}), mismatch);
    require_at_least(k_new, count_of({batch, hkv, dim}), mismatch);
    require_at_least(v_new, count_of({batch, hkv, dim}), mismatch);
    require_at_least(k_pool, count_of({num_blocks, hkv, page, dim}), mismatch);
    require_at_least(v_pool, count_of({num_blocks, hkv, page, dim}), mismatch);
    if (batch <= 0) return;
    const int64_t capacity = int64_t{page} * tbl_width;
    const size_t row_bytes = static_cast<size_t>(dim) * sizeof(float);
    for (int b = 0; b < batch; ++b) {
        const int32_t pos = lens[b];
        if (pos < 0 || pos >= capacity) {
            throw std::invalid_argument("lens entries must be within [0, table width * page)");
        }
        const int32_t blk = table[static_cast<size_t>(table_entry(b, tbl_width, pos, page))];
        if (blk < 0 || blk >= num_blocks) {
            throw std::invalid_argument("block table entries must be valid pool block ids");
        }
        for (int kvh = 0; write && kvh < hkv; ++kvh) {
            const int64_t src = element_offset(slab_row(b, kvh, hkv, 1, 0), dim, 0);
            const int64_t dst = element_offset(pool_row(blk, kvh, hkv, page, pos % page), dim, 0);
            std::memcpy(k_pool.data() + dst, k_new.data() + src, row_bytes);
            std::memcpy(v_pool.data() + dst, v_new.data() + src, row_bytes);
        }
    }
}

}  // namespace vardomix::attn
