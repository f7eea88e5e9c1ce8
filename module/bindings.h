// Binding pieces shared by the families: the Python-facing argument types, and the registry
// through which each source file hands its functions to init_module, which installs them in
// the order of the module's function table.
#pragma once

#include "python_abi.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vardomix {

namespace py = pybind11;

// Argument types. The declared type decides what Python may pass:
// - DeviceAddress: a Python int (bool and other subclasses too); numpy scalars and None fail.
// - int32_t, int64_t, uint64_t: ints, bools and objects with __index__; floats fail, and so
//   does a value out of range (a negative stream or seed included).
// - float: read as a double and rounded to single precision.
// - bool: None reads as False; objects without a numeric truth value fail.
// - F32Array, I32Array: any array-like, cast as numpy can and made C-contiguous.
// - I64Array, I8Array: only numpy's safe casts, made C-contiguous.
using DeviceAddress = py::int_;
using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using I32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<int64_t, py::array::c_style>;
using I8Array = py::array_t<int8_t, py::array::c_style>;

}  // namespace vardomix

// Every array argument shows as numpy.typing.NDArray[<dtype>] in the signature lines, as the
// documented interface writes them (pybind11 would write the accepted array-likes instead).
namespace pybind11::detail {
#define VARDOMIX_NDARRAY_HINT(Array, T)                                                        \
    template <>                                                                                \
    struct handle_type_name<Array> {                                                           \
        static constexpr auto name = const_name("numpy.typing.NDArray[") +                     \
                                     npy_format_descriptor<T>::name + const_name("]");         \
    };
VARDOMIX_NDARRAY_HINT(::vardomix::F32Array, float)
VARDOMIX_NDARRAY_HINT(::vardomix::I32Array, int32_t)
VARDOMIX_NDARRAY_HINT(::vardomix::I64Array, int64_t)
VARDOMIX_NDARRAY_HINT(::vardomix::I8Array, int8_t)
#undef VARDOMIX_NDARRAY_HINT
}  // namespace pybind11::detail

namespace vardomix {

// Name -> installer. A family registers each of its functions once; init_module installs
// them in table order, so the module's namespace lists them in that order whatever the
// order of the source files.
class Registry {
public:
    using Installer = std::function<void(py::module_&)>;

    void add(std::string name, Installer install) {
        if (!pending_.emplace(name, std::move(install)).second) {
            throw std::logic_error("function registered twice: " + name);
        }
    }

    // The usual case: one m.def with the function's py::arg names and defaults.
    template <class F, class... Extra>
    void def(const char* name, F&& f, const Extra&... extra) {
        add(name, [name, f = std::forward<F>(f), extra...](py::module_& m) {
            m.def(name, f, extra...);
        });
    }

    // Installs the registered functions in `order`, skipping names not registered; a
    // registered name that `order` does not list is an error.
    void install(py::module_& m, std::span<const std::string_view> order) {
        for (std::string_view name : order) {
            auto it = pending_.find(name);
            if (it == pending_.end()) continue;
            it->second(m);
            pending_.erase(it);
        }
        if (!pending_.empty()) {
            throw std::logic_error("function missing from the table: " + pending_.begin()->first);
        }
    }

private:
    std::map<std::string, Installer, std::less<>> pending_;
};

// One registration function per source file, called by init_module in this order.
void register_frame(Registry& reg);
void register_rmsnorm(Registry& reg);
void register_rope(Registry& reg);
void register_activations(Registry& reg);
void register_softmax(Registry& reg);
void register_layernorm(Registry& reg);
void register_topk(Registry& reg);
void register_sampling(Registry& reg);
void register_quantize(Registry& reg);
void register_qgemm(Registry& reg);
void register_attention(Registry& reg);

}  // namespace vardomix
