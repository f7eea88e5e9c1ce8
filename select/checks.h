// Argument checks and conversions shared by the selection, sampling and penalty functions.
// Each throws std::invalid_argument (ValueError) with a fixed text before any host entry runs.
#pragma once

#include "module/bindings.h"
#include "module/common.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardomix {

inline py::array_t<int64_t> to_numpy_i64(const std::vector<int64_t>& values) {
    py::array_t<int64_t> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(values.size())});
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(int64_t));
    return out;
}

inline std::vector<float> to_vector_f32(const F32Array& a) {
    return std::vector<float>(a.data(), a.data() + a.size());
}

inline std::vector<int64_t> to_vector_i64(const I64Array& a) {
    return std::vector<int64_t>(a.data(), a.data() + a.size());
}

// The array's own memory, for the references that only read it.
inline std::span<const float> span_of(const F32Array& a) {
    return {a.data(), static_cast<size_t>(a.size())};
}

inline std::span<const int64_t> span_of(const I64Array& a) {
    return {a.data(), static_cast<size_t>(a.size())};
}

inline void check_logits_2d(const F32Array& logits, int rows, int n) {
    if (logits.ndim() != 2) throw std::invalid_argument("logits must be 2-D");
    if (rows < 0) throw std::invalid_argument("rows must be >= 0");
    if (n <= 0) throw std::invalid_argument("sample of empty logits");
    if (logits.shape(0) != rows || logits.shape(1) != n) {
        throw std::invalid_argument("logits shape must be [rows, n]");
    }
}

inline void check_seeds(const I64Array& seeds, int rows) {
    if (seeds.size() != static_cast<py::ssize_t>(rows)) {
        throw std::invalid_argument("seeds must have one entry per row");
    }
}

inline void check_unit_interval(const std::string& name, double x) {
    if (!(x > 0.0 && x <= 1.0)) throw std::invalid_argument(name + " must be in (0, 1]");
}

inline void check_temperature(double t) {
    if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
}

// Token-id lists per row: row r owns ids[offsets[r], offsets[r + 1]).
inline void check_csr_ids(const I64Array& ids, const I64Array& offsets, int rows, int vocab,
                          const std::string& name) {
    const int64_t m = static_cast<int64_t>(ids.size());
    if (static_cast<int64_t>(offsets.size()) != static_cast<int64_t>(rows) + 1) {
        throw std::invalid_argument(name + " offsets must have rows + 1 entries");
    }
    const std::string ends = name + " offsets must start at 0 and end at its length";
    if (offsets.size() == 0) throw std::invalid_argument(ends);
    // One-index element access: a multi-dimensional array raises the binding library's
    // IndexError here.
    if (offsets.at(0) != 0) throw std::invalid_argument(ends);
    if (offsets.at(rows) != m) throw std::invalid_argument(ends);
    for (py::ssize_t i = 1; i <= rows; ++i) {
        if (offsets.at(i) < offsets.at(i - 1)) {
            throw std::invalid_argument(name + " offsets must be non-decreasing");
        }
    }
    const int64_t* id = ids.data();
    for (int64_t j = 0; j < m; ++j) {
        if (id[j] < 0 || id[j] >= vocab) throw std::invalid_argument(name + " entries must be in [0, vocab)");
    }
}

// The device-address conversion for a borrowed handle; the caller keeps its own reference.
inline uint64_t to_device_ptr(py::handle value) {
    return to_device_ptr(py::reinterpret_borrow<py::int_>(value));
}

}  // namespace vardomix
