// Key generation: size negotiation, the refused requests, the generated blob's shape, equal
// generator streams giving equal keys, and the answers after a refused draw.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>

#include "core/module_state.h"
#include "random/random_object.h"
#include "rsa/rsa_entry.h"
#include "rsa/rsa_test_support.h"
#include "tests/common/module_fixture.h"
#include "tests/common/module_objects.h"
#include "tests/common/user_mode_table.h"

namespace cm::rsa {
namespace {

using ferro_test::Table;  // the entry points as a client calls them, behind their guards


using test::Blob;
using test::Bytes;
using test::DigestObject;
using test::Key;

// A test-form Hash_DRBG over fixed inputs: its stream is fixed too.
struct Generator : ferro_test::Generator {
  explicit Generator(uint8_t seed)
      : ferro_test::Generator(random::RandomCreate, random::RandomDestroy, CM_DRBG_HASH_SHA2, 256, Bytes(32, seed),
                              Bytes(16, 1)) {
    EXPECT_EQ(result(), CM_OK);
  }
};

class RsaKeygenTest : public ferro_test::InitializedModule {
 protected:
  void SetUp() override {
    InitializedModule::SetUp();
    ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  }
  static Bytes Generate(CM_HANDLE drbg, uint32_t bits, CM_RESULT expected = CM_OK) {
    uint32_t length = 0;
    EXPECT_EQ(Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, drbg, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes blob(length);
    EXPECT_EQ(Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, drbg, blob.data(), &length), expected);
    blob.resize(expected == CM_OK ? length : 0);
    return blob;
  }
};

TEST_F(RsaKeygenTest, SizesAndRefusals) {
  Generator g(1);
  for (const auto& [bits, needed] : {std::pair{2048u, 2104u}, {3072u, 3128u}, {1024u, 1080u}}) {
    uint32_t length = 0;
    EXPECT_EQ(Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, g.handle(), nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, needed);
  }
  Bytes blob(4000);
  uint32_t length = 4000;
  EXPECT_EQ(Table().RsaKeyGenerate(2, 2048, 65537, g.handle(), blob.data(), &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, nullptr, blob.data(), &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, g.handle(), blob.data(), nullptr), CM_E_INVALID_ARGUMENT);
  // Requests that cannot yield a key.
  for (const auto& [bits, exponent] : {std::pair{2048u, 0u}, {2048u, 65536u}, {2048u, 1u}, {511u, 65537u},
                                       {16385u, 65537u}, {0x80000000u, 65537u}}) {
    EXPECT_EQ(Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, exponent, g.handle(), blob.data(), &length), CM_E_INVALID_ARGUMENT)
        << bits << "/" << exponent;
  }
  uint32_t counter = 0;
  ASSERT_EQ(random::RandomGetInfo(g.handle(), CM_DRBG_INFO_RESEED_COUNTER, &counter), CM_OK);
  EXPECT_EQ(counter, 1u);  // nothing was drawn
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_RESTRICTED), CM_OK);
  EXPECT_EQ(Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, g.handle(), blob.data(), &length), CM_E_RESOURCES_RESTRICTED);
}

// A 2048-bit key: its blob's shape, p above q, and the key signs and verifies.
TEST_F(RsaKeygenTest, GeneratedKeyWorks) {
  Generator g(2);
  const Bytes blob = Generate(g.handle(), 2048);
  ASSERT_FALSE(blob.empty());
  RsaKeyComponents c{};
  const ByteBlob in = Blob(blob);
  ASSERT_EQ(Table().RsaKeyBlobParse(&in, &c), CM_OK);
  EXPECT_EQ(c.ModulusBits, 2048u);
  EXPECT_EQ(c.Component[CM_RSA_COMPONENT_E].Length, 3u);
  EXPECT_LE(c.Component[CM_RSA_COMPONENT_D].Length, 256u);
  EXPECT_EQ(c.Component[CM_RSA_COMPONENT_N].Length, 256u);
  EXPECT_EQ(c.Component[CM_RSA_COMPONENT_P].Length, 128u);
  EXPECT_EQ(c.Component[CM_RSA_COMPONENT_Q].Length, 128u);
  for (int i : {CM_RSA_COMPONENT_DP, CM_RSA_COMPONENT_DQ, CM_RSA_COMPONENT_QINV}) {
    EXPECT_LE(c.Component[i].Length, 128u);
  }
  EXPECT_GT(std::memcmp(c.Component[CM_RSA_COMPONENT_P].Data, c.Component[CM_RSA_COMPONENT_Q].Data, 128), 0);

  // The numbers check out with OpenSSL's arithmetic: p, q prime, n = pq, ed = 1 mod (p-1)(q-1),
  // and the CRT parts.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* v[CM_RSA_COMPONENT_COUNT];
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    v[i] = BN_bin2bn(c.Component[i].Data, static_cast<int>(c.Component[i].Length), nullptr);
  }
  BIGNUM *t = BN_new(), *pm1 = BN_new(), *qm1 = BN_new(), *phi = BN_new();
  EXPECT_EQ(BN_check_prime(v[CM_RSA_COMPONENT_P], ctx, nullptr), 1);
  EXPECT_EQ(BN_check_prime(v[CM_RSA_COMPONENT_Q], ctx, nullptr), 1);
  BN_mul(t, v[CM_RSA_COMPONENT_P], v[CM_RSA_COMPONENT_Q], ctx);
  EXPECT_EQ(BN_cmp(t, v[CM_RSA_COMPONENT_N]), 0);
  BN_sub(pm1, v[CM_RSA_COMPONENT_P], BN_value_one());
  BN_sub(qm1, v[CM_RSA_COMPONENT_Q], BN_value_one());
  BN_mul(phi, pm1, qm1, ctx);
  BN_mod_mul(t, v[CM_RSA_COMPONENT_E], v[CM_RSA_COMPONENT_D], phi, ctx);
  EXPECT_TRUE(BN_is_one(t));
  BN_mod(t, v[CM_RSA_COMPONENT_D], pm1, ctx);
  EXPECT_EQ(BN_cmp(t, v[CM_RSA_COMPONENT_DP]), 0);
  BN_mod(t, v[CM_RSA_COMPONENT_D], qm1, ctx);
  EXPECT_EQ(BN_cmp(t, v[CM_RSA_COMPONENT_DQ]), 0);
  BN_mod_mul(t, v[CM_RSA_COMPONENT_QINV], v[CM_RSA_COMPONENT_Q], v[CM_RSA_COMPONENT_P], ctx);
  EXPECT_TRUE(BN_is_one(t));
  for (BIGNUM* x : {t, pm1, qm1, phi}) BN_free(x);
  for (BIGNUM* x : v) BN_free(x);
  BN_CTX_free(ctx);

  Key key(blob);
  ASSERT_EQ(key.result(), CM_OK);
  DigestObject sha256(CM_DIGEST_FAMILY_SHA2, 256);
  const Bytes h(32, 9), salt(32, 3);
  Bytes sig(256);
  const ByteBlob hash = Blob(h), signature = Blob(sig), saltBlob = Blob(salt);
  ASSERT_EQ(Table().RsaSign(key.handle(), CM_RSA_PAD_PSS, &saltBlob, sha256.handle(), nullptr, &hash, &signature, nullptr),
            CM_OK);
  EXPECT_EQ(Table().RsaVerify(key.handle(), CM_RSA_PAD_PSS, 32, sha256.handle(), nullptr, &hash, &signature), CM_OK);
}

TEST_F(RsaKeygenTest, EqualStreamsGiveEqualKeys) {
  Generator a(3), b(3), c(4);
  const Bytes first = Generate(a.handle(), 1024), second = Generate(b.handle(), 1024), other = Generate(c.handle(), 1024);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
}

// A generator at its reseed interval refuses the draw: the caller is told to reseed, and after
// the reseed the same call succeeds.
TEST_F(RsaKeygenTest, ReseedRequired) {
  Generator g(5);
  random::testing::StateOf(g.handle())->reseedCounter = random::kDrbgReseedInterval - 1;
  uint8_t one[1];
  ASSERT_EQ(random::RandomGenerate(g.handle(), nullptr, 0, 1, one, nullptr), CM_OK);  // now at the interval
  Generate(g.handle(), 1024, CM_E_RESEED_REQUIRED);
  const Bytes entropy(32, 7);
  ASSERT_EQ(random::RandomReseed(g.handle(), entropy.data(), 32, nullptr, 0), CM_OK);
  EXPECT_FALSE(Generate(g.handle(), 1024).empty());
  // Running out in the middle of a generation gives the same answer.
  random::testing::StateOf(g.handle())->reseedCounter = random::kDrbgReseedInterval - 5;
  Generate(g.handle(), 1024, CM_E_RESEED_REQUIRED);
}

}  // namespace
}  // namespace cm::rsa
