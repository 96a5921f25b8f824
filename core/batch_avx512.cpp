// The AVX-512 kernels (F and DQ). Their passes are one_pass of
// batch_kernels.hpp and their round functions FeistelPermutation's
// round_function, vectorised; nothing here defines a rule of its own.
//   - walk_small: small networks (half width 3 or less) keep their round
//     tables of eight entries in registers and look them up with vpermq,
//     eight elements a vector; walks repeat the pass under a mask, since a
//     pass is a few instructions.
//   - walk_hashed: round functions hashed eight lanes at a time (vpmullq), for
//     runs too short to pay for tables; walks are listed and finished eight
//     at a time, as walk_range does.
//   - walk_words: 16-bit tables looked up sixteen lanes a gather, one round at
//     a time over a stretch of elements, for wide networks such as the block
//     permutation of many small blocks.
//   - build_bytes, build_words: tables hashed eight entries at a time.
#include "batch_paths.hpp"
#include "hash_avx512.hpp"

#ifdef ZEPHYL_HAVE_AVX512

#include <bit>

namespace zephyl::batch {

namespace {

using avx512::hash;

ZEPHYL_AVX512 inline __m512i broadcast(u64 v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// The first n lanes, all eight for n >= 8.
inline __mmask8 lanes(u64 n) { return n >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << n) - 1); }

// What every pass needs: the halves' shape.
struct Halves {
    __m128i shift;
    __m512i mask;
    ZEPHYL_AVX512 explicit Halves(const Network& net)
        : shift(_mm_cvtsi64_si128(static_cast<long long>(net.half_bits))), mask(broadcast(net.half_mask)) {}
};

// one_pass over V vectors of eight lanes at once, with f(r, v) the round
// function of round r. Interleaving the vectors' rounds keeps several hash
// chains in flight.
template <int V, class F>
ZEPHYL_AVX512 inline void vector_passes(const Halves& s, const F& f, __m512i* x) {
    __m512i a[V], b[V];
    for (int v = 0; v < V; ++v) {
        // maskz forms for the reason given in hash_avx512.hpp.
        a[v] = _mm512_maskz_srl_epi64(0xFF, x[v], s.shift);
        b[v] = _mm512_and_si512(x[v], s.mask);
    }
    for (u64 r = 0; r < BATCH_ROUNDS; r += 2) {
        for (int v = 0; v < V; ++v) a[v] = _mm512_xor_si512(a[v], f(r, b[v]));
        for (int v = 0; v < V; ++v) b[v] = _mm512_xor_si512(b[v], f(r + 1, a[v]));
    }
    for (int v = 0; v < V; ++v) x[v] = _mm512_or_si512(_mm512_maskz_sll_epi64(0xFF, a[v], s.shift), b[v]);
}

// Round functions of a small network: table r in lanes 0 .. 2^half_bits - 1.
// Tables of four entries or fewer are hashed two rounds to a vector, since
// building them is most of a small block's cost.
struct InRegisters {
    __m512i t[BATCH_ROUNDS];
    ZEPHYL_AVX512 InRegisters(const Network& net, const Halves& s) {
        if (net.half_bits <= 2) {
            const __m512i v = _mm512_setr_epi64(0, 1, 2, 3, 0, 1, 2, 3);
            for (u64 r = 0; r < BATCH_ROUNDS; r += 2) {
                const __m512i keys = _mm512_mask_blend_epi64(0xF0, broadcast(net.keys[r]), broadcast(net.keys[r + 1]));
                t[r] = _mm512_and_si512(hash(keys, v), s.mask);
                t[r + 1] = _mm512_maskz_shuffle_i64x2(0xFF, t[r], t[r], 0xEE);  // lanes 4..7 to 0..3
            }
            return;
        }
        const __m512i iota = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
        for (u64 r = 0; r < BATCH_ROUNDS; ++r) t[r] = _mm512_and_si512(hash(broadcast(net.keys[r]), iota), s.mask);
    }
    ZEPHYL_AVX512 __m512i operator()(u64 r, __m512i v) const { return _mm512_maskz_permutexvar_epi64(0xFF, v, t[r]); }
};

struct Hashed {
    __m512i keys[BATCH_ROUNDS];
    __m512i mask;
    ZEPHYL_AVX512 Hashed(const Network& net, const Halves& s) : mask(s.mask) {
        for (u64 r = 0; r < BATCH_ROUNDS; ++r) keys[r] = broadcast(net.keys[r]);
    }
    ZEPHYL_AVX512 __m512i operator()(u64 r, __m512i v) const { return _mm512_and_si512(hash(keys[r], v), mask); }
};

// Appends the lanes of m to the lists (entries: offset in the chunk, value);
// writes eight entries, so the lists need slack.
ZEPHYL_AVX512 inline u64 append(__mmask8 m, __m512i i, __m512i y, u64* idx, u64* val, u64 at) {
    _mm512_storeu_si512(idx + at, _mm512_maskz_compress_epi64(m, i));
    _mm512_storeu_si512(val + at, _mm512_maskz_compress_epi64(m, y));
    return at + static_cast<u64>(std::popcount(static_cast<unsigned>(m)));
}

// Vectors in flight in walk_listed: a hash's chain of two vpmullq takes
// about forty cycles, so many vectors must overlap to keep the multiplier busy.
constexpr int IN_FLIGHT = 8;
constexpr u64 GROUP = 8 * IN_FLIGHT;

// The lanes of the vector at element at of n elements.
inline __mmask8 lanes_at(u64 n, u64 at) { return at >= n ? __mmask8{0} : lanes(n - at); }

// What the passes of walk_listed share.
struct Walk {
    Halves s;
    __m512i base;
    __m512i size;
    bool may_walk;
    ZEPHYL_AVX512 explicit Walk(const Network& net)
        : s(net), base(broadcast(net.base)), size(broadcast(net.size)), may_walk(net.may_walk()) {}
};

// First passes of V vectors from element g of a chunk of n starting at
// offset start; returns the new length of the lists. Lanes past the chunk
// start from 0, a valid input whose result is dropped.
template <int V, class F>
ZEPHYL_AVX512 inline u64 first_passes(const Walk& w, const F& f, u64 start, u64 n, u64 g, u64* o, u64* idx, u64* val,
                                      u64 pending) {
    const __m512i iota = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    __m512i x[V], i[V];
    __mmask8 valid[V];
    for (int v = 0; v < V; ++v) {
        valid[v] = lanes_at(n, g + 8 * v);
        i[v] = _mm512_add_epi64(broadcast(g + 8 * v), iota);
        x[v] = _mm512_maskz_add_epi64(valid[v], broadcast(start), i[v]);
    }
    vector_passes<V>(w.s, f, x);
    for (int v = 0; v < V; ++v) {
        _mm512_mask_storeu_epi64(o + g + 8 * v, valid[v], _mm512_add_epi64(x[v], w.base));
        if (w.may_walk)
            pending = append(_mm512_mask_cmpge_epu64_mask(valid[v], x[v], w.size), i[v], x[v], idx, val, pending);
    }
    return pending;
}

// One more pass for V vectors of the lists from entry k of pending; returns
// the new count of those kept. kept <= k + 8v when vector v is appended, so
// the lists are compacted in place, behind what this call has read.
template <int V, class F>
ZEPHYL_AVX512 inline u64 next_passes(const Walk& w, const F& f, u64 pending, u64 k, u64* o, u64* idx, u64* val,
                                     u64 kept) {
    __m512i x[V], i[V];
    __mmask8 valid[V];
    for (int v = 0; v < V; ++v) {
        valid[v] = lanes_at(pending, k + 8 * v);
        i[v] = _mm512_maskz_loadu_epi64(valid[v], idx + k + 8 * v);
        x[v] = _mm512_maskz_loadu_epi64(valid[v], val + k + 8 * v);
    }
    vector_passes<V>(w.s, f, x);
    for (int v = 0; v < V; ++v) {
        _mm512_mask_i64scatter_epi64(o, valid[v], i[v], _mm512_add_epi64(x[v], w.base), 8);
        kept = append(_mm512_mask_cmpge_epu64_mask(valid[v], x[v], w.size), i[v], x[v], idx, val, kept);
    }
    return kept;
}

// walk_range over eight lanes, IN_FLIGHT vectors at a time while there are
// that many, then one at a time.
template <class F>
ZEPHYL_AVX512 void walk_listed(const Network& net, const F& f, u64 offset, u64 run, u64* out) {
    const Walk w(net);
    alignas(64) u64 idx[CHUNK + GROUP];
    alignas(64) u64 val[CHUNK + GROUP];
    for (u64 c = 0; c < run; c += CHUNK) {
        const u64 n = std::min(CHUNK, run - c);
        u64* o = out + c;
        u64 pending = 0;
        u64 g = 0;
        for (; g + GROUP <= n; g += GROUP)
            pending = first_passes<IN_FLIGHT>(w, f, offset + c, n, g, o, idx, val, pending);
        for (; g < n; g += 8) pending = first_passes<1>(w, f, offset + c, n, g, o, idx, val, pending);
        while (pending != 0) {
            u64 kept = 0;
            u64 k = 0;
            for (; k + GROUP <= pending; k += GROUP) kept = next_passes<IN_FLIGHT>(w, f, pending, k, o, idx, val, kept);
            for (; k < pending; k += 8) kept = next_passes<1>(w, f, pending, k, o, idx, val, kept);
            pending = kept;
        }
    }
}

ZEPHYL_AVX512 void walk_small(const Network& net, u64 offset, u64 run, u64* out) {
    const Halves s(net);
    const InRegisters f(net, s);
    const __m512i iota = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i base = broadcast(net.base);
    const __m512i size = broadcast(net.size);
    const bool may_walk = net.may_walk();
    for (u64 g = 0; g < run; g += 8) {
        const __mmask8 valid = lanes(run - g);
        __m512i y = _mm512_maskz_add_epi64(valid, broadcast(offset + g), iota);
        vector_passes<1>(s, f, &y);
        if (may_walk) {
            for (__mmask8 m = _mm512_mask_cmpge_epu64_mask(valid, y, size); m != 0;
                 m = _mm512_mask_cmpge_epu64_mask(m, y, size)) {
                __m512i next = y;
                vector_passes<1>(s, f, &next);
                y = _mm512_mask_mov_epi64(y, m, next);
            }
        }
        _mm512_mask_storeu_epi64(out + g, valid, _mm512_add_epi64(y, base));
    }
}

// Runs shorter than this are hashed by the scalar kernel: with few
// elements the walk waits on one chain of hashes, which imul finishes in a
// third of the time vpmullq takes.
constexpr u64 SHORT_RUN = 32;

ZEPHYL_AVX512 void walk_hashed(const Network& net, u64 offset, u64 run, u64* out) {
    if (run < SHORT_RUN) {
        walk_range(net, HashedRounds{net}, offset, run, out);
        return;
    }
    const Halves s(net);
    walk_listed(net, Hashed(net, s), offset, run, out);
}

// Word tables, by rounds: the elements of a stretch are kept as 16-bit
// halves, and each round runs over the whole stretch before the next, so
// only one round's table (up to 32 KiB) is in use at a time and it stays in
// the first-level cache, where six of them would not. Lookups are sixteen
// 32-bit gathers an instruction. Elements whose pass left the domain are
// compacted, halves and all, to the front of the stretch for the next pass.
constexpr u64 ROUND_STRETCH = 2048;

static_assert(MAX_ORDER_TABLE_HALF_BITS <= 15, "values of word-table networks fit 32-bit lanes");

inline __mmask16 lanes16(u64 n) { return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1); }

ZEPHYL_AVX512 inline __m512i load_halves16(const u16* at) {
    return _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
}
ZEPHYL_AVX512 inline void store_halves16(u16* at, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm512_maskz_cvtepi32_epi16(0xFFFF, v));
}
ZEPHYL_AVX512 inline __m256i low8(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 0); }
ZEPHYL_AVX512 inline __m256i high8(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 1); }
ZEPHYL_AVX512 inline __m512i widen(__m256i v, __m512i base) {
    return _mm512_add_epi64(_mm512_maskz_cvtepu32_epi64(0xFF, v), base);
}

// One pass: the six rounds (or those from first_round on) over the first n
// elements, rounded up to whole vectors. Every entry of a and b is a valid half (so lanes past n index the
// tables safely); a gather reads one entry past a table's end (TABLE_SLACK).
ZEPHYL_AVX512 void rounds_over(const u16* tables, u64 half_bits, u16* a, u16* b, u64 n, u64 first_round = 0) {
    for (u64 r = first_round; r < BATCH_ROUNDS; ++r) {
        const u16* t = tables + (r << half_bits);
        u16* dst = r % 2 == 0 ? a : b;
        const u16* src = r % 2 == 0 ? b : a;
        for (u64 k = 0; k < n; k += 16) {
            // Each lane gathers its entry and the next; storing 16 bits drops the next.
            const __m512i entries =
                _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, load_halves16(src + k), t, 2);
            store_halves16(dst + k, _mm512_xor_si512(load_halves16(dst + k), entries));
        }
    }
}

// Below this half width the six tables (24 KiB or less) share the
// first-level cache well enough that the scalar kernel's lookups, all six
// rounds of an element at once, are as fast as gathers, unless elements
// walk: then listing them costs the scalar kernel a sweep more.
constexpr u64 GATHER_HALF_BITS = 12;

ZEPHYL_AVX512 void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out) {
    if (net.half_bits < GATHER_HALF_BITS && !net.may_walk()) {
        walk_range(net, TabulatedRounds<u16>(tables, net.half_bits), offset, run, out);
        return;
    }
    alignas(64) u16 a[ROUND_STRETCH + 16];
    alignas(64) u16 b[ROUND_STRETCH + 16];
    alignas(64) u32 idx[ROUND_STRETCH + 16];
    const __m128i h = _mm_cvtsi64_si128(static_cast<long long>(net.half_bits));
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(net.half_mask));
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i size = _mm512_set1_epi32(static_cast<int>(net.size));
    const __m512i base = broadcast(net.base);
    for (u64 c = 0; c < run; c += ROUND_STRETCH) {
        const u64 n = std::min(ROUND_STRETCH, run - c);
        u64* o = out + c;
        const __m512i start = _mm512_set1_epi32(static_cast<int>(offset + c));
        for (u64 k = 0; k < n; k += 16) {
            // Lanes past n start from 0, a valid input whose result is dropped.
            const __m512i i = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(k)), iota);
            const __m512i x = _mm512_maskz_add_epi32(lanes16(n - k), start, i);
            const __m512i bv = _mm512_and_si512(x, mask);
            // Round 0 of the first pass looks up consecutive right halves: one
            // load serves a whole vector unless it is partial or they wrap.
            const u64 b0 = (offset + c + k) & net.half_mask;
            const __m512i f =
                n - k >= 16 && b0 + 16 <= net.half_mask + 1
                    ? load_halves16(tables + b0)
                    : _mm512_and_si512(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, bv, tables, 2),
                                       mask);
            store_halves16(a + k, _mm512_xor_si512(_mm512_maskz_srl_epi32(0xFFFF, x, h), f));
            store_halves16(b + k, bv);
            _mm512_store_si512(idx + k, i);
        }
        u64 pending = n;
        for (bool first = true; pending != 0; first = false) {
            rounds_over(tables, net.half_bits, a, b, pending, first ? 1 : 0);
            u64 kept = 0;
            for (u64 k = 0; k < pending; k += 16) {
                const __mmask16 valid = lanes16(pending - k);
                const __m512i av = load_halves16(a + k);
                const __m512i bv = load_halves16(b + k);
                const __m512i i = _mm512_load_si512(idx + k);
                const __m512i y = _mm512_or_si512(_mm512_maskz_sll_epi32(0xFFFF, av, h), bv);
                const __mmask16 walks_on = _mm512_mask_cmpge_epu32_mask(valid, y, size);
                if (first) {
                    // Still in order: every element is stored; those that walk on are overwritten when they end.
                    _mm512_mask_storeu_epi64(o + k, static_cast<__mmask8>(valid), widen(low8(y), base));
                    _mm512_mask_storeu_epi64(o + k + 8, static_cast<__mmask8>(valid >> 8), widen(high8(y), base));
                } else {
                    const __mmask16 ends = valid & static_cast<__mmask16>(~walks_on);
                    _mm512_mask_i32scatter_epi64(o, static_cast<__mmask8>(ends), low8(i), widen(low8(y), base), 8);
                    _mm512_mask_i32scatter_epi64(o, static_cast<__mmask8>(ends >> 8), high8(i), widen(high8(y), base),
                                                 8);
                }
                // kept <= k: the stretch is compacted in place behind the reads.
                store_halves16(a + kept, _mm512_maskz_compress_epi32(walks_on, av));
                store_halves16(b + kept, _mm512_maskz_compress_epi32(walks_on, bv));
                _mm512_storeu_si512(idx + kept, _mm512_maskz_compress_epi32(walks_on, i));
                kept += static_cast<u64>(std::popcount(static_cast<unsigned>(walks_on)));
            }
            pending = kept;
        }
    }
}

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

bool supported() noexcept { return avx512::supported(); }

}  // namespace

}  // namespace zephyl::batch

#endif

namespace zephyl::batch {
extern const Path AVX512_PATH;
#ifdef ZEPHYL_HAVE_AVX512
const Path AVX512_PATH = {"avx512",
                          supported,
                          {.unpack_blocks = unpack_blocks,
                           .walk_small = walk_small,
                           .walk_hashed = walk_hashed,
                           .walk_words = walk_words,
                           .build_bytes = build_bytes,
                           .build_words = build_words}};
#else
const Path AVX512_PATH = {"avx512", not_in_this_build, {}};
#endif
}  // namespace zephyl::batch
