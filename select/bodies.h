// Python bodies of argmax, topk, topp and the single-row GPU samplers, and their registration.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// The staged forms hold element counts in 32 bits for their host entries.
int staged_count(const F32Array& x, const char* what) {
    // An array of 2^31 − 1 floats passes; one more element raises, with `what` as the prefix, for
    // example "topk input is too large".
    if (x.size() > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(std::string(what) + " input is too large");
    }
    return static_cast<int>(x.size());
}

// The test runs on both the double and its float cast, so a value that leaves the interval only
// after rounding to float is rejected too; the kernels receive the float.
void check_p(double p) {
    const float pf = static_cast<float>(p);
    if (!in_unit_interval(p) || !in_unit_interval(pf)) throw std::invalid_argument("p must be in (0, 1]");
}

// Host reference path; empty input is not rejected here, and size 0 goes to `argmax_ref` as is.
int64_t argmax_cpu_py(const F32Array& x) {
    if (x.ndim() != 1) throw std::invalid_argument("argmax expects 1-D input");
    return argmax_ref(x.data(), static_cast<size_t>(x.size()));
}

// Staged device path; empty input is rejected before any device allocation.
int64_t argmax_py(const F32Array& x) {
    if (x.ndim() != 1) throw std::invalid_argument("argmax expects 1-D input");
    if (x.size() == 0) throw std::invalid_argument("argmax of empty input");
    const int n = staged_count(x, "argmax");
    DeviceBuffer d_x(static_cast<uint64_t>(n) * sizeof(float));
    DeviceBuffer d_out(sizeof(int));
    copy_to_device(d_x, x.data(), static_cast<size_t>(n) * sizeof(float));
    // Null stream: the following blocking `copy_to_host` reads the index only after the kernel has
    // written it.
    launch_argmax(d_x.as<float>(), n, d_out.as<int>(), nullptr);
    int result = 0;
    // The kernel's 32-bit result is widened to `int64_t` on return.
    copy_to_host(&result, d_out, sizeof result);
    check_sync("argmax kernel");
    return result;
}

// No checks on `n` or the addresses; the work is only enqueued on `stream`. `out` receives one
// int, and the caller must sync before reading it.
void argmax_launch_py(const DeviceAddress& x, const DeviceAddress& out, int n, uint64_t stream) {
    const uint64_t xp = to_device_ptr(x);
    const uint64_t op = to_device_ptr(out);
    launch_argmax(device_ptr<const float>(xp), n, device_ptr<int>(op), as_stream(stream));
}

// Zero rows are allowed, but zero columns are not. The array's shape must equal the given `rows`
// and `n` exactly.
void check_argmax_batched(const F32Array& x, int rows, int n) {
    if (x.ndim() != 2) throw std::invalid_argument("argmax_batched expects 2-D input");
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("argmax of empty input");
    if (x.shape(0) != rows || x.shape(1) != n) throw std::invalid_argument("x shape must be [rows, n]");
}

py::array_t<int64_t> argmax_batched_cpu_py(const F32Array& x, int rows, int n) {
    check_argmax_batched(x, rows, n);
    return to_numpy_i64(argmax_batched_ref(x.data(), static_cast<size_t>(x.size()), rows, n));
}

// `out` is built before the early return, so zero rows give a 1-D array of length 0 with no device
// work.
py::array_t<int64_t> argmax_batched_py(const F32Array& x, int rows, int n) {
    check_argmax_batched(x, rows, n);
    py::array_t<int64_t> out(std::vector<py::ssize_t>{rows});
    if (rows == 0) return out;
    const uint64_t x_bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(n) * sizeof(float);
    // Eight bytes per row, copied straight into the numpy buffer, so the kernel's `long long`
    // output must match `int64_t` in size.
    const uint64_t out_bytes = static_cast<uint64_t>(rows) * sizeof(int64_t);
    DeviceBuffer d_x(x_bytes);
    DeviceBuffer d_out(out_bytes);
    copy_to_device(d_x, x.data(), x_bytes);
    launch_argmax_batched(d_x.as<float>(), rows, n, d_out.as<long long>(), nullptr);
    copy_to_host(out.mutable_data(), d_out, out_bytes);
    check_sync("argmax batched kernel");
    return out;
}

// Launch form: no shape or address checks beyond `rows` and `n`, and no sync; `out` holds one
// index per row.
void argmax_batched_launch_py(const DeviceAddress& x, int rows, int n, const DeviceAddress& out,
                              uint64_t stream) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("argmax of empty input");
    const uint64_t xp = to_device_ptr(x);
    const uint64_t op = to_device_ptr(out);
    launch_argmax_batched(device_ptr<const float>(xp), rows, n, device_ptr<long long>(op), as_stream(stream));
}

// The values are wrapped with an explicit 1-D shape of their own length, and the indices through
// `to_numpy_i64`.
py::tuple topk_result(const TopkResult& r) {
    return py::make_tuple(to_numpy_f32(r.vals, {static_cast<int64_t>(r.vals.size())}), to_numpy_i64(r.idxs));
}

// Both k = 0 and k = n pass; k = n asks for every element.
void check_topk(const F32Array& x, int k) {
    if (x.ndim() != 1) throw std::invalid_argument("topk expects 1-D input");
    if (k < 0 || static_cast<py::ssize_t>(k) > x.size()) throw std::invalid_argument("k must be in [0, n]");
}

py::tuple topk_cpu_py(const F32Array& x, int k) {
    check_topk(x, k);
    return topk_result(topk_ref(x.data(), static_cast<size_t>(x.size()), k));
}

// The output arrays are sized `k` before any device work. For k = 0 they are returned empty,
// skipping `check_topk_size` and all allocations.
py::tuple topk_py(const F32Array& x, int k) {
    check_topk(x, k);
    py::array_t<float> vals(std::vector<py::ssize_t>{k});
    py::array_t<int64_t> idxs(std::vector<py::ssize_t>{k});
    if (k == 0) return py::make_tuple(vals, idxs);
    check_topk_size(k);
    const int n = staged_count(x, "topk");
    DeviceBuffer d_x(static_cast<uint64_t>(n) * sizeof(float));
    DeviceBuffer d_vals(static_cast<uint64_t>(k) * sizeof(float));
    DeviceBuffer d_idxs(static_cast<uint64_t>(k) * sizeof(int64_t));
    copy_to_device(d_x, x.data(), static_cast<size_t>(n) * sizeof(float));
    // Null stream: the two blocking copies that follow see the finished results, and `check_sync`
    // reports any kernel error after them.
    launch_topk(d_x.as<float>(), d_vals.as<float>(), d_idxs.as<long long>(), n, k, nullptr);
    copy_to_host(vals.mutable_data(), d_vals, static_cast<size_t>(k) * sizeof(float));
    copy_to_host(idxs.mutable_data(), d_idxs, static_cast<size_t>(k) * sizeof(int64_t));
    check_sync("topk kernel");
    return py::make_tuple(vals, idxs);
}

// Unlike the staged form, k = 0 is rejected here, so `k` must lie in [1, n]. `vals` and `idxs`
// need room for `k` entries each, and nothing is synced.
void topk_launch_py(const DeviceAddress& x, const DeviceAddress& vals, const DeviceAddress& idxs, int n,
                    int k, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("topk of empty input");
    if (k <= 0 || k > n) throw std::invalid_argument("k must be within [1, n]");
    const uint64_t ip = to_device_ptr(idxs);
    const uint64_t vp = to_device_ptr(vals);
    const uint64_t xp = to_device_ptr(x);
    launch_topk(device_ptr<const float>(xp), device_ptr<float>(vp), device_ptr<long long>(ip), n, k,
                as_stream(stream));
}

// `p` is tested only as a double, and before the dimension check.
py::tuple topp_cpu_py(const F32Array& probs, double p) {
    if (!in_unit_interval(p)) throw std::invalid_argument("p must be in (0, 1]");
    if (probs.ndim() != 1) throw std::invalid_argument("topp expects 1-D input");
    return topk_result(topp_ref(probs.data(), static_cast<size_t>(probs.size()), static_cast<float>(p)));
}

// Staged top-p: empty input returns two empty arrays without touching the device.
py::tuple topp_py(const F32Array& probs, double p) {
    check_p(p);
    if (probs.ndim() != 1) throw std::invalid_argument("topp expects 1-D input");
    if (probs.size() == 0) {
        return py::make_tuple(py::array_t<float>(std::vector<py::ssize_t>{0}),
                              py::array_t<int64_t>(std::vector<py::ssize_t>{0}));
    }
    check_topp_size(probs.size());
    const int n = staged_count(probs, "topp");
    // The value and index buffers are sized for all `n` entries, the most the selection can keep.
    const size_t fbytes = static_cast<size_t>(n) * sizeof(float);
    const size_t ibytes = static_cast<size_t>(n) * sizeof(int64_t);
    DeviceBuffer d_x(fbytes);
    DeviceBuffer d_vals(fbytes);
    DeviceBuffer d_idxs(ibytes);
    DeviceBuffer d_count(sizeof(int));
    copy_to_device(d_x, probs.data(), fbytes);
    launch_topp_select(d_x.as<float>(), d_vals.as<float>(), d_idxs.as<long long>(), n, static_cast<float>(p),
                       d_count.as<int>(), nullptr);
    int count = 0;
    // The kept count is read first, because it sizes the Python arrays built below.
    copy_to_host(&count, d_count, sizeof count);
    check_sync("topp kernels");
    py::array_t<float> vals(std::vector<py::ssize_t>{count});
    py::array_t<int64_t> idxs(std::vector<py::ssize_t>{count});
    // With a count of 0 nothing is copied and both arrays have length 0.
    if (count > 0) {
        copy_to_host(vals.mutable_data(), d_vals, static_cast<size_t>(count) * sizeof(float));
        copy_to_host(idxs.mutable_data(), d_idxs, static_cast<size_t>(count) * sizeof(int64_t));
    }
    return py::make_tuple(vals, idxs);
}

// Launch form: the kernel writes the kept count into the int at `count`, and `vals` and `idxs`
// need room for `n` entries. The caller syncs before reading them.
void topp_select_launch_py(const DeviceAddress& x, const DeviceAddress& vals, const DeviceAddress& idxs,
                           int n, double p, const DeviceAddress& count, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("topp of empty input");
    check_p(p);
    const uint64_t cp = to_device_ptr(count);
    const uint64_t ip = to_device_ptr(idxs);
    const uint64_t vp = to_device_ptr(vals);
    const uint64_t xp = to_device_ptr(x);
    launch_topp_select(device_ptr<const float>(xp), device_ptr<float>(vp), device_ptr<long long>(ip), n,
                       static_cast<float>(p), device_ptr<int>(cp), as_stream(stream));
}

}  // namespace

// ---- single-row sampling: staged and launch bodies ------------------------------------------

namespace {

using SampleEntry = int64_t (*)(const float*, int, float, float, unsigned long long, cudaStream_t);

// Holds a method, its host entry and a staged label in one record.
struct SampleMethod {
    Method method;
    SampleEntry entry;
    const char* staged_label;
};

// The accepted range and its error text are both looked up per method. The temperature test also
// rejects NaN.
void check_sample_body(Method m, double param, double t) {
    if (!param_in_range(m, param)) throw std::invalid_argument(texts(m).param_range);
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
}

// The staged forms hold the row in a device copy; its length must fit the entries' 32-bit n.
int staged_row(const F32Array& logits) {
    // A row of exactly 2^31 entries is refused; 2^31 − 1 is the largest length accepted.
    if (logits.size() > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("logits must have fewer than 2^31 entries");
    }
    return static_cast<int>(logits.size());
}

// The row length is tested before the empty test, and both run before the allocation. `d_x`
// outlives `run`, and `check_sync` then reports failures under `label`.
template <class Run>
int64_t staged_sample(const F32Array& logits, const char* label, Run run) {
    const int n = staged_row(logits);
    if (n == 0) throw std::invalid_argument("sample of empty logits");
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(float);
    DeviceBuffer d_x(bytes);
    copy_to_device(d_x, logits.data(), bytes);
    const int64_t token = run(d_x.as<float>(), n);
    check_sync(label);
    return token;
}

// Order of checks: dimension, then parameter and temperature, then size inside `staged_sample`.
// The entry runs on the null stream.
template <Method M, SampleEntry Entry>
int64_t sample_staged_py(const F32Array& logits, double param, double t, uint64_t seed, const char* label) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
    check_sample_body(M, param, t);
    return staged_sample(logits, label, [&](const float* x, int n) {
        return Entry(x, n, static_cast<float>(param), static_cast<float>(t), seed, nullptr);
    });
}

// Uses the borrowed-handle overload of `to_device_ptr` from checks.h. `n` is taken on trust
// against the device row, and nothing is synced.
template <Method M, SampleEntry Entry>
int64_t sample_launch_py(py::handle x, int n, double param, double t, uint64_t seed, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    check_sample_body(M, param, t);
    const uint64_t xp = to_device_ptr(x);
    return Entry(device_ptr<const float>(xp), n, static_cast<float>(param), static_cast<float>(t), seed,
                 as_stream(stream));
}

// `k` has only a lower bound here; a `k` above the row length reaches `launch_sample_topk` as
// given.
int64_t sample_topk_py(const F32Array& logits, int k, double t, uint64_t seed) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
    if (k <= 0) throw std::invalid_argument("k must be >= 1");
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
    return staged_sample(logits, "sample topk kernel", [&](const float* x, int n) {
        return launch_sample_topk(x, n, k, static_cast<float>(t), seed, nullptr);
    });
}

// Launch top-k: the same tests as the staged form, on a caller-given length instead of an array.
int64_t sample_topk_launch_py(const DeviceAddress& x, int n, int k, double t, uint64_t seed, uint64_t stream) {
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (k <= 0) throw std::invalid_argument("k must be >= 1");
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
    const uint64_t xp = to_device_ptr(x);
    return launch_sample_topk(device_ptr<const float>(xp), n, k, static_cast<float>(t), seed, as_stream(stream));
}

// Registers the staged and launch forms of one method.
template <Method M, SampleEntry Entry>
void register_sampler(Registry& reg, const char* staged, const char* launch, const char* label,
                      const char* param, const char* row_arg) {
    // The staged form defaults `t` to 1.0 and `seed` to 0.
    reg.def(
        staged,
        [label](const F32Array& logits, double p, double t, uint64_t seed) {
            return sample_staged_py<M, Entry>(logits, p, t, seed, label);
        },
        py::arg("logits"), py::arg(param), py::arg("t") = 1.0, py::arg("seed") = 0);
    // The first keyword of the launch form is `row_arg`: "logits" for top-p and "x" for the other
    // methods.
    reg.def(
        launch,
        [](const DeviceAddress& x, int n, double p, double t, uint64_t seed, uint64_t stream) {
            return sample_launch_py<M, Entry>(x, n, p, t, seed, stream);
        },
        py::arg(row_arg), py::arg("n"), py::arg(param), py::arg("t") = 1.0, py::arg("seed") = 0,
        py::arg("stream") = 0);
}

}  // namespace

// Top-p alone uses the label "sample kernel" and the row keyword "logits".
void register_single_row_samplers(Registry& reg) {
    register_sampler<Method::TopP, launch_sample_topp>(reg, "sample_topp", "sample_topp_launch", "sample kernel",
                                                       "p", "logits");
    register_sampler<Method::MinP, launch_sample_minp>(reg, "sample_minp", "sample_minp_launch",
                                                       "sample minp kernel", "min_p", "x");
    register_sampler<Method::TopA, launch_sample_topa>(reg, "sample_topa", "sample_topa_launch",
                                                       "sample top-a kernel", "top_a", "x");
    register_sampler<Method::NSigma, launch_sample_nsigma>(reg, "sample_nsigma", "sample_nsigma_launch",
                                                           "sample nsigma kernel", "nsigma", "x");
    register_sampler<Method::Tfs, launch_sample_tfs>(reg, "sample_tfs", "sample_tfs_launch", "sample tfs kernel",
                                                     "z", "x");
    register_sampler<Method::Eta, launch_sample_eta>(reg, "sample_eta", "sample_eta_launch", "sample eta kernel",
                                                     "eta", "x");
    register_sampler<Method::Typical, launch_sample_typical>(reg, "sample_typical", "sample_typical_launch",
                                                             "sample typical kernel", "typical", "x");
    // Top-k is bound directly to its functions, since its `k` is an int rather than a float
    // parameter.
    reg.def("sample_topk", &sample_topk_py, py::arg("logits"), py::arg("k"), py::arg("t") = 1.0,
            py::arg("seed") = 0);
    reg.def("sample_topk_launch", &sample_topk_launch_py, py::arg("x"), py::arg("n"), py::arg("k"),
            py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
}

// Declared here so `register_topk` can call them whatever stage defines them.
void register_batched_samplers(Registry& reg);
void register_decode_step(Registry& reg);

// Registers the single-row samplers, then the batched ones, then the decode step, then argmax,
// top-k and top-p with their host, staged and launch forms.
void register_topk(Registry& reg) {
    register_single_row_samplers(reg);
    register_batched_samplers(reg);
    register_decode_step(reg);
    reg.def("argmax_cpu", &argmax_cpu_py, py::arg("x"));
    reg.def("argmax", &argmax_py, py::arg("x"));
    reg.def("argmax_batched_cpu", &argmax_batched_cpu_py, py::arg("x"), py::arg("rows"), py::arg("n"));
    reg.def("argmax_batched", &argmax_batched_py, py::arg("x"), py::arg("rows"), py::arg("n"));
    reg.def("argmax_batched_launch", &argmax_batched_launch_py, py::arg("x"), py::arg("rows"), py::arg("n"),
            py::arg("out"), py::arg("stream") = 0);
    reg.def("topk_cpu", &topk_cpu_py, py::arg("x"), py::arg("k"));
    reg.def("topk", &topk_py, py::arg("x"), py::arg("k"));
    reg.def("topp_cpu", &topp_cpu_py, py::arg("probs"), py::arg("p"));
    reg.def("topp", &topp_py, py::arg("probs"), py::arg("p"));
    reg.def("topk_launch", &topk_launch_py, py::arg("x"), py::arg("vals"), py::arg("idxs"), py::arg("n"),
            py::arg("k"), py::arg("stream") = 0);
    reg.def("topp_select_launch", &topp_select_launch_py, py::arg("x"), py::arg("vals"), py::arg("idxs"),
            py::arg("n"), py::arg("p"), py::arg("count"), py::arg("stream") = 0);
    reg.def("argmax_launch", &argmax_launch_py, py::arg("x"), py::arg("out"), py::arg("n"),
            py::arg("stream") = 0);
}

}  // namespace vardomix
