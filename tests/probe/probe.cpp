// Test-only module: one identity function per argument type of the binding layer, and the
// shared helpers that the families will reach only later. Each returns what the body received.

#include "module/bindings.h"
#include "module/common.h"
#include "tests/probe/oracles.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace vardomix;

namespace {

template <class Array>
py::tuple describe(const Array& a) {
    // Returns the array object itself with its dtype and whether its C-contiguous flag is set, so
    // a test can see what the binding's conversion produced from a given Python input.
    return py::make_tuple(a, a.dtype(), (a.flags() & py::array::c_style) != 0);
}

// Shared between the legacy_memsets loop, which runs with the interpreter lock released, and
// stop_legacy_memsets, which another Python thread can call meanwhile; atomic so that thread's
// store is seen by the loop.
std::atomic<bool> legacy_stop{false};

// Copies the array's elements into a vector, since the oracles take std::vector and keep a
// reference to it while they sample.
std::vector<float> values_of(const F32Array& a) { return std::vector<float>(a.data(), a.data() + a.size()); }

// Turns a selection result into two 1-D NumPy arrays of equal length (float32 values, int64
// indices); k = 0 gives two empty arrays.
py::tuple as_arrays(const vxoracle::TopkResult& r) {
    py::array_t<float> vals(static_cast<py::ssize_t>(r.vals.size()));
    py::array_t<int64_t> idxs(static_cast<py::ssize_t>(r.idxs.size()));
    std::copy(r.vals.begin(), r.vals.end(), vals.mutable_data());
    std::copy(r.idxs.begin(), r.idxs.end(), idxs.mutable_data());
    return py::make_tuple(vals, idxs);
}

// The parameter and temperature are narrowed to float here, so the oracles range-check the
// single-precision value: 1.0000000001 rounds to 1.0f and passes the (0, 1] check.
int64_t oracle_sample(const std::string& method, const F32Array& x, double param, double t, uint64_t seed) {
    const std::vector<float> v = values_of(x);
    const float p = static_cast<float>(param), tf = static_cast<float>(t);
    if (method == "topp") return vxoracle::sample_topp_ref(v, p, tf, seed);
    // topk truncates the double toward zero, so a param of 2.9 keeps two tokens and 0.5 becomes 0,
    // which check_topk rejects.
    if (method == "topk") return vxoracle::sample_topk_ref(v, static_cast<int>(param), tf, seed);
    if (method == "minp") return vxoracle::sample_minp_ref(v, p, tf, seed);
    if (method == "topa") return vxoracle::sample_topa_ref(v, p, tf, seed);
    if (method == "nsigma") return vxoracle::sample_nsigma_ref(v, p, tf, seed);
    if (method == "tfs") return vxoracle::sample_tfs_ref(v, p, tf, seed);
    if (method == "eta") return vxoracle::sample_eta_ref(v, p, tf, seed);
    if (method == "typical") return vxoracle::sample_typical_ref(v, p, tf, seed);
    // Any other method name ends up here, so a misspelt name raises instead of silently choosing a
    // sampler.
    throw std::invalid_argument("no such method: " + method);
}

}  // namespace

PYBIND11_MODULE(_vxprobe, m, py::multiple_interpreters::not_supported()) {
    m.def("address", [](const DeviceAddress& v) { return to_device_ptr(v); }, py::arg("v"));
    m.def("optional_address", [](const py::object& v) { return optional_device_ptr(v); },
          py::arg("v"));
    m.def("int32", [](int32_t v) { return v; }, py::arg("v"));
    m.def("int64", [](int64_t v) { return v; }, py::arg("v"));
    m.def("uint64", [](uint64_t v) { return v; }, py::arg("v"));
    m.def("double", [](double v) { return v; }, py::arg("v"));
    m.def("float32", [](float v) { return v; }, py::arg("v"));
    m.def("boolean", [](bool v) { return v; }, py::arg("v"));
    m.def("object", [](const py::object& v) { return v; }, py::arg("v"));
    m.def("sequence", [](const py::sequence& v) { return py::len(v); }, py::arg("v"));
    m.def("f32_array", [](const F32Array& a) { return describe(a); }, py::arg("a"));
    m.def("i32_array", [](const I32Array& a) { return describe(a); }, py::arg("a"));
    m.def("i64_array", [](const I64Array& a) { return describe(a); }, py::arg("a"));
    m.def("i8_array", [](const I8Array& a) { return describe(a); }, py::arg("a"));

    m.def("to_numpy_f32", [](const std::vector<float>& values, const std::vector<int64_t>& shape) {
        return to_numpy_f32(values, shape);
    }, py::arg("values"), py::arg("shape"));
    m.def("stream_is_capturing", [](uint64_t stream) {
        return stream_is_capturing(as_stream(stream));
    }, py::arg("stream"));
    // Two buffers in a row, as a staged call makes them; the second may fail.
    m.def("device_buffers", [](uint64_t first, uint64_t second) {
        // Constructed in order; if the second constructor throws, unwinding destroys the first
        // before the exception reaches Python.
        DeviceBuffer a(first);
        DeviceBuffer b(second);
        // Both buffers are destroyed as the lambda returns, so the tuple carries only the integers
        // get() gave.
        return py::make_tuple(reinterpret_cast<uintptr_t>(a.get()),
                              reinterpret_cast<uintptr_t>(b.get()));
    }, py::arg("first"), py::arg("second"));
    m.def("check_sync", [](const char* what) { check_sync(what); }, py::arg("what"));
    // Registers trivial functions under `registered`, installs them on a fresh module in
    // `order`, and returns the names in the order the module lists them.
    m.def("install", [](const std::vector<std::string>& registered,
                        const std::vector<std::string>& order) {
        // A fresh module has only dunder attributes, so every other name found afterwards was
        // added by install.
        py::module_ target = py::module_::import("types").attr("ModuleType")("scratch");
        Registry reg;
        for (const std::string& name : registered) {
            // Each registered function returns 0; the name is captured by value because the loop
            // variable does not outlive the loop.
            reg.add(name, [name](py::module_& mod) { mod.def(name.c_str(), [] { return 0; }); });
        }
        // The views point into `order`'s strings, which stay alive for the whole install call.
        const std::vector<std::string_view> views(order.begin(), order.end());
        reg.install(target, views);
        py::list names;
        // A module's __dict__ keeps insertion order, so this list is the order in which install
        // defined the functions.
        for (auto item : target.attr("__dict__").cast<py::dict>()) {
            const auto key = item.first.cast<std::string>();
            if (key.rfind("__", 0) != 0) names.append(key);
        }
        return names;
    }, py::arg("registered"), py::arg("order"));
    m.def("check_cuda_error", [](const char* what) { check_cuda_error(what); }, py::arg("what"));
    // Work on the legacy stream from a thread that does not hold the interpreter lock, as an
    // engine's other threads would: memsets until stop_legacy_memsets() or the time limit.
    // Returns (memsets made, memsets refused).
    m.def("legacy_memsets", [](uint64_t ptr, size_t bytes, double seconds) {
        // Nothing in the loop touches Python objects, so the lock can stay released until the
        // function returns its pair.
        py::gil_scoped_release unlocked;
        // Cleared on entry so that a stop left over from an earlier run does not end this one
        // immediately.
        legacy_stop = false;
        // A zero or negative duration makes the loop never run, giving (0, 0).
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int made = 0, refused = 0;
        while (!legacy_stop && std::chrono::steady_clock::now() < end) {
            ++made;
            // Any non-success result counts as a refusal; the loop carries on rather than raising.
            if (cudaMemset(reinterpret_cast<void*>(ptr), 0, bytes) != cudaSuccess) {
                (void)cudaGetLastError();
                ++refused;
            }
        }
        return std::make_pair(made, refused);
    }, py::arg("ptr"), py::arg("bytes"), py::arg("seconds"));
    // Ends a running legacy_memsets loop at its next check, at most one memset later.
    m.def("stop_legacy_memsets", [] { legacy_stop = true; });

    // The plain selection passes and whole-row-sort samplers (tests/probe/oracles.h), which
    // the module's references must match exactly.
    m.def("oracle_argmax", [](const F32Array& x) { return vxoracle::argmax_ref(values_of(x)); }, py::arg("x"));
    m.def("oracle_topk", [](const F32Array& x, int64_t k) { return as_arrays(vxoracle::topk_ref(values_of(x), k)); },
          py::arg("x"), py::arg("k"));
    // As in oracle_sample, p is narrowed to float before topp_ref checks its range.
    m.def("oracle_topp", [](const F32Array& x, double p) {
        return as_arrays(vxoracle::topp_ref(values_of(x), static_cast<float>(p)));
    }, py::arg("x"), py::arg("p"));
    m.def("oracle_sample", &oracle_sample, py::arg("method"), py::arg("logits"), py::arg("param"),
          py::arg("t"), py::arg("seed"));
}
