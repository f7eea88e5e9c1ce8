// Test-only module: one identity function per argument type of the binding layer, and the
// shared helpers that the families will reach only later. Each returns what the body received.

#include "module/bindings.h"
#include "module/common.h"

#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace vardomix;

namespace {

template <class Array>
py::tuple describe(const Array& a) {
    return py::make_tuple(a, a.dtype(), (a.flags() & py::array::c_style) != 0);
}

std::atomic<bool> legacy_stop{false};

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
        DeviceBuffer a(first);
        DeviceBuffer b(second);
        return py::make_tuple(reinterpret_cast<uintptr_t>(a.get()),
                              reinterpret_cast<uintptr_t>(b.get()));
    }, py::arg("first"), py::arg("second"));
    m.def("check_sync", [](const char* what) { check_sync(what); }, py::arg("what"));
    // Registers trivial functions under `registered`, installs them on a fresh module in
    // `order`, and returns the names in the order the module lists them.
    m.def("install", [](const std::vector<std::string>& registered,
                        const std::vector<std::string>& order) {
        py::module_ target = py::module_::import("types").attr("ModuleType")("scratch");
        Registry reg;
        for (const std::string& name : registered) {
            reg.add(name, [name](py::module_& mod) { mod.def(name.c_str(), [] { return 0; }); });
        }
        const std::vector<std::string_view> views(order.begin(), order.end());
        reg.install(target, views);
        py::list names;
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
        py::gil_scoped_release unlocked;
        legacy_stop = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int made = 0, refused = 0;
        while (!legacy_stop && std::chrono::steady_clock::now() < end) {
            ++made;
            if (cudaMemset(reinterpret_cast<void*>(ptr), 0, bytes) != cudaSuccess) {
                (void)cudaGetLastError();
                ++refused;
            }
        }
        return std::make_pair(made, refused);
    }, py::arg("ptr"), py::arg("bytes"), py::arg("seconds"));
    m.def("stop_legacy_memsets", [] { legacy_stop = true; });
}
