// The known-answer tables against what the design fixes, apart from the data files: the rows
// in the order they run, the number of vectors of each, every length (key, IV, digest and MAC
// lengths by algorithm; the others as the design lists them), and the published vectors the
// tables carry, by their first bytes as published. The runners then prove every expected value
// consistent with its inputs, so a table cannot drift from its publication unnoticed. And every
// runner passing through the module's entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/module_state.h"
#include "selftest/kat_runners.h"
#include "ferrolib.h"
#include "selftest/kat_tables.h"
#include "tests/common/module_fixture.h"
#include "tests/common/user_mode_table.h"

namespace cm::selftest {
namespace {

// A byte string of the stated length; (null, 0) when it is absent.
void ExpectLength(const ByteSpan& bytes, size_t length, const char* what) {
  EXPECT_EQ(bytes.size(), length) << what;
  EXPECT_EQ(bytes.data() == nullptr, length == 0) << what;
}

// AES: the key is keyBits long, twice that in XTS (the data key and the tweak key); every mode
// but ECB takes a 16-byte IV (in XTS the tweak).
size_t KeyLength(uint32_t mode, uint32_t keyBits) { return keyBits / 8 * (mode == CM_CIPHER_MODE_XTS ? 2 : 1); }
size_t IvLength(uint32_t mode) { return mode == CM_CIPHER_MODE_ECB ? 0 : 16; }

// The input block of the digest under an HMAC key: 64 bytes up to SHA-256, 128 for SHA-384 and
// SHA-512.
size_t DigestBlockLength(uint32_t bits) { return bits <= 256 ? 64 : 128; }

TEST(KatTables, CipherRows) {
  struct Row {
    uint32_t mode, keyBits;
    std::vector<size_t> lengths;  // of each vector's plaintext
  };
  const Row rows[] = {
      {CM_CIPHER_MODE_XTS, 256, {16, 18, 32}}, {CM_CIPHER_MODE_XTS, 128, {16, 18, 32}},
      {CM_CIPHER_MODE_ECB, 256, {16, 32}},     {CM_CIPHER_MODE_ECB, 128, {16, 32}},
      {CM_CIPHER_MODE_CBC, 256, {16, 32}},     {CM_CIPHER_MODE_CBC, 128, {16, 32}},
      {CM_CIPHER_MODE_CFB8, 256, {1, 2, 16}},  {CM_CIPHER_MODE_CFB8, 128, {1, 2, 16}},
      {CM_CIPHER_MODE_CFB128, 256, {16, 32}},  {CM_CIPHER_MODE_CFB128, 128, {16, 32}},
  };
  ASSERT_EQ(kCipherKats.size(), std::size(rows));
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(::testing::Message() << "row " << r + 1);
    const CipherKatConfig& config = kCipherKats[r];
    EXPECT_EQ(config.algorithm, static_cast<uint32_t>(CM_CIPHER_ALG_AES));
    EXPECT_EQ(config.mode, rows[r].mode);
    EXPECT_EQ(config.keyBits, rows[r].keyBits);
    EXPECT_EQ(config.reserved, 0u);
    ASSERT_EQ(config.vectors.size(), rows[r].lengths.size());
    for (size_t i = 0; i < config.vectors.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "vector " << i);
      const CipherKatVector& v = config.vectors[i];
      ExpectLength(v.key, KeyLength(config.mode, config.keyBits), "key");
      ExpectLength(v.iv, IvLength(config.mode), "iv");
      ExpectLength(v.plaintext, rows[r].lengths[i], "plaintext");
      ExpectLength(v.ciphertext, rows[r].lengths[i], "ciphertext");
    }
  }
}

// The empty message, a 3-byte one and a longer one; the digest as long as the algorithm's.
TEST(KatTables, DigestRows) {
  struct Row {
    uint32_t family, bits, longLength;
  };
  constexpr Row rows[] = {
      {CM_DIGEST_FAMILY_SHA1, 160, 45}, {CM_DIGEST_FAMILY_SHA2, 224, 62}, {CM_DIGEST_FAMILY_SHA2, 256, 63},
      {CM_DIGEST_FAMILY_SHA2, 384, 99}, {CM_DIGEST_FAMILY_SHA2, 512, 127}, {CM_DIGEST_FAMILY_SHA3, 224, 72},
      {CM_DIGEST_FAMILY_SHA3, 256, 61}, {CM_DIGEST_FAMILY_SHA3, 384, 61}, {CM_DIGEST_FAMILY_SHA3, 512, 81},
  };
  ASSERT_EQ(kDigestKats.size(), std::size(rows));
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(::testing::Message() << "row " << r + 1);
    const DigestKatConfig& config = kDigestKats[r];
    EXPECT_EQ(config.family, rows[r].family);
    EXPECT_EQ(config.bits, rows[r].bits);
    ASSERT_EQ(config.vectors.size(), 3u);
    const size_t lengths[] = {0, 3, rows[r].longLength};
    for (size_t i = 0; i < 3; ++i) {
      ExpectLength(config.vectors[i].message, lengths[i], "message");
      ExpectLength(config.vectors[i].digest, config.bits / 8, "digest");
    }
  }
}

// One vector per row: a 128-byte message and a key longer than the digest's block, so that
// HMAC hashes the key first; the MAC as long as the digest.
TEST(KatTables, HmacRows) {
  struct Row {
    uint32_t family, bits, keyLength;
  };
  constexpr Row rows[] = {
      {CM_DIGEST_FAMILY_SHA1, 160, 80},  {CM_DIGEST_FAMILY_SHA2, 224, 65},  {CM_DIGEST_FAMILY_SHA2, 256, 74},
      {CM_DIGEST_FAMILY_SHA2, 384, 145}, {CM_DIGEST_FAMILY_SHA2, 512, 142},
  };
  ASSERT_EQ(kHmacKats.size(), std::size(rows));
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(::testing::Message() << "row " << r + 1);
    const HmacKatConfig& config = kHmacKats[r];
    EXPECT_EQ(config.family, rows[r].family);
    EXPECT_EQ(config.variant, 0u);
    EXPECT_EQ(config.bits, rows[r].bits);
    EXPECT_EQ(config.reserved, 0u);
    ASSERT_EQ(config.vectors.size(), 1u);
    const HmacKatVector& v = config.vectors[0];
    ExpectLength(v.message, 128, "message");
    ExpectLength(v.key, rows[r].keyLength, "key");
    EXPECT_GT(v.key.size(), DigestBlockLength(config.bits));
    ExpectLength(v.mac, config.bits / 8, "mac");
  }
}

TEST(KatTables, Pbkdf2AndRsaRecords) {
  EXPECT_EQ(kPbkdf2Kat.family, static_cast<uint32_t>(CM_DIGEST_FAMILY_SHA2));
  EXPECT_EQ(kPbkdf2Kat.variant, 0u);
  EXPECT_EQ(kPbkdf2Kat.bits, 512u);
  EXPECT_EQ(kPbkdf2Kat.identifier, 0x70u);
  ExpectLength(kPbkdf2Kat.password, 16, "password");
  ExpectLength(kPbkdf2Kat.salt, 64, "salt");
  EXPECT_EQ(kPbkdf2Kat.iterations, 15u);
  ExpectLength(kPbkdf2Kat.derivedKey, 96, "derived key");
  EXPECT_LE(kPbkdf2Kat.derivedKey.size(), kPbkdf2KatMaxOutput);

  ASSERT_EQ(kRsaKats.size(), 1u);
  const RsaKatConfig& row = kRsaKats[0];
  EXPECT_EQ(row.padding, static_cast<uint32_t>(CM_RSA_PAD_PSS));
  EXPECT_EQ(row.digestFamily, static_cast<uint32_t>(CM_DIGEST_FAMILY_SHA2));
  EXPECT_EQ(row.digestBits, 512u);
  ASSERT_EQ(row.vectors.size(), 1u);
  const RsaKatVector& v = row.vectors[0];
  ExpectLength(v.publicExponent, 3, "public exponent");
  ExpectLength(v.modulus, 256, "modulus");
  ExpectLength(v.privateExponent, 256, "private exponent");
  ExpectLength(v.hash, 64, "hash");
  ExpectLength(v.salt, 64, "salt");
  ExpectLength(v.signature, 256, "signature");
  EXPECT_GE(v.modulus[0], 0x80) << "a 2048-bit modulus";
}

// A field of vector `vector` of row `row` (rows numbered from 1, as the design numbers them),
// or nothing when the table has no such vector.
template <typename Config, typename Vector>
ByteSpan Field(std::span<const Config> rows, size_t row, size_t vector, ByteSpan Vector::*field) {
  if (row < 1 || row > rows.size() || vector >= rows[row - 1].vectors.size()) return {};
  return rows[row - 1].vectors[vector].*field;
}

ByteSpan Cipher(size_t row, size_t vector, ByteSpan CipherKatVector::*field) {
  return Field(kCipherKats, row, vector, field);
}
ByteSpan Digest(size_t row, size_t vector, ByteSpan DigestKatVector::*field) {
  return Field(kDigestKats, row, vector, field);
}

struct Published {
  std::string what;   // the publication, the vector and the field
  ByteSpan carried;   // where the table carries it
  std::string start;  // its first bytes as published, in hexadecimal
};

// Written out from the publications (and checked against OpenSSL's answers), not from the data
// files. Eight bytes name a vector; the runners and tools/selftest_kat_gen vouch for the rest.
std::vector<Published> PublishedVectors() {
  using V = CipherKatVector;
  std::vector<Published> published = {
      {"IEEE 1619 vectors 10 and 11: key", Cipher(1, 0, &V::key), "2718281828459045"},
      {"IEEE 1619 vector 10: ciphertext", Cipher(1, 0, &V::ciphertext), "1c3b3a102f770386"},
      {"IEEE 1619 vector 11: ciphertext", Cipher(1, 2, &V::ciphertext), "77a31251618a15e6"},
      {"IEEE 1619 vector 2: ciphertext", Cipher(2, 0, &V::ciphertext), "c454185e6a16936e"},
      {"IEEE 1619 vector 16: ciphertext", Cipher(2, 1, &V::ciphertext), "d069444b7a7e0cab"},
      {"IEEE 1619 vector 3: ciphertext", Cipher(2, 2, &V::ciphertext), "af85336b597afc1a"},
      {"FIPS-197 C.3: key", Cipher(3, 0, &V::key), "0001020304050607"},
      {"FIPS-197 C.3: ciphertext", Cipher(3, 0, &V::ciphertext), "8ea2b7ca516745bf"},
      {"SP 800-38A F.1.5: key", Cipher(3, 1, &V::key), "603deb1015ca71be"},
      {"SP 800-38A F.1.5: ciphertext", Cipher(3, 1, &V::ciphertext), "f3eed1bdb5d2a03c"},
      {"FIPS-197 C.1: key", Cipher(4, 0, &V::key), "0001020304050607"},
      {"FIPS-197 C.1: plaintext", Cipher(4, 0, &V::plaintext), "0011223344556677"},
      {"FIPS-197 C.1: ciphertext", Cipher(4, 0, &V::ciphertext), "69c4e0d86a7b0430"},
      {"SP 800-38A F.1.1: key", Cipher(4, 1, &V::key), "2b7e151628aed2a6"},
      {"SP 800-38A F.1.1: plaintext", Cipher(4, 1, &V::plaintext), "6bc1bee22e409f96"},
      {"SP 800-38A F.1.1: ciphertext", Cipher(4, 1, &V::ciphertext), "3ad77bb40d7a3660"},
      {"SP 800-38A F.2.5: ciphertext", Cipher(5, 1, &V::ciphertext), "f58c4c04d6e5f1ba"},
      {"SP 800-38A F.2.1: IV", Cipher(6, 1, &V::iv), "0001020304050607"},
      {"SP 800-38A F.2.1: ciphertext", Cipher(6, 1, &V::ciphertext), "7649abac8119b246"},
      {"SP 800-38A F.3.11: ciphertext", Cipher(7, 2, &V::ciphertext), "dc1f1a8520a64db5"},
      {"SP 800-38A F.3.7: ciphertext", Cipher(8, 2, &V::ciphertext), "3b79424c9c0dd436"},
      {"SP 800-38A F.3.17: ciphertext", Cipher(9, 1, &V::ciphertext), "dc7e84bfda79164b"},
      {"SP 800-38A F.3.13: ciphertext", Cipher(10, 1, &V::ciphertext), "3b3fd92eb72dad20"},
  };
  // The digests of the empty message (NIST's CAVP files and SHA-3 examples) and of "abc" (FIPS
  // 180's examples).
  const struct {
    const char* name;
    const char *empty, *abc;  // abc: none for SHA-3, whose digests of "abc" are computed
  } kDigests[] = {
      {"SHA-1", "da39a3ee5e6b4b0d", "a9993e364706816a"},
      {"SHA-224", "d14a028c2a3a2bc9", "23097d223405d822"},
      {"SHA-256", "e3b0c44298fc1c14", "ba7816bf8f01cfea"},
      {"SHA-384", "38b060a751ac9638", "cb00753f45a35e8b"},
      {"SHA-512", "cf83e1357eefb8bd", "ddaf35a193617aba"},
      {"SHA3-224", "6b4e03423667dbb7", nullptr},
      {"SHA3-256", "a7ffc6f8bf1ed766", nullptr},
      {"SHA3-384", "0c63a75b845e4f7d", nullptr},
      {"SHA3-512", "a69f73cca23a9ac5", nullptr},
  };
  using D = DigestKatVector;
  for (size_t r = 0; r < std::size(kDigests); ++r) {
    const std::string name = kDigests[r].name;
    published.push_back({name + " of the empty message", Digest(r + 1, 0, &D::digest), kDigests[r].empty});
    if (kDigests[r].abc == nullptr) continue;
    published.push_back({name + ": the message \"abc\"", Digest(r + 1, 1, &D::message), "616263"});
    published.push_back({name + " of \"abc\"", Digest(r + 1, 1, &D::digest), kDigests[r].abc});
  }
  if (!kRsaKats.empty() && !kRsaKats[0].vectors.empty()) {
    const RsaKatVector& rsa = kRsaKats[0].vectors[0];
    published.push_back({"OpenSSL's RSA-2048 test key: modulus", rsa.modulus, "cd0081ea7b2ae1ea"});
    published.push_back({"OpenSSL's RSA-2048 test key: public exponent", rsa.publicExponent, "010001"});
    published.push_back({"RSA hash: SHA-512 of \"abc\"", rsa.hash, kDigests[4].abc});
  }
  return published;
}

std::string Hex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

TEST(KatTables, CarryThePublishedVectors) {
  for (const Published& p : PublishedVectors()) {
    EXPECT_EQ(Hex(p.carried).substr(0, p.start.size()), p.start) << p.what;
  }
}

using Runner = CM_RESULT (*)(const ExportTable&);
struct NamedRunner {
  const char* name;
  Runner run;
};
constexpr NamedRunner kRunners[] = {{"cipher", RunCipherKats}, {"digest", RunDigestKats}, {"HMAC", RunHmacKats},
                                    {"PBKDF2", RunPbkdf2Kat},  {"RSA", RunRsaKats}};

class KatRunnerTest : public ferro_test::InitializedModule {};

TEST_F(KatRunnerTest, EveryRunnerPasses) {
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  for (const NamedRunner& runner : kRunners) EXPECT_EQ(runner.run(ferro_test::Table()), CM_OK) << runner.name;
}

// A failing entry point ends a runner with its own word: every service refuses an
// uninitialised module, RSA a restricted allocation mode.
TEST_F(KatRunnerTest, EntryPointFailuresPassThrough) {
  EXPECT_EQ(RunRsaKats(ferro_test::Table()), CM_E_RESOURCES_RESTRICTED);
  ASSERT_EQ(core::ModuleDeinitialize(), CM_OK);
  for (const NamedRunner& runner : kRunners) EXPECT_EQ(runner.run(ferro_test::Table()), CM_E_NOT_INITIALIZED) << runner.name;
}

}  // namespace
}  // namespace cm::selftest
