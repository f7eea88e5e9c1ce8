// A kernel declared with __launch_bounds__(n) has n NOPs before its address and one at it, and
// its object's __patchable_function_entries section holds the address of the first of the n
// (vxsim_device.h). The bound is the distance from the nearest record at or below the kernel to
// the kernel, when that record is the kernel's own: NOPs all the way to its entry. Each loaded
// object's records are read once, from its section headers on file and the relocated section in
// memory.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "vxsim.h"

namespace vxsim {

namespace {

constexpr unsigned char kNop = 0x90;
// -fcf-protection puts this landing mark at the entry, before the NOP.
constexpr unsigned char kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};

struct Segment {
    uintptr_t lo, hi;  // run-time addresses
    bool exec;
};

struct Object {
    std::vector<Segment> segments;
    std::vector<uintptr_t> entries;  // run-time addresses, sorted

    const Segment* segment_of(uintptr_t a, size_t n) const {
        for (const Segment& s : segments)
            if (a >= s.lo && a <= s.hi && n <= s.hi - a) return &s;
        return nullptr;
    }
};

struct PhdrQuery {
    const char* name;
    uintptr_t bias;
    std::vector<Segment>* out;
};

// The object's loaded segments, from its program headers in memory: the file read below is
// trusted only where it points into them.
std::vector<Segment> loaded_segments(const link_map* lm) {
    std::vector<Segment> out;
    PhdrQuery q{lm->l_name ? lm->l_name : "", lm->l_addr, &out};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* p) {
            auto* q = static_cast<PhdrQuery*>(p);
            const char* name = info->dlpi_name ? info->dlpi_name : "";
            if (info->dlpi_addr != q->bias || std::strcmp(name, q->name) != 0) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD)
                    q->out->push_back(Segment{q->bias + ph.p_vaddr,
                                              q->bias + ph.p_vaddr + ph.p_memsz,
                                              (ph.p_flags & PF_X) != 0});
            }
            return 1;
        },
        &q);
    return out;
}

std::unique_ptr<Object> read_object(const link_map* lm) {
    auto obj = std::make_unique<Object>();
    obj->segments = loaded_segments(lm);
    // The main program's link map has no name.
    const char* path = lm->l_name && lm->l_name[0] ? lm->l_name : "/proc/self/exe";
    FILE* f = std::fopen(path, "rb");
    if (!f) return obj;
    Elf64_Ehdr eh;
    std::vector<Elf64_Shdr> sh;
    std::vector<char> names;
    bool ok = std::fread(&eh, sizeof eh, 1, f) == 1 &&
              std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
              eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shstrndx < eh.e_shnum;
    if (ok) {
        sh.resize(eh.e_shnum);
        ok = std::fseek(f, long(eh.e_shoff), SEEK_SET) == 0 &&
             std::fread(sh.data(), sizeof(Elf64_Shdr), sh.size(), f) == sh.size();
    }
    if (ok) {
        const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
        names.resize(strtab.sh_size + 1, '\0');
        ok = std::fseek(f, long(strtab.sh_offset), SEEK_SET) == 0 &&
             std::fread(names.data(), 1, strtab.sh_size, f) == strtab.sh_size;
    }
    std::fclose(f);
    if (!ok) return obj;
    for (const Elf64_Shdr& s : sh) {
        if (s.sh_name >= names.size() || !(s.sh_flags & SHF_ALLOC) ||
            std::strcmp(names.data() + s.sh_name, "__patchable_function_entries") != 0)
            continue;
        // In memory the records are relocated, whatever the file holds for them.
        const uintptr_t at = lm->l_addr + s.sh_addr;
        if (!obj->segment_of(at, s.sh_size)) continue;
        for (size_t off = 0; off + sizeof(uintptr_t) <= s.sh_size; off += sizeof(uintptr_t)) {
            uintptr_t e;
            std::memcpy(&e, reinterpret_cast<const void*>(at + off), sizeof e);
            obj->entries.push_back(e);
        }
    }
    std::sort(obj->entries.begin(), obj->entries.end());
    return obj;
}

unsigned bound_in(const Object& obj, uintptr_t f) {
    const Segment* seg = obj.segment_of(f, 1);
    if (!seg || !seg->exec) return 0;
    const auto* at = reinterpret_cast<const unsigned char*>(f);
    size_t entry = 0;  // the NOP that follows the entry mark, if any
    if (f + sizeof kEndbr64 < seg->hi && std::memcmp(at, kEndbr64, sizeof kEndbr64) == 0)
        entry = sizeof kEndbr64;
    if (at[entry] != kNop) return 0;
    auto it = std::upper_bound(obj.entries.begin(), obj.entries.end(), f);
    if (it == obj.entries.begin()) return 0;
    const uintptr_t e = *--it;
    if (e == f || e < seg->lo) return 0;
    for (uintptr_t a = e; a < f; ++a)
        if (*reinterpret_cast<const unsigned char*>(a) != kNop) return 0;  // another's record
    return unsigned(f - e);
}

unsigned launch_bound(const void* func) {
    using Key = std::pair<uintptr_t, std::string>;  // load bias, file
    static std::mutex mu;
    static auto* objects = new std::map<Key, std::unique_ptr<Object>>;  // immortal
    Dl_info info{};
    link_map* lm = nullptr;
    if (!func || !dladdr1(func, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) || !lm)
        return 0;
    std::lock_guard<std::mutex> lk(mu);
    auto key = std::make_pair(uintptr_t(lm->l_addr), std::string(lm->l_name ? lm->l_name : ""));
    auto it = objects->find(key);
    if (it == objects->end()) it = objects->emplace(std::move(key), read_object(lm)).first;
    return bound_in(*it->second, reinterpret_cast<uintptr_t>(func));
}

}  // namespace

cudaError_t check_launch_bounds(const void* func, dim3 block) {
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    const unsigned bound = launch_bound(func);
    return bound && threads > bound ? cudaErrorLaunchOutOfResources : cudaSuccess;
}

}  // namespace vxsim

extern "C" int vxsim_launch_bound(const void* kernel) { return int(vxsim::launch_bound(kernel)); }
