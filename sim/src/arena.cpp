#include "arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "util.h"

namespace vxsim::history {

namespace {
constexpr size_t kChunk = size_t(1) << 20;
// What stays resident of the kept chunk between uses: enough for the few spills of most
// launches and blocks, a bound on what a worker keeps after a launch that spilled much more.
constexpr size_t kKeptResident = size_t(64) << 10;
}

void* Arena::alloc(size_t bytes) {
    bytes = (bytes + 15) & ~size_t(15);
    if (const size_t k = bytes / 16; k < kFreeSizes && free_[k]) {
        void* r = free_[k];
        free_[k] = *static_cast<void**>(r);
        return r;
    }
    if (bytes > left_) {
        const size_t size = std::max(kChunk, bytes);
        char* p = static_cast<char*>(map_zeroed(size));
        if (!p) std::abort();  // the simulator cannot go on without its history
        if (nchunks_ == capchunks_) {
            capchunks_ = capchunks_ ? capchunks_ * 2 : 16;
            chunks_ = static_cast<Chunk*>(std::realloc(chunks_, capchunks_ * sizeof(Chunk)));
            if (!chunks_) std::abort();
        }
        chunks_[nchunks_++] = Chunk{p, size};
        cur_ = p;
        left_ = size;
    }
    void* r = cur_;
    cur_ += bytes;
    left_ -= bytes;
    used_ += bytes;
    return r;
}

void Arena::give_back(void* p, size_t bytes) {
    bytes = (bytes + 15) & ~size_t(15);
    if (const size_t k = bytes / 16; p && k < kFreeSizes) {
        *static_cast<void**>(p) = free_[k];
        free_[k] = p;
    }
}

void Arena::reset() {
    if (!used_) return;
    std::fill(free_, free_ + kFreeSizes, nullptr);
    // The first chunk is kept for the next use (what is allocated from it is written before it
    // is read, so pages given back may come back as zeros); the rest go back to the system.
    for (size_t i = 1; i < nchunks_; ++i) munmap(chunks_[i].p, chunks_[i].size);
    if (nchunks_) {
        const size_t touched = nchunks_ > 1 ? chunks_[0].size : chunks_[0].size - left_;
        if (touched > kKeptResident)
            madvise(chunks_[0].p + kKeptResident, touched - kKeptResident, MADV_DONTNEED);
        nchunks_ = 1;
        cur_ = chunks_[0].p;
        left_ = chunks_[0].size;
    }
    used_ = 0;
}

Arena::~Arena() {
    for (size_t i = 0; i < nchunks_; ++i) munmap(chunks_[i].p, chunks_[i].size);
    std::free(chunks_);
}

}  // namespace vxsim::history
