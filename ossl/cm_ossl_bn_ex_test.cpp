// Random numbers and primes from a generator object: the draws go through RandomGenerate only
// (equal streams, equal numbers), the top and bottom conditions, uniform ranges with their
// bounded rejections, and the prime search against OpenSSL's own primality test.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <vector>

#include "ossl/cm_ossl_bn_ex.h"
#include "random/random_object.h"
#include "tests/common/module_fixture.h"

namespace cm::random {
namespace {

using namespace cm::ossl;  // the routines under test

using Bytes = std::vector<uint8_t>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Number NewNumber() { return Number(BN_new(), BN_free); }

// A test-form CTR_DRBG: its stream is fixed by its seed.
class Generator {
 public:
  explicit Generator(uint8_t seed) {
    const Bytes entropy(32, seed);
    uint32_t size = 0;
    RandomCreate(CM_DRBG_CTR_AES, 128, entropy.data(), 32, nullptr, 0, nullptr, 0, nullptr, &size, nullptr);
    buffer_.resize(size);
    EXPECT_EQ(RandomCreate(CM_DRBG_CTR_AES, 128, entropy.data(), 32, nullptr, 0, nullptr, 0, buffer_.data(), &size,
                           &handle_),
              CM_OK);
  }
  ~Generator() { RandomDestroy(handle_); }
  CM_HANDLE handle() const { return handle_; }

 private:
  Bytes buffer_;
  CM_HANDLE handle_ = nullptr;
};

class BnExTest : public ferro_test::InitializedModule {};

// Draws go through the generator: equal streams give equal bytes. A failed generation's word
// comes from the module and the generator: the error state, unreadable counters, the reseed
// counter at the interval, or a plain failure; and once the module is in its error state no
// draw is made.
TEST_F(BnExTest, DrawsThroughTheGenerator) {
  Generator a(1), b(1), c(2);
  RandomDraw da(a.handle()), db(b.handle()), dc(c.handle());
  Bytes x(40), y(40);
  EXPECT_TRUE(da.Bytes(x));
  EXPECT_TRUE(db.Bytes(y));
  EXPECT_EQ(x, y);

  testing::StateOf(a.handle())->reseedCounter = kDrbgReseedInterval;
  testing::StateOf(a.handle())->status = kReseedRequired;
  EXPECT_FALSE(da.Bytes(x));
  EXPECT_EQ(da.Failure(), CM_E_RESEED_REQUIRED);
  EXPECT_EQ(bnrand(NewNumber().get(), 8, kTopAny, kBottomAny, da), 0);

  testing::StateOf(b.handle())->status = kStatusError;
  EXPECT_FALSE(db.Bytes(y));
  EXPECT_EQ(db.Failure(), CM_E_FAILED);

  alignas(16) uint8_t notAGenerator[256] = {};
  RandomDraw none(notAGenerator);
  EXPECT_FALSE(none.Bytes(x));
  EXPECT_EQ(none.Failure(), CM_E_UNEXPECTED);
  RandomDraw absent(nullptr);
  EXPECT_FALSE(absent.Bytes(x));
  EXPECT_EQ(absent.Failure(), CM_E_UNEXPECTED);

  core::ModuleEnterErrorState();
  EXPECT_FALSE(dc.Bytes(x));
  EXPECT_EQ(dc.Failure(), CM_E_MODULE_ERROR);
}

TEST_F(BnExTest, TopAndBottomConditions) {
  Generator g(2);
  RandomDraw draw(g.handle());
  Number n = NewNumber();
  for (int bits : {1, 2, 7, 8, 9, 15, 16, 17, 255, 256, 257}) {
    SCOPED_TRACE(bits);
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(bnrand(n.get(), bits, kTopOne, kBottomOdd, draw), 1);
      EXPECT_EQ(BN_num_bits(n.get()), bits);
      EXPECT_TRUE(BN_is_odd(n.get()));
      if (bits >= 2) {
        ASSERT_EQ(bnrand(n.get(), bits, kTopTwo, kBottomAny, draw), 1);
        EXPECT_EQ(BN_num_bits(n.get()), bits);
        EXPECT_TRUE(BN_is_bit_set(n.get(), bits - 2));
      }
      ASSERT_EQ(bnrand(n.get(), bits, kTopAny, kBottomAny, draw), 1);
      EXPECT_LE(BN_num_bits(n.get()), bits);
    }
  }
  EXPECT_EQ(bnrand(n.get(), 0, kTopAny, kBottomAny, draw), 1);
  EXPECT_TRUE(BN_is_zero(n.get()));
  EXPECT_EQ(bnrand(n.get(), 1, kTopTwo, kBottomAny, draw), 0);
}

TEST_F(BnExTest, RangesStayBelowTheirBound) {
  Generator g(3);
  RandomDraw draw(g.handle());
  Number n = NewNumber(), range = NewNumber();
  for (const char* hex : {"1", "2", "3", "8", "9", "B", "FFFF", "10000", "100000000000000000001", "C0000000"}) {
    SCOPED_TRACE(hex);
    BIGNUM* r = range.get();
    ASSERT_NE(BN_hex2bn(&r, hex), 0);
    for (int round = 0; round < 50; ++round) {
      ASSERT_EQ(bn_rand_range(n.get(), range.get(), draw), 1);
      EXPECT_LT(BN_cmp(n.get(), range.get()), 0);
      EXPECT_FALSE(BN_is_negative(n.get()));
    }
  }
  BN_zero(range.get());
  EXPECT_EQ(bn_rand_range(n.get(), range.get(), draw), 0);
}

TEST_F(BnExTest, PrimesPassOpensslsTest) {
  Generator g(4);
  RandomDraw draw(g.handle());
  BN_CTX* ctx = BN_CTX_new();
  Number p = NewNumber();
  for (int bits : {64, 256, 512}) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(GeneratePrime(p.get(), bits, draw, ctx), 1);
    EXPECT_EQ(BN_num_bits(p.get()), bits);
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
    EXPECT_EQ(MillerRabinTest(p.get(), 20, true, draw, ctx), 1);
  }
  // A Carmichael number and small cases.
  for (const auto& [value, prime] : std::vector<std::pair<BN_ULONG, int>>{
           {561, 0}, {2, 1}, {3, 1}, {4, 0}, {1, 0}, {0, 0}, {17863, 1}, {17863ul * 17851ul, 0}}) {
    ASSERT_EQ(BN_set_word(p.get(), value), 1);
    EXPECT_EQ(MillerRabinTest(p.get(), 20, false, draw, ctx), prime) << value;
    EXPECT_EQ(MillerRabinTest(p.get(), 20, true, draw, ctx), prime) << value;
  }
  EXPECT_EQ(MillerRabinRounds(1024), 5);
  EXPECT_EQ(MillerRabinRounds(1536), 4);
  EXPECT_EQ(MillerRabinRounds(54), 34);
  BN_CTX_free(ctx);
}

// The same generator stream gives the same prime.
TEST_F(BnExTest, EqualStreamsGiveEqualPrimes) {
  Generator a(5), b(5);
  RandomDraw da(a.handle()), db(b.handle());
  BN_CTX* ctx = BN_CTX_new();
  Number p = NewNumber(), q = NewNumber();
  ASSERT_EQ(GeneratePrime(p.get(), 384, da, ctx), 1);
  ASSERT_EQ(GeneratePrime(q.get(), 384, db, ctx), 1);
  EXPECT_EQ(BN_cmp(p.get(), q.get()), 0);
  BN_CTX_free(ctx);
}

}  // namespace
}  // namespace cm::random
