// Python bodies of the batched GPU samplers, staged and launch, and their registration.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

using BatchedEntry = std::vector<int64_t> (*)(const float*, int, int, float, float, const std::vector<int64_t>&,
                                              cudaStream_t);

// The parameter test of the bodies, on the caller's double.
void check_batched_param(Method m, double param) {
    // Only NSigma is tested for being positive, with no upper bound. The negated comparison also
    // rejects NaN, because `NaN > 0.0` is false.
    if (m == Method::NSigma) {
        if (!(param > 0.0)) throw std::invalid_argument("nsigma must be > 0");
        return;
    }
    // The name is picked by the enumerator's integer value, so this list has to follow the order
    // of `Method`. Reordering either side would put the wrong name in the error text.
    static const char* const kNames[] = {"p", "min_p", "top_a", "nsigma", "z", "eta", "typical"};
    check_unit_interval(kNames[static_cast<int>(m)], param);
}

// Copies host logits to the device and runs the entry on the null stream, so `check_sync`
// afterwards covers its kernels. `check` is the per-method parameter test, run after the shape
// test and before the temperature and seed tests. Zero rows return an empty array after all checks
// and before any device allocation, so `seeds` must then be empty too.
template <class Check, class Run>
py::array_t<int64_t> batched_staged(const F32Array& logits, int rows, int n, Check check, double t,
                                    const I64Array& seeds, const char* label, Run run) {
    check_logits_2d(logits, rows, n);
    check();
    check_temperature(t);
    check_seeds(seeds, rows);
    if (rows == 0) return to_numpy_i64({});
    // The size is computed in 64 bits because an int product would overflow. For example, rows = n
    // = 32768 gives 2^30 floats, which is 2^32 bytes.
    const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(n) * sizeof(float);
    DeviceBuffer d_logits(bytes);
    copy_to_device(d_logits, logits.data(), bytes);
    // `d_logits` lives until this function returns, so the pointer passed to `run` stays valid for
    // the whole call. The seeds are copied into a host vector for the entry.
    const std::vector<int64_t> tokens = run(d_logits.as<float>(), to_vector_i64(seeds), cudaStream_t{nullptr});
    // Any kernel failure is reported under `label` only after the entry has returned its tokens.
    check_sync(label);
    return to_numpy_i64(tokens);
}

// The logits are already on the device at a caller-given address, so no copy and no sync happen
// here. The shape can't be checked, only `rows` and `n`. Zero rows are not short-circuited: the
// entry gets rows = 0 and an empty seed vector. The stream comes from a Python integer through
// `as_stream`.
template <class Check, class Run>
py::array_t<int64_t> batched_launch(const DeviceAddress& logits, int rows, int n, Check check, double t,
                                    const I64Array& seeds, uint64_t stream, Run run) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    check();
    check_temperature(t);
    check_seeds(seeds, rows);
    const std::vector<int64_t> host_seeds = to_vector_i64(seeds);
    const uint64_t xp = to_device_ptr(logits);
    return to_numpy_i64(run(device_ptr<const float>(xp), host_seeds, as_stream(stream)));
}

// Binds the method and its host entry at compile time and defines two Python functions per call.
// `param` is the Python keyword for the method's value. The value is tested as a double, then
// narrowed to float for the entry.
template <Method M, BatchedEntry Entry>
void register_batched(Registry& reg, const char* staged, const char* launch, const char* label, const char* param) {
    // `label` is captured by value; it points to a string literal, so it outlives the
    // registration.
    reg.def(
        staged,
        [label](const F32Array& logits, int rows, int n, double p, double t, const I64Array& seeds) {
            return batched_staged(
                logits, rows, n, [&] { check_batched_param(M, p); }, t, seeds, label,
                [&](const float* x, const std::vector<int64_t>& s, cudaStream_t st) {
                    // The `[&]` captures of `rows`, `n`, `p` and `t` are sound because the batched
                    // bodies call `run` before they return.
                    return Entry(x, rows, n, static_cast<float>(p), static_cast<float>(t), s, st);
                });
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg(param), py::arg("t") = 1.0, py::arg("seeds"));
    // The launch form has no label, because it does no sync of its own.
    reg.def(
        launch,
        [](const DeviceAddress& logits, int rows, int n, double p, double t, const I64Array& seeds, uint64_t stream) {
            return batched_launch(
                logits, rows, n, [&] { check_batched_param(M, p); }, t, seeds, stream,
                [&](const float* x, const std::vector<int64_t>& s, cudaStream_t st) {
                    return Entry(x, rows, n, static_cast<float>(p), static_cast<float>(t), s, st);
                });
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg(param), py::arg("t") = 1.0, py::arg("seeds"),
        py::arg("stream") = 0);
}

// Only the lower bound is tested here; `k` reaches the entry as given.
void check_k(int k) {
    if (k <= 0) throw std::invalid_argument("k must be >= 1");
}

}  // namespace

// Registers seven float-parameter methods through `register_batched`. Top-k is written out by hand
// because its parameter is an int `k`, which it passes to the entry without the float cast.
void register_batched_samplers(Registry& reg) {
    // `t` has a default and `seeds`, after it, has none: a call without `t` names `seeds`.
    register_batched<Method::TopP, launch_sample_topp_batched>(reg, "sample_topp_batched", "sample_topp_batched_launch",
                                                              "sample topp batched kernel", "p");
    register_batched<Method::MinP, launch_sample_minp_batched>(reg, "sample_minp_batched", "sample_minp_batched_launch",
                                                              "sample minp batched kernel", "min_p");
    register_batched<Method::TopA, launch_sample_topa_batched>(reg, "sample_topa_batched", "sample_topa_batched_launch",
                                                              "sample top-a batched kernel", "top_a");
    register_batched<Method::NSigma, launch_sample_nsigma_batched>(
        reg, "sample_nsigma_batched", "sample_nsigma_batched_launch", "sample nsigma batched kernel", "nsigma");
    register_batched<Method::Tfs, launch_sample_tfs_batched>(reg, "sample_tfs_batched", "sample_tfs_batched_launch",
                                                            "sample tfs batched kernel", "z");
    register_batched<Method::Eta, launch_sample_eta_batched>(reg, "sample_eta_batched", "sample_eta_batched_launch",
                                                            "sample eta batched kernel", "eta");
    register_batched<Method::Typical, launch_sample_typical_batched>(
        reg, "sample_typical_batched", "sample_typical_batched_launch", "sample typical batched kernel", "typical");
    // The staged top-k form shares `batched_staged`, with `check_k` as its parameter test.
    reg.def(
        "sample_topk_batched",
        [](const F32Array& logits, int rows, int n, int k, double t, const I64Array& seeds) {
            return batched_staged(
                logits, rows, n, [&] { check_k(k); }, t, seeds, "sample topk batched kernel",
                [&](const float* x, const std::vector<int64_t>& s, cudaStream_t st) {
                    return launch_sample_topk_batched(x, rows, n, k, static_cast<float>(t), s, st);
                });
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"));
    // The launch top-k form shares `batched_launch` and takes the same `stream` default of 0.
    reg.def(
        "sample_topk_batched_launch",
        [](const DeviceAddress& logits, int rows, int n, int k, double t, const I64Array& seeds, uint64_t stream) {
            return batched_launch(
                logits, rows, n, [&] { check_k(k); }, t, seeds, stream,
                [&](const float* x, const std::vector<int64_t>& s, cudaStream_t st) {
                    return launch_sample_topk_batched(x, rows, n, k, static_cast<float>(t), s, st);
                });
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"),
        py::arg("stream") = 0);
}

}  // namespace vardomix
