// Rotary position embedding of [seq, dim] tensors, interleaved pairs (2j, 2j + 1) or half-split
// ("neox") pairs (j, j + dim/2). Row s sits at position s + pos_offset, a 32-bit sum.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"
#include "ops/elementwise.h"

#include <cuda_bf16.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace vardomix {

namespace {

using bf16 = __nv_bfloat16;

// Two's complement, as the device adds; signed overflow would be undefined in C++.
__host__ __device__ __forceinline__ int32_t position_of(int64_t row, int32_t pos_offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(row) + static_cast<uint32_t>(pos_offset));
}

struct Interleaved {
    static constexpr bool kAdjacent = true;
    __host__ __device__ static int64_t first(int j, int) { return 2 * static_cast<int64_t>(j); }
    __host__ __device__ static int64_t second(int j, int) { return 2 * static_cast<int64_t>(j) + 1; }
};

struct HalfSplit {
    static constexpr bool kAdjacent = false;
    __host__ __device__ static int64_t first(int j, int half) { return j; }
    __host__ __device__ static int64_t second(int j, int half) {
        return static_cast<int64_t>(j) + half;
    }
};

// An interleaved pair as one access.
template <class T>
struct PairOf;
template <>
struct PairOf<float> {
    using type = float2;
};
template <>
struct PairOf<bf16> {
    using type = __nv_bfloat162;
};

// The first output keeps both products rounded; the second is one fused step.
__device__ __forceinline__ float2 rotate(float a, float b, float sn, float cs) {
    return make_float2(__fsub_rn(__fmul_rn(a, cs), __fmul_rn(b, sn)), fmaf(a, sn, __fmul_rn(b, cs)));
}

// One thread per pair. The pair is read whole before either element is written and no two
// threads share an element, so in place equals out of place.
template <class T, class Pairing>
__device__ __forceinline__ void rope_pair(const T* in, T* out, int seq, int dim, float theta,
                                          int pos_offset) {
    const int64_t p = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int half = dim / 2;
    if (p >= static_cast<int64_t>(half) * seq) return;
    const int64_t s = p / half;
    const int j = static_cast<int>(p - s * half);

    // -2j is exact in float; the division is IEEE; j = 0 gives exactly 1 for a finite theta.
    const float exponent = (-2.0f * static_cast<float>(j)) / static_cast<float>(dim);
    const float freq = ex2_approx(exponent * log2f(theta));
    const float angle = freq * static_cast<float>(position_of(s, pos_offset));
    float sn, cs;
    sincosf(angle, &sn, &cs);

    const int64_t row = s * dim;
    const int64_t i0 = row + Pairing::first(j, half);
    const int64_t i1 = row + Pairing::second(j, half);
    if constexpr (Pairing::kAdjacent) {
        // Two scalar accesses would each move every sector of the pairs. With an even dim and
        // pair-aligned buffers (every cudaMalloc'd one) each pair is one aligned access; the
        // test holds or fails for the whole grid alike.
        using Pair = typename PairOf<T>::type;
        const uintptr_t bases = reinterpret_cast<uintptr_t>(in) | reinterpret_cast<uintptr_t>(out);
        if (dim % 2 == 0 && bases % sizeof(Pair) == 0) {
            const Pair x = *reinterpret_cast<const Pair*>(in + i0);
            const float2 r = rotate(load_as_float(x.x), load_as_float(x.y), sn, cs);
            *reinterpret_cast<Pair*>(out + i0) = Pair{store_as<T>(r.x), store_as<T>(r.y)};
            return;
        }
    }
    const float a = load_as_float(in[i0]);
    const float b = load_as_float(in[i1]);
    const float2 r = rotate(a, b, sn, cs);
    out[i0] = store_as<T>(r.x);
    out[i1] = store_as<T>(r.y);
}

template <class T>
__global__ void rope_kernel(const T* in, T* out, int seq, int dim, float theta, int pos_offset) {
    rope_pair<T, Interleaved>(in, out, seq, dim, theta, pos_offset);
}

template <class T>
__global__ void rope_neox_kernel(const T* in, T* out, int seq, int dim, float theta,
                                 int pos_offset) {
    rope_pair<T, HalfSplit>(in, out, seq, dim, theta, pos_offset);
}

constexpr const char* kTooLarge = "rope: seq * dim exceeds what one grid can cover";

unsigned rope_grid(int seq, int dim) {
    return ops_grid(static_cast<int64_t>(seq) * (dim / 2), kTooLarge);
}

template <class T>
constexpr const char* rope_label() {
    return sizeof(T) == 2 ? "rope bf16 kernel launch" : "rope kernel launch";
}

template <class T>
constexpr const char* rope_neox_label() {
    return sizeof(T) == 2 ? "rope_neox bf16 kernel launch" : "rope_neox kernel launch";
}

}  // namespace

// An odd dim (only the bfloat16 forms let one through) rotates the pairs of the first dim - 1
// columns; dim = 1 makes an empty grid, which the runtime refuses and the launch check reports.
template <class T>
void launch_rope(const T* in, T* out, int seq, int dim, float theta, int pos_offset,
                 cudaStream_t stream) {
    if (seq <= 0 || dim <= 0) return;
    VX_LAUNCH((rope_kernel<T>), dim3(rope_grid(seq, dim)), dim3(kOpsBlock), 0, stream, in, out,
              seq, dim, theta, pos_offset);
    check_cuda_error(rope_label<T>());
}

template <class T>
void launch_rope_neox(const T* in, T* out, int seq, int dim, float theta, int pos_offset,
                      cudaStream_t stream) {
    if (seq <= 0 || dim <= 0) return;
    VX_LAUNCH((rope_neox_kernel<T>), dim3(rope_grid(seq, dim)), dim3(kOpsBlock), 0, stream, in,
              out, seq, dim, theta, pos_offset);
    check_cuda_error(rope_neox_label<T>());
}

template void launch_rope<float>(const float*, float*, int, int, float, int, cudaStream_t);
template void launch_rope<bf16>(const bf16*, bf16*, int, int, float, int, cudaStream_t);
template void launch_rope_neox<float>(const float*, float*, int, int, float, int, cudaStream_t);
template void launch_rope_neox<bf16>(const bf16*, bf16*, int, int, float, int, cudaStream_t);

// ---------------------------------------------------------------------------------------------
// CPU references, with double-precision angles.

struct RopeResult {
    std::vector<float> q;
    std::vector<float> k;  // empty when no k was given
};

void check_rope_args(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim,
                     int pos_offset) {
    if (seq < 0 || dim <= 0) {
        throw std::invalid_argument("seq must be >= 0 and dim must be > 0");
    }
    if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
    if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
    if (static_cast<int64_t>(q.size()) != static_cast<int64_t>(seq) * dim) {
        throw std::invalid_argument("q.size() must equal seq * dim");
    }
    if (k != nullptr && k->size() != q.size()) {
        throw std::invalid_argument("k.size() must equal q.size()");
    }
}

namespace {

template <class Pairing>
std::vector<float> rotate_ref(const std::vector<float>& x, int seq, int dim, float theta,
                              int pos_offset) {
    std::vector<float> out(x.size(), 0.0f);
    const int half = dim / 2;
    for (int s = 0; s < seq; ++s) {
        const double position = position_of(s, pos_offset);
        const int64_t row = static_cast<int64_t>(s) * dim;
        for (int j = 0; j < half; ++j) {
            const double e = (static_cast<double>(j) * -2.0) / static_cast<double>(dim);
            const double phi = std::pow(static_cast<double>(theta), e) * position;
            const double c = std::cos(phi);
            const double sn = std::sin(phi);
            const int64_t i0 = row + Pairing::first(j, half);
            const int64_t i1 = row + Pairing::second(j, half);
            const double a = x[i0];
            const double b = x[i1];
            out[i0] = static_cast<float>(a * c - b * sn);
            out[i1] = static_cast<float>(b * c + a * sn);
        }
    }
    return out;
}

}  // namespace

std::vector<float> rope_rotate_ref(const std::vector<float>& x, int seq, int dim, float theta,
                                   int pos_offset) {
    return rotate_ref<Interleaved>(x, seq, dim, theta, pos_offset);
}

std::vector<float> rope_neox_rotate_ref(const std::vector<float>& x, int seq, int dim,
                                        float theta, int pos_offset) {
    return rotate_ref<HalfSplit>(x, seq, dim, theta, pos_offset);
}

namespace {

using RotateRef = std::vector<float> (*)(const std::vector<float>&, int, int, float, int);

RopeResult rope_both_ref(const std::vector<float>& q, const std::vector<float>* k, int seq,
                         int dim, float theta, int pos_offset, RotateRef rotate) {
    check_rope_args(q, k, seq, dim, pos_offset);
    RopeResult r;
    if (k != nullptr) r.k = rotate(*k, seq, dim, theta, pos_offset);
    r.q = rotate(q, seq, dim, theta, pos_offset);
    return r;
}

}  // namespace

RopeResult rope_ref(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim,
                    float theta, int pos_offset) {
    return rope_both_ref(q, k, seq, dim, theta, pos_offset, rope_rotate_ref);
}

RopeResult rope_neox_ref(const std::vector<float>& q, const std::vector<float>* k, int seq,
                         int dim, float theta, int pos_offset) {
    return rope_both_ref(q, k, seq, dim, theta, pos_offset, rope_neox_rotate_ref);
}

// ---------------------------------------------------------------------------------------------
// Python bodies.

namespace {

// The rotated q, and the rotated k or None.
using RopePair = std::tuple<py::array_t<float>, py::object>;

// The arguments of rope_cpu and rope once checked: k converted, pos_offset narrowed.
struct RopeCall {
    std::optional<F32Array> k;
    int seq;
    int dim;
    int pos_offset;
};

// The launch forms take a 32-bit pos_offset and so refuse 2^31 and above; these forms refuse
// the same values rather than wrap them into negative positions.
RopeCall check_rope_call(const F32Array& q, const py::object& k, int64_t pos_offset) {
    if (q.ndim() != 2) throw std::invalid_argument("q must be 2-D [seq, dim]");
    const int64_t dim = q.shape(1);
    if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
    if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
    if (pos_offset > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("pos_offset must be < 2^31");
    }
    RopeCall call{std::nullopt, static_cast<int>(q.shape(0)), static_cast<int>(dim),
                  static_cast<int>(pos_offset)};
    if (!k.is_none()) {
        call.k.emplace(k);  // a failed conversion raises the Python error as it is
        if (!same_shape(q, *call.k)) throw std::invalid_argument("k must have the same shape as q");
    }
    return call;
}

std::vector<float> host_values(const F32Array& a) {
    return std::vector<float>(a.data(), a.data() + a.size());
}

py::array_t<float> rotated_array(const std::vector<float>& values, const F32Array& like) {
    return to_numpy_f32(values, std::vector<int64_t>(like.shape(), like.shape() + like.ndim()));
}

RopePair rope_cpu_py(bool neox, const F32Array& q, const py::object& k, double theta,
                      int64_t pos_offset) {
    const RopeCall call = check_rope_call(q, k, pos_offset);
    const std::vector<float> qv = host_values(q);
    std::optional<std::vector<float>> kv;
    if (call.k) kv = host_values(*call.k);
    const float theta_f = static_cast<float>(theta);
    const RopeResult r = (neox ? rope_neox_ref : rope_ref)(qv, kv ? &*kv : nullptr, call.seq,
                                                           call.dim, theta_f, call.pos_offset);
    py::object k_out = py::none();
    if (call.k) k_out = rotated_array(r.k, q);
    return {rotated_array(r.q, q), k_out};
}

py::array_t<float> run_rope_staged(bool neox, const F32Array& x, const RopeCall& call,
                                   float theta) {
    py::array_t<float> out(shape_of(x));
    const int64_t n = static_cast<int64_t>(call.seq) * call.dim;
    if (n == 0) return out;
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    DeviceBuffer d_in(bytes);
    DeviceBuffer d_out(bytes);
    copy_to_device(d_in, x.data(), bytes);
    (neox ? launch_rope_neox<float> : launch_rope<float>)(d_in.as<const float>(),
                                                          d_out.as<float>(), call.seq, call.dim,
                                                          theta, call.pos_offset, nullptr);
    float* dst = out.mutable_data();
    copy_to_host(dst, d_out, bytes);
    check_sync("rope kernel");
    return out;
}

RopePair rope_py(bool neox, const F32Array& q, const py::object& k, double theta,
                  int64_t pos_offset) {
    const RopeCall call = check_rope_call(q, k, pos_offset);
    const float theta_f = static_cast<float>(theta);
    py::object k_out = py::none();
    if (call.k) k_out = run_rope_staged(neox, *call.k, call, theta_f);
    py::array_t<float> q_out = run_rope_staged(neox, q, call, theta_f);
    return {q_out, k_out};
}

void rope_launch_py(bool neox, const DeviceAddress& in, const DeviceAddress& out, int seq,
                    int dim, double theta, int pos_offset, uint64_t stream) {
    if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
    if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
    const uint64_t in_ptr = to_device_ptr(in);
    const uint64_t out_ptr = to_device_ptr(out);
    (neox ? launch_rope_neox<float> : launch_rope<float>)(
        device_ptr<const float>(in_ptr), device_ptr<float>(out_ptr), seq, dim,
        static_cast<float>(theta), pos_offset, as_stream(stream));
}

// No checks of their own: an odd dim and a negative pos_offset are used as given.
template <bool Neox>
void rope_launch_bf16_py(const DeviceAddress& in, const DeviceAddress& out, int seq, int dim,
                         double theta, int pos_offset, uint64_t stream) {
    const uint64_t in_ptr = to_device_ptr(in);
    const uint64_t out_ptr = to_device_ptr(out);
    (Neox ? launch_rope_neox<bf16> : launch_rope<bf16>)(
        device_ptr<const bf16>(in_ptr), device_ptr<bf16>(out_ptr), seq, dim,
        static_cast<float>(theta), pos_offset, as_stream(stream));
}

}  // namespace

void register_rope(Registry& reg) {
    reg.def("rope_launch_bf16", &rope_launch_bf16_py<false>, py::arg("in"), py::arg("out"),
            py::arg("seq"), py::arg("dim"), py::arg("theta"), py::arg("pos_offset"),
            py::arg("stream") = 0);
    reg.def("rope_neox_launch_bf16", &rope_launch_bf16_py<true>, py::arg("in"), py::arg("out"),
            py::arg("seq"), py::arg("dim"), py::arg("theta"), py::arg("pos_offset"),
            py::arg("stream") = 0);
    reg.def("rope_cpu", &rope_cpu_py, py::arg("neox"), py::arg("q"), py::arg("k"),
            py::arg("theta") = 10000.0, py::arg("pos_offset") = 0);
    reg.def("rope", &rope_py, py::arg("neox"), py::arg("q"), py::arg("k"),
            py::arg("theta") = 10000.0, py::arg("pos_offset") = 0);
    reg.def("rope_launch", &rope_launch_py, py::arg("neox"), py::arg("in"), py::arg("out"),
            py::arg("seq"), py::arg("dim"), py::arg("theta"), py::arg("pos_offset"),
            py::arg("stream") = 0);
}

}  // namespace vardomix
