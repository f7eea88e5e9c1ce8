// Types of the simulated CUDA runtime: error codes, handles, enums, dim3 and the vector types.
#pragma once

#include <cstddef>
#include <cstdint>

// The codes are set explicitly and leave gaps (4 to 9, 21 to 35), so code that checks or prints
// them must use these names and not assume a dense range; cudaSuccess is 0, so a zero result means
// no error.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalState = 401,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorAssert = 710,
    cudaErrorMisalignedAddress = 716,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorStreamCaptureUnsupported = 900,
    cudaErrorStreamCaptureInvalidated = 901,
    cudaErrorStreamCaptureMerge = 902,
    cudaErrorStreamCaptureUnmatched = 903,
    cudaErrorStreamCaptureUnjoined = 904,
    cudaErrorStreamCaptureIsolation = 905,
    cudaErrorStreamCaptureImplicit = 906,
    cudaErrorStreamCaptureWrongThread = 908,
    cudaErrorUnknown = 999,
};
// The typedef lets C-style code write cudaError_t without the enum keyword.
typedef enum cudaError cudaError_t;

// Each handle points to a struct that is only declared, never defined, so handles are opaque and
// distinct types: passing an event where a stream is expected does not compile.
typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;
typedef struct CUgraph_st* cudaGraph_t;
typedef struct CUgraphExec_st* cudaGraphExec_t;
typedef struct CUgraphNode_st* cudaGraphNode_t;
// This is only a forward declaration, so the type can be used through pointers only.
struct cudaGraphEdgeData;

// These special streams are small nonzero sentinel pointers, not objects, so they must never be
// dereferenced; the null stream (0) stays distinct from both.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
// The event flags are separate bits that may be ORed together, e.g. cudaEventBlockingSync |
// cudaEventDisableTiming gives 0x03.
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
// The host-allocation flags are separate bits as well: cudaHostAllocPortable | cudaHostAllocMapped
// gives 0x03, and the default of 0 sets none.
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaStreamCaptureStatus {
    cudaStreamCaptureStatusNone = 0,
    cudaStreamCaptureStatusActive = 1,
    cudaStreamCaptureStatusInvalidated = 2,
};

enum cudaStreamCaptureMode {
    cudaStreamCaptureModeGlobal = 0,
    cudaStreamCaptureModeThreadLocal = 1,
    cudaStreamCaptureModeRelaxed = 2,
};

// Attribute numbers have gaps (9 after 8, then 16, 75), so they cannot index a dense array
// directly.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// uint3 is a plain aggregate with no defaults, unlike dim3, so every field must be given.
struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    // Omitted dimensions default to 1, so dim3(256) is 256x1x1 and dim3() is 1x1x1. The
    // constructor is not explicit, so a bare unsigned converts to a dim3 implicitly.
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
    // This conversion and the operator below let uint3 and dim3 be passed for each other, in
    // constant expressions too.
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

// Vector types with the alignment the hardware requires for their loads and stores.
#define VXSIM_VEC2(name, T, align)                                                  \
    struct alignas(align) name {                                                    \
        T x, y;                                                                     \
    };                                                                              \
    inline name make_##name(T x, T y) { return name{x, y}; }
// VEC3 has no alignas, so the struct takes its element's alignment: int3 is 12 bytes, aligned to
// 4.
#define VXSIM_VEC3(name, T)                                                         \
    struct name {                                                                   \
        T x, y, z;                                                                  \
    };                                                                              \
    inline name make_##name(T x, T y, T z) { return name{x, y, z}; }
// With alignas equal to its size, float4 is 16 bytes aligned to 16, so one vector spans no
// alignment boundary.
#define VXSIM_VEC4(name, T, align)                                                  \
    struct alignas(align) name {                                                    \
        T x, y, z, w;                                                               \
    };                                                                              \
    inline name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

// Each line expands to a struct and its make_ helper. Every alignment given here equals the
// struct's total size, e.g. short2 is 2x2=4 and double2 is 2x8=16.
VXSIM_VEC2(char2, signed char, 2)
VXSIM_VEC4(char4, signed char, 4)
VXSIM_VEC2(uchar2, unsigned char, 2)
VXSIM_VEC4(uchar4, unsigned char, 4)
VXSIM_VEC2(short2, short, 4)
VXSIM_VEC4(short4, short, 8)
VXSIM_VEC2(ushort2, unsigned short, 4)
VXSIM_VEC4(ushort4, unsigned short, 8)
VXSIM_VEC2(int2, int, 8)
VXSIM_VEC3(int3, int)
VXSIM_VEC4(int4, int, 16)
VXSIM_VEC2(uint2, unsigned int, 8)
VXSIM_VEC4(uint4, unsigned int, 16)
VXSIM_VEC2(float2, float, 8)
VXSIM_VEC3(float3, float)
VXSIM_VEC4(float4, float, 16)
VXSIM_VEC2(longlong2, long long, 16)
VXSIM_VEC2(ulonglong2, unsigned long long, 16)
VXSIM_VEC2(double2, double, 16)
inline uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }

#undef VXSIM_VEC2
#undef VXSIM_VEC3
#undef VXSIM_VEC4
