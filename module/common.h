// Helpers shared by every family: the staged layer's device buffers and copies, CUDA error
// reporting, the launch check, device addresses from Python ints, the stream-capture test and
// float32 result arrays. Header-only so each source file inlines what it uses.
#pragma once

#include <cuda_runtime.h>

#include "python_abi.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vardomix {

namespace py = pybind11;

// Reads (and so clears) the thread's last CUDA error; every failed runtime call has set it.
[[noreturn]] inline void throw_cuda_error(const char* what) {
    const cudaError_t err = cudaGetLastError();
    throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
}

// The last step of every staged form.
inline void check_sync(const char* what) {
    if (cudaDeviceSynchronize() == cudaSuccess) return;
    const cudaError_t err = cudaGetLastError();
    throw std::runtime_error(std::string(what) + " failed: " + cudaGetErrorString(err));
}

// The launch check, run once a host entry has enqueued its launch group. It also reports an
// error that an earlier call left behind, since the runtime keeps it until it is read.
inline void check_cuda_error(const char* what) {
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) {
        throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
    }
}

// Owner of one staged-layer device allocation; a size of 0 allocates nothing.
class DeviceBuffer {
public:
    explicit DeviceBuffer(uint64_t bytes) {
        if (bytes == 0) return;
        void* p = nullptr;
        if (cudaMalloc(&p, static_cast<size_t>(bytes)) != cudaSuccess) {
            throw_cuda_error("cudaMalloc failed");
        }
        ptr_ = p;
    }
    ~DeviceBuffer() {
        if (ptr_ != nullptr) (void)cudaFree(ptr_);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    DeviceBuffer(DeviceBuffer&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
        if (this != &other) {
            if (ptr_ != nullptr) (void)cudaFree(ptr_);
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }

    void* get() const { return ptr_; }
    template <class T>
    T* as() const {
        return static_cast<T*>(ptr_);
    }

private:
    void* ptr_ = nullptr;
};

inline void copy_to_device(const DeviceBuffer& dst, const void* src, size_t bytes) {
    if (bytes == 0) return;
    if (cudaMemcpy(dst.get(), src, bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
        throw_cuda_error("H2D copy failed");
    }
}

inline void copy_to_host(void* dst, const DeviceBuffer& src, size_t bytes) {
    if (bytes == 0) return;
    if (cudaMemcpy(dst, src.get(), bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
        throw_cuda_error("D2H copy failed");
    }
}

// A device address from Python. A negative value or one beyond 64 bits leaves CPython's
// OverflowError set; it propagates before the caller has made any CUDA call.
inline uint64_t to_device_ptr(const py::int_& value) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return static_cast<uint64_t>(v);
}

// None is the null address; any other object goes through int(), whose errors pass unchanged.
inline uint64_t optional_device_ptr(const py::object& value) {
    if (value.is_none()) return 0;
    return to_device_ptr(py::int_(value));
}

template <class T>
inline T* device_ptr(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

inline cudaStream_t as_stream(uint64_t handle) {
    return reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(handle));
}

// Only an active capture counts: an invalidated one behaves like none, and a failed query is
// cleared so that it cannot surface in a later launch check.
inline bool stream_is_capturing(cudaStream_t stream) {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
    }
    return status == cudaStreamCaptureStatusActive;
}

inline std::vector<py::ssize_t> shape_of(const py::array& a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

inline int64_t element_count(const py::array& a) { return static_cast<int64_t>(a.size()); }

// The staged frame of an elementwise op over a C-contiguous float32 array: `launch(in, out, n)`
// enqueues the host entry on stream 0 between the two copies.
template <class Launch>
py::array_t<float> run_staged_elementwise(const py::array& x, Launch launch) {
    py::array_t<float> out(shape_of(x));
    const int64_t n = element_count(x);
    if (n == 0) return out;
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    DeviceBuffer d_in(bytes);
    DeviceBuffer d_out(bytes);
    copy_to_device(d_in, x.data(), bytes);
    launch(d_in.as<const float>(), d_out.as<float>(), n);
    float* dst = out.mutable_data();
    copy_to_host(dst, d_out, bytes);
    check_sync("elementwise kernel");
    return out;
}

// The caller guarantees values.size() equals the product of the extents.
inline py::array_t<float> to_numpy_f32(const std::vector<float>& values,
                                       const std::vector<int64_t>& shape) {
    py::array_t<float> out(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    if (!values.empty()) {
        std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
    }
    return out;
}

}  // namespace vardomix
