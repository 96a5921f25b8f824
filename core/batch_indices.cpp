#include "batch_indices.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "batch_kernels.hpp"
#include "batch_paths.hpp"

namespace zephyl {

void check_batch_range(const IOBlockShuffle& shuffle, u64 start_idx, u64 count) {
    const u64 n = shuffle.dataset_size();
    if (count == 0) return;
    if (count > n || start_idx > n - count) {
        throw std::out_of_range("positions from " + std::to_string(start_idx) + " for a count of " +
                                std::to_string(count) + " are out of range for a dataset of " +
                                std::to_string(n) + " items");
    }
}

void fill_shuffled_indices_reference(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    for (u64 i = 0; i < count; ++i) out[i] = shuffle.permute_unchecked(start_idx + i);
}

namespace batch {

namespace {

// Round tables for the blocks of one call. Blocks of up to 2^16 items (half
// width 8, 1.5 KiB of byte tables) use the buffer inside this object, on the
// caller's stack; wider blocks get one heap buffer of at most 48 KiB, made
// the first time a slot wants it and sized for the widest block of the call,
// so a call allocates at most once.
class TableScratch {
public:
    explicit TableScratch(const IOBlockShuffle& shuffle)
        : widest_(std::min<u64>((FeistelPermutation::bits_for(shuffle.get_block_size(0)) + 1) >> 1,
                                MAX_TABLE_HALF_BITS)) {}

    u8* bytes() noexcept { return local_; }
    u16* words() {
        // No block of the shuffle is wider than block 0, so widest_ covers every request.
        if (!heap_) heap_.reset(new u16[static_cast<std::size_t>(ROUNDS) << widest_]);
        return heap_.get();
    }

private:
    u64 widest_;
    std::unique_ptr<u16[]> heap_;
    u8 local_[ROUNDS << 8];
};

// Six rounds: one slot at a time, each slot's block unpacked once and its
// positions run through the kernel that suits the run's length.
void fill_six_rounds(Path path, const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    const Block blocks = unpack_block_order(shuffle);
    TableScratch scratch(shuffle);
    u64 slot, offset;
    shuffle.locate(start_idx, slot, offset);
    u64 done = 0;
    while (done < count) {
        const u64 block = forward_one(blocks, slot);
        const u64 size = shuffle.get_block_size(block);
        const u64 run = std::min(size - offset, count - done);
        u64* o = out + done;
        if (size < 2) {
            std::fill(o, o + run, shuffle.get_block_start(block));
        } else {
            const Block b = make_block(shuffle, block);
            if (tables_pay(b, run) && b.half_bits <= 8) {
                u8* tables = scratch.bytes();
                build_tables(b, tables);
#ifdef ZEPHYL_HAVE_AVX2_PATH
                if (path == Path::avx2) {
                    walk_range_avx2(b, tables, offset, run, o);
                } else
#endif
                {
                    walk_range(b, TabulatedRounds<u8>(tables, b.half_bits), offset, run, o);
                }
            } else if (tables_pay(b, run)) {
                u16* tables = scratch.words();
                build_tables(b, tables);
                walk_range(b, TabulatedRounds<u16>(tables, b.half_bits), offset, run, o);
            } else {
                walk_range(b, HashedRounds{b}, offset, run, o);
            }
        }
        done += run;
        ++slot;
        offset = 0;
    }
}

bool cpu_has_avx2() noexcept {
#ifdef ZEPHYL_HAVE_AVX2_PATH
    // libgcc's probe also checks that the OS saves the vector registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

const char* path_name(Path path) noexcept {
    switch (path) {
        case Path::scalar: return "scalar";
        case Path::avx2: return "avx2";
    }
    return "unknown";
}

bool path_supported(Path path) noexcept {
    static const bool avx2 = cpu_has_avx2();
    return path == Path::scalar || (path == Path::avx2 && avx2);
}

Path best_path() noexcept {
    static const Path best = path_supported(Path::avx2) ? Path::avx2 : Path::scalar;
    return best;
}

void fill_with(Path path, const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    if (count == 0) return;
    if (!path_supported(path)) path = Path::scalar;
    if (shuffle.rounds() == static_cast<u64>(ROUNDS)) {
        fill_six_rounds(path, shuffle, start_idx, count, out);
    } else {
        // Only C++ callers reach other round counts (the module always uses
        // six); the reference serves them with the same values.
        fill_shuffled_indices_reference(shuffle, start_idx, count, out);
    }
}

}  // namespace batch

void fill_shuffled_indices(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    batch::fill_with(batch::best_path(), shuffle, start_idx, count, out);
}

}  // namespace zephyl
