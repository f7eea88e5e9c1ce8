// Python bodies of the nine penalty functions and of decode_step_batched_cpu.
// One stage of select/sampling.cu, included by it in order; not a header of its own.
#pragma once

namespace vardomix {

namespace {

// Why an element failed the int64 conversion: a number that int() takes is out of range (a
// float never gets that far: the conversion refuses floats outright); anything else has the
// wrong type.
std::string id_refusal(py::handle item) {
    // Only a non-float that supports the number protocol gets a second try through int(). If that
    // try succeeds, the earlier refusal came from the int64 range and not from the type. For
    // example, an entry of 2**70 gives ", of type int, is out of range".
    PyObject* p = item.ptr();
    if (!PyFloat_Check(p) && PyNumber_Check(p)) {
        // reinterpret_steal takes ownership of the new reference, so the converted value is
        // released at scope exit. A null result means int() itself raised.
        const auto as_int = py::reinterpret_steal<py::object>(PyNumber_Long(p));
        if (as_int) return std::string(", of type ") + Py_TYPE(p)->tp_name + ", is out of range";
        // The Python error left by the failed int() is cleared here. Otherwise it would still be
        // pending when the cast_error below is thrown.
        PyErr_Clear();
    }
    // Strings, None and other non-numbers, and floats, reach this line. The message then names
    // only the type, e.g. " has type str".
    return std::string(" has type ") + Py_TYPE(p)->tp_name;
}

// Each element through the binding library's int64 conversion: a float is refused, anything
// else goes through int(); a failed element raises its cast error (RuntimeError) naming the
// entry and why, and an error of the sequence itself passes through.
std::vector<int64_t> ids_from_sequence(const py::sequence& seq) {
    // The length is read once. Indexing below can still raise if the sequence changes or fails,
    // and that error is not caught here.
    const py::ssize_t m = static_cast<py::ssize_t>(seq.size());
    std::vector<int64_t> ids;
    ids.reserve(static_cast<size_t>(m));
    for (py::ssize_t i = 0; i < m; ++i) {
        const py::object item = seq[i];
        try {
            // Only cast_error is caught and renamed. An exception from seq[i] itself propagates
            // unchanged.
            ids.push_back(py::cast<int64_t>(item));
        } catch (const py::cast_error&) {
            // The entry index is zero-based. Entry 2 being 1.5 reads "entry 2 has type float".
            throw py::cast_error("token_ids entries must be signed 64-bit integers: entry " + std::to_string(i) +
                                 id_refusal(item));
        }
    }
    return ids;
}

void check_1d(const F32Array& logits) {
    // Only the number of dimensions is tested. A 1-D array of length zero is accepted.
    if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
}
void check_penalty(double penalty) {
    // Written as a negated comparison so that NaN also fails, since NaN > 0.0 is false.
    if (!(penalty > 0.0)) throw std::invalid_argument("penalty must be > 0");
}
void check_repetition(double repetition) {
    // NaN is refused here in the same way as in check_penalty.
    if (!(repetition > 0.0)) throw std::invalid_argument("repetition must be > 0");
}

py::array_t<float> same_shape_f32(const std::vector<float>& values, const F32Array& like) {
    // The shape is copied into an int64 vector because that is the form to_numpy_f32 takes. The
    // result has the same dimensions as the input logits.
    const auto shape = shape_of(like);
    return to_numpy_f32(values, std::vector<int64_t>(shape.begin(), shape.end()));
}

py::array_t<float> repetition_penalty_cpu_py(const F32Array& logits, const py::sequence& token_ids, double penalty) {
    // The order of checks is logits rank, then penalty, then the id conversion. A bad penalty is
    // therefore reported before any entry is examined.
    check_1d(logits);
    check_penalty(penalty);
    const std::vector<int64_t> ids = ids_from_sequence(token_ids);
    return same_shape_f32(repetition_penalty_ref(to_vector_f32(logits), ids, static_cast<float>(penalty)), logits);
}

py::array_t<float> logit_penalties_cpu_py(const F32Array& logits, const py::sequence& token_ids, double repetition,
                                          double presence, double frequency) {
    check_1d(logits);
    // Only repetition is validated. Presence and frequency go to the reference as any float,
    // negative values included.
    check_repetition(repetition);
    const std::vector<int64_t> ids = ids_from_sequence(token_ids);
    return same_shape_f32(logit_penalties_ref(to_vector_f32(logits), ids, static_cast<float>(repetition),
                                              static_cast<float>(presence), static_cast<float>(frequency)),
                          logits);
}

// The staged single-row forms: checks, result, early return for no elements, then device
// buffers, copies, the host entry on stream 0, the copy back and the synchronize.
template <class Enqueue>
py::array_t<float> staged_row(const F32Array& logits, const std::vector<int64_t>& ids, const char* what,
                              Enqueue enqueue) {
    // Every id must index into this row. The test runs before any device allocation, so a bad id
    // raises without touching the GPU.
    const int64_t count = element_count(logits);
    for (int64_t id : ids) {
        if (id < 0 || id >= count) throw std::invalid_argument("token id out of range");
    }
    py::array_t<float> out(shape_of(logits));
    // With zero elements every id fails the range test above. An empty row therefore reaches this
    // line only with an empty id list, and returns an empty array of the input's shape.
    if (count == 0) return out;
    const int n = static_cast<int>(count);
    const int m = static_cast<int>(ids.size());
    // The byte count is computed in 64 bits. For example, 50000 logits give 200000 bytes, shared
    // by the input and output buffers.
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(float);
    DeviceBuffer d_logits(bytes);
    DeviceBuffer d_ids(static_cast<uint64_t>(ids.size()) * sizeof(int64_t));
    DeviceBuffer d_out(bytes);
    copy_to_device(d_logits, logits.data(), static_cast<size_t>(bytes));
    copy_to_device(d_ids, ids.data(), ids.size() * sizeof(int64_t));
    // The callback receives device pointers and the counts. The long long view matches the int64
    // ids that were copied.
    enqueue(d_logits.as<float>(), d_ids.as<long long>(), n, m, d_out.as<float>());
    copy_to_host(out.mutable_data(), d_out, static_cast<size_t>(bytes));
    // This runs after the copy back, so a kernel or copy failure is reported under the caller's
    // label, e.g. "repetition_penalty kernel".
    check_sync(what);
    return out;
}

py::array_t<float> repetition_penalty_py(const F32Array& logits, const py::sequence& token_ids, double penalty) {
    check_1d(logits);
    check_penalty(penalty);
    const std::vector<int64_t> ids = ids_from_sequence(token_ids);
    // The penalty is narrowed to float once and captured by value, so the lambda holds no
    // reference to the caller's double.
    const float pf = static_cast<float>(penalty);
    return staged_row(logits, ids, "repetition_penalty kernel",
                      [pf](const float* x, const long long* d_ids, int n, int m, float* out) {
                          // A null stream puts the kernel on the default stream, which staged_row
                          // then synchronizes.
                          launch_repetition_penalty(x, d_ids, n, m, pf, out, nullptr);
                      });
}

py::array_t<float> logit_penalties_py(const F32Array& logits, const py::sequence& token_ids, double repetition,
                                      double presence, double frequency) {
    check_1d(logits);
    check_repetition(repetition);
    const std::vector<int64_t> ids = ids_from_sequence(token_ids);
    const float rf = static_cast<float>(repetition), pf = static_cast<float>(presence),
                ff = static_cast<float>(frequency);
    return staged_row(logits, ids, "logit_penalties kernel",
                      [=](const float* x, const long long* d_ids, int n, int m, float* out) {
                          launch_logit_penalties(x, d_ids, n, m, rf, pf, ff, out, nullptr);
                      });
}

void repetition_penalty_launch_py(const DeviceAddress& logits, const DeviceAddress& token_ids,
                                  const DeviceAddress& out, int n, int m, float penalty, uint64_t stream) {
    // Each address is turned into a raw integer and then into a typed device pointer. No sizes are
    // checked here; n and m are trusted as given.
    const uint64_t op = to_device_ptr(out);
    const uint64_t ip = to_device_ptr(token_ids);
    const uint64_t lp = to_device_ptr(logits);
    // The work is only enqueued on the caller's stream, with no synchronize. The caller must order
    // its own reads of out after it.
    launch_repetition_penalty(device_ptr<const float>(lp), device_ptr<const long long>(ip), n, m, penalty,
                              device_ptr<float>(op), as_stream(stream));
}

void logit_penalties_launch_py(const DeviceAddress& logits, const DeviceAddress& token_ids, const DeviceAddress& out,
                               int n, int m, float repetition, float presence, float frequency, uint64_t stream) {
    const uint64_t op = to_device_ptr(out);
    const uint64_t ip = to_device_ptr(token_ids);
    const uint64_t lp = to_device_ptr(logits);
    launch_logit_penalties(device_ptr<const float>(lp), device_ptr<const long long>(ip), n, m, repetition, presence,
                           frequency, device_ptr<float>(op), as_stream(stream));
}

void check_penalties_batched(const F32Array& logits, int rows, int n, const I64Array& ids, const I64Array& offs,
                             double repetition) {
    // Both batched forms run these checks, so the CPU and staged paths reject the same inputs in
    // the same order.
    check_logits_2d(logits, rows, n);
    check_csr_ids(ids, offs, rows, n, "token_ids");
    check_repetition(repetition);
}

py::array_t<float> logit_penalties_batched_cpu_py(const F32Array& logits, int rows, int n, const I64Array& ids,
                                                  const I64Array& offs, double repetition, double presence,
                                                  double frequency) {
    check_penalties_batched(logits, rows, n, ids, offs, repetition);
    // The result is built as a rows by n array from the flat reference output.
    return to_numpy_f32(logit_penalties_batched_ref(to_vector_f32(logits), rows, n, to_vector_i64(ids),
                                                    to_vector_i64(offs), static_cast<float>(repetition),
                                                    static_cast<float>(presence), static_cast<float>(frequency)),
                        {rows, n});
}

py::array_t<float> logit_penalties_batched_py(const F32Array& logits, int rows, int n, const I64Array& ids,
                                              const I64Array& offs, double repetition, double presence,
                                              double frequency) {
    check_penalties_batched(logits, rows, n, ids, offs, repetition);
    py::array_t<float> out(std::vector<py::ssize_t>{rows, n});
    // Zero rows return an empty (0, n) array before any device buffer is allocated.
    if (rows == 0) return out;
    // The size is multiplied in 64 bits. For example, 4 rows of 32000 give 512000 bytes.
    const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(n) * sizeof(float);
    // The id and offset buffers are sized from the arrays as given, already validated by
    // check_csr_ids.
    const size_t id_bytes = static_cast<size_t>(ids.size()) * sizeof(int64_t);
    const size_t off_bytes = static_cast<size_t>(offs.size()) * sizeof(int64_t);
    DeviceBuffer d_logits(bytes);
    DeviceBuffer d_ids(id_bytes);
    DeviceBuffer d_offs(off_bytes);
    DeviceBuffer d_out(bytes);
    copy_to_device(d_logits, logits.data(), static_cast<size_t>(bytes));
    copy_to_device(d_ids, ids.data(), id_bytes);
    copy_to_device(d_offs, offs.data(), off_bytes);
    // The kernel runs on the null stream, and check_sync below waits for it after the copy back.
    launch_logit_penalties_batched(d_logits.as<float>(), d_ids.as<long long>(), d_offs.as<long long>(), rows, n,
                                   static_cast<float>(repetition), static_cast<float>(presence),
                                   static_cast<float>(frequency), d_out.as<float>(), nullptr);
    copy_to_host(out.mutable_data(), d_out, static_cast<size_t>(bytes));
    check_sync("logit_penalties_batched kernel");
    return out;
}

void logit_penalties_batched_launch_py(const DeviceAddress& logits, const DeviceAddress& token_ids,
                                       const DeviceAddress& ids_offsets, const DeviceAddress& out, int rows, int n,
                                       float repetition, float presence, float frequency, uint64_t stream) {
    const uint64_t op = to_device_ptr(out);
    const uint64_t fp = to_device_ptr(ids_offsets);
    const uint64_t ip = to_device_ptr(token_ids);
    const uint64_t lp = to_device_ptr(logits);
    // The offsets pointer delimits each row's ids inside token_ids. As with the other launch
    // forms, nothing is synchronized here.
    launch_logit_penalties_batched(device_ptr<const float>(lp), device_ptr<const long long>(ip),
                                   device_ptr<const long long>(fp), rows, n, repetition, presence, frequency,
                                   device_ptr<float>(op), as_stream(stream));
}

py::array_t<int64_t> decode_step_batched_cpu_py(const F32Array& logits, int rows, int n, const I64Array& ids,
                                                const I64Array& offs, double penalty, double p, double t,
                                                const I64Array& seeds) {
    check_logits_2d(logits, rows, n);
    // The label "sampled_ids" is passed so that CSR errors name this argument.
    check_csr_ids(ids, offs, rows, n, "sampled_ids");
    check_penalty(penalty);
    check_unit_interval("p", p);
    check_temperature(t);
    // One seed is checked per row, against rows.
    check_seeds(seeds, rows);
    // No rows give the empty result before the float32 tests, as in the staged and launch forms.
    if (rows == 0) return to_numpy_i64({});
    // The penalty, p and t are narrowed to float for the reference, which returns one int64 per
    // row.
    return to_numpy_i64(decode_step_batched_ref(span_of(logits), rows, n, span_of(ids), span_of(offs),
                                                static_cast<float>(penalty), static_cast<float>(p),
                                                static_cast<float>(t), span_of(seeds)));
}

}  // namespace

}  // namespace vardomix
