// Warp matrix multiply-accumulate of the simulator: nvcuda::wmma for 8-bit integers, 16x16x16,
// with int32 accumulators. Each lane holds the whole tile, but in a private order that differs
// by fragment kind and by lane: code that treats fragment elements uniformly (fill, scale, loop
// over num_elements) behaves as on the device, while code that indexes x[] as if it knew which
// element sits where reads the wrong ones, as it would on the device.
// Loads, stores and mma_sync are warp-collective: they begin with a full-warp __syncwarp, so a
// divergent call is reported as the deadlock or fault it would be on the device.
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
[[gnu::no_sanitize("kernel-address")]] inline unsigned calling_lane() {
    return ::vxsim::tls_current ? ::vxsim::tls_current->linear_tid % 32 : 0;
}

template <typename Use>
[[gnu::no_sanitize("kernel-address")]] inline int slot_of(unsigned lane, int r, int c) {
    const unsigned logical = static_cast<unsigned>(r * kTile + c);
    return static_cast<int>((logical * 167u + kKindSalt<Use> + lane * 29u) % kTileElements);
}

// Misuse that the hardware turns into a fault or garbage is a programming error here.
[[noreturn]] inline void fail(const char* what, const void* p, unsigned ldm) {
    std::fprintf(stderr, "vxsim: wmma %s (pointer %p, ldm %u)\n", what, p, ldm);
    std::abort();
}

// The tile pointer must be 256-bit aligned and the stride a multiple of 16 bytes.
template <typename T>
inline void check_tile(const char* op, const T* p, unsigned ldm) {
    if (reinterpret_cast<uintptr_t>(p) % 32 != 0) fail(op, p, ldm);
    if ((ldm * sizeof(T)) % 16 != 0 || ldm < static_cast<unsigned>(kTile)) fail(op, p, ldm);
}

// The warp's lanes share a tile's memory accesses. The tile's memory is 16 lines (rows of a
// row-major tile, columns of a column-major one) of 16 consecutive elements; lane l loads and
// stores the 8 elements of line l / 2 from (l % 2) * 8, one access of its own, so each element
// is one lane's, as on the device, and a store is not 32 racing copies. Each lane still needs
// the whole tile in its fragment, and takes the other lanes' elements without an access of its own.
struct Share {
    unsigned lane, line, first;
    Share() : lane(calling_lane()), line(lane / 2), first((lane % 2) * 8) {}
};

template <typename T>
struct alignas(sizeof(T) * 8 < 16 ? sizeof(T) * 8 : 16) Chunk {
    T v[8];
};

// Tile element (r, c) lies at line * ldm + i of its memory.
template <bool ROW>
[[gnu::no_sanitize("kernel-address")]] inline void element_of(unsigned line, unsigned i, int& r, int& c) {
    r = ROW ? int(line) : int(i);
    c = ROW ? int(i) : int(line);
}

template <typename Use, bool ROW, typename T>
[[gnu::no_sanitize("kernel-address")]] inline void gather_others(T* x, const T* p, unsigned ldm,
                                                                 const Share& own) {
    for (unsigned line = 0; line < unsigned(kTile); ++line)
        for (unsigned i = 0; i < unsigned(kTile); ++i) {
            if (line == own.line && i / 8 == own.first / 8) continue;
            int r, c;
            element_of<ROW>(line, i, r, c);
            x[slot_of<Use>(own.lane, r, c)] = p[size_t(line) * ldm + i];
        }
}

template <typename Use, bool ROW, typename T>
inline void load_tile(T* x, const T* p, unsigned ldm) {
    const Share own;
    const Chunk<T> mine = *reinterpret_cast<const Chunk<T>*>(p + size_t(own.line) * ldm + own.first);
    for (unsigned i = 0; i < 8; ++i) {
        int r, c;
        element_of<ROW>(own.line, own.first + i, r, c);
        x[slot_of<Use>(own.lane, r, c)] = mine.v[i];
    }
    gather_others<Use, ROW>(x, p, ldm, own);
}

}  // namespace detail

template <typename Use, typename T, typename Layout>
inline void load_matrix_sync(fragment<Use, 16, 16, 16, T, Layout>& a, const T* p, unsigned ldm) {
    static_assert(std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>);
    __syncwarp(0xffffffffu);
    detail::check_tile("load_matrix_sync: misaligned tile or bad ldm", p, ldm);
    detail::load_tile<Use, std::is_same_v<Layout, row_major>>(a.x, p, ldm);
}

inline void load_matrix_sync(fragment<accumulator, 16, 16, 16, int>& a, const int* p, unsigned ldm,
                             layout_t layout) {
    __syncwarp(0xffffffffu);
    detail::check_tile("load_matrix_sync: misaligned tile or bad ldm", p, ldm);
    if (layout == mem_row_major) detail::load_tile<accumulator, true>(a.x, p, ldm);
    else detail::load_tile<accumulator, false>(a.x, p, ldm);
}

// Every lane holds the same tile, so the lanes' shares together store all of it.
inline void store_matrix_sync(int* p, const fragment<accumulator, 16, 16, 16, int>& a, unsigned ldm,
                              layout_t layout) {
    __syncwarp(0xffffffffu);
    detail::check_tile("store_matrix_sync: misaligned tile or bad ldm", p, ldm);
    const detail::Share own;
    detail::Chunk<int> mine;
    for (unsigned i = 0; i < 8; ++i) {
        int r, c;
        if (layout == mem_row_major) detail::element_of<true>(own.line, own.first + i, r, c);
        else detail::element_of<false>(own.line, own.first + i, r, c);
        mine.v[i] = a.x[detail::slot_of<accumulator>(own.lane, r, c)];
    }
    *reinterpret_cast<detail::Chunk<int>*>(p + size_t(own.line) * ldm + own.first) = mine;
}

namespace detail {

// d = a * b + c on the lane's copies of the tiles; d may be c.
template <typename T>
[[gnu::no_sanitize("kernel-address")]] inline void tile_product(int* d, const T* a, const T* b, const int* c,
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
    __syncwarp(0xffffffffu);
    detail::tile_product(d.x, a.x, b.x, c.x, satf);
}

}  // namespace wmma
}  // namespace nvcuda
