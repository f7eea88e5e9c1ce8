// __launch_bounds__ places a kernel's code in a section named "vxsim_lb.<threads>". A launch
// maps the kernel's address to its section through the section headers of the file that holds
// it, read once per file.
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace vxsim {

namespace {

struct Bounded {
    uintptr_t lo, hi;  // run-time addresses
    unsigned threads;  // 0: the bound is not a literal count and goes unchecked
};

std::vector<Bounded> read_sections(const char* path, uintptr_t base) {
    std::vector<Bounded> out;
    FILE* f = std::fopen(path, "rb");
    if (!f) f = std::fopen("/proc/self/exe", "rb");  // the main program may be named relative
    if (!f) return out;
    Elf64_Ehdr eh;
    std::vector<Elf64_Shdr> sh;
    std::vector<char> names;
    bool ok = std::fread(&eh, sizeof eh, 1, f) == 1 && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
              eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) &&
              eh.e_shstrndx < eh.e_shnum;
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
    if (!ok) return out;
    // Executables linked at a fixed address report a base that is not a load bias.
    const uintptr_t bias = eh.e_type == ET_DYN ? base : 0;
    static const char kPrefix[] = "vxsim_lb.";
    for (const Elf64_Shdr& s : sh) {
        if (s.sh_name >= names.size() || !(s.sh_flags & SHF_EXECINSTR)) continue;
        const char* name = names.data() + s.sh_name;
        if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) continue;
        const char* digits = name + sizeof kPrefix - 1;
        char* end = nullptr;
        unsigned long n = std::strtoul(digits, &end, 10);
        const unsigned threads = end != digits && *end == '\0' ? unsigned(n) : 0;
        out.push_back(Bounded{bias + s.sh_addr, bias + s.sh_addr + s.sh_size, threads});
    }
    return out;
}

}  // namespace

cudaError_t check_launch_bounds(const void* func, dim3 block) {
    static std::mutex mu;
    static auto* files = new std::map<std::string, std::vector<Bounded>>;  // immortal
    Dl_info info{};
    if (!func || !dladdr(func, &info) || !info.dli_fname) return cudaSuccess;
    std::lock_guard<std::mutex> lk(mu);
    auto it = files->find(info.dli_fname);
    if (it == files->end())
        it = files->emplace(info.dli_fname,
                            read_sections(info.dli_fname, reinterpret_cast<uintptr_t>(info.dli_fbase)))
                 .first;
    const auto a = reinterpret_cast<uintptr_t>(func);
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    for (const Bounded& b : it->second)
        if (a >= b.lo && a < b.hi)
            return b.threads && threads > b.threads ? cudaErrorLaunchOutOfResources : cudaSuccess;
    return cudaSuccess;
}

}  // namespace vxsim
