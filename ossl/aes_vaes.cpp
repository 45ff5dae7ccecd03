// The VAES mode loops at both widths: a vector type per width, and the loops of
// aes_vaes_modes.inc compiled for each under that width's instruction sets only, so that the
// rest of the build stays baseline x86-64.
#include "ossl/aes_vaes.h"

#ifndef FERRO_KERNEL_BUILD

#include <immintrin.h>

// GCC 12's AVX-512 header starts its "undefined" vectors as self-initialised variables, which
// its own uninitialised-use warnings then report wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace cm::ossl::vaes {
namespace {

#define FERRO_VAES_YMM __attribute__((target("aes,vaes,avx2"), always_inline)) inline
#define FERRO_VAES_ZMM __attribute__((target("aes,vaes,avx512f"), always_inline)) inline

// A vector of blocks: loads and stores, a 16-byte block in every lane, the AES rounds, and the
// vector of each lane's predecessor (the top lane of `before`, then the lanes of `c` but its
// top one).
struct Ymm {
  using T = __m256i;
  static constexpr size_t kBytes = 32;
  FERRO_VAES_YMM static T Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const T*>(p)); }
  FERRO_VAES_YMM static void Store(uint8_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<T*>(p), v); }
  FERRO_VAES_YMM static T Spread(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  FERRO_VAES_YMM static void StoreLast(uint8_t* p, T v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(v, 1));
  }
  FERRO_VAES_YMM static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
  FERRO_VAES_YMM static T Enc(T a, T k) { return _mm256_aesenc_epi128(a, k); }
  FERRO_VAES_YMM static T EncLast(T a, T k) { return _mm256_aesenclast_epi128(a, k); }
  FERRO_VAES_YMM static T Dec(T a, T k) { return _mm256_aesdec_epi128(a, k); }
  FERRO_VAES_YMM static T DecLast(T a, T k) { return _mm256_aesdeclast_epi128(a, k); }
  FERRO_VAES_YMM static T Previous(T c, T before) { return _mm256_permute2x128_si256(before, c, 0x21); }
};

struct Zmm {
  using T = __m512i;
  static constexpr size_t kBytes = 64;
  FERRO_VAES_ZMM static T Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  FERRO_VAES_ZMM static void Store(uint8_t* p, T v) { _mm512_storeu_si512(p, v); }
  FERRO_VAES_ZMM static T Spread(const uint8_t* p) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  FERRO_VAES_ZMM static void StoreLast(uint8_t* p, T v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_extracti32x4_epi32(v, 3));
  }
  FERRO_VAES_ZMM static T Xor(T a, T b) { return _mm512_xor_si512(a, b); }
  FERRO_VAES_ZMM static T Enc(T a, T k) { return _mm512_aesenc_epi128(a, k); }
  FERRO_VAES_ZMM static T EncLast(T a, T k) { return _mm512_aesenclast_epi128(a, k); }
  FERRO_VAES_ZMM static T Dec(T a, T k) { return _mm512_aesdec_epi128(a, k); }
  FERRO_VAES_ZMM static T DecLast(T a, T k) { return _mm512_aesdeclast_epi128(a, k); }
  FERRO_VAES_ZMM static T Previous(T c, T before) { return _mm512_alignr_epi64(c, before, 6); }
};

#define FERRO_UNROLL _Pragma("GCC unroll 16")

namespace ymm {
using V = Ymm;
#define FERRO_VAES_TARGET __attribute__((target("aes,vaes,avx2")))
#include "ossl/aes_vaes_modes.inc"
#undef FERRO_VAES_TARGET
}  // namespace ymm

namespace zmm {
using V = Zmm;
#define FERRO_VAES_TARGET __attribute__((target("aes,vaes,avx512f")))
#include "ossl/aes_vaes_modes.inc"
#undef FERRO_VAES_TARGET
}  // namespace zmm

#undef FERRO_UNROLL

}  // namespace

size_t Run(Width width, Kind kind, const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule,
           uint8_t* iv) {
  size_t done = 0;
  if (width == Width::Zmm && length >= Zmm::kBytes) done = zmm::Run(kind, in, out, length, schedule, iv);
  // Two or three blocks left over from the 512-bit vectors, or everything on the narrow width.
  if (length - done >= Ymm::kBytes) done += ymm::Run(kind, in + done, out + done, length - done, schedule, iv);
  return done;
}

}  // namespace cm::ossl::vaes

#endif
