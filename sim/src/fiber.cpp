#include "fiber.h"

#include <cstdint>
#include <cstring>

#if !defined(__x86_64__)
#error "the simulator's context switch is written for x86-64"
#endif

// The switch saves rbp, rbx, r12-r15, the SSE control/status word and the x87 control word:
// everything the System V ABI requires a callee to preserve.
asm(R"(
    .text
    .globl vxsim_switch
    .type vxsim_switch, @function
vxsim_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $16, %rsp
    stmxcsr 8(%rsp)
    fnstcw (%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr 8(%rsp)
    fldcw (%rsp)
    addq $16, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size vxsim_switch, .-vxsim_switch

    .globl vxsim_fiber_start
    .type vxsim_fiber_start, @function
vxsim_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size vxsim_fiber_start, .-vxsim_fiber_start
)");

extern "C" void vxsim_fiber_start();

namespace vxsim {

void* prepare_fiber_stack(void* stack_base, size_t stack_size, FiberEntry entry, void* arg) {
    auto top = reinterpret_cast<uintptr_t>(stack_base) + stack_size;
    top &= ~uintptr_t(15);
    // After the switch pops 16 bytes of control words, six registers and the return address,
    // rsp must be 16-byte aligned at the start trampoline's call.
    auto* sp = reinterpret_cast<uint64_t*>(top - 88);
    uint32_t mxcsr = 0x1F80;
    uint16_t fcw = 0x037F;
    std::memset(sp, 0, 88);
    std::memcpy(reinterpret_cast<char*>(sp) + 8, &mxcsr, sizeof mxcsr);
    std::memcpy(reinterpret_cast<char*>(sp), &fcw, sizeof fcw);
    sp[2] = 0;                                          // r15
    sp[3] = 0;                                          // r14
    sp[4] = reinterpret_cast<uint64_t>(entry);          // r13
    sp[5] = reinterpret_cast<uint64_t>(arg);            // r12
    sp[6] = 0;                                          // rbx
    sp[7] = 0;                                          // rbp
    sp[8] = reinterpret_cast<uint64_t>(&vxsim_fiber_start);  // return address
    return sp;
}

}  // namespace vxsim
