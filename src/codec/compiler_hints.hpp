// compiler_hints.hpp - nudges for the optimizer in the coding loops
#pragma once

#include <cstdint>  // and with it, on glibc, __GLIBC__

// The compressor's coding loops built twice on x86-64 Linux: for the baseline and for x86-64-v3
// (AVX2, BMI1/2, LZCNT: every machine of ours, EPYC and Xeon alike), the loader picking one by the
// CPU once. The loops shift by variable counts and mask a lot; with BMI2 those take fewer
// instructions and registers (mode 1 on the AMD EPYC, family 25 model 1: 1 to 4.5% faster
// compressing, the wave and osdb most; restoring gained nothing, so the decoder has one build).
// Elsewhere (other CPUs, Windows, systems without ifunc) the one baseline build, as before; and
// with clang, which does not clone a flattened function.
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__) && !defined(__clang__) && \
    defined(__has_attribute)
#if __has_attribute(target_clones)
#define QVR_X86_64_V3_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef QVR_X86_64_V3_CLONES
#define QVR_X86_64_V3_CLONES
#endif

namespace qvr {

// The value itself, but the optimizer no longer knows where it came from, and holds it in a
// register at this point: what is computed from it is computed here, not kept in a register from
// earlier, nor computed early and kept; and a value that a loop carries is not parked in memory
// across this point.
template <class T>
inline T hide_value(T v) {
    asm("" : "+r"(v));
    return v;
}

}  // namespace qvr
