// The avx512 path's computed kernels. Their passes are one_pass of
// kernels.hpp and their round functions FeistelPermutation's round_function,
// vectorised; nothing here defines a rule of its own.
//   - walk_small: small networks (half width 3 or less) keep their round
//     tables of eight entries in registers and look them up with vpermq,
//     eight elements a vector; walks repeat the pass under a mask, since a
//     pass is a few instructions.
//   - walk_hashed: round functions hashed eight lanes at a time (vpmullq), for
//     runs too short to pay for tables; walks are listed and finished eight
//     at a time, as walk_range does.
#include "avx512.hpp"

#ifdef ZEPHYL_HAVE_AVX512

#include <bit>

namespace zephyl::batch::avx512 {

namespace {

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
        // maskz forms for the reason given in avx512.hpp.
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
    for (int v = 0; v < V; ++v) prefetch_for_write(o + g + 8 * v);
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

}  // namespace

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
        prefetch_for_write(out + g);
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

}  // namespace zephyl::batch::avx512

#endif
