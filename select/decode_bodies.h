// Python bodies of decode_step and decode_step_batched (staged and launch forms) and their
// registration; the CPU form lives with the CPU references in select/sampling.cu.
// One stage of select/topk.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// The doubles a batched body receives.
void check_decode_params(double penalty, double p, double t) {
    // Written as !(penalty > 0.0), so a NaN penalty is refused along with zero and negative ones;
    // p and t go to the shared unit-interval and temperature tests.
    if (!(penalty > 0.0)) throw std::invalid_argument("penalty must be > 0");
    check_unit_interval("p", p);
    check_temperature(t);
}

// The floats the entry will see, tested here so that a value that rounds out of range is
// refused before anything is allocated; the entry tests them in the same order.
void check_decode_floats(double penalty, double p, double t) {
    // Each double is narrowed with the same static_cast the launch uses, so this layer judges the
    // very float the entry will receive.
    check_decode_args(static_cast<float>(penalty), static_cast<float>(p), static_cast<float>(t));
}

// Host form: the shape and every sampled id are checked, both arrays are copied into device
// buffers that live only for this call, the launch runs on the default stream, and the call
// synchronizes before the token is returned.
int64_t decode_step_py(const F32Array& logits, const I64Array& sampled_ids, double penalty, double p, double t,
                       uint64_t seed) {
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
    if (logits.size() == 0) throw std::invalid_argument("decode_step of empty logits");
    const int n = staged_count(logits, "decode_step");
    const int64_t* id = sampled_ids.data();
    const py::ssize_t m = sampled_ids.size();
    for (py::ssize_t j = 0; j < m; ++j) {
        // Every previously sampled id must index the logits. With n = 5, ids 0 through 4 pass, and
        // 5 or -1 throws before any device memory is taken.
        if (id[j] < 0 || id[j] >= n) throw std::invalid_argument("token id out of range");
    }
    // The float32 tests of decode_step_launch and no others, so both layers take the same p
    // (1 + 1e-9 is 1 in float32).
    check_decode_floats(penalty, p, t);
    // Byte counts are widened to 64 bits before the multiply, so the size of a long row is not
    // computed in int.
    DeviceBuffer d_x(static_cast<uint64_t>(n) * sizeof(float));
    DeviceBuffer d_ids(static_cast<uint64_t>(m) * sizeof(int64_t));
    copy_to_device(d_x, logits.data(), static_cast<size_t>(n) * sizeof(float));
    copy_to_device(d_ids, id, static_cast<size_t>(m) * sizeof(int64_t));
    // A null stream selects the default stream; the token comes back from the launch itself.
    const int token = launch_decode_step(d_x.as<float>(), d_ids.as<long long>(), n, static_cast<int>(m),
                                         static_cast<float>(penalty), static_cast<float>(p), static_cast<float>(t),
                                         seed, nullptr);
    // Any asynchronous kernel error is reported here under this label, after the launch has
    // returned its token.
    check_sync("decode step kernel");
    return token;
}

// Launch form: x and ids are device addresses the caller has already filled with n logits and m
// ids. Nothing is copied or validated here, and the work goes on the caller's stream.
int64_t decode_step_launch_py(const DeviceAddress& x, const DeviceAddress& ids, int n, int m, double penalty, double p,
                              double t, uint64_t seed, uint64_t stream) {
    const uint64_t ip = to_device_ptr(ids);
    const uint64_t xp = to_device_ptr(x);
    return launch_decode_step(device_ptr<const float>(xp), device_ptr<const long long>(ip), n, m,
                              static_cast<float>(penalty), static_cast<float>(p), static_cast<float>(t), seed,
                              as_stream(stream));
}

// Each signed seed keeps its 64 bits as unsigned, so -1 becomes 2^64 - 1; the result has one entry
// per seed.
std::vector<uint64_t> seed_bits(const I64Array& seeds) {
    std::vector<uint64_t> out(static_cast<size_t>(seeds.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint64_t>(seeds.data()[i]);
    return out;
}

// Shared by both batched forms: the CSR ids and offsets become vectors, the seeds become unsigned
// bits, and the doubles are narrowed to float for the launch.
std::vector<int64_t> decode_batched_on(const float* x, int rows, int n, const I64Array& ids, const I64Array& offs,
                                       double penalty, double p, double t, const I64Array& seeds,
                                       cudaStream_t stream) {
    return launch_decode_step_batched(x, rows, n, to_vector_i64(ids), to_vector_i64(offs),
                                      static_cast<float>(penalty), static_cast<float>(p), static_cast<float>(t),
                                      seed_bits(seeds), stream);
}

// Host batched form: logits is a rows x n host array, ids and offs list the sampled ids of each
// row in CSR form, and there is one seed per row.
py::array_t<int64_t> decode_step_batched_py(const F32Array& logits, int rows, int n, const I64Array& ids,
                                            const I64Array& offs, double penalty, double p, double t,
                                            const I64Array& seeds) {
    check_logits_2d(logits, rows, n);
    check_csr_ids(ids, offs, rows, n, "sampled_ids");
    // The double-level tests run even when rows is 0, so bad parameters still throw on an empty
    // batch.
    check_decode_params(penalty, p, t);
    check_seeds(seeds, rows);
    // No rows give the empty result before the float32 tests, as in the entry.
    if (rows == 0) return to_numpy_i64({});
    check_decode_floats(penalty, p, t);
    // rows * n * 4 is computed in 64 bits; 1000 rows of 50000 logits already need 2e8 bytes.
    const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(n) * sizeof(float);
    DeviceBuffer d_x(bytes);
    copy_to_device(d_x, logits.data(), static_cast<size_t>(bytes));
    const std::vector<int64_t> tokens = decode_batched_on(d_x.as<float>(), rows, n, ids, offs, penalty, p, t, seeds,
                                                          nullptr);
    check_sync("decode step batched kernel");
    return to_numpy_i64(tokens);
}

// Launch batched form: only the logits live on the device. The ids, offsets and seeds are still
// host arrays and are validated, which decode_step_launch does not do.
py::array_t<int64_t> decode_step_batched_launch_py(const DeviceAddress& logits, int rows, int n, const I64Array& ids,
                                                   const I64Array& offs, double penalty, double p, double t,
                                                   const I64Array& seeds, uint64_t stream) {
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    // There is no host array to inspect, so rows and n are tested directly. n = 0 is refused even
    // when rows is 0.
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    check_csr_ids(ids, offs, rows, n, "sampled_ids");
    check_decode_params(penalty, p, t);
    check_seeds(seeds, rows);
    // As in the host form, the float tests run only when there is a row to decode.
    if (rows > 0) check_decode_floats(penalty, p, t);
    const uint64_t xp = to_device_ptr(logits);
    return to_numpy_i64(decode_batched_on(device_ptr<const float>(xp), rows, n, ids, offs, penalty, p, t, seeds,
                                          as_stream(stream)));
}

}  // namespace

// Every binding defaults penalty to 1.0, p to 0.9 and t to 1.0, and each stream or single seed
// defaults to 0; the per-row seeds of the batched forms have no default.
void register_decode_step(Registry& reg) {
    reg.def("decode_step_batched", &decode_step_batched_py, py::arg("logits"), py::arg("rows"), py::arg("n"),
            py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0,
            py::arg("seeds"));
    reg.def("decode_step_batched_launch", &decode_step_batched_launch_py, py::arg("logits"), py::arg("rows"),
            py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9,
            py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
    reg.def("decode_step", &decode_step_py, py::arg("logits"), py::arg("sampled_ids"), py::arg("penalty") = 1.0,
            py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0);
    reg.def("decode_step_launch", &decode_step_launch_py, py::arg("x"), py::arg("ids"), py::arg("n"), py::arg("m"),
            py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0,
            py::arg("stream") = 0);
}

}  // namespace vardomix
