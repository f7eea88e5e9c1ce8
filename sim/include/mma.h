// Warp matrix multiply-accumulate of the simulator: nvcuda::wmma for 8-bit integers, 16x16x16,
// with int32 accumulators. Each lane holds the whole tile, but in a private order that differs
// by fragment kind and by lane: code that treats fragment elements uniformly (fill, scale, loop
// over num_elements) behaves as on the device, while code that indexes x[] as if it knew which
// element sits where reads the wrong ones, as it would on the device.
// Loads, stores and mma_sync are warp-collective: the whole warp must meet in them, so a
// divergent call is reported as the deadlock or fault it would be on the device. They do not
// order the lanes' memory accesses (only __syncwarp and the like do), and which lane of the warp
// loads or stores which element of a tile is unspecified: for the race detector every element
// is any lane's, so a lane that reads a stored tile, or writes one that is to be loaded, needs a
// __syncwarp between it and the tile operation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "vxsim_device.h"

namespace nvcuda {
namespace wmma {

struct row_major;
struct col_major;
struct matrix_a;
struct matrix_b;
struct accumulator;
namespace precision {
struct tf32;
}
namespace experimental {
namespace precision {
struct u4;
struct s4;
struct b1;
}  // namespace precision
}  // namespace experimental

enum layout_t { mem_row_major, mem_col_major };

template <typename T, int size>
struct alignas(8) __frag_base {
    enum { num_elements = size };
    enum { num_storage_elements = size };
    typedef T element_type;
    typedef T storage_element_type;
    T x[size];
};

template <typename FragEleType, int size>
inline void fill_fragment(__frag_base<FragEleType, size>& f, const FragEleType& v) {
    for (int i = 0; i < size; ++i) f.x[i] = v;
}

template <typename Use, int m, int n, int k, typename T, typename Layout = void>
class fragment;

constexpr int kTile = 16;
constexpr int kTileElements = kTile * kTile;

#define VXSIM_WMMA_INT8_FRAGMENTS(T)                                                              \
    template <>                                                                                   \
    class fragment<matrix_a, 16, 16, 16, T, row_major> : public __frag_base<T, kTileElements> {}; \
    template <>                                                                                   \
    class fragment<matrix_a, 16, 16, 16, T, col_major> : public __frag_base<T, kTileElements> {}; \
    template <>                                                                                   \
    class fragment<matrix_b, 16, 16, 16, T, row_major> : public __frag_base<T, kTileElements> {}; \
    template <>                                                                                   \
    class fragment<matrix_b, 16, 16, 16, T, col_major> : public __frag_base<T, kTileElements> {};
VXSIM_WMMA_INT8_FRAGMENTS(signed char)
VXSIM_WMMA_INT8_FRAGMENTS(unsigned char)
#undef VXSIM_WMMA_INT8_FRAGMENTS
template <>
class fragment<accumulator, 16, 16, 16, int> : public __frag_base<int, kTileElements> {};

namespace detail {

// Where tile element (r, c) is stored: an odd multiplier and an offset make a permutation of the
// 256 slots, the offset taken from the fragment kind and the calling lane.
template <typename Use>
constexpr unsigned kKindSalt = std::is_same_v<Use, matrix_a> ? 0x35u
                               : std::is_same_v<Use, matrix_b> ? 0x6bu : 0x91u;

// The simulator's own bookkeeping below (which lane runs, where an element sits, the tile
// product on the lane's copies) is not kernel memory traffic, so it carries no access checks:
// on the device all of it happens in registers.
[[gnu::no_sanitize("thread")]] inline unsigned calling_lane() {
    return ::vxsim::tls_current ? ::vxsim::tls_current->linear_tid % 32 : 0;
}

template <typename Use>
[[gnu::no_sanitize("thread")]] inline int slot_of(unsigned lane, int r, int c) {
    const unsigned logical = static_cast<unsigned>(r * kTile + c);
    return static_cast<int>((logical * 167u + kKindSalt<Use> + lane * 29u) % kTileElements);
}

// Tile element (r, c) lies at line * ldm + i of its memory: 16 lines (rows of a row-major tile,
// columns of a column-major one) of 16 consecutive elements.
template <bool ROW>
[[gnu::no_sanitize("thread")]] inline void element_of(unsigned line, unsigned i, int& r, int& c) {
    r = ROW ? int(line) : int(i);
    c = ROW ? int(i) : int(line);
}

// Each lane's copy of the whole tile into its fragment. The warp's access, for the checks, comes
// first, from the kernel's own code, so that a report names the kernel's line.
template <typename Use, bool ROW, typename T>
[[gnu::no_sanitize("thread")]] inline void load_tile(T* x, const T* p, unsigned ldm) {
    const unsigned lane = calling_lane();
    for (unsigned line = 0; line < unsigned(kTile); ++line)
        for (unsigned i = 0; i < unsigned(kTile); ++i) {
            int r, c;
            element_of<ROW>(line, i, r, c);
            x[slot_of<Use>(lane, r, c)] = p[size_t(line) * ldm + i];
        }
}

// Every lane holds the whole tile; lane l writes half a line of it (line l / 2, from (l % 2) * 8),
// so that together they write it once.
template <bool ROW>
[[gnu::no_sanitize("thread")]] inline void store_tile(int* p, const int* x, unsigned ldm) {
    const unsigned lane = calling_lane(), line = lane / 2, first = (lane % 2) * 8;
    for (unsigned i = first; i < first + 8; ++i) {
        int r, c;
        element_of<ROW>(line, i, r, c);
        p[size_t(line) * ldm + i] = x[slot_of<accumulator>(lane, r, c)];
    }
}

}  // namespace detail

template <typename Use, typename T, typename Layout>
inline void load_matrix_sync(fragment<Use, 16, 16, 16, T, Layout>& a, const T* p, unsigned ldm) {
    static_assert(std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>);
    ::vxsim::wmma_tile(p, ldm, sizeof(T), false);
    detail::load_tile<Use, std::is_same_v<Layout, row_major>>(a.x, p, ldm);
}

inline void load_matrix_sync(fragment<accumulator, 16, 16, 16, int>& a, const int* p, unsigned ldm,
                             layout_t layout) {
    ::vxsim::wmma_tile(p, ldm, sizeof(int), false);
    if (layout == mem_row_major) detail::load_tile<accumulator, true>(a.x, p, ldm);
    else detail::load_tile<accumulator, false>(a.x, p, ldm);
}

inline void store_matrix_sync(int* p, const fragment<accumulator, 16, 16, 16, int>& a, unsigned ldm,
                              layout_t layout) {
    ::vxsim::wmma_tile(p, ldm, sizeof(int), true);
    if (layout == mem_row_major) detail::store_tile<true>(p, a.x, ldm);
    else detail::store_tile<false>(p, a.x, ldm);
}

namespace detail {

// d = a * b + c on the lane's copies of the tiles; d may be c.
template <typename T>
[[gnu::no_sanitize("thread")]] inline void tile_product(int* d, const T* a, const T* b, const int* c,
                                                                bool satf) {
    const unsigned lane = calling_lane();
    // Unscrambled once, so the product loop reads plain row-major tiles.
    int ta[kTileElements], tb[kTileElements], out[kTileElements];
    for (int r = 0; r < kTile; ++r)
        for (int col = 0; col < kTile; ++col) {
            ta[r * kTile + col] = a[slot_of<matrix_a>(lane, r, col)];
            tb[r * kTile + col] = b[slot_of<matrix_b>(lane, r, col)];
        }
    for (int i = 0; i < kTile; ++i) {
        for (int j = 0; j < kTile; ++j) {
            int64_t sum = c[slot_of<accumulator>(lane, i, j)];
            for (int k = 0; k < kTile; ++k)
                sum += static_cast<int64_t>(ta[i * kTile + k]) * tb[k * kTile + j];
            if (satf) {
                sum = sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : sum);
                out[i * kTile + j] = static_cast<int>(sum);
            } else {
                out[i * kTile + j] = static_cast<int>(static_cast<uint32_t>(sum));
            }
        }
    }
    for (int r = 0; r < kTile; ++r)
        for (int col = 0; col < kTile; ++col) d[slot_of<accumulator>(lane, r, col)] = out[r * kTile + col];
}

}  // namespace detail

// d = a * b + c with exact integer products. The int32 sum wraps, or with `satf` saturates.
template <typename T, typename LayoutA, typename LayoutB>
inline void mma_sync(fragment<accumulator, 16, 16, 16, int>& d,
                     const fragment<matrix_a, 16, 16, 16, T, LayoutA>& a,
                     const fragment<matrix_b, 16, 16, 16, T, LayoutB>& b,
                     const fragment<accumulator, 16, 16, 16, int>& c, bool satf = false) {
    static_assert(std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>);
    ::vxsim::wmma_tile(nullptr, 0, 0, false);  // the warp meets; no memory is touched
    detail::tile_product(d.x, a.x, b.x, c.x, satf);
}

}  // namespace wmma
}  // namespace nvcuda
