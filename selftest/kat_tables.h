// The power-up known-answer tables of the cipher, digest, HMAC, PBKDF2 and RSA families:
// constant typed rows, kept apart from the runners (kat_runners.h) that drive them through the
// module's entry points. The generator tables live with the generators (random/drbg_kat.h).
//
// Every value is a constant of the module; the data files say where each one comes from, and
// tools/selftest_kat_gen recomputes every expected value with OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace cm::selftest {

// A constant byte string; (null, 0) is an absent or empty value and is passed on as such.
using core::ByteSpan;

// A table's byte strings are arrays of their data file.
template <size_t N>
constexpr ByteSpan Blob(const uint8_t (&bytes)[N]) {
  return ByteSpan(bytes, N);
}

// Each vector is run in both directions; the ciphertext is as long as the plaintext.
struct CipherKatVector {
  ByteSpan key;
  ByteSpan iv;  // the tweak in XTS; none in ECB
  ByteSpan plaintext;
  ByteSpan ciphertext;
};

struct CipherKatConfig {
  uint32_t algorithm;
  uint32_t mode;
  uint32_t keyBits;
  uint32_t reserved;  // 0
  std::span<const CipherKatVector> vectors;
};

struct DigestKatVector {
  ByteSpan message;
  ByteSpan digest;
};

// One digest object per row, reset between its vectors.
struct DigestKatConfig {
  uint32_t family;
  uint32_t bits;
  std::span<const DigestKatVector> vectors;
};

struct HmacKatVector {
  ByteSpan message;
  ByteSpan key;  // longer than the digest's block, so the key is hashed first
  ByteSpan mac;
};

struct HmacKatConfig {
  uint32_t family;
  uint32_t variant;
  uint32_t bits;
  uint32_t reserved;  // 0
  std::span<const HmacKatVector> vectors;
};

struct Pbkdf2KatVector {
  uint32_t family;  // of the HMAC that is the pseudorandom function
  uint32_t variant;
  uint32_t bits;
  uint32_t identifier;  // the catalogue's
  ByteSpan password;
  ByteSpan salt;
  uint32_t iterations;
  ByteSpan derivedKey;
};

// Big-endian magnitudes, as in a key blob. The salt makes the PSS signature deterministic.
struct RsaKatVector {
  ByteSpan publicExponent;
  ByteSpan modulus;
  ByteSpan privateExponent;
  ByteSpan hash;
  ByteSpan salt;
  ByteSpan signature;
};

struct RsaKatConfig {
  uint32_t padding;
  uint32_t digestFamily;
  uint32_t digestBits;
  uint32_t reserved;  // 0
  std::span<const RsaKatVector> vectors;
};

// A row's vectors: a pointer and a 64-bit count, in every build.
static_assert(sizeof(std::span<const CipherKatVector>) == 16);

// The rows in the order they run.
extern const std::span<const CipherKatConfig> kCipherKats;
extern const std::span<const DigestKatConfig> kDigestKats;
extern const std::span<const HmacKatConfig> kHmacKats;
extern const Pbkdf2KatVector kPbkdf2Kat;
extern const std::span<const RsaKatConfig> kRsaKats;

}  // namespace cm::selftest
