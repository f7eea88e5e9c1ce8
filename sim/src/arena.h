// Bump allocation for the race model's per-launch (global memory) and per-block (shared memory)
// state, so that what a launch kept of its accesses goes back as a whole.
#pragma once

#include <cstddef>

namespace vxsim::history {

// Bump allocation of spilled groups, per worker; dropped as a whole (global memory: when the
// launch ends; shared memory: when the block ends).
class Arena {
public:
    void* alloc(size_t bytes);
    // An array outgrown by its copy: the next allocation of its size takes it.
    void give_back(void* p, size_t bytes);
    void reset();
    size_t used() const { return used_; }
    ~Arena();

private:
    struct Chunk {
        char* p;
        size_t size;
    };
    static constexpr size_t kFreeSizes = 256;  // given back by exact size, in 16-byte steps
    Chunk* chunks_ = nullptr;
    size_t nchunks_ = 0, capchunks_ = 0;
    char* cur_ = nullptr;
    size_t left_ = 0, used_ = 0;
    void* free_[kFreeSizes] = {};
};

}  // namespace vxsim::history
