// The avx2 path's hashing kernels: hash() of splitmix64.hpp four 64-bit
// lanes at a time, its multiplications built from vpmuludq (AVX2 has no
// 64-bit multiply), which takes fewer instructions per hash than the scalar
// code's imul chain. They serve what small blocks spend most of their time
// on: the round keys of each slot (unpack_blocks), the round tables of each
// block (build_bytes, build_words), and the walks of small networks, whose
// tables of up to eight entries sit in registers and are read with vpermd.
#include "avx2.hpp"

#ifdef ZEPHYL_HAVE_AVX2

#include "splitmix64.hpp"

namespace zephyl::batch::avx2 {

namespace {

ZEPHYL_AVX2 inline __m256i broadcast(u64 v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// z * c modulo 2^64, per lane: lo(z) lo(c) + (hi(z) lo(c) + lo(z) hi(c)) << 32.
ZEPHYL_AVX2 inline __m256i mul64(__m256i z, u64 c) {
    const __m256i c_lo = broadcast(c & 0xFFFFFFFFu), c_hi = broadcast(c >> 32);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(z, 32), c_lo), _mm256_mul_epu32(z, c_hi));
    return _mm256_add_epi64(_mm256_mul_epu32(z, c_lo), _mm256_slli_epi64(cross, 32));
}

ZEPHYL_AVX2 inline __m256i hash(__m256i key, __m256i data) {
    __m256i z = _mm256_add_epi64(_mm256_xor_si256(key, data), broadcast(GOLDEN_GAMMA));
    // mix64 of splitmix64.hpp, four lanes at a time.
    z = _mm256_xor_si256(z, _mm256_srli_epi64(z, MIX_SHIFT_1));
    z = mul64(z, MIX_MULTIPLIER_1);
    z = _mm256_xor_si256(z, _mm256_srli_epi64(z, MIX_SHIFT_2));
    z = mul64(z, MIX_MULTIPLIER_2);
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, MIX_SHIFT_3));
}

// The low 32 bits of four 64-bit lanes, in the low four 32-bit lanes.
ZEPHYL_AVX2 inline __m256i low_dwords(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
}

// build_tables, four entries per hash; tabulated networks are wider than
// small ones, so every table has a multiple of 16 entries.
static_assert(SMALL_HALF_BITS >= 3);
template <class T>
ZEPHYL_AVX2 void build_tables4(const Network& net, T* tables) {
    const __m256i iota = _mm256_setr_epi64x(0, 1, 2, 3);
    const u64 width = u64{1} << net.half_bits;
    alignas(32) u32 f[8];
    for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
        const __m256i key = broadcast(net.keys[r]);
        T* t = tables + (r << net.half_bits);
        for (u64 v = 0; v < width; v += 8) {
            const __m256i lo = low_dwords(hash(key, _mm256_add_epi64(broadcast(v), iota)));
            const __m256i hi = low_dwords(hash(key, _mm256_add_epi64(broadcast(v + 4), iota)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(f), _mm256_blend_epi32(lo, hi, 0xF0));
            for (int i = 0; i < 8; ++i) t[v + static_cast<u64>(i)] = static_cast<T>(f[i] & net.half_mask);
        }
    }
}

}  // namespace

ZEPHYL_AVX2 void build_bytes(const Network& net, u8* tables) { build_tables4(net, tables); }
ZEPHYL_AVX2 void build_words(const Network& net, u16* tables) { build_tables4(net, tables); }

// unpack_block for four slots a vector: the intra key of each block
// (IOBlockShuffle::intra_key) and its round keys, hashed across slots.
ZEPHYL_AVX2 void unpack_blocks(const IOBlockShuffle& shuffle, const u64* blocks, u64 count, Network* nets) {
    alignas(32) u64 keys[BATCH_ROUNDS][4];
    alignas(32) u64 ids[4] = {};
    for (u64 j = 0; j < count; j += 4) {
        const u64 m = std::min<u64>(4, count - j);
        std::copy(blocks + j, blocks + j + m, ids);
        const __m256i block = _mm256_load_si256(reinterpret_cast<const __m256i*>(ids));
        const __m256i intra = hash(_mm256_add_epi64(block, broadcast(1)), broadcast(shuffle.seed()));
        for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(keys[r]), hash(intra, broadcast(r)));
        }
        for (u64 i = 0; i < m; ++i) {
            Network& net = nets[j + i];
            net.size = shuffle.get_block_size(ids[i]);
            net.base = shuffle.get_block_start(ids[i]);
            net.half_bits = FeistelPermutation::half_bits_for(net.size);
            net.half_mask = (u64{1} << net.half_bits) - 1;
            for (u64 r = 0; r < BATCH_ROUNDS; ++r) net.keys[r] = keys[r][i];
        }
    }
}

// A small network (half width 3 or less): round r's table of at most eight
// entries in t[r], one per 32-bit lane, and eight elements a vector. Walks
// repeat the pass under a mask, since a pass is a few instructions.
ZEPHYL_AVX2 void walk_small(const Network& net, u64 offset, u64 run, u64* out) {
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(net.half_mask));
    __m256i t[BATCH_ROUNDS];
    const __m256i iota4 = _mm256_setr_epi64x(0, 1, 2, 3);
    for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
        const __m256i key = broadcast(net.keys[r]);
        __m256i f = low_dwords(hash(key, iota4));
        if (net.half_bits == SMALL_HALF_BITS) {
            f = _mm256_blend_epi32(f, low_dwords(hash(key, _mm256_add_epi64(iota4, broadcast(4)))), 0xF0);
        }
        t[r] = _mm256_and_si256(f, mask);
    }
    const __m128i h = _mm_cvtsi32_si128(static_cast<int>(net.half_bits));
    const auto pass = [&](__m256i x) ZEPHYL_AVX2 {
        __m256i a = _mm256_srl_epi32(x, h), b = _mm256_and_si256(x, mask);
        for (u64 r = 0; r < BATCH_ROUNDS; r += 2) {
            a = _mm256_xor_si256(a, _mm256_permutevar8x32_epi32(t[r], b));
            b = _mm256_xor_si256(b, _mm256_permutevar8x32_epi32(t[r + 1], a));
        }
        return _mm256_or_si256(_mm256_sll_epi32(a, h), b);
    };
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i last = _mm256_set1_epi32(static_cast<int>(net.size - 1));
    const __m256i base = broadcast(net.base);
    const bool may_walk = net.may_walk();
    alignas(32) u64 spill[8];
    for (u64 g = 0; g < run; g += 8) {
        // Lanes past the run may start outside the domain; vpermd reads
        // only the low three bits of an index, and their results are
        // neither walked on nor stored.
        const u64 m = std::min<u64>(8, run - g);
        __m256i y = pass(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(offset + g)), iota));
        if (may_walk) {
            const __m256i valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(m)), iota);
            for (__m256i out_of = _mm256_and_si256(_mm256_cmpgt_epi32(y, last), valid);
                 !_mm256_testz_si256(out_of, out_of); out_of = _mm256_and_si256(_mm256_cmpgt_epi32(y, last), valid)) {
                y = _mm256_blendv_epi8(y, pass(y), out_of);
            }
        }
        prefetch_for_write(out + g);
        u64* o = m == 8 ? out + g : spill;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                            _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(y)), base));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4),
                            _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(y, 1)), base));
        if (m != 8) std::copy(spill, spill + m, out + g);
    }
}

}  // namespace zephyl::batch::avx2

#endif
