// The constant-time arithmetic against OpenSSL: the field operations against its big numbers on
// edge and random values, the curves' constants against its groups, every precomputed multiple
// of G, both multiplications on edge scalars, the ECDH edge cases through the entry points, and
// what the multiplications leave on the stack.
#include "ec/ec_scalar_mul.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ec/ec_curves.h"
#include "ec/ec_test_support.h"
#include "tests/common/module_fixture.h"

namespace cm::ec::test {
namespace {

constexpr uint32_t kCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};

// The tables of multiples of G are built by the first multiplication that needs them: several
// threads making their first d * G at once all get OpenSSL's answer (and under the tsan preset,
// no data race). First in this file, so that no earlier test has built them.
TEST(EcScalarMulTest, BaseTableFirstUseOnSeveralThreads) {
  constexpr int kThreads = 4;
  for (const uint32_t curve : kCurves) {
    const size_t l = FindEcCurve(curve)->length;
    const uint64_t scalar[2] = {0x0123456789abcdef, 0x0fedcba987654321};
    Bytes expected = PublicOf(curve, {0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21, 0x01, 0x23, 0x45, 0x67, 0x89,
                                      0xab, 0xcd, 0xef},
                              POINT_CONVERSION_UNCOMPRESSED);
    std::vector<Bytes> results(kThreads, Bytes(2 * l + 1, 4));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (!MultiplyBase(curve, scalar, results[i].data() + 1, results[i].data() + 1 + l)) results[i].clear();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const Bytes& result : results) EXPECT_EQ(result, expected) << curve;
  }
}

// A number as limbs, and back.
template <size_t N>
Number ToNumber(const Limbs<N>& a) {
  Bytes bytes(8 * N);
  for (size_t i = 0; i < N; ++i) core::StoreBigEndian64(bytes.data() + 8 * (N - 1 - i), a.w[i]);
  return NumberOf(bytes);
}

template <size_t N>
Limbs<N> ToLimbs(const BIGNUM* a) {
  Bytes bytes(8 * N);
  EXPECT_EQ(BN_bn2binpad(a, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  Limbs<N> r{};
  for (size_t i = 0; i < N; ++i) r.w[i] = core::LoadBigEndian64(bytes.data() + 8 * (N - 1 - i));
  return r;
}

template <size_t N>
bool Equal(const Limbs<N>& a, const BIGNUM* b) {
  return BN_cmp(ToNumber(a).get(), b) == 0;
}

Number NewNumber() { return Number(BN_new(), BN_free); }

// Every operation on every pair of edge values (0, 1, 2, p - 2, p - 1) and on random values,
// against BN_mod_* over p. Multiply is Montgomery's: a * b * R^-1 mod p.
template <const auto& C>
void CheckField() {
  constexpr size_t N = C.kLimbs;
  constexpr const auto& f = C.field;
  SCOPED_TRACE(::testing::Message() << "curve " << C.id);
  BN_CTX* ctx = BN_CTX_new();
  const Number p = ToNumber(f.p);
  Number r = NewNumber(), rInverse = NewNumber(), expected = NewNumber();
  BN_set_bit(r.get(), static_cast<int>(64 * N));
  ASSERT_NE(BN_mod_inverse(rInverse.get(), r.get(), p.get(), ctx), nullptr);
  BN_mod(expected.get(), r.get(), p.get(), ctx);
  EXPECT_TRUE(Equal(f.one, expected.get()));
  BN_mod_sqr(expected.get(), r.get(), p.get(), ctx);
  EXPECT_TRUE(Equal(f.r2, expected.get()));

  std::vector<Number> values;
  for (const int small : {0, 1, 2}) {
    values.push_back(NewNumber());
    BN_set_word(values.back().get(), static_cast<BN_ULONG>(small));
  }
  for (const int below : {1, 2}) {
    values.push_back(NewNumber());
    BN_sub(values.back().get(), p.get(), BN_value_one());
    if (below == 2) BN_sub_word(values.back().get(), 1);
  }
  for (int i = 0; i < 40; ++i) {
    values.push_back(NewNumber());
    BN_rand_range(values.back().get(), p.get());
  }
  Number a3 = NewNumber(), b3 = NewNumber(), t = NewNumber();
  for (const Number& a : values) {
    const Limbs<N> la = ToLimbs<N>(a.get());
    for (const Number& b : values) {
      const Limbs<N> lb = ToLimbs<N>(b.get());
      BN_mod_add(expected.get(), a.get(), b.get(), p.get(), ctx);
      ASSERT_TRUE(Equal(f.Add(la, lb), expected.get()));
      BN_mod_sub(expected.get(), a.get(), b.get(), p.get(), ctx);
      ASSERT_TRUE(Equal(f.Subtract(la, lb), expected.get()));
      BN_mod_mul(t.get(), a.get(), b.get(), p.get(), ctx);
      BN_mod_mul(expected.get(), t.get(), rInverse.get(), p.get(), ctx);
      ASSERT_TRUE(Equal(f.Multiply(la, lb), expected.get()));
    }
    BN_mod_mul(t.get(), a.get(), a.get(), p.get(), ctx);
    BN_mod_mul(expected.get(), t.get(), rInverse.get(), p.get(), ctx);
    EXPECT_TRUE(Equal(f.Square(la), expected.get()));
    BN_mod_sub(expected.get(), p.get(), a.get(), p.get(), ctx);
    EXPECT_TRUE(Equal(f.NegateIf(la, ~Word{0}), expected.get()));
    EXPECT_TRUE(Equal(f.NegateIf(la, 0), a.get()));
    EXPECT_EQ(f.IsZero(la), BN_is_zero(a.get()) ? ~Word{0} : 0);
    // The inverse of a in Montgomery form is a^-1 * R^2 in the plain numbers; 0 gives 0.
    if (BN_is_zero(a.get())) {
      EXPECT_TRUE(Equal(f.Invert(la), a.get()));
    } else {
      BN_mod_inverse(t.get(), a.get(), p.get(), ctx);
      BN_mod_mul(t.get(), t.get(), r.get(), p.get(), ctx);
      BN_mod_mul(expected.get(), t.get(), r.get(), p.get(), ctx);
      EXPECT_TRUE(Equal(f.Invert(la), expected.get()));
    }
    EXPECT_TRUE(Equal(f.FromMontgomery(f.ToMontgomery(la)), a.get()));
  }
  // Into Montgomery form, any value of the limbs is reduced: p, p + 1 and 2^(64N) - 1.
  for (const int which : {0, 1, 2}) {
    Number v = NewNumber();
    if (which == 2) {
      BN_sub(v.get(), r.get(), BN_value_one());
    } else {
      BN_add_word(BN_copy(v.get(), p.get()), static_cast<BN_ULONG>(which));
    }
    if (BN_num_bits(v.get()) > static_cast<int>(64 * N)) continue;
    BN_mod(expected.get(), v.get(), p.get(), ctx);
    EXPECT_TRUE(Equal(f.FromMontgomery(f.ToMontgomery(ToLimbs<N>(v.get()))), expected.get())) << which;
  }
  BN_CTX_free(ctx);
}

TEST(EcFieldTest, MatchesBigNumberModel) {
  CheckField<kSecp192k1>();
  CheckField<kSecp224k1>();
  CheckField<kSecp384r1>();
}

// p, a, b, G, n and L of each curve are those of OpenSSL's group.
template <const auto& C>
void CheckCurve() {
  constexpr size_t N = C.kLimbs;
  constexpr const auto& f = C.field;
  SCOPED_TRACE(::testing::Message() << "curve " << C.id);
  Group group = GroupOf(C.id);
  Number p = NewNumber(), a = NewNumber(), b = NewNumber(), expected = NewNumber();
  ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr), 1);
  EXPECT_TRUE(Equal(f.p, p.get()));
  if (C.aIsMinusThree) {
    BN_sub(expected.get(), p.get(), a.get());
    EXPECT_TRUE(BN_is_word(expected.get(), 3));
  } else {
    EXPECT_TRUE(BN_is_zero(a.get()));
    BN_mul_word(b.get(), 3);  // the formulas' 3b
  }
  EXPECT_TRUE(Equal(f.FromMontgomery(C.b), b.get()));
  Number x = NewNumber(), y = NewNumber();
  ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(), nullptr), 1);
  EXPECT_TRUE(Equal(f.FromMontgomery(C.gx), x.get()));
  EXPECT_TRUE(Equal(f.FromMontgomery(C.gy), y.get()));
  EXPECT_TRUE(Equal(C.order, EC_GROUP_get0_order(group.get())));
  EXPECT_EQ(C.orderBits, static_cast<size_t>(BN_num_bits(EC_GROUP_get0_order(group.get()))));
  EXPECT_EQ(C.length, FindEcCurve(C.id)->length);
  EXPECT_LE(C.length, 8 * N);
}

TEST(EcFieldTest, CurvesAreOpensslGroups) {
  CheckCurve<kSecp192k1>();
  CheckCurve<kSecp224k1>();
  CheckCurve<kSecp384r1>();
}

// OpenSSL's k * P (any k: it reduces mod n), as L-byte coordinates; empty at infinity.
struct Affine {
  Bytes x, y;
  bool operator==(const Affine&) const = default;
};

Affine OpensslMultiply(uint32_t curve, const BIGNUM* k, const EC_POINT* p) {
  Group group = GroupOf(curve);
  Point product(EC_POINT_new(group.get()), EC_POINT_free);
  const bool base = p == nullptr;
  EXPECT_EQ(EC_POINT_mul(group.get(), product.get(), base ? k : nullptr, p, base ? nullptr : k, nullptr), 1);
  if (EC_POINT_is_at_infinity(group.get(), product.get())) return {};
  const int l = static_cast<int>(FindEcCurve(curve)->length);
  Number x = NewNumber(), y = NewNumber();
  EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), y.get(), nullptr), 1);
  Affine out{Bytes(static_cast<size_t>(l)), Bytes(static_cast<size_t>(l))};
  BN_bn2binpad(x.get(), out.x.data(), l);
  BN_bn2binpad(y.get(), out.y.data(), l);
  return out;
}

// Every entry of every row: (j + 1) * 2^(5i) * G.
TEST(EcScalarMulTest, BaseTableHoldsMultiplesOfG) {
  for (const uint32_t curve : kCurves) {
    const size_t l = FindEcCurve(curve)->length;
    const size_t rows = testing::BaseTableRows(curve);
    ASSERT_GT(rows, 0u);
    Number k = NewNumber();
    for (size_t row = 0; row < rows; ++row) {
      for (size_t column = 0; column < 16; ++column) {
        Affine ours{Bytes(l), Bytes(l)};
        ASSERT_TRUE(testing::BaseTableEntry(curve, row, column, ours.x.data(), ours.y.data()));
        BN_set_word(k.get(), column + 1);
        BN_lshift(k.get(), k.get(), static_cast<int>(5 * row));
        ASSERT_EQ(ours, OpensslMultiply(curve, k.get(), nullptr)) << curve << " row " << row << " column " << column;
      }
    }
    uint8_t x[kEcMaxLength], y[kEcMaxLength];
    EXPECT_FALSE(testing::BaseTableEntry(curve, rows, 0, x, y));
  }
}

// A scalar as the key stores it: its words up to the last non-zero one.
std::vector<uint64_t> WordsOf(const BIGNUM* k) {
  const int bytes = BN_num_bytes(k);
  std::vector<uint64_t> words(static_cast<size_t>((bytes + 7) / 8));
  if (!words.empty()) BN_bn2lebinpad(k, reinterpret_cast<uint8_t*>(words.data()), static_cast<int>(8 * words.size()));
  return words;
}

// The scalars at the edges of the range and of the windows, and random ones, short and long.
std::vector<Number> EdgeScalars(uint32_t curve) {
  Group group = GroupOf(curve);
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  const int bits = BN_num_bits(n);
  std::vector<Number> scalars;
  const auto add = [&scalars](auto&& fill) {
    scalars.push_back(NewNumber());
    fill(scalars.back().get());
  };
  for (const BN_ULONG small : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 0x1234567}) add([small](BIGNUM* k) { BN_set_word(k, small); });
  for (const long delta : {-1L, -2L, -16L, -17L, 0L, 1L, 16L}) {
    add([n, delta](BIGNUM* k) {
      BN_copy(k, n);
      if (delta < 0) BN_sub_word(k, static_cast<BN_ULONG>(-delta));
      if (delta > 0) BN_add_word(k, static_cast<BN_ULONG>(delta));
    });
  }
  add([n](BIGNUM* k) { BN_lshift1(k, n); });                     // 2n: infinity
  add([bits](BIGNUM* k) { BN_set_bit(k, bits - 1); });           // the top bit alone
  add([bits](BIGNUM* k) { BN_set_bit(k, bits - 2); });
  add([bits](BIGNUM* k) {                                        // all ones of the order's words
    BN_set_bit(k, ((bits + 63) / 64) * 64);
    BN_sub_word(k, 1);
  });
  add([bits](BIGNUM* k) {                                        // alternating bits
    for (int i = 0; i < bits; i += 2) BN_set_bit(k, i);
  });
  add([](BIGNUM* k) { BN_rand(k, 640, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY); });  // ten words
  for (int i = 0; i < 12; ++i) add([n](BIGNUM* k) { BN_rand_range(k, n); });
  return scalars;
}

// d * P and d * G against OpenSSL for the edge scalars, on G, -G, a random point and, where the
// curve has one, a point whose x is zero.
TEST(EcScalarMulTest, AgreesWithOpensslOnEdgeScalars) {
  for (const uint32_t curve : kCurves) {
    SCOPED_TRACE(curve);
    const size_t l = FindEcCurve(curve)->length;
    Group group = GroupOf(curve);
    std::vector<Point> points;
    points.emplace_back(EC_POINT_dup(EC_GROUP_get0_generator(group.get()), group.get()), EC_POINT_free);
    points.emplace_back(EC_POINT_dup(EC_GROUP_get0_generator(group.get()), group.get()), EC_POINT_free);
    EC_POINT_invert(group.get(), points.back().get(), nullptr);
    points.emplace_back(EC_POINT_new(group.get()), EC_POINT_free);
    Number k = NewNumber();
    BN_rand_range(k.get(), EC_GROUP_get0_order(group.get()));
    EC_POINT_mul(group.get(), points.back().get(), k.get(), nullptr, nullptr, nullptr);
    Bytes zeroX(l + 1, 0);
    zeroX[0] = 2;
    Point withZeroX(EC_POINT_new(group.get()), EC_POINT_free);
    if (EC_POINT_oct2point(group.get(), withZeroX.get(), zeroX.data(), zeroX.size(), nullptr) == 1) {
      points.push_back(std::move(withZeroX));
    }
    EXPECT_EQ(points.size(), curve == CM_EC_CURVE_SECP384R1 ? 4u : 3u) << "points with x = 0";
    for (const Number& d : EdgeScalars(curve)) {
      char* hex = BN_bn2hex(d.get());
      SCOPED_TRACE(hex);
      OPENSSL_free(hex);
      const std::vector<uint64_t> words = WordsOf(d.get());
      Affine base{Bytes(l, 0xa5), Bytes(l, 0xa5)};
      const Affine expectedBase = OpensslMultiply(curve, d.get(), nullptr);
      EXPECT_EQ(MultiplyBase(curve, words, base.x.data(), base.y.data()), !expectedBase.x.empty());
      if (!expectedBase.x.empty()) {
        EXPECT_EQ(base, expectedBase);
      }
      for (const Point& p : points) {
        Number x = NewNumber(), y = NewNumber();
        EC_POINT_get_affine_coordinates(group.get(), p.get(), x.get(), y.get(), nullptr);
        Bytes px(l), py(l), ours(l, 0xa5);
        BN_bn2binpad(x.get(), px.data(), static_cast<int>(l));
        BN_bn2binpad(y.get(), py.data(), static_cast<int>(l));
        const Affine expected = OpensslMultiply(curve, d.get(), p.get());
        const bool finite = MultiplyPoint(curve, words, px.data(), py.data(), ours.data());
        EXPECT_EQ(finite, !expected.x.empty());
        EXPECT_EQ(ours, finite ? expected.x : Bytes(l, 0xa5));
      }
    }
  }
}

class EcEdgeCaseTest : public ferro_test::InitializedModule {};

// ECDH through the entry points for the edge cases, against OpenSSL: scalars 1, 2, n - 1 and
// n + 1 (taken mod n), peers equal to our public point and to its negation, G, -G and the
// point with x = 0 where the curve has one; a scalar of n (a product at infinity) is refused.
TEST_F(EcEdgeCaseTest, EcdhEdgeCases) {
  for (const uint32_t curve : kCurves) {
    SCOPED_TRACE(curve);
    const size_t l = FindEcCurve(curve)->length;
    Group group = GroupOf(curve);
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    struct Scalar {
      const char* name;
      long offsetFromN;  // the scalar is n + offset, or `small` when offset is 0
      BN_ULONG small;
    };
    const Scalar scalars[] = {{"1", 0, 1}, {"2", 0, 2}, {"n - 1", -1, 0}, {"n + 1", 1, 0}, {"n", 0, 0}};
    for (const Scalar& s : scalars) {
      SCOPED_TRACE(s.name);
      Number d = NewNumber();
      if (s.offsetFromN == 0 && s.small != 0) {
        BN_set_word(d.get(), s.small);
      } else {
        BN_copy(d.get(), n);
        if (s.offsetFromN < 0) BN_sub_word(d.get(), 1);
        if (s.offsetFromN > 0) BN_add_word(d.get(), 1);
      }
      Bytes scalar(static_cast<size_t>(BN_num_bytes(d.get())));
      BN_bn2bin(d.get(), scalar.data());
      Key key;
      ASSERT_EQ(key.Import(Container(curve, {}, scalar)), CM_OK);
      Point own(EC_POINT_new(group.get()), EC_POINT_free), negated(EC_POINT_new(group.get()), EC_POINT_free);
      EC_POINT_mul(group.get(), own.get(), d.get(), nullptr, nullptr, nullptr);
      const bool atInfinity = EC_POINT_is_at_infinity(group.get(), own.get()) == 1;
      std::vector<Bytes> peers;
      Bytes g = Encode(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_UNCOMPRESSED);
      peers.push_back(g);
      peers.push_back(Reencode(curve, g, POINT_CONVERSION_COMPRESSED));
      peers.back()[0] ^= 1;  // -G
      if (!atInfinity) {
        EC_POINT_copy(negated.get(), own.get());
        EC_POINT_invert(group.get(), negated.get(), nullptr);
        peers.push_back(Encode(group.get(), own.get(), POINT_CONVERSION_COMPRESSED));
        peers.push_back(Encode(group.get(), negated.get(), POINT_CONVERSION_HYBRID));
      }
      Bytes zeroX(l + 1, 0);
      zeroX[0] = 3;
      Point point(EC_POINT_new(group.get()), EC_POINT_free);
      if (EC_POINT_oct2point(group.get(), point.get(), zeroX.data(), zeroX.size(), nullptr) == 1) {
        peers.push_back(zeroX);
      }
      for (const Bytes& peer : peers) {
        ASSERT_EQ(EC_POINT_oct2point(group.get(), point.get(), peer.data(), peer.size(), nullptr), 1);
        const Affine expected = OpensslMultiply(curve, d.get(), point.get());
        if (atInfinity) {
          EXPECT_TRUE(expected.x.empty());
          key.Derive(peer, CM_E_INVALID_ARGUMENT);
        } else {
          EXPECT_EQ(key.Derive(peer), expected.x);
        }
      }
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// What a multiplication leaves on the stack: the region below the caller is painted, the
// multiplication runs, and nothing it wrote survives except zeros (the scrub) and the few
// words of the outermost frames' bookkeeping just below the caller; nothing was written below
// the scrubbed region either.
constexpr size_t kPainted = 64 * 1024;
constexpr uint8_t kPaint = 0xa5;

[[gnu::noinline]] uintptr_t StackHere() {
  volatile uint8_t marker = 0;
  return reinterpret_cast<uintptr_t>(&marker);
}

[[gnu::noinline]] void PaintStack() {
  uint8_t area[kPainted];
  std::memset(area, kPaint, sizeof(area));
  __asm__ volatile("" : : "r"(area) : "memory");
}

struct StackResidue {
  size_t depth;     // from the top of the painted region to the lowest byte written
  size_t nonzero;   // bytes written and not zero, below the top 512
};

[[gnu::noinline]] StackResidue Inspect(uintptr_t top) {
  const auto* low = reinterpret_cast<const volatile uint8_t*>(top - kPainted + 4096);
  StackResidue residue{0, 0};
  const size_t span = kPainted - 4096;
  for (size_t i = 0; i < span; ++i) {
    const uint8_t byte = low[i];
    if (byte == kPaint) continue;
    if (residue.depth == 0) residue.depth = span - i;
    if (byte != 0 && span - i > 512) ++residue.nonzero;
  }
  return residue;
}

TEST(EcScalarMulTest, LeavesNothingOnTheStack) {
  for (const uint32_t curve : kCurves) {
    SCOPED_TRACE(curve);
    const size_t l = FindEcCurve(curve)->length;
    const uint64_t scalar[4] = {0x0123456789abcdef, 0xfedcba9876543210, 0x0f1e2d3c4b5a6978, 0x1};
    Bytes gx(l), gy(l), x(l), y(l);
    ASSERT_TRUE(MultiplyBase(curve, {scalar, 1}, gx.data(), gy.data()));  // the table is built
    for (const bool base : {false, true}) {
      const uintptr_t top = StackHere();
      PaintStack();
      const bool finite = base ? MultiplyBase(curve, scalar, x.data(), y.data())
                               : MultiplyPoint(curve, scalar, gx.data(), gy.data(), x.data());
      const StackResidue residue = Inspect(top);
      EXPECT_TRUE(finite);
      EXPECT_GT(residue.depth, 1024u);
      EXPECT_LT(residue.depth, 8192u + 512u) << "deeper than the scrub";
      EXPECT_EQ(residue.nonzero, 0u) << (base ? "d * G" : "d * P");
    }
  }
}
#endif

}  // namespace
}  // namespace cm::ec::test
