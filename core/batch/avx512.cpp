// The avx512 path (AVX-512 F, DQ, BW, VL): small and hashed networks
// (avx512_hashed.cpp), byte tables in registers (avx512_bytes.cpp), word
// tables and the widest byte tables by gathers (avx512_words.cpp), and here
// the slots' round keys and the table builders, hashed eight lanes at a time.
#include "avx512.hpp"

#ifdef ZEPHYL_HAVE_AVX512

namespace zephyl::batch::avx512 {

// unpack_block for eight slots a vector: the intra key of each block
// (IOBlockShuffle::intra_key) and its round keys, hashed across slots.
ZEPHYL_AVX512 void unpack_blocks(const IOBlockShuffle& shuffle, const u64* blocks, u64 count, Network* nets) {
    alignas(64) u64 keys[BATCH_ROUNDS][8];
    for (u64 j = 0; j < count; j += 8) {
        const __mmask8 valid = lanes(count - j);
        const __m512i block = _mm512_maskz_loadu_epi64(valid, blocks + j);
        const __m512i intra = hash(_mm512_add_epi64(block, broadcast(1)), broadcast(shuffle.seed()));
        for (u64 r = 0; r < BATCH_ROUNDS; ++r) _mm512_store_si512(keys[r], hash(intra, broadcast(r)));
        for (u64 i = 0; i < 8 && j + i < count; ++i) {
            Network& net = nets[j + i];
            net.size = shuffle.get_block_size(blocks[j + i]);
            net.base = shuffle.get_block_start(blocks[j + i]);
            net.half_bits = FeistelPermutation::half_bits_for(net.size);
            net.half_mask = (u64{1} << net.half_bits) - 1;
            for (u64 r = 0; r < BATCH_ROUNDS; ++r) net.keys[r] = keys[r][i];
        }
    }
}

// build_tables, eight entries per hash. Only networks wider than small ones
// are tabulated, so every table has a multiple of eight entries.
static_assert(SMALL_HALF_BITS >= 3);
template <class T>
ZEPHYL_AVX512 void build_tables8(const Network& net, T* tables) {
    const __m512i iota = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i mask = broadcast(net.half_mask);
    const u64 width = u64{1} << net.half_bits;
    for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
        const __m512i key = broadcast(net.keys[r]);
        T* t = tables + (r << net.half_bits);
        for (u64 v = 0; v < width; v += 8) {
            const __m512i f = _mm512_and_si512(hash(key, _mm512_add_epi64(broadcast(v), iota)), mask);
            if constexpr (sizeof(T) == 1) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(t + v), _mm512_maskz_cvtepi64_epi8(0xFF, f));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(t + v), _mm512_maskz_cvtepi64_epi16(0xFF, f));
            }
        }
    }
}

ZEPHYL_AVX512 void build_bytes(const Network& net, u8* tables) { build_tables8(net, tables); }
ZEPHYL_AVX512 void build_words(const Network& net, u16* tables) { build_tables8(net, tables); }

// take_draws, eight positions a vector: the shifts of up to eight datasets
// from one register, any more by a gather, and the draws by a gather. A
// vector with an index out of range is left to the scalar loop at the end,
// which stops where the first one lies.
ZEPHYL_AVX512 u64 take_draws(const u32* draws, const u64* shift, const u64* from, u64 length, u64 run, u64* out) {
    const __m512i limit = broadcast(length), low = broadcast(255), eight = broadcast(8);
    const __m512i shifts = _mm512_loadu_si512(shift);
    const auto* table = reinterpret_cast<const long long*>(shift);
    const auto* source = reinterpret_cast<const long long*>(from);
    u64 i = 0;
    for (; i + 8 <= run; i += 8) {
        const __m512i d = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(draws + i)));
        const __m512i k = _mm512_and_si512(d, low);
        const __mmask8 far = _mm512_cmpge_epu64_mask(k, eight);
        __m512i s = _mm512_permutexvar_epi64(k, shifts);
        if (far != 0) s = _mm512_mask_i64gather_epi64(s, far, k, table, 8);
        const __m512i j = _mm512_add_epi64(s, _mm512_srli_epi64(d, 8));
        if (_mm512_cmpge_epu64_mask(j, limit) != 0) break;
        _mm512_storeu_si512(out + i, _mm512_i64gather_epi64(j, source, 8));
    }
    for (; i < run; ++i) {
        const u64 j = shift[draws[i] & 255] + (draws[i] >> 8);
        if (j >= length) return i;
        out[i] = from[j];
    }
    return run;
}

}  // namespace zephyl::batch::avx512

#endif

namespace zephyl::batch {
extern const Path AVX512_PATH;
#ifdef ZEPHYL_HAVE_AVX512
const Path AVX512_PATH = {"avx512",
                          avx512::supported,
                          {.unpack_blocks = avx512::unpack_blocks,
                           .walk_small = avx512::walk_small,
                           .walk_hashed = avx512::walk_hashed,
                           .walk_bytes = avx512::walk_bytes,
                           .walk_words = avx512::walk_words,
                           .build_bytes = avx512::build_bytes,
                           .build_words = avx512::build_words,
                           .take_draws = avx512::take_draws}};
#else
const Path AVX512_PATH = {"avx512", not_in_this_build, {}};
#endif
}  // namespace zephyl::batch
