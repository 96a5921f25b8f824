// Speed of each batch path this processor supports, in ns per element, next
// to the straightforward reference and to a plain loop writing i to every
// element of the same buffer (the cost of the stores alone). The buffer is
// written once before timing, so page faults are not counted here; the
// Python suite measures whole calls, array allocation included. Times are
// the thread's CPU time, as in the Python suite, so that waiting for a
// processor on a shared machine is left out.
//
//   bench_batch_paths [--quick]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "batch/paths.hpp"
#include "batch_indices.hpp"

using zephyl::IOBlockShuffle;
using zephyl::u64;
namespace batch = zephyl::batch;

namespace {

double thread_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <class F>
double best_ns_per_element(u64 count, int repeats, F&& fill) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = thread_ns();
        fill();
        best = std::min(best, (thread_ns() - t0) / static_cast<double>(count));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const u64 n = quick ? 1000000 : 10000000;
    const int repeats = quick ? 3 : 5;
    const u64 blocks[] = {1, 16, 64, 1000, 1024, 3000, 65536, u64{1} << 20, u64{1} << 40};
    std::vector<u64> buf(n, 0);
    volatile u64 sink = 0;

    const double store = best_ns_per_element(n, repeats, [&] {
        for (u64 i = 0; i < n; ++i) buf[i] = i;
        sink = sink + buf[n / 2];
    });
    std::printf("C++ per-path batch speed, N = %llu, whole order into a written buffer; best of %d\n",
                (unsigned long long)n, repeats);
    std::printf("store loop (out[i] = i): %.3f ns/element\n", store);
    for (const batch::Path* path : batch::all_paths()) {
        std::printf("path %-10s %s\n", path->name,
                    path->supported() ? "run" : "skipped: this processor lacks its instruction set");
    }
    std::printf("\n");
    std::printf("%-12s %-10s %12s %12s\n", "block_size", "path", "ns/element", "x store");
    for (u64 b : blocks) {
        const IOBlockShuffle s(n, b, 42, zephyl::BATCH_ROUNDS);
        // The reference on a tenth of the order, to keep the run short.
        const u64 ref_count = n / 10;
        const double ref = best_ns_per_element(ref_count, 1, [&] {
            zephyl::fill_shuffled_indices_reference(s, 0, ref_count, buf.data());
            sink = sink + buf[0];
        });
        std::printf("%-12llu %-10s %12.3f %12.2f\n", (unsigned long long)b, "reference", ref, ref / store);
        for (const batch::Path* path : batch::all_paths()) {
            if (!path->supported()) continue;
            const double t = best_ns_per_element(n, repeats, [&] {
                batch::fill_with(*path, s, 0, n, buf.data());
                sink = sink + buf[0];
            });
            std::printf("%-12llu %-10s %12.3f %12.2f\n", (unsigned long long)b, path->name, t, t / store);
        }
    }
    return 0;
}
