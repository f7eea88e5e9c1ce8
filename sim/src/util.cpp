/*
 * Formats an address as hex text, maps zero-filled private anonymous memory that reserves no swap,
 * and reads environment settings, where an empty variable counts as unset so the numeric readers
 * return their fallback.
 */
#include "util.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace vxsim {

std::string hex(uintptr_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

void* map_zeroed(size_t bytes) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

const char* env_str(const char* name) {
    const char* e = std::getenv(name);
    return e && *e ? e : nullptr;
}

int env_int(const char* name, int fallback) {
    const char* e = env_str(name);
    return e ? std::atoi(e) : fallback;
}

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* e = env_str(name);
    // Base 0 lets strtoull read decimal, 0x hex or leading-0 octal.
    return e ? std::strtoull(e, nullptr, 0) : fallback;
}

}  // namespace vxsim
