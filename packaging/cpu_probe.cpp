// Prints the processor features that __builtin_cpu_supports reports, one name
// a line, for the ones the module's kernels ask for. scripts/wheel.sh builds it
// with the wheel's toolchain and compares the list with /proc/cpuinfo.
#include <cstdio>

int main() {
    __builtin_cpu_init();
#define ZEPHYL_PROBE(name) \
    if (__builtin_cpu_supports(#name)) std::puts(#name);
    ZEPHYL_PROBE(avx2)
    ZEPHYL_PROBE(avx512f)
    ZEPHYL_PROBE(avx512dq)
    ZEPHYL_PROBE(avx512bw)
    ZEPHYL_PROBE(avx512vl)
    ZEPHYL_PROBE(avx512vbmi)
    ZEPHYL_PROBE(avx512vbmi2)
    return 0;
}
