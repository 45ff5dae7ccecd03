// The 52-bit exponentiation against OpenSSL's constant-time one: each size with moduli of awkward
// shapes, the edge bases and exponents, fixed pseudo-random ones, moduli whose powers reach the
// final reduction, and the operands it refuses (leaving the result alone).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ossl/cm_ossl_bn_ifma.h"
#include "ossl/cm_ossl_cpu.h"

namespace cm::ossl {
namespace {

using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Number NewNumber() { return Number(BN_new(), BN_free); }

Number Word(BN_ULONG value) {
  Number n = NewNumber();
  BN_set_word(n.get(), value);
  return n;
}

// Fixed operands (splitmix64), so that a failure repeats.
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed) {}
  // `bits` long: its top bit set, odd when asked.
  Number Draw(int bits, bool odd = false) {
    std::vector<unsigned char> bytes((bits + 7) / 8);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(Next());
    Number n = NewNumber();
    BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), n.get());
    for (int i = bits; i < static_cast<int>(bytes.size()) * 8; ++i) BN_clear_bit(n.get(), i);
    BN_set_bit(n.get(), bits - 1);
    if (odd) BN_set_bit(n.get(), 0);
    return n;
  }
  // Below m.
  Number Below(const BIGNUM* m, BN_CTX* ctx) {
    Number n = Draw(BN_num_bits(m) + 64);
    BN_mod(n.get(), n.get(), m, ctx);
    return n;
  }

 private:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

Number AllOnes(int bits) {
  Number n = NewNumber();
  BN_set_bit(n.get(), bits);
  BN_sub_word(n.get(), 1);
  return n;
}

Number Minus(const BIGNUM* m, BN_ULONG k) {
  Number n(BN_dup(m), BN_free);
  BN_sub_word(n.get(), k);
  return n;
}

class IfmaModExpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ModuleDetectProcessor(), CM_OK);
    if (!IfmaAvailable()) GTEST_SKIP() << "no IFMA on this processor";
    ASSERT_NE(ctx_, nullptr);
  }
  ~IfmaModExpTest() override { BN_CTX_free(ctx_); }

  // a^p mod m as OpenSSL's constant-time exponentiation has it.
  void ExpectOpenSsls(const BIGNUM* a, const BIGNUM* p, const BIGNUM* m) {
    Number expected = NewNumber(), actual = Word(12345);
    Number secret(BN_dup(p), BN_free);
    BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
    ASSERT_TRUE(BN_mod_exp_mont_consttime(expected.get(), a, secret.get(), m, ctx_, nullptr));
    ASSERT_TRUE(IfmaModExp(actual.get(), a, secret.get(), m, ctx_));
    EXPECT_EQ(BN_cmp(actual.get(), expected.get()), 0);
  }

  BN_CTX* ctx_ = BN_CTX_new();
};

constexpr int kSizes[] = {1024, 1536, 2048};

// Moduli with all-ones or sparse words (top, bottom, 52-bit digit edges) and a random one, each
// against bases 0, 1, n - 1, n - 2, one with its top word zero and a random one, and exponents
// 0, 1, 2, all ones as long as n (every window 31, the top one short) and a random one as long
// as n; then random moduli, bases and exponents of every length class.
TEST_F(IfmaModExpTest, MatchesOpenSsl) {
  Stream stream(1);
  for (int bits : kSizes) {
    Number sparse = NewNumber();  // 2^(n-1) + 1
    BN_set_bit(sparse.get(), bits - 1);
    BN_set_bit(sparse.get(), 0);
    Number topOnes = stream.Draw(bits, true);
    for (int i = bits - 64; i < bits; ++i) BN_set_bit(topOnes.get(), i);
    Number moduli[] = {stream.Draw(bits, true), std::move(sparse), std::move(topOnes), AllOnes(bits)};
    for (const Number& m : moduli) {
      std::vector<Number> bases;
      bases.push_back(Word(0));
      bases.push_back(Word(1));
      bases.push_back(Minus(m.get(), 1));
      bases.push_back(Minus(m.get(), 2));
      bases.push_back(stream.Draw(bits - 64 - 7));
      bases.push_back(stream.Below(m.get(), ctx_));
      std::vector<Number> exponents;
      exponents.push_back(Word(0));
      exponents.push_back(Word(1));
      exponents.push_back(Word(2));
      exponents.push_back(AllOnes(bits));
      exponents.push_back(stream.Draw(bits));
      for (size_t i = 0; i < bases.size(); ++i) {
        for (size_t j = 0; j < exponents.size(); ++j) {
          SCOPED_TRACE(std::to_string(bits) + " bits, modulus " + std::to_string(&m - moduli) + ", base " +
                       std::to_string(i) + ", exponent " + std::to_string(j));
          ExpectOpenSsls(bases[i].get(), exponents[j].get(), m.get());
        }
      }
    }
    // Exponent lengths ending inside, at and just past a word and a window.
    for (int pBits : {bits - 1, bits - 3, bits - 63, bits - 64, bits - 65, 66, 5, 6}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, random, " + std::to_string(pBits) + "-bit exponent");
      Number m = stream.Draw(bits, true);
      ExpectOpenSsls(stream.Below(m.get(), ctx_).get(), stream.Draw(pBits).get(), m.get());
    }
  }
}

// The result may be the same register as the base or the exponent.
TEST_F(IfmaModExpTest, ResultInPlaceOfAnOperand) {
  Stream stream(2);
  const Number m = stream.Draw(2048, true), a = stream.Below(m.get(), ctx_), p = stream.Draw(2048);
  Number expected = NewNumber();
  ASSERT_TRUE(BN_mod_exp_mont_consttime(expected.get(), a.get(), p.get(), m.get(), ctx_, nullptr));
  Number base(BN_dup(a.get()), BN_free), exponent(BN_dup(p.get()), BN_free);
  ASSERT_TRUE(IfmaModExp(base.get(), base.get(), p.get(), m.get(), ctx_));
  EXPECT_EQ(BN_cmp(base.get(), expected.get()), 0);
  ASSERT_TRUE(IfmaModExp(exponent.get(), a.get(), exponent.get(), m.get(), ctx_));
  EXPECT_EQ(BN_cmp(exponent.get(), expected.get()), 0);
}

// m = 3^k and a multiple of 3 as the base: a^p is 0 mod m, and the last multiplication of the
// almost-reduced form gives m itself, which only the final reduction takes to 0.
TEST_F(IfmaModExpTest, PrimePowerModuliReachTheFinalReduction) {
  Stream stream(3);
  for (int bits : kSizes) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    Number m = Word(1);
    while (BN_num_bits(m.get()) < bits) BN_mul_word(m.get(), 3);
    ASSERT_EQ(BN_num_bits(m.get()), bits);
    Number multiple = stream.Below(m.get(), ctx_);
    BN_mul_word(multiple.get(), 3);
    BN_mod(multiple.get(), multiple.get(), m.get(), ctx_);
    for (const Number& a : {Word(3), std::move(multiple)}) {
      Number r = Word(12345);
      ASSERT_TRUE(IfmaModExp(r.get(), a.get(), AllOnes(bits).get(), m.get(), ctx_));
      EXPECT_TRUE(BN_is_zero(r.get()));
    }
  }
}

// Refused, with the result untouched: moduli of other sizes or even, a base of m or more or
// negative, an exponent negative or longer than m (by one bit or one word).
TEST_F(IfmaModExpTest, RefusesOperandsOutsideItsShapes) {
  Stream stream(4);
  for (int bits : kSizes) {
    const Number m = stream.Draw(bits, true);
    Number even(BN_dup(m.get()), BN_free), mPlus(BN_dup(m.get()), BN_free), negative = Word(2), minusP = Word(3);
    BN_clear_bit(even.get(), 0);
    BN_add_word(mPlus.get(), 1);
    BN_set_negative(negative.get(), 1);
    BN_set_negative(minusP.get(), 1);
    const Number a = Word(2), p = Word(3), longer = stream.Draw(bits + 1), wordLonger = stream.Draw(bits + 64);
    const struct {
      const char* what;
      const BIGNUM *a, *p, *m;
    } cases[] = {
        {"even modulus", a.get(), p.get(), even.get()}, {"base m", m.get(), p.get(), m.get()},
        {"base m + 1", mPlus.get(), p.get(), m.get()},  {"negative base", negative.get(), p.get(), m.get()},
        {"negative exponent", a.get(), minusP.get(), m.get()},
        {"exponent a bit longer", a.get(), longer.get(), m.get()},
        {"exponent a word longer", a.get(), wordLonger.get(), m.get()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + c.what);
      Number r = Word(12345);
      EXPECT_FALSE(IfmaModExp(r.get(), c.a, c.p, c.m, ctx_));
      EXPECT_TRUE(BN_is_word(r.get(), 12345));
    }
  }
  for (int bits : {512, 1023, 1025, 1535, 1537, 2047, 2049, 3072, 4096}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit modulus");
    Number r = Word(12345);
    EXPECT_FALSE(IfmaModExp(r.get(), Word(2).get(), Word(3).get(), stream.Draw(bits, true).get(), ctx_));
    EXPECT_TRUE(BN_is_word(r.get(), 12345));
  }
}

}  // namespace
}  // namespace cm::ossl
