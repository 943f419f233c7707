/*
 * Calls a C function with the stack pointer a chosen distance past a 16-byte boundary, using a
 * hand-written 32-bit x86 routine. On other targets CallSkewed aborts, so StackSkewSupported must
 * be asked first.
 */
#include "stack_skew.h"

#include <cstdlib>

#if defined(__i386__)
// The assembly reads these four arguments at 8, 12, 16 and 20 bytes from its frame pointer, so
// their order and size must match it.
extern "C" uint32_t modhost_call_skewed(const void *fn, const uint32_t *words, int32_t count,
                                        int32_t skew);

#if defined(_WIN32)
// 32-bit Windows puts an underscore before C names, which assembly has to spell out.
#define MODHOST_ASM_NAME "_modhost_call_skewed"
#else
#define MODHOST_ASM_NAME "modhost_call_skewed"
#endif

// Reserve room for the arguments, align down to 16, step up by the skew,
// copy the words and call; callee-saved registers restore the frame.
__asm__(".text\n"
        ".globl " MODHOST_ASM_NAME "\n" MODHOST_ASM_NAME ":\n"
        "  pushl %ebp\n"
        "  movl %esp, %ebp\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  pushl %ebx\n"
        "  movl 8(%ebp), %eax\n"
        "  movl 12(%ebp), %esi\n"
        "  movl 16(%ebp), %ecx\n"
        "  movl 20(%ebp), %edx\n"
        "  leal 16(,%ecx,4), %ebx\n"
        "  subl %ebx, %esp\n"
        "  andl $-16, %esp\n"
        "  addl %edx, %esp\n"
        "  xorl %edi, %edi\n"
        "1:\n"
        "  cmpl %ecx, %edi\n"
        "  jge 2f\n"
        "  movl (%esi,%edi,4), %ebx\n"
        "  movl %ebx, (%esp,%edi,4)\n"
        "  incl %edi\n"
        "  jmp 1b\n"
        "2:\n"
        "  call *%eax\n"
        "  leal -12(%ebp), %esp\n"
        "  popl %ebx\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebp\n"
        "  ret\n");
#endif

namespace modhost {

bool StackSkewSupported()
{
#if defined(__i386__)
    return true;
#else
    return false;
#endif
}

uint32_t CallSkewed(const void *fn, const uint32_t *words, int32_t count, int32_t skew)
{
#if defined(__i386__)
    // The mask limits the skew to 0, 4, 8 or 12, within the 16 spare bytes reserved: three words
    // reserve 28, and stepping up 12 leaves at least 16.
    return modhost_call_skewed(fn, words, count, skew & 12);
#else
    (void)fn;
    (void)words;
    (void)count;
    (void)skew;
    std::abort();
#endif
}

} // namespace modhost
