/*
 * Decides whether the F16C and AVX-512 code paths may run by asking the processor through CPUID
 * and the system through XGETBV. Each answer is computed on the first call and kept in a
 * function-local static, so the probe runs once per process. On targets other than x86 both
 * answers are false.
 */
#include "accel/CpuFeatures.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ACCEL_HAVE_CPUID 1
#endif

namespace platform::accel::detail {
namespace {

#ifdef ACCEL_HAVE_CPUID
bool detectF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned osxsave = 1u << 27, avx = 1u << 28, f16c = 1u << 29;
    if ((ecx & (osxsave | avx | f16c)) != (osxsave | avx | f16c)) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;  // SSE and AVX state
}

bool detectAvx512() {
    // The AVX-512 check builds on the AVX and register-state checks, so a false F16C answer rules
    // it out without reading CPUID leaf 7.
    if (!hasF16c()) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    constexpr unsigned avx512f = 1u << 16;
    if ((ebx & avx512f) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0xE6u) == 0xE6u;  // SSE, AVX, opmask and both halves of the wide registers
}
#else
bool detectF16c() { return false; }
bool detectAvx512() { return false; }
#endif

}  // namespace

bool hasF16c() {
    static const bool supported = detectF16c();
    return supported;
}

bool hasAvx512() {
    static const bool supported = detectAvx512();
    return supported;
}

}  // namespace platform::accel::detail
