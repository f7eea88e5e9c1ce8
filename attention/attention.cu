// Decode and prefill attention and key/value appends: kernels and host entries (one header per
// operation), the CPU references, then the Python bodies and their registration.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"

#include "attention/append.cuh"
#include "attention/decode.cuh"
#include "attention/layout.h"
#include "attention/paged.cuh"
#include "attention/prefill.cuh"
#include "attention/reference.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardomix::attn {

// A cache argument of the CPU and staged appends. The append writes into the caller's own
// array, so it is taken as given instead of through the usual conversion, which would hand
// the body a copy and leave the caller's cache unchanged.
struct CacheArg {
    py::object value;
};

// A float32 key or value argument of the attention CPU references. A C-contiguous float16 or
// bfloat16 (ml_dtypes) array is kept as it is and read in place: widening is exact, so the
// results are those of its float32 conversion, without the converted copy. Anything else is
// converted as every float32 argument is.
struct CacheIn {
    enum Kind { kFloat, kHalf, kBFloat };
    Kind kind = kFloat;
    py::array narrow;  // the caller's 16-bit array
    F32Array f32;

    size_t size() const { return static_cast<size_t>(kind == kFloat ? f32.size() : narrow.size()); }
};

}  // namespace vardomix::attn

namespace pybind11::detail {
template <>
struct type_caster<::vardomix::attn::CacheIn> {
    using CacheIn = ::vardomix::attn::CacheIn;
    using F32Array = ::vardomix::F32Array;
    PYBIND11_TYPE_CASTER(CacheIn, handle_type_name<F32Array>::name);

    static CacheIn::Kind narrow_kind(handle src) {
        if (!array::check_(src)) return CacheIn::kFloat;
        const auto a = reinterpret_borrow<array>(src);
        const int flags = array_proxy(a.ptr())->flags;
        if (!(flags & npy_api::NPY_ARRAY_C_CONTIGUOUS_) || !(flags & npy_api::NPY_ARRAY_ALIGNED_)) {
            return CacheIn::kFloat;
        }
        const dtype dt = a.dtype();
        if (dt.itemsize() != 2 || !dt.attr("isnative").cast<bool>()) return CacheIn::kFloat;
        if (dt.kind() == 'f') return CacheIn::kHalf;
        if (dt.attr("name").cast<std::string>() == "bfloat16") return CacheIn::kBFloat;
        return CacheIn::kFloat;
    }

    // The 16-bit case, else exactly what the caster of F32Array does.
    bool load(handle src, bool convert) {
        value.kind = narrow_kind(src);
        if (value.kind != CacheIn::kFloat) {
            value.narrow = reinterpret_borrow<array>(src);
            return true;
        }
        if (!convert && !F32Array::check_(src)) return false;
        value.f32 = F32Array::ensure(src);
        return static_cast<bool>(value.f32);
    }
};

template <>
struct type_caster<::vardomix::attn::CacheArg> {
    PYBIND11_TYPE_CASTER(::vardomix::attn::CacheArg,
                         const_name("numpy.typing.NDArray[") + npy_format_descriptor<float>::name +
                             const_name("]"));
    bool load(handle src, bool) {
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
};
}  // namespace pybind11::detail

namespace vardomix {

namespace {

using attn::CacheArg;
using attn::CacheIn;
using attn::Count;
using attn::count_of;

// An array the body may write through: already float32, native byte order, C-contiguous.
using CacheArray = py::array_t<float, py::array::c_style>;
// lens of the decodes: any object, cast with numpy's forced casting (floats truncate).
using ForcedI32 = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

CacheArray cache_array(const CacheArg& arg, const char* name) {
    if (!CacheArray::check_(arg.value)) {
        throw std::invalid_argument(std::string(name) + " must be a C-contiguous float32 array");
    }
    return py::reinterpret_borrow<CacheArray>(arg.value);
}

template <class T, class Array>
std::vector<T> to_vector(const Array& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// The converted array itself: it outlives the reference call, which only reads it.
template <class T>
attn::HostView<T> view(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), static_cast<size_t>(a.size())};
}

template <class E>
attn::HostView<E> narrow_view(const CacheIn& a) {
    return {static_cast<const E*>(a.narrow.data()), a.size()};
}

F32Array as_f32(const CacheIn& a) {
    if (a.kind == CacheIn::kFloat) return a.f32;
    return F32Array(a.narrow);
}

bool count_is(const py::array& a, Count n) { return static_cast<Count>(a.size()) == n; }
bool count_is(const CacheIn& a, Count n) { return static_cast<Count>(a.size()) == n; }

// None means every sequence uses all of its rows; anything else becomes int32 or raises the
// conversion's own error.
std::optional<std::vector<int32_t>> convert_lens(const py::object& lens, int batch) {
    if (lens.is_none()) return std::nullopt;
    const ForcedI32 arr(lens);
    if (!count_is(arr, batch)) throw std::invalid_argument("lens must have batch entries");
    return to_vector<int32_t>(arr);
}

const std::vector<int32_t>* lens_ptr(const std::optional<std::vector<int32_t>>& lens) {
    return lens ? &*lens : nullptr;
}

size_t f32_bytes(const py::array& a) { return static_cast<size_t>(a.size()) * sizeof(float); }

// A staged operand: a device copy of `bytes` bytes from `data` (nothing for 0 bytes).
DeviceBuffer uploaded(const void* data, size_t bytes) {
    DeviceBuffer buffer(bytes);
    copy_to_device(buffer, data, bytes);
    return buffer;
}

DeviceBuffer uploaded(const py::array& a) {
    return uploaded(a.data(), static_cast<size_t>(a.nbytes()));
}

// Both caches are taken writable before either is written, so a read-only one changes nothing.
struct WritableCaches {
    float* k;
    float* v;
};
WritableCaches writable(CacheArray& k, CacheArray& v) {
    float* kd = k.mutable_data();
    float* vd = v.mutable_data();
    return {kd, vd};
}

// -- CPU references ------------------------------------------------------------------------

// Calls fn(k, v) with views of both caches: in place when both are 16-bit of one type, else as
// float32 (a 16-bit one converted here, as the argument conversion would have done).
template <class Fn>
auto with_caches(const CacheIn& k, const CacheIn& v, Fn fn) {
    if (k.kind == v.kind && k.kind == CacheIn::kHalf) {
        return fn(narrow_view<attn::Half>(k), narrow_view<attn::Half>(v));
    }
    if (k.kind == v.kind && k.kind == CacheIn::kBFloat) {
        return fn(narrow_view<attn::BFloat>(k), narrow_view<attn::BFloat>(v));
    }
    const F32Array kf = as_f32(k);
    const F32Array vf = as_f32(v);
    return fn(view(kf), view(vf));
}

py::array_t<float> attention_decode_cpu_py(const F32Array& q, const CacheIn& k, const CacheIn& v,
                                           const py::object& lens, int batch, int hq, int hkv,
                                           int t_seq, int dim) {
    if (!count_is(q, count_of({batch, hq, dim})) ||
        !count_is(k, count_of({batch, hkv, t_seq, dim})) ||
        !count_is(v, count_of({batch, hkv, t_seq, dim}))) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    const auto l = convert_lens(lens, batch);
    auto out = with_caches(k, v, [&](auto kv, auto vv) {
        return attn::attention_decode_ref(view(q), kv, vv, lens_ptr(l), batch, hq, hkv, t_seq, dim);
    });
    return to_numpy_f32(out, {batch, hq, dim});
}

py::array_t<float> attention_decode_paged_cpu_py(const F32Array& q, const CacheIn& k_pool,
                                                 const CacheIn& v_pool, const I32Array& table,
                                                 const py::object& lens, int batch, int hq,
                                                 int hkv, int page, int tbl_width, int num_blocks,
                                                 int dim) {
    const auto l = convert_lens(lens, batch);
    auto out = with_caches(k_pool, v_pool, [&](auto kv, auto vv) {
        return attn::attention_decode_paged_ref(view(q), kv, vv, view(table), lens_ptr(l), batch,
                                                hq, hkv, page, tbl_width, num_blocks, dim);
    });
    return to_numpy_f32(out, {batch, hq, dim});
}

py::array_t<float> attention_prefill_cpu_py(const F32Array& q, const CacheIn& k, const CacheIn& v,
                                            int batch, int hq, int hkv, int seq, int dim,
                                            bool causal) {
    if (!count_is(q, count_of({batch, hq, seq, dim})) ||
        !count_is(k, count_of({batch, hkv, seq, dim})) ||
        !count_is(v, count_of({batch, hkv, seq, dim}))) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    auto out = with_caches(k, v, [&](auto kv, auto vv) {
        return attn::attention_prefill_ref(view(q), kv, vv, batch, hq, hkv, seq, dim, causal);
    });
    return to_numpy_f32(out, {batch, hq, seq, dim});
}

// Whether two arrays share any bytes.
bool overlap(const py::array& a, const py::array& b) {
    const auto* a0 = static_cast<const char*>(a.data());
    const auto* b0 = static_cast<const char*>(b.data());
    return a0 < b0 + b.nbytes() && b0 < a0 + a.nbytes();
}

// An append's operand: read in place, or from a copy taken before anything is written when it
// shares bytes with either cache.
template <class T>
struct Source {
    std::vector<T> copy;
    attn::HostView<T> view;

    Source(const py::array_t<T, py::array::c_style | py::array::forcecast>& a,
           const CacheArray& kc, const CacheArray& vc)
        : view(a.data(), static_cast<size_t>(a.size())) {
        if (overlap(a, kc) || overlap(a, vc)) {
            copy = to_vector<T>(a);
            view = attn::HostView<T>(copy);
        }
    }
};

// The appends write straight into the caller's caches once every test has passed and both are
// writable: the caches end as writing back whole updated copies would leave them, without the
// copies. Caches that share bytes take that copy-and-write-back way itself, whose result the
// order of the two write-backs decides.
template <class Append>
void append_into(CacheArray& kc, CacheArray& vc, Append append) {
    if (overlap(kc, vc)) {
        std::vector<float> k = to_vector<float>(kc);
        std::vector<float> v = to_vector<float>(vc);
        append(k, v, true);
        const WritableCaches dst = writable(kc, vc);
        if (!k.empty()) std::memcpy(dst.k, k.data(), k.size() * sizeof(float));
        if (!v.empty()) std::memcpy(dst.v, v.data(), v.size() * sizeof(float));
        return;
    }
    // The tests look at the caches' sizes only.
    attn::HostSpan k(nullptr, static_cast<size_t>(kc.size()));
    attn::HostSpan v(nullptr, static_cast<size_t>(vc.size()));
    append(k, v, false);
    const WritableCaches dst = writable(kc, vc);
    attn::HostSpan kw(dst.k, k.size());
    attn::HostSpan vw(dst.v, v.size());
    append(kw, vw, true);
}

void kv_append_cpu_py(const F32Array& k_new, const F32Array& v_new, const I32Array& lens,
                      const CacheArg& k_cache, const CacheArg& v_cache, int batch, int hkv,
                      int dim, int t_rows) {
    CacheArray kc = cache_array(k_cache, "k_cache");
    CacheArray vc = cache_array(v_cache, "v_cache");
    const Source<float> kn(k_new, kc, vc), vn(v_new, kc, vc);
    const Source<int32_t> l(lens, kc, vc);
    append_into(kc, vc, [&](auto& k, auto& v, bool write) {
        attn::kv_append_ref(kn.view, vn.view, l.view, k, v, batch, hkv, dim, t_rows, write);
    });
}

void kv_append_paged_cpu_py(const F32Array& k_new, const F32Array& v_new, const I32Array& table,
                            const I32Array& lens, const CacheArg& k_pool, const CacheArg& v_pool,
                            int batch, int hkv, int dim, int page, int tbl_width, int num_blocks) {
    CacheArray kp = cache_array(k_pool, "k_pool");
    CacheArray vp = cache_array(v_pool, "v_pool");
    const Source<float> kn(k_new, kp, vp), vn(v_new, kp, vp);
    const Source<int32_t> t(table, kp, vp), l(lens, kp, vp);
    append_into(kp, vp, [&](auto& k, auto& v, bool write) {
        attn::kv_append_paged_ref(kn.view, vn.view, t.view, l.view, k, v, batch, hkv, dim, page,
                                  tbl_width, num_blocks, write);
    });
}

// -- staged appends: upload both caches, append on stream 0, download both ------------------

void kv_append_py(const F32Array& k_new, const F32Array& v_new, const I32Array& lens,
                  const CacheArg& k_cache, const CacheArg& v_cache, int batch, int hkv, int dim,
                  int t_rows) {
    CacheArray kc = cache_array(k_cache, "k_cache");
    CacheArray vc = cache_array(v_cache, "v_cache");
    const Count rows_new = count_of({batch, hkv, dim});
    const Count cache = count_of({batch, hkv, dim, t_rows});
    if (hkv < 0 || dim < 0 || t_rows < 0 || !count_is(k_new, rows_new) ||
        !count_is(v_new, rows_new) || !count_is(lens, batch) || !count_is(kc, cache) ||
        !count_is(vc, cache)) {
        throw std::invalid_argument("kv append operand size mismatch");
    }
    const int32_t* l = lens.data();
    for (int b = 0; b < batch; ++b) {
        if (l[b] < 0 || l[b] >= t_rows) {
            throw std::invalid_argument("lens entries must be within [0, cache rows)");
        }
    }
    const DeviceBuffer d_k_new = uploaded(k_new);
    const DeviceBuffer d_v_new = uploaded(v_new);
    const DeviceBuffer d_lens = uploaded(lens);
    const DeviceBuffer d_k = uploaded(kc);
    const DeviceBuffer d_v = uploaded(vc);
    launch_kv_append<float>(d_k_new.as<float>(), d_v_new.as<float>(), d_lens.as<int32_t>(),
                            d_k.as<float>(), d_v.as<float>(), batch, hkv, dim, t_rows, nullptr);
    const WritableCaches dst = writable(kc, vc);
    copy_to_host(dst.k, d_k, f32_bytes(kc));
    copy_to_host(dst.v, d_v, f32_bytes(vc));
    check_sync("kv append kernel");
}

void kv_append_paged_py(const F32Array& k_new, const F32Array& v_new, const I32Array& table,
                        const I32Array& lens, const CacheArg& k_pool, const CacheArg& v_pool,
                        int batch, int hkv, int dim, int page, int tbl_width, int num_blocks) {
    CacheArray kp = cache_array(k_pool, "k_pool");
    CacheArray vp = cache_array(v_pool, "v_pool");
    const Count rows_new = count_of({batch, hkv, dim});
    const Count pool = count_of({page, num_blocks, hkv, dim});
    if (hkv < 0 || dim < 0 || page < 0 || tbl_width < 0 || !count_is(k_new, rows_new) ||
        !count_is(v_new, rows_new) || !count_is(table, count_of({batch, tbl_width})) ||
        !count_is(lens, batch) || !count_is(kp, pool) || !count_is(vp, pool)) {
        throw std::invalid_argument("kv append operand size mismatch");
    }
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
    const int64_t capacity = int64_t{tbl_width} * page;
    if (capacity > attn::kMaxPagedCapacity) throw std::invalid_argument("table capacity too large");
    const int32_t* l = lens.data();
    const int32_t* t = table.data();
    for (int b = 0; b < batch; ++b) {
        if (l[b] < 0 || l[b] >= capacity) {
            throw std::invalid_argument("lens entries must be within [0, table width * page)");
        }
        const int32_t blk = t[attn::table_entry(b, tbl_width, l[b], page)];
        if (blk < 0 || blk >= num_blocks) {
            throw std::invalid_argument("block table entries must be valid pool block ids");
        }
    }
    const DeviceBuffer d_k_new = uploaded(k_new);
    const DeviceBuffer d_v_new = uploaded(v_new);
    const DeviceBuffer d_table = uploaded(table);
    const DeviceBuffer d_lens = uploaded(lens);
    const DeviceBuffer d_k = uploaded(kp);
    const DeviceBuffer d_v = uploaded(vp);
    launch_kv_append_paged<float>(d_k_new.as<float>(), d_v_new.as<float>(), d_table.as<int32_t>(),
                                  d_lens.as<int32_t>(), d_k.as<float>(), d_v.as<float>(), batch,
                                  hkv, dim, page, tbl_width, nullptr);
    const WritableCaches dst = writable(kp, vp);
    copy_to_host(dst.k, d_k, f32_bytes(kp));
    copy_to_host(dst.v, d_v, f32_bytes(vp));
    check_sync("kv append paged kernel");
}


// -- staged decodes and prefill --------------------------------------------------------------

// A result array needs non-negative extents. The host entry would refuse such shapes anyway,
// so its shape check is made here, before anything is allocated.
void require_result_extents(std::initializer_list<int> extents, int batch, int hq, int hkv,
                            int64_t rows, int dim) {
    for (int e : extents) {
        if (e < 0) attn::check_attention_shapes(batch, hq, hkv, rows, dim);
    }
}

void check_lens_within(const std::vector<int32_t>& lens, int64_t rows, const char* what) {
    for (int32_t l : lens) {
        if (l < 0 || l > rows) throw std::invalid_argument(what);
    }
}

py::array_t<float> attention_decode_py(const F32Array& q, const F32Array& k, const F32Array& v,
                                       const py::object& lens, int batch, int hq, int hkv,
                                       int t_seq, int dim) {
    const Count cache = count_of({batch, hkv, t_seq, dim});
    if (!count_is(q, count_of({batch, hq, dim})) || !count_is(k, cache) || !count_is(v, cache)) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    const auto l = convert_lens(lens, batch);
    if (l) check_lens_within(*l, t_seq, "lens entries must be within [0, cache rows]");
    require_result_extents({batch, hq, dim}, batch, hq, hkv, t_seq, dim);
    py::array_t<float> out({batch, hq, dim});
    if (out.size() == 0) return out;
    const size_t lens_bytes = l ? l->size() * sizeof(int32_t) : 0;
    const DeviceBuffer d_q = uploaded(q);
    const DeviceBuffer d_k = uploaded(k);
    const DeviceBuffer d_v = uploaded(v);
    const DeviceBuffer d_lens = uploaded(l ? l->data() : nullptr, lens_bytes);
    DeviceBuffer d_out(f32_bytes(out));
    launch_attention_decode<float>(d_q.as<float>(), d_k.as<float>(), d_v.as<float>(),
                                   l ? d_lens.as<int32_t>() : nullptr, d_out.as<float>(), batch,
                                   hq, hkv, t_seq, dim, nullptr);
    copy_to_host(out.mutable_data(), d_out, f32_bytes(out));
    check_sync("attention decode kernel");
    return out;
}

py::array_t<float> attention_decode_paged_py(const F32Array& q, const F32Array& k_pool,
                                             const F32Array& v_pool, const I32Array& table,
                                             const py::object& lens, int batch, int hq, int hkv,
                                             int page, int tbl_width, int num_blocks, int dim) {
    const Count pool = count_of({num_blocks, hkv, page, dim});
    if (!count_is(q, count_of({batch, hq, dim})) || !count_is(k_pool, pool) ||
        !count_is(v_pool, pool) || !count_is(table, count_of({batch, tbl_width}))) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    const auto l = convert_lens(lens, batch);
    if (page < 1) throw std::invalid_argument("page size must be >= 1");
    // Every entry, not only those the lengths reach: the table is checked as a whole.
    const int32_t* t = table.data();
    for (py::ssize_t i = 0; i < table.size(); ++i) {
        if (t[i] < 0 || t[i] >= num_blocks) {
            throw std::invalid_argument("block table entries must be valid pool block ids");
        }
    }
    const int64_t capacity = int64_t{page} * tbl_width;
    if (l) check_lens_within(*l, capacity, "lens entries must be within [0, table width * page]");
    if (batch < 0 || hq < 0 || dim < 0) {
        if (capacity > attn::kMaxPagedCapacity) {
            throw std::invalid_argument("table capacity too large");
        }
        attn::check_attention_shapes(batch, hq, hkv, capacity, dim);
    }
    py::array_t<float> out({batch, hq, dim});
    if (out.size() == 0) return out;
    const size_t lens_bytes = l ? l->size() * sizeof(int32_t) : 0;
    const DeviceBuffer d_q = uploaded(q);
    const DeviceBuffer d_k = uploaded(k_pool);
    const DeviceBuffer d_v = uploaded(v_pool);
    const DeviceBuffer d_table = uploaded(table);
    const DeviceBuffer d_lens = uploaded(l ? l->data() : nullptr, lens_bytes);
    DeviceBuffer d_out(f32_bytes(out));
    launch_attention_decode_paged<float>(d_q.as<float>(), d_k.as<float>(), d_v.as<float>(),
                                         d_table.as<int32_t>(), l ? d_lens.as<int32_t>() : nullptr,
                                         d_out.as<float>(), batch, hq, hkv, page, tbl_width, dim,
                                         nullptr);
    copy_to_host(out.mutable_data(), d_out, f32_bytes(out));
    check_sync("attention decode paged kernel");
    return out;
}

py::array_t<float> attention_prefill_py(const F32Array& q, const F32Array& k, const F32Array& v,
                                        int batch, int hq, int hkv, int seq, int dim,
                                        bool causal) {
    const Count kv = count_of({batch, hkv, seq, dim});
    if (!count_is(q, count_of({batch, hq, seq, dim})) || !count_is(k, kv) || !count_is(v, kv)) {
        throw std::invalid_argument("attention operand size mismatch");
    }
    require_result_extents({batch, hq, seq, dim}, batch, hq, hkv, seq, dim);
    py::array_t<float> out({batch, hq, seq, dim});
    if (out.size() == 0) return out;
    const DeviceBuffer d_q = uploaded(q);
    const DeviceBuffer d_k = uploaded(k);
    const DeviceBuffer d_v = uploaded(v);
    DeviceBuffer d_out(f32_bytes(out));
    launch_attention_prefill<float>(d_q.as<float>(), d_k.as<float>(), d_v.as<float>(),
                                    d_out.as<float>(), batch, hq, hkv, seq, dim, causal, nullptr);
    copy_to_host(out.mutable_data(), d_out, f32_bytes(out));
    check_sync("attention prefill kernel");
    return out;
}

// -- launch forms --------------------------------------------------------------------------

template <class T>
void attention_decode_launch_py(const DeviceAddress& q, const DeviceAddress& k,
                                const DeviceAddress& v, const py::object& lens,
                                const DeviceAddress& out, int batch, int hq, int hkv, int t_seq,
                                int dim, uint64_t stream) {
    const uint64_t dq = to_device_ptr(q);
    const uint64_t dk = to_device_ptr(k);
    const uint64_t dv = to_device_ptr(v);
    const uint64_t dl = optional_device_ptr(lens);
    const uint64_t dout = to_device_ptr(out);
    launch_attention_decode<T>(device_ptr<const T>(dq), device_ptr<const T>(dk),
                               device_ptr<const T>(dv), device_ptr<const int32_t>(dl),
                               device_ptr<T>(dout), batch, hq, hkv, t_seq, dim, as_stream(stream));
}

template <class T>
void attention_decode_paged_launch_py(const DeviceAddress& q, const DeviceAddress& k_pool,
                                      const DeviceAddress& v_pool, const DeviceAddress& table,
                                      const py::object& lens, const DeviceAddress& out, int batch,
                                      int hq, int hkv, int page, int tbl_width, int dim,
                                      uint64_t stream) {
    const uint64_t dq = to_device_ptr(q);
    const uint64_t dk = to_device_ptr(k_pool);
    const uint64_t dv = to_device_ptr(v_pool);
    const uint64_t dt = to_device_ptr(table);
    const uint64_t dl = optional_device_ptr(lens);
    const uint64_t dout = to_device_ptr(out);
    launch_attention_decode_paged<T>(device_ptr<const T>(dq), device_ptr<const T>(dk),
                                     device_ptr<const T>(dv), device_ptr<const int32_t>(dt),
                                     device_ptr<const int32_t>(dl), device_ptr<T>(dout), batch, hq,
                                     hkv, page, tbl_width, dim, as_stream(stream));
}

template <class T>
void attention_prefill_launch_py(const DeviceAddress& q, const DeviceAddress& k,
                                 const DeviceAddress& v, const DeviceAddress& out, int batch,
                                 int hq, int hkv, int seq, int dim, bool causal, uint64_t stream) {
    const uint64_t dq = to_device_ptr(q);
    const uint64_t dk = to_device_ptr(k);
    const uint64_t dv = to_device_ptr(v);
    const uint64_t dout = to_device_ptr(out);
    launch_attention_prefill<T>(device_ptr<const T>(dq), device_ptr<const T>(dk),
                                device_ptr<const T>(dv), device_ptr<T>(dout), batch, hq, hkv, seq,
                                dim, causal, as_stream(stream));
}

template <class T>
void register_attention_launch(Registry& reg, const char* decode, const char* paged,
                               const char* prefill) {
    reg.def(decode, &attention_decode_launch_py<T>, py::arg("q"), py::arg("k"), py::arg("v"),
            py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"),
            py::arg("t_seq"), py::arg("dim"), py::arg("stream") = 0);
    reg.def(paged, &attention_decode_paged_launch_py<T>, py::arg("q"), py::arg("k_pool"),
            py::arg("v_pool"), py::arg("table"), py::arg("lens"), py::arg("out"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"),
            py::arg("tbl_width"), py::arg("dim"), py::arg("stream") = 0);
    reg.def(prefill, &attention_prefill_launch_py<T>, py::arg("q"), py::arg("k"), py::arg("v"),
            py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"),
            py::arg("dim"), py::arg("causal"), py::arg("stream") = 0);
}

template <class T>
void kv_append_launch_py(const DeviceAddress& k_new, const DeviceAddress& v_new,
                         const DeviceAddress& lens, const DeviceAddress& k_cache,
                         const DeviceAddress& v_cache, int batch, int hkv, int dim, int t_rows,
                         uint64_t stream) {
    const uint64_t kn = to_device_ptr(k_new);
    const uint64_t vn = to_device_ptr(v_new);
    const uint64_t l = to_device_ptr(lens);
    const uint64_t kc = to_device_ptr(k_cache);
    const uint64_t vc = to_device_ptr(v_cache);
    launch_kv_append<T>(device_ptr<const T>(kn), device_ptr<const T>(vn),
                        device_ptr<const int32_t>(l), device_ptr<T>(kc), device_ptr<T>(vc), batch,
                        hkv, dim, t_rows, as_stream(stream));
}

template <class T>
void kv_append_paged_launch_py(const DeviceAddress& k_new, const DeviceAddress& v_new,
                               const DeviceAddress& table, const DeviceAddress& lens,
                               const DeviceAddress& k_pool, const DeviceAddress& v_pool, int batch,
                               int hkv, int dim, int page, int tbl_width, uint64_t stream) {
    const uint64_t kn = to_device_ptr(k_new);
    const uint64_t vn = to_device_ptr(v_new);
    const uint64_t t = to_device_ptr(table);
    const uint64_t l = to_device_ptr(lens);
    const uint64_t kp = to_device_ptr(k_pool);
    const uint64_t vp = to_device_ptr(v_pool);
    launch_kv_append_paged<T>(device_ptr<const T>(kn), device_ptr<const T>(vn),
                              device_ptr<const int32_t>(t), device_ptr<const int32_t>(l),
                              device_ptr<T>(kp), device_ptr<T>(vp), batch, hkv, dim, page,
                              tbl_width, as_stream(stream));
}

template <class T>
void register_append_launch(Registry& reg, const char* contiguous, const char* paged) {
    reg.def(contiguous, &kv_append_launch_py<T>, py::arg("k_new"), py::arg("v_new"),
            py::arg("lens"), py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"),
            py::arg("hkv"), py::arg("dim"), py::arg("t_rows"), py::arg("stream") = 0);
    reg.def(paged, &kv_append_paged_launch_py<T>, py::arg("k_new"), py::arg("v_new"),
            py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"),
            py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"),
            py::arg("tbl_width"), py::arg("stream") = 0);
}

}  // namespace

void register_attention(Registry& reg) {
    reg.def("attention_decode_cpu", &attention_decode_cpu_py, py::arg("q"), py::arg("k"),
            py::arg("v"), py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"),
            py::arg("t_seq"), py::arg("dim"));
    reg.def("attention_decode_paged_cpu", &attention_decode_paged_cpu_py, py::arg("q"),
            py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"),
            py::arg("tbl_width"), py::arg("num_blocks"), py::arg("dim"));
    reg.def("attention_prefill_cpu", &attention_prefill_cpu_py, py::arg("q"), py::arg("k"),
            py::arg("v"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"),
            py::arg("dim"), py::arg("causal"));
    reg.def("attention_decode", &attention_decode_py, py::arg("q"), py::arg("k"), py::arg("v"),
            py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"),
            py::arg("dim"));
    reg.def("attention_decode_paged", &attention_decode_paged_py, py::arg("q"),
            py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"),
            py::arg("tbl_width"), py::arg("num_blocks"), py::arg("dim"));
    reg.def("attention_prefill", &attention_prefill_py, py::arg("q"), py::arg("k"), py::arg("v"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"), py::arg("dim"),
            py::arg("causal"));
    register_attention_launch<float>(reg, "attention_decode_launch",
                                     "attention_decode_paged_launch", "attention_prefill_launch");
    register_attention_launch<__nv_bfloat16>(reg, "attention_decode_launch_bf16",
                                             "attention_decode_paged_launch_bf16",
                                             "attention_prefill_launch_bf16");
    register_attention_launch<__half>(reg, "attention_decode_launch_fp16",
                                      "attention_decode_paged_launch_fp16",
                                      "attention_prefill_launch_fp16");

    reg.def("kv_append_paged_cpu", &kv_append_paged_cpu_py, py::arg("k_new"), py::arg("v_new"),
            py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"),
            py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"),
            py::arg("tbl_width"), py::arg("num_blocks"));
    reg.def("kv_append_paged", &kv_append_paged_py, py::arg("k_new"), py::arg("v_new"),
            py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"),
            py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"),
            py::arg("tbl_width"), py::arg("num_blocks"));
    reg.def("kv_append_cpu", &kv_append_cpu_py, py::arg("k_new"), py::arg("v_new"),
            py::arg("lens"), py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"),
            py::arg("hkv"), py::arg("dim"), py::arg("t_rows"));
    reg.def("kv_append", &kv_append_py, py::arg("k_new"), py::arg("v_new"), py::arg("lens"),
            py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"),
            py::arg("dim"), py::arg("t_rows"));
    register_append_launch<float>(reg, "kv_append_launch", "kv_append_paged_launch");
    register_append_launch<__nv_bfloat16>(reg, "kv_append_launch_bf16",
                                          "kv_append_paged_launch_bf16");
    register_append_launch<__half>(reg, "kv_append_launch_fp16", "kv_append_paged_launch_fp16");
}

}  // namespace vardomix
