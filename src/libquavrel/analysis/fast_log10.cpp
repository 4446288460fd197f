#include "analysis/fast_log10.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "simd/vectors.h"

#if QUAVREL_AVX2
#include <immintrin.h>
#endif

namespace quavrel {

namespace {

#if QUAVREL_AVX2

// The C library's log10 splits x = 2^k x' with x' in [0.5, 2) and scales its
// log(x'), which, on a processor with FMA and AVX2, is the table-driven
// algorithm compiled with fused multiply-adds. These are its constants, and
// the lanes below repeat its operations one for one (the fused ones fused),
// so every lane gets the library's bits; a sample check at start-up makes
// sure the library in use is that one.
constexpr std::uint64_t kLn2[2] = {0x3fe62e42fefa3800ull, 0x3d2ef35793c76730ull};
constexpr std::uint64_t kPoly[5] = {0xbfe0000000000001ull, 0x3fd555555551305bull, 0xbfcfffffffeb4590ull, 0x3fc999b324f10111ull, 0xbfc55575e506c89full};
constexpr std::uint64_t kPolyNear1[11] = {
    0xbfe0000000000000ull, 0x3fd5555555555577ull, 0xbfcffffffffffdcbull, 0x3fc999999995dd0cull,
    0xbfc55555556745a7ull, 0x3fc24924a344de30ull, 0xbfbfffffa4423d65ull, 0x3fbc7184282ad6caull,
    0xbfb999eb43b068ffull, 0x3fb78182f7afd085ull, 0xbfb5521375d145cdull};
// {1/c, log c} pairs, 128 of them.
alignas(16) constexpr std::uint64_t kTable[256] = {
    0x3ff734f0c3e0de9full, 0xbfd7cc7f79e69000ull, 0x3ff713786a2ce91full, 0xbfd76feec20d0000ull,
    0x3ff6f26008fab5a0ull, 0xbfd713e31351e000ull, 0x3ff6d1a61f138c7dull, 0xbfd6b85b38287800ull,
    0x3ff6b1490bc5b4d1ull, 0xbfd65d5590807800ull, 0x3ff69147332f0cbaull, 0xbfd602d076180000ull,
    0x3ff6719f18224223ull, 0xbfd5a8ca86909000ull, 0x3ff6524f99a51ed9ull, 0xbfd54f4356035000ull,
    0x3ff63356aa8f24c4ull, 0xbfd4f637c36b4000ull, 0x3ff614b36b9ddc14ull, 0xbfd49da7fda85000ull,
    0x3ff5f66452c65c4cull, 0xbfd445923989a800ull, 0x3ff5d867b5912c4full, 0xbfd3edf439b0b800ull,
    0x3ff5babccb5b90deull, 0xbfd396ce448f7000ull, 0x3ff59d61f2d91a78ull, 0xbfd3401e17bda000ull,
    0x3ff5805612465687ull, 0xbfd2e9e2ef468000ull, 0x3ff56397cee76bd3ull, 0xbfd2941b3830e000ull,
    0x3ff54725e2a77f93ull, 0xbfd23ec58cda8800ull, 0x3ff52aff42064583ull, 0xbfd1e9e129279000ull,
    0x3ff50f22dbb2bddfull, 0xbfd1956d2b48f800ull, 0x3ff4f38f4734ded7ull, 0xbfd141679ab9f800ull,
    0x3ff4d843cfde2840ull, 0xbfd0edd094ef9800ull, 0x3ff4bd3ec078a3c8ull, 0xbfd09aa518db1000ull,
    0x3ff4a27fc3e0258aull, 0xbfd047e65263b800ull, 0x3ff4880524d48434ull, 0xbfcfeb224586f000ull,
    0x3ff46dce1b192d0bull, 0xbfcf474a7517b000ull, 0x3ff453d9d3391854ull, 0xbfcea4443d103000ull,
    0x3ff43a2744b4845aull, 0xbfce020d44e9b000ull, 0x3ff420b54115f8fbull, 0xbfcd60a22977f000ull,
    0x3ff40782da3ef4b1ull, 0xbfccc00104959000ull, 0x3ff3ee8f5d57fe8full, 0xbfcc202956891000ull,
    0x3ff3d5d9a00b4ce9ull, 0xbfcb81178d811000ull, 0x3ff3bd60c010c12bull, 0xbfcae2c9ccd3d000ull,
    0x3ff3a5242b75dab8ull, 0xbfca45402e129000ull, 0x3ff38d22cd9fd002ull, 0xbfc9a877681df000ull,
    0x3ff3755bc5847a1cull, 0xbfc90c6d69483000ull, 0x3ff35dce49ad36e2ull, 0xbfc87120a645c000ull,
    0x3ff34679984dd440ull, 0xbfc7d68fb4143000ull, 0x3ff32f5cceffcb24ull, 0xbfc73cb83c627000ull,
    0x3ff3187775a10d49ull, 0xbfc6a39a9b376000ull, 0x3ff301c8373e3990ull, 0xbfc60b3154b7a000ull,
    0x3ff2eb4ebb95f841ull, 0xbfc5737d76243000ull, 0x3ff2d50a0219a9d1ull, 0xbfc4dc7b8fc23000ull,
    0x3ff2bef9a8b7fd2aull, 0xbfc4462c51d20000ull, 0x3ff2a91c7a0c1babull, 0xbfc3b08abc830000ull,
    0x3ff293726014b530ull, 0xbfc31b996b490000ull, 0x3ff27dfa5757a1f5ull, 0xbfc2875490a44000ull,
    0x3ff268b39b1d3bbfull, 0xbfc1f3b9f879a000ull, 0x3ff2539d838ff5bdull, 0xbfc160c8252ca000ull,
    0x3ff23eb7aac9083bull, 0xbfc0ce7f57f72000ull, 0x3ff22a012ba940b6ull, 0xbfc03cdc49fea000ull,
    0x3ff2157996cc4132ull, 0xbfbf57bdbc4b8000ull, 0x3ff201201dd2fc9bull, 0xbfbe370896404000ull,
    0x3ff1ecf4494d480bull, 0xbfbd17983ef94000ull, 0x3ff1d8f5528f6569ull, 0xbfbbf9674ed8a000ull,
    0x3ff1c52311577e7cull, 0xbfbadc79202f6000ull, 0x3ff1b17c74cb26e9ull, 0xbfb9c0c3e7288000ull,
    0x3ff19e010c2c1ab6ull, 0xbfb8a646b372c000ull, 0x3ff18ab07bb670bdull, 0xbfb78d01b3ac0000ull,
    0x3ff1778a25efbcb6ull, 0xbfb674f145380000ull, 0x3ff1648d354c31daull, 0xbfb55e0e6d878000ull,
    0x3ff151b990275fddull, 0xbfb4485cdea1e000ull, 0x3ff13f0ea432d24cull, 0xbfb333d94d6aa000ull,
    0x3ff12c8b7210f9daull, 0xbfb22079f8c56000ull, 0x3ff11a3028ecb531ull, 0xbfb10e4698622000ull,
    0x3ff107fbda8434afull, 0xbfaffa6c6ad20000ull, 0x3ff0f5ee0f4e6bb3ull, 0xbfadda8d4a774000ull,
    0x3ff0e4065d2a9fceull, 0xbfabbcece4850000ull, 0x3ff0d244632ca521ull, 0xbfa9a1894012c000ull,
    0x3ff0c0a77ce2981aull, 0xbfa788583302c000ull, 0x3ff0af2f83c636d1ull, 0xbfa5715e67d68000ull,
    0x3ff09ddb98a01339ull, 0xbfa35c8a49658000ull, 0x3ff08cabaf52e7dfull, 0xbfa149e364154000ull,
    0x3ff07b9f2f4e28fbull, 0xbf9e72c082eb8000ull, 0x3ff06ab58c358f19ull, 0xbf9a55f152528000ull,
    0x3ff059eea5ecf92cull, 0xbf963d62cf818000ull, 0x3ff04949cdd12c90ull, 0xbf9228fb8caa0000ull,
    0x3ff038c6c6f0ada9ull, 0xbf8c317b20f90000ull, 0x3ff02865137932a9ull, 0xbf8419355daa0000ull,
    0x3ff0182427ea7348ull, 0xbf781203c2ec0000ull, 0x3ff008040614b195ull, 0xbf60040979240000ull,
    0x3fefe01ff726fa1aull, 0x3f6feff384900000ull, 0x3fefa11cc261ea74ull, 0x3f87dc41353d0000ull,
    0x3fef6310b081992eull, 0x3f93cea3c4c28000ull, 0x3fef25f63ceeadcdull, 0x3f9b9fc114890000ull,
    0x3feee9c8039113e7ull, 0x3fa1b0d8ce110000ull, 0x3feeae8078cbb1abull, 0x3fa58a5bd001c000ull,
    0x3fee741aa29d0c9bull, 0x3fa95c8340d88000ull, 0x3fee3a91830a99b5ull, 0x3fad276aef578000ull,
    0x3fee01e009609a56ull, 0x3fb07598e598c000ull, 0x3fedca01e577bb98ull, 0x3fb253f5e30d2000ull,
    0x3fed92f20b7c9103ull, 0x3fb42edd8b380000ull, 0x3fed5cac66fb5cceull, 0x3fb606598757c000ull,
    0x3fed272caa5ede9dull, 0x3fb7da76356a0000ull, 0x3fecf26e3e6b2ccdull, 0x3fb9ab434e1c6000ull,
    0x3fecbe6da2a77902ull, 0x3fbb78c7bb0d6000ull, 0x3fec8b266d37086dull, 0x3fbd431332e72000ull,
    0x3fec5894bd5d5804ull, 0x3fbf0a3171de6000ull, 0x3fec26b533bb9f8cull, 0x3fc067152b914000ull,
    0x3febf583eeece73full, 0x3fc147858292b000ull, 0x3febc4fd75db96c1ull, 0x3fc2266ecdca3000ull,
    0x3feb951e0c864a28ull, 0x3fc303d7a6c55000ull, 0x3feb65e2c5ef3e2cull, 0x3fc3dfc33c331000ull,
    0x3feb374867c9888bull, 0x3fc4ba366b7a8000ull, 0x3feb094b211d304aull, 0x3fc5933928d1f000ull,
    0x3feadbe885f2ef7eull, 0x3fc66acd2418f000ull, 0x3feaaf1d31603da2ull, 0x3fc740f8ec669000ull,
    0x3fea82e63fd358a7ull, 0x3fc815c0f51af000ull, 0x3fea5740ef09738bull, 0x3fc8e92954f68000ull,
    0x3fea2c2a90ab4b27ull, 0x3fc9bb3602f84000ull, 0x3fea01a01393f2d1ull, 0x3fca8bed1c2c0000ull,
    0x3fe9d79f24db3c1bull, 0x3fcb5b515c01d000ull, 0x3fe9ae2505c7b190ull, 0x3fcc2967ccbcc000ull,
    0x3fe9852ef297ce2full, 0x3fccf635d5486000ull, 0x3fe95cbaeea44b75ull, 0x3fcdc1bd3446c000ull,
    0x3fe934c69de74838ull, 0x3fce8c01b8cfe000ull, 0x3fe90d4f2f6752e6ull, 0x3fcf5509c0179000ull,
    0x3fe8e6528effd79dull, 0x3fd00e6c121fb800ull, 0x3fe8bfce9fcc007cull, 0x3fd071b80e93d000ull,
    0x3fe899c0dabec30eull, 0x3fd0d46b9e867000ull, 0x3fe87427aa2317fbull, 0x3fd13687334bd000ull,
    0x3fe84f00acb39a08ull, 0x3fd1980d67234800ull, 0x3fe82a49e8653e55ull, 0x3fd1f8ffe0cc8000ull,
    0x3fe8060195f40260ull, 0x3fd2595fd7636800ull, 0x3fe7e22563e0a329ull, 0x3fd2b9300914a800ull,
    0x3fe7beb377dcb5adull, 0x3fd3187210436000ull, 0x3fe79baa679725c2ull, 0x3fd377266dec1800ull,
    0x3fe77907f2170657ull, 0x3fd3d54ffbaf3000ull, 0x3fe756cadbd6130cull, 0x3fd432eee32fe000ull};
constexpr std::uint64_t kLog10Of2Lo = 0x3d59fef311f12b36ull;
constexpr std::uint64_t kInvLn10 = 0x3fdbcb7b1526e50eull;
constexpr std::uint64_t kLog10Of2Hi = 0x3fd34413509f6000ull;

double bits(std::uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

QUAVREL_TARGET_FMA inline __m256d cst(std::uint64_t u) { return _mm256_set1_pd(bits(u)); }

// Small integers (|v| < 2^51) to doubles, exactly: 1.5 * 2^52 + v keeps
// the binade for either sign.
constexpr long long kMagic = 0x4338000000000000LL;
QUAVREL_TARGET_FMA QUAVREL_INLINE __m256d magic_to_double(__m256i v_plus_magic) {
    return _mm256_sub_pd(_mm256_castsi256_pd(v_plus_magic), _mm256_set1_pd(6755399441055744.0));
}

// An integer constant in all lanes, kept as a value: the compiler's choice
// to build such constants again in a loop from immediates costs two vector
// operations each, a load from where it keeps the value none.
QUAVREL_TARGET_FMA QUAVREL_INLINE __m256i held(long long c) {
    __m256i v = _mm256_set1_epi64x(c);
    __asm__("" : "+x"(v));
    return v;
}

// Lanes whose bits lie in [lo, lo + width) as unsigned integers: the
// signed comparison of the bits moved by 2^63 - lo.
QUAVREL_TARGET_FMA QUAVREL_INLINE __m256i bits_within(__m256i ix, std::uint64_t lo, std::uint64_t width) {
    const std::uint64_t shift = 0x8000000000000000ull - lo, top = width - 0x8000000000000000ull;
    return _mm256_cmpgt_epi64(held(static_cast<long long>(top)),
                              _mm256_add_epi64(ix, held(static_cast<long long>(shift))));
}

// The library's log takes x' near 1 (bits in [1 - 2^-4, 1 + 0x1.09p-4)) to a
// polynomial of its own.
QUAVREL_TARGET_FMA QUAVREL_INLINE __m256i near_one(__m256d x) {
    return bits_within(_mm256_castpd_si256(x), 0x3fee000000000000ull, 0x3090000000000ull);
}

// log(x) away from 1, lane by lane, for positive normal x whose bits are
// also in src[0..3] (or in the bits of src's mantissas: the reduction below
// keeps them): x = 2^k z, z near a table point c.
QUAVREL_TARGET_FMA QUAVREL_INLINE __m256d log_far(__m256d x, const double* src) {
    const __m256i ix = _mm256_castpd_si256(x);
    const __m256i tmp = _mm256_sub_epi64(ix, held(0x3fe6000000000000LL));
    // k is -1, 0 or 1 here: the sign extension of the top 12 bits.
    const __m256d kd = magic_to_double(
        _mm256_add_epi64(_mm256_xor_si256(_mm256_srli_epi64(tmp, 52), held(0x800)), held(kMagic - 0x800)));
    const __m256d z = _mm256_castsi256_pd(
        _mm256_sub_epi64(ix, _mm256_and_si256(tmp, held(static_cast<long long>(0xfff0000000000000ull)))));
    // The table index from the mantissa, in integer registers: lifting
    // lanes out of a vector costs more.
    const double* t = reinterpret_cast<const double*>(kTable);
    const double* e[4];
    _Pragma("GCC unroll 4") for (int l = 0; l < 4; ++l) {
        std::uint64_t b;
        std::memcpy(&b, src + l, sizeof b);
        e[l] = t + 2 * (((b >> 45) + 0x50) & 127);
    }
    const __m256d p02 = _mm256_set_m128d(_mm_load_pd(e[2]), _mm_load_pd(e[0]));
    const __m256d p13 = _mm256_set_m128d(_mm_load_pd(e[3]), _mm_load_pd(e[1]));
    const __m256d invc = _mm256_unpacklo_pd(p02, p13);
    const __m256d logc = _mm256_unpackhi_pd(p02, p13);

    const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
    const __m256d w = _mm256_fmadd_pd(kd, cst(kLn2[0]), logc);
    const __m256d hi = _mm256_add_pd(w, r);
    const __m256d lo = _mm256_fmadd_pd(kd, cst(kLn2[1]), _mm256_add_pd(_mm256_sub_pd(w, hi), r));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d r3 = _mm256_mul_pd(r, r2);
    const __m256d p = _mm256_fmadd_pd(_mm256_fmadd_pd(r, cst(kPoly[4]), cst(kPoly[3])), r2,
                                      _mm256_fmadd_pd(r, cst(kPoly[2]), cst(kPoly[1])));
    return _mm256_add_pd(_mm256_fmadd_pd(r3, p, _mm256_fmadd_pd(r2, cst(kPoly[0]), lo)), hi);
}

// log(x) near 1: a longer polynomial in x - 1, its leading terms split in two.
QUAVREL_TARGET_FMA QUAVREL_INLINE __m256d log_near(__m256d x) {
    const __m256d s = _mm256_sub_pd(x, _mm256_set1_pd(1.0));
    const __m256d s2 = _mm256_mul_pd(s, s);
    const __m256d s3 = _mm256_mul_pd(s, s2);
    const __m256d q1 = _mm256_fmadd_pd(s2, cst(kPolyNear1[3]), _mm256_fmadd_pd(s, cst(kPolyNear1[2]), cst(kPolyNear1[1])));
    const __m256d q4 = _mm256_fmadd_pd(s2, cst(kPolyNear1[6]), _mm256_fmadd_pd(s, cst(kPolyNear1[5]), cst(kPolyNear1[4])));
    __m256d q7 = _mm256_fmadd_pd(s2, cst(kPolyNear1[9]), _mm256_fmadd_pd(s, cst(kPolyNear1[8]), cst(kPolyNear1[7])));
    q7 = _mm256_fmadd_pd(s3, cst(kPolyNear1[10]), q7);
    const __m256d bracket = _mm256_fmadd_pd(_mm256_fmadd_pd(q7, s3, q4), s3, q1);
    const __m256d two27 = _mm256_set1_pd(134217728.0);
    const __m256d shi = _mm256_fnmadd_pd(two27, s, _mm256_fmadd_pd(s, two27, s));
    const __m256d slo = _mm256_sub_pd(s, shi);
    const __m256d shi2 = _mm256_mul_pd(shi, shi);
    const __m256d nhi = _mm256_fmadd_pd(shi2, cst(kPolyNear1[0]), s);
    __m256d nlo = _mm256_fmadd_pd(shi2, cst(kPolyNear1[0]), _mm256_sub_pd(s, nhi));
    nlo = _mm256_fmadd_pd(_mm256_mul_pd(cst(kPolyNear1[0]), slo), _mm256_add_pd(s, shi), nlo);
    return _mm256_add_pd(nhi, _mm256_fmadd_pd(bracket, s3, nlo));
}

// log itself: the argument as it is, the result as it comes.
struct NaturalLog {
    QUAVREL_TARGET_FMA QUAVREL_INLINE static __m256d reduce(__m256d x, __m256d&) { return x; }
    QUAVREL_TARGET_FMA QUAVREL_INLINE static __m256d finish(__m256d lg, __m256d) { return lg; }
    static double library(double x) { return std::log(x); }
};

// log10: x = 2^y x' with x' in [0.5, 2) (below 1 only for x below 1), and
// y log10(2) + log(x') / ln(10) in the library's order.
struct DecimalLog {
    QUAVREL_TARGET_FMA QUAVREL_INLINE static __m256d reduce(__m256d x, __m256d& y) {
        const __m256i ix = _mm256_castpd_si256(x);
        const __m256i e = _mm256_srli_epi64(ix, 52);
        // e + 1 where x < 1, and y = that - 1023.
        const __m256i below1 = _mm256_castpd_si256(_mm256_cmp_pd(x, _mm256_set1_pd(1.0), _CMP_LT_OQ));
        const __m256i t = _mm256_sub_epi64(e, below1);
        y = magic_to_double(_mm256_add_epi64(t, held(kMagic - 1023)));
        return _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_add_epi64(ix, held(0x3ff0000000000000LL)),
                                                    _mm256_slli_epi64(t, 52)));
    }
    QUAVREL_TARGET_FMA QUAVREL_INLINE static __m256d finish(__m256d lg, __m256d y) {
        const __m256d z = _mm256_add_pd(_mm256_mul_pd(lg, cst(kInvLn10)), _mm256_mul_pd(y, cst(kLog10Of2Lo)));
        return _mm256_add_pd(z, _mm256_mul_pd(y, cst(kLog10Of2Hi)));
    }
    static double library(double x) { return std::log10(x); }
};

// For each pattern m of four lanes: pick[m] moves its set lanes to the front
// (as the 32-bit halves a lane permutation takes), at[m] lists them and
// count[m] counts them.
struct LanePicks {
    int pick[16][8];
    int at[16][4];
    int count[16];
    constexpr LanePicks() : pick(), at(), count() {
        for (int m = 0; m < 16; ++m) {
            for (int l = 0; l < 4; ++l)
                if (m >> l & 1) {
                    at[m][count[m]] = l;
                    pick[m][2 * count[m]] = 2 * l;
                    pick[m][2 * count[m] + 1] = 2 * l + 1;
                    ++count[m];
                }
        }
    }
};
constexpr LanePicks kLanePicks;

bool plain_lane(double v) { return !(v >= 2.2250738585072014e-308 && v <= 1.7976931348623157e308); }

// Zeros, negatives, subnormals, infinities and NaNs go to the library. The
// lanes near 1 (about one in ten on music) take the far path's result first and are
// done again afterwards, packed four at a time, so that the longer
// polynomial runs only where a lane needs it.
template <class Log>
QUAVREL_TARGET_FMA void logs_avx2(const double* in, double* out, int n) {
    constexpr int kChunk = 256;
    alignas(32) double near_x[kChunk + 4];
    int near_at[kChunk + 4];
    for (int base = 0; base < n; base += kChunk) {
        const int end = std::min(n, base + kChunk);
        int m = 0;  // lanes near 1 so far
        int i = base;
        for (; i + 4 <= end; i += 4) {
            const __m256d x = _mm256_loadu_pd(in + i);
            // Positive normal and finite: the bits in [DBL_MIN, DBL_MAX].
            const __m256i ok = bits_within(_mm256_castpd_si256(x), 0x0010000000000000ull, 0x7fe0000000000000ull);
            __m256d y;
            const __m256d xr = Log::reduce(_mm256_blendv_pd(_mm256_set1_pd(1.0), x, _mm256_castsi256_pd(ok)), y);
            _mm256_storeu_pd(out + i, Log::finish(log_far(xr, in + i), y));
            const int near = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(near_one(xr), ok)));
            const __m256i pick = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanePicks.pick[near]));
            _mm256_storeu_pd(near_x + m, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(x), pick)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(near_at + m),
                             _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanePicks.at[near])), _mm_set1_epi32(i)));
            m += kLanePicks.count[near];
            if (_mm256_movemask_pd(_mm256_castsi256_pd(ok)) != 0xf) {
                // From the register: out may be in, and its lanes are written.
                alignas(32) double xs[4];
                _mm256_store_pd(xs, x);
                for (int l = 0; l < 4; ++l)
                    if (plain_lane(xs[l])) out[i + l] = Log::library(xs[l]);
            }
        }
        for (; i < end; ++i) out[i] = Log::library(in[i]);
        for (int l = m; l < m + 4; ++l) near_x[l] = 1.0;
        for (int k = 0; k < m; k += 4) {
            __m256d y;
            const __m256d xr = Log::reduce(_mm256_load_pd(near_x + k), y);
            alignas(32) double lg[4];
            _mm256_store_pd(lg, Log::finish(log_near(xr), y));
            const int count = std::min(4, m - k);
            for (int l = 0; l < count; ++l) out[near_at[k + l]] = lg[l];
        }
    }
}

QUAVREL_TARGET_FMA void log_avx2(const double* in, double* out, int n) { logs_avx2<NaturalLog>(in, out, n); }
QUAVREL_TARGET_FMA void log10_avx2(const double* in, double* out, int n) { logs_avx2<DecimalLog>(in, out, n); }

bool sample_agrees() {
    // Both branches of the algorithm, every table interval, and a spread of
    // exponents: a library computing otherwise differs on some of them.
    constexpr int kSample = 4096;
    double in[kSample], lanes[kSample];
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < kSample; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const float f = static_cast<float>(std::ldexp(1.0 + static_cast<double>(state >> 11) * 0x1p-53, static_cast<int>(i % 180) - 90));
        in[i] = i % 4 == 0 ? 0.9 + 0.2 * static_cast<double>(state >> 11) * 0x1p-53 : static_cast<double>(f);
    }
    log10_avx2(in, lanes, kSample);
    for (int i = 0; i < kSample; ++i) {
        const double ref = std::log10(in[i]);
        if (std::memcmp(&ref, &lanes[i], sizeof ref) != 0) return false;
    }
    // log itself over the whole range, not only around 1.
    for (int i = 0; i < kSample; ++i) in[i] = std::ldexp(in[i], i % 2000 - 1000);
    log_avx2(in, lanes, kSample);
    for (int i = 0; i < kSample; ++i) {
        const double ref = std::log(in[i]);
        if (std::memcmp(&ref, &lanes[i], sizeof ref) != 0) return false;
    }
    return true;
}

#else

bool sample_agrees() { return false; }

#endif  // QUAVREL_AVX2

simd::LanePath& lanes() { return simd::lane_path<sample_agrees>(); }

}  // namespace

void log10_exact(const double* in, double* out, int n) {
#if QUAVREL_AVX2
    if (lanes().on()) return log10_avx2(in, out, n);
#endif
    for (int i = 0; i < n; ++i) out[i] = std::log10(in[i]);
}

void log_exact(const double* in, double* out, int n) {
#if QUAVREL_AVX2
    if (lanes().on()) return log_avx2(in, out, n);
#endif
    for (int i = 0; i < n; ++i) out[i] = std::log(in[i]);
}

bool log10_lanes_active() { return lanes().on(); }

bool set_log10_lanes(bool on) { return lanes().set(on); }

}  // namespace quavrel
