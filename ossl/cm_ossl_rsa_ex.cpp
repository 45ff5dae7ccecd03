/*
 * Builds and checks RSA encodings byte by byte, using randomness the caller supplies, and hands
 * the library key only raw RSA_NO_PADDING operations. Mgf1Xor underlies both schemes: OAEP masks
 * with SHA-1 from the module's digest layer, and PSS masks with the signing digest or a separate
 * MGF digest. Frame places the PSS encoding inside the k-byte buffer. The OAEP decoder folds every
 * check into one mask, so only its final verdict branches.
 */
#include "ossl/cm_ossl_rsa_ex.h"

#include <openssl/rsa.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/module_memory.h"
#include "ossl/cm_ossl_utl_md.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::ossl {
namespace {

using core::ByteSpan;
using core::MutableByteSpan;

constexpr size_t kSha1Length = 20;
constexpr size_t kMaxHash = 64;
constexpr uint8_t kPssTrailer = 0xbc;

const DigestAlgorithm* Sha1() { return &kSha1; }

// The emLen bytes the PSS encoding occupies in a k-byte em, and the bits above emBits in
// its first byte. With emBits a multiple of 8 the first byte of em is 0 and not part of it.
struct PssFrame {
  size_t offset;        // 0 or 1
  size_t emLength;
  uint8_t topMask;      // bits of the first byte that must be zero
};

// For k = 256 and 2048 bits: emBits is 2047, emLength 256, offset 0, and topMask 0x80, since
// 0xff00 >> 1 leaves 0x80 in the low byte. For k = 257 and 2049 bits: emLength is 256, offset 1,
// and topMask 0, because the cast drops 0xff00 whole.
PssFrame Frame(size_t k, int modulusBits) {
  const int emBits = modulusBits - 1;
  const size_t emLength = static_cast<size_t>((emBits + 7) / 8);
  const int unused = 8 * static_cast<int>(emLength) - emBits;
  return {k - emLength, emLength, static_cast<uint8_t>(0xff00 >> unused)};
}

// H = Hash(00 x 8 || mHash || salt)
bool PssHash(const DigestAlgorithm* algorithm, ByteSpan hash, ByteSpan salt, uint8_t* out) {
  static constexpr uint8_t kZeros[8] = {};
  return DigestParts(algorithm, {ByteSpan(kZeros), hash, salt}, out);
}

// All-ones when x is zero, else zero (x below 2^31), without a branch.
uint32_t ZeroMask(uint32_t x) { return 0u - ((~x & (x - 1)) >> 31); }
// Takes a's bits where mask is all ones and b's where it is zero, so the choice needs no branch.
uint32_t Select(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (~mask & b); }

}  // namespace

// Digests seed || big-endian counter for counter 0, 1, ... and XORs each block into the next
// target bytes, with the last block cut short. For example, 107 target bytes with SHA-1 use
// counters 0 to 5, and the last block adds 7 bytes. A failed digest stops the loop and returns
// false.
bool Mgf1Xor(const DigestAlgorithm* algorithm, ByteSpan seed, MutableByteSpan target) {
  uint8_t block[kMaxHash];
  uint8_t counter[4];
  bool ok = true;
  for (uint32_t i = 0, done = 0; ok && done < target.size(); ++i) {
    core::StoreBigEndian32(counter, i);
    ok = DigestParts(algorithm, {seed, ByteSpan(counter)}, block);
    const size_t n = std::min<size_t>(algorithm->digestSize, target.size() - done);
    core::XorInto(target.data() + done, block, n);
    done += static_cast<uint32_t>(n);
  }
  OPENSSL_cleanse(block, sizeof(block));
  return ok;
}

bool CmEx_RSA_padding_add_PKCS1_type_2(MutableByteSpan em, ByteSpan message, ByteSpan paddingString) {
  const size_t k = em.size();
  // Requires at least 8 padding bytes and a padding string that fills the gap exactly; for k = 256
  // and a 32-byte message, that is 221 bytes.
  if (message.size() + 11 > k || paddingString.size() != k - message.size() - 3) return false;
  em[0] = 0x00;
  em[1] = 0x02;
  for (size_t i = 0; i < paddingString.size(); ++i) em[2 + i] = paddingString[i] != 0 ? paddingString[i] : 0x01;
  em[2 + paddingString.size()] = 0x00;
  std::memcpy(em.data() + k - message.size(), message.data(), message.size());
  return true;
}

bool CmEx_RSA_padding_add_PKCS1_OAEP(MutableByteSpan em, ByteSpan message, ByteSpan seed) {
  const size_t k = em.size();
  if (seed.size() != kSha1Length || k < 2 * kSha1Length + 2 || message.size() > k - 2 * kSha1Length - 2) return false;
  // em = 00 || maskedSeed || maskedDB, DB = lHash || 00 ... || 01 || M
  std::memset(em.data(), 0, k);
  const MutableByteSpan maskedSeed = em.subspan(1, kSha1Length);
  const MutableByteSpan db = em.subspan(1 + kSha1Length);
  // Writes SHA-1 of the empty label as lHash into DB's first 20 bytes; the memset has already
  // supplied the zeros before the 01.
  if (!DigestParts(Sha1(), {}, db.data())) return false;
  db[db.size() - message.size() - 1] = 0x01;
  std::memcpy(db.data() + db.size() - message.size(), message.data(), message.size());
  std::memcpy(maskedSeed.data(), seed.data(), kSha1Length);
  // The order matters: DB is masked with MGF1(seed) first, and then the seed is masked with MGF1
  // of the already masked DB.
  return Mgf1Xor(Sha1(), seed, db) && Mgf1Xor(Sha1(), db, maskedSeed);
}

int CmEx_RSA_private_decrypt_OAEP(LibraryRsa* rsa, ByteSpan in, uint8_t* out) {
  const size_t k = static_cast<size_t>(RSA_size(rsa));
  if (k < 2 * kSha1Length + 2 || in.size() > k) return -1;
  core::ModuleBuffer em(k);
  uint8_t lHash[kSha1Length];
  if (em.data() == nullptr || !DigestParts(Sha1(), {}, lHash) ||
      RSA_private_decrypt(static_cast<int>(in.size()), in.data(), em.data(), rsa, RSA_NO_PADDING) != static_cast<int>(k)) {
    return -1;
  }
  // em = Y || maskedSeed || maskedDB; DB = lHash || 00 ... 00 || 01 || M
  const MutableByteSpan seed = em.span().subspan(1, kSha1Length);
  const MutableByteSpan db = em.span().subspan(1 + kSha1Length);
  // Unmasking reverses the encoding: the seed is recovered from maskedDB, then DB from that seed.
  if (!Mgf1Xor(Sha1(), db, seed) || !Mgf1Xor(Sha1(), seed, db)) return -1;
  // good stays all ones only while each check passes, since every check ANDs in its mask and
  // nothing branches on which one failed.
  uint32_t good = ZeroMask(em.data()[0]);
  for (size_t i = 0; i < kSha1Length; ++i) good &= ZeroMask(db[i] ^ lHash[i]);
  uint32_t found = 0;
  uint32_t separator = 0;
  // separator takes only the first 01, because ~found clears once one has been seen; bytes before
  // it must be zero. For DB = lHash 00 00 01 4d, separator is 22 and the message is the one byte
  // 4d.
  for (size_t i = kSha1Length; i < db.size(); ++i) {
    const uint32_t isOne = ZeroMask(db[i] ^ 0x01u);
    separator = Select(~found & isOne, static_cast<uint32_t>(i), separator);
    found |= isOne;
    good &= found | ZeroMask(db[i]);  // nothing but zeros before the 01
  }
  good &= found;
  if (good == 0) return -1;
  // Since separator is at least 20, the message is at most k - 42 bytes, which matches the room
  // out must have.
  const size_t length = db.size() - separator - 1;
  std::memcpy(out, db.data() + separator + 1, length);
  return static_cast<int>(length);
}

bool CmEx_RSA_padding_add_PKCS1_PSS(MutableByteSpan em, int modulusBits, ByteSpan hash, ByteSpan salt,
                                    const DigestAlgorithm* algorithm, const DigestAlgorithm* mgf) {
  const size_t hLength = algorithm->digestSize;
  const PssFrame frame = Frame(em.size(), modulusBits);
  // emLen must be at least hLen + sLen + 2; for example, SHA-256 with a 32-byte salt needs 66
  // bytes.
  if (salt.empty() || hash.size() != hLength || frame.emLength < hLength + salt.size() + 2) return false;
  std::memset(em.data(), 0, em.size());
  const MutableByteSpan encoded = em.subspan(frame.offset, frame.emLength);
  // DB takes everything but H and the trailer byte, and H is written directly after it.
  const MutableByteSpan db = encoded.first(frame.emLength - hLength - 1);
  uint8_t* h = encoded.data() + db.size();
  if (!PssHash(algorithm, hash, salt, h)) return false;
  db[db.size() - salt.size() - 1] = 0x01;
  std::memcpy(db.data() + db.size() - salt.size(), salt.data(), salt.size());
  if (!Mgf1Xor(mgf != nullptr ? mgf : algorithm, {h, hLength}, db)) return false;
  // Clearing the bits above emBits keeps the encoded value below 2^emBits, and so below n.
  db[0] &= static_cast<uint8_t>(~frame.topMask);
  encoded[frame.emLength - 1] = kPssTrailer;
  return true;
}

bool CmEx_RSA_verify_PKCS1_PSS(ByteSpan em, int modulusBits, ByteSpan hash, int32_t saltLength,
                               const DigestAlgorithm* algorithm, const DigestAlgorithm* mgf) {
  const size_t hLength = algorithm->digestSize;
  const PssFrame frame = Frame(em.size(), modulusBits);
  if (saltLength < -2 || hash.size() != hLength || frame.emLength < hLength + 2) return false;
  // When emBits is a multiple of 8, the extra leading byte of em must be zero.
  if (frame.offset != 0 && em[0] != 0) return false;
  const ByteSpan encoded = em.subspan(frame.offset, frame.emLength);
  if (encoded[frame.emLength - 1] != kPssTrailer || (encoded[0] & frame.topMask) != 0) return false;
  const size_t dbLength = frame.emLength - hLength - 1;
  const ByteSpan h = encoded.subspan(dbLength, hLength);
  core::ModuleBuffer db(dbLength);
  if (db.data() == nullptr) return false;
  std::memcpy(db.data(), encoded.data(), dbLength);
  if (!Mgf1Xor(mgf != nullptr ? mgf : algorithm, h, db.span())) return false;
  db.data()[0] &= static_cast<uint8_t>(~frame.topMask);
  // DB = 00 ... 00 || 01 || salt
  size_t one = 0;
  while (one < dbLength && db.data()[one] == 0) ++one;
  // The first nonzero byte of the unmasked DB must be 01; an all-zero DB is rejected as well.
  if (one == dbLength || db.data()[one] != 0x01) return false;
  const size_t saltBytes = dbLength - one - 1;
  // -1 expects hLen salt bytes and -2 skips the length check; with SHA-256, -1 requires 32 bytes.
  const size_t expectedSalt = saltLength == -1 ? hLength : static_cast<size_t>(saltLength);
  if (saltLength != -2 && saltBytes != expectedSalt) return false;
  uint8_t computed[kMaxHash];
  const bool ok = PssHash(algorithm, hash, {db.data() + one + 1, saltBytes}, computed) &&
                  std::memcmp(computed, h.data(), hLength) == 0;
  OPENSSL_cleanse(computed, sizeof(computed));
  return ok;
}

bool CmEx_RSA_public_encrypt(RSA* rsa, uint32_t padding, ByteSpan message, ByteSpan random, uint8_t* out) {
  const int k = RSA_size(rsa);
  if (k <= 0) return false;
  core::ModuleBuffer em(static_cast<size_t>(k));
  if (em.data() == nullptr) return false;
  bool encoded = false;
  switch (padding) {
    // The caller's random bytes serve as the PKCS1 padding string or as the OAEP seed, so their
    // length must be exactly what that encoder takes.
    case CM_RSA_PAD_PKCS1: encoded = CmEx_RSA_padding_add_PKCS1_type_2(em.span(), message, random); break;
    case CM_RSA_PAD_OAEP: encoded = CmEx_RSA_padding_add_PKCS1_OAEP(em.span(), message, random); break;
    case CM_RSA_PAD_NONE:
      encoded = message.size() == static_cast<size_t>(k);
      if (encoded) std::memcpy(em.data(), message.data(), message.size());
      break;
    default: break;  // no encryption encoding exists for X9.31 or PSS
  }
  // The library's public operation applies the public-key limits and refuses m >= n.
  return encoded && RSA_public_encrypt(k, em.data(), out, rsa, RSA_NO_PADDING) == k;
}

}  // namespace cm::ossl
