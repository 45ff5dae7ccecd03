#include "ec/ec_scalar_mul.h"

#include "core/bytes.h"
#include "ec/ec_curves.h"
#include "ec/ec_field.h"

namespace cm::ec {
namespace {

#ifdef FERRO_TEST_HOOKS
const testing::SecretObserver* g_observer = nullptr;
void Classify(const void* data, size_t length) {
  if (g_observer != nullptr) g_observer->secret(data, length);
}
void Declassify(const void* data, size_t length) {
  if (g_observer != nullptr) g_observer->published(data, length);
}
#else
void Classify(const void*, size_t) {}
void Declassify(const void*, size_t) {}
#endif

// Signed windows of 5 bits: digits in [-16, 16], so a table of 16 multiples (and the point at
// infinity for 0). One window more than the order's bits need absorbs the last carry.
constexpr size_t kWindowBits = 5;
constexpr size_t kTableSize = size_t{1} << (kWindowBits - 1);

template <const auto& C>
struct Types {
  static constexpr size_t N = C.kLimbs;
  using Element = Limbs<N>;
  static constexpr size_t kDigits = C.orderBits / kWindowBits + 1;
};

template <size_t N>
struct Point {
  Limbs<N> x, y, z;  // projective: (X/Z, Y/Z); Z = 0 is the point at infinity
};

template <size_t N>
void SelectPoint(Point<N>& r, Word mask, const Point<N>& a, const Point<N>& b) {
  Select(r.x, mask, a.x, b.x);
  Select(r.y, mask, a.y, b.y);
  Select(r.z, mask, a.z, b.z);
}

// r |= entry & mask, limb by limb: one step of a lookup that reads every entry.
template <size_t N>
void Accumulate(Limbs<N>& r, const Limbs<N>& entry, Word mask) {
  for (size_t i = 0; i < N; ++i) r.w[i] |= entry.w[i] & mask;
}

// The complete formulas of Renes, Costello and Batina: algorithms 4 (addition) and 5 (mixed
// addition) for a = -3, and 7 and 8 for a = 0, where C.b is 3b. The addition holds for every
// pair of points, doubling and the point at infinity included; the mixed addition for every P
// and every affine Q, which cannot be the point at infinity.
template <const auto& C>
Point<C.kLimbs> Add(const Point<C.kLimbs>& p, const Point<C.kLimbs>& q) {
  constexpr const auto& f = C.field;
  using E = typename Types<C>::Element;
  E t0 = f.Multiply(p.x, q.x), t1 = f.Multiply(p.y, q.y), t2 = f.Multiply(p.z, q.z);
  E t3 = f.Multiply(f.Add(p.x, p.y), f.Add(q.x, q.y));
  t3 = f.Subtract(t3, f.Add(t0, t1));
  E t4 = f.Multiply(f.Add(p.y, p.z), f.Add(q.y, q.z));
  t4 = f.Subtract(t4, f.Add(t1, t2));
  E x3 = f.Multiply(f.Add(p.x, p.z), f.Add(q.x, q.z));
  E y3 = f.Subtract(x3, f.Add(t0, t2));  // X1*Z2 + X2*Z1
  E z3;
  if constexpr (C.aIsMinusThree) {
    z3 = f.Multiply(C.b, t2);
    x3 = f.Subtract(y3, z3);
    x3 = f.Add(x3, f.Add(x3, x3));
    z3 = f.Subtract(t1, x3);
    x3 = f.Add(t1, x3);
    y3 = f.Multiply(C.b, y3);
    t2 = f.Add(t2, f.Add(t2, t2));
    y3 = f.Subtract(f.Subtract(y3, t2), t0);
    y3 = f.Add(y3, f.Add(y3, y3));
    t0 = f.Subtract(f.Add(t0, f.Add(t0, t0)), t2);
    t1 = f.Multiply(t4, y3);
    t2 = f.Multiply(t0, y3);
    y3 = f.Add(f.Multiply(x3, z3), t2);
    x3 = f.Subtract(f.Multiply(t3, x3), t1);
    z3 = f.Add(f.Multiply(t4, z3), f.Multiply(t3, t0));
  } else {
    t0 = f.Add(t0, f.Add(t0, t0));
    t2 = f.Multiply(C.b, t2);
    z3 = f.Add(t1, t2);
    t1 = f.Subtract(t1, t2);
    y3 = f.Multiply(C.b, y3);
    x3 = f.Subtract(f.Multiply(t3, t1), f.Multiply(t4, y3));
    y3 = f.Add(f.Multiply(t1, z3), f.Multiply(y3, t0));
    z3 = f.Add(f.Multiply(z3, t4), f.Multiply(t0, t3));
  }
  return {x3, y3, z3};
}

template <const auto& C>
Point<C.kLimbs> AddAffine(const Point<C.kLimbs>& p, const Limbs<C.kLimbs>& qx, const Limbs<C.kLimbs>& qy) {
  constexpr const auto& f = C.field;
  using E = typename Types<C>::Element;
  E t0 = f.Multiply(p.x, qx), t1 = f.Multiply(p.y, qy);
  E t3 = f.Multiply(f.Add(qx, qy), f.Add(p.x, p.y));
  t3 = f.Subtract(t3, f.Add(t0, t1));
  E t4 = f.Add(f.Multiply(qy, p.z), p.y);
  E y3 = f.Add(f.Multiply(qx, p.z), p.x);
  E x3, z3, t2;
  if constexpr (C.aIsMinusThree) {
    z3 = f.Multiply(C.b, p.z);
    x3 = f.Subtract(y3, z3);
    x3 = f.Add(x3, f.Add(x3, x3));
    z3 = f.Subtract(t1, x3);
    x3 = f.Add(t1, x3);
    y3 = f.Multiply(C.b, y3);
    t2 = f.Add(p.z, f.Add(p.z, p.z));
    y3 = f.Subtract(f.Subtract(y3, t2), t0);
    y3 = f.Add(y3, f.Add(y3, y3));
    t0 = f.Subtract(f.Add(t0, f.Add(t0, t0)), t2);
    t1 = f.Multiply(t4, y3);
    t2 = f.Multiply(t0, y3);
    y3 = f.Add(f.Multiply(x3, z3), t2);
    x3 = f.Subtract(f.Multiply(t3, x3), t1);
    z3 = f.Add(f.Multiply(t4, z3), f.Multiply(t3, t0));
  } else {
    t0 = f.Add(t0, f.Add(t0, t0));
    t2 = f.Multiply(C.b, p.z);
    z3 = f.Add(t1, t2);
    t1 = f.Subtract(t1, t2);
    y3 = f.Multiply(C.b, y3);
    x3 = f.Subtract(f.Multiply(t3, t1), f.Multiply(t4, y3));
    y3 = f.Add(f.Multiply(t1, z3), f.Multiply(y3, t0));
    z3 = f.Add(f.Multiply(z3, t4), f.Multiply(t0, t3));
  }
  return {x3, y3, z3};
}

// 2^5 * p, the doublings of a window, in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), where a
// doubling costs 3M + 5S for a = -3 (Bernstein and Lange's dbl-2001-b) and 2M + 5S for a = 0
// (dbl-2009-l) against the 8M + 3S + 2 multiplications by b of the projective formula. They hold
// for every point of these curves: a point of order 2 (y = 0) would be the only exception, and
// a curve of prime order has none; a Z of zero stays zero. The point at infinity enters as
// (1 : 1 : 0), which the formulas keep as it is, so that leaving gives (0 : 1 : 0) again. Going
// in and out costs 3M + 3S a window.
template <const auto& C>
Point<C.kLimbs> DoubleWindow(const Point<C.kLimbs>& p) {
  constexpr const auto& f = C.field;
  using E = typename Types<C>::Element;
  // Projective (X : Y : Z) is Jacobian (XZ, YZ^2, Z).
  const E zz = f.Square(p.z);
  Point<C.kLimbs> j{f.Multiply(p.x, p.z), f.Multiply(p.y, zz), p.z};
  const Word infinity = f.IsZero(p.z);
  Select(j.x, infinity, f.one, j.x);
  Select(j.y, infinity, f.one, j.y);
  for (size_t s = 0; s < kWindowBits; ++s) {
    if constexpr (C.aIsMinusThree) {
      const E delta = f.Square(j.z), gamma = f.Square(j.y), beta = f.Multiply(j.x, gamma);
      E alpha = f.Multiply(f.Subtract(j.x, delta), f.Add(j.x, delta));
      alpha = f.Add(alpha, f.Add(alpha, alpha));
      E beta4 = f.Add(beta, beta);
      beta4 = f.Add(beta4, beta4);
      const E x3 = f.Subtract(f.Square(alpha), f.Add(beta4, beta4));
      j.z = f.Subtract(f.Subtract(f.Square(f.Add(j.y, j.z)), gamma), delta);
      E gamma8 = f.Square(gamma);
      gamma8 = f.Add(gamma8, gamma8);
      gamma8 = f.Add(gamma8, gamma8);
      gamma8 = f.Add(gamma8, gamma8);
      j.y = f.Subtract(f.Multiply(alpha, f.Subtract(beta4, x3)), gamma8);
      j.x = x3;
    } else {
      const E a = f.Square(j.x), b = f.Square(j.y), c = f.Square(b);
      E d = f.Subtract(f.Subtract(f.Square(f.Add(j.x, b)), a), c);
      d = f.Add(d, d);
      const E e = f.Add(a, f.Add(a, a));
      const E x3 = f.Subtract(f.Square(e), f.Add(d, d));
      E c8 = f.Add(c, c);
      c8 = f.Add(c8, c8);
      c8 = f.Add(c8, c8);
      const E yz = f.Multiply(j.y, j.z);
      j.y = f.Subtract(f.Multiply(e, f.Subtract(d, x3)), c8);
      j.z = f.Add(yz, yz);
      j.x = x3;
    }
  }
  // Jacobian (X, Y, Z) is projective (XZ : Y : Z^3).
  return {f.Multiply(j.x, j.z), j.y, f.Multiply(f.Square(j.z), j.z)};
}

template <const auto& C>
constexpr Point<C.kLimbs> Infinity() {
  return {Limbs<C.kLimbs>{}, C.field.one, Limbs<C.kLimbs>{}};
}

// d mod n, one bit at a time from the top (the remainder stays below n, so after each doubling
// one masked subtraction reduces it): the time depends on the number of words only.
template <const auto& C>
void ReduceScalar(ScalarWords d, Limbs<C.kLimbs>& r) {
  constexpr size_t N = C.kLimbs;
  r = {};
  for (size_t i = d.size() * 64; i-- > 0;) {
    const Word bit = (d[i / 64] >> (i % 64)) & 1;
    const Word top = r.w[N - 1] >> 63;
    for (size_t j = N - 1; j > 0; --j) r.w[j] = (r.w[j] << 1) | (r.w[j - 1] >> 63);
    r.w[0] = (r.w[0] << 1) | bit;
    Limbs<N> reduced;
    const Word borrow = SubtractLimbs(reduced, r, C.order);
    // The doubled value is top * 2^(64N) + r: it is at least n when top is set or nothing
    // was borrowed.
    Select(r, Opaque(Word{0} - (top | (borrow ^ 1))), reduced, r);
  }
}

// The signed windows of k (below n): k = sum of digit_i * 2^(5i), each digit's magnitude and a
// sign mask (all ones for a negative digit). A window above 16 becomes window - 32 and carries
// one into the next, computed with masks.
template <const auto& C>
void Recode(const Limbs<C.kLimbs>& k, uint8_t* magnitudes, Word* signs) {
  constexpr size_t N = C.kLimbs;
  Word carry = 0;
  for (size_t i = 0; i < Types<C>::kDigits; ++i) {
    const size_t bit = i * kWindowBits, limb = bit / 64, shift = bit % 64;
    Word bits = limb < N ? k.w[limb] >> shift : 0;
    if (shift > 64 - kWindowBits && limb + 1 < N) bits |= k.w[limb + 1] << (64 - shift);
    const Word value = (bits & ((Word{1} << kWindowBits) - 1)) + carry;  // 0..32
    const Word negative = Opaque(Word{0} - ((Word{kTableSize} - value) >> 63));
    magnitudes[i] = static_cast<uint8_t>(value ^ ((value ^ ((Word{1} << kWindowBits) - value)) & negative));
    signs[i] = negative;
    carry = negative & 1;
  }
}

// Big-endian L bytes to a number, and a number below 2^(8L) to them.
template <const auto& C>
Limbs<C.kLimbs> ReadCoordinate(const uint8_t* in) {
  Limbs<C.kLimbs> r{};
  for (size_t i = 0; i < C.length; ++i) r.w[i / 8] |= Word{in[C.length - 1 - i]} << (8 * (i % 8));
  return r;
}

template <const auto& C>
void WriteCoordinate(const Limbs<C.kLimbs>& a, uint8_t* out) {
  for (size_t i = 0; i < C.length; ++i) out[C.length - 1 - i] = static_cast<uint8_t>(a.w[i / 8] >> (8 * (i % 8)));
}

// The affine coordinates of p, out of Montgomery form; all ones in the result when p is the
// point at infinity (its coordinates then come out as zero).
template <const auto& C>
Word ToAffine(const Point<C.kLimbs>& p, Limbs<C.kLimbs>& x, Limbs<C.kLimbs>* y) {
  constexpr const auto& f = C.field;
  const Limbs<C.kLimbs> zInverse = f.Invert(p.z);
  x = f.FromMontgomery(f.Multiply(p.x, zInverse));
  if (y != nullptr) *y = f.FromMontgomery(f.Multiply(p.y, zInverse));
  return f.IsZero(p.z);
}

// Everything of a multiplication that derives from the scalar, in one place to be wiped.
template <const auto& C>
struct Workspace {
  static constexpr size_t N = C.kLimbs;
  Limbs<N> scalar;
  uint8_t magnitudes[Types<C>::kDigits];
  Word signs[Types<C>::kDigits];
  Point<N> accumulator, term;
  Limbs<N> x, y;
  Word infinity;
};

// The scalar reduced and recoded; the reduced scalar is where it becomes secret to the check.
template <const auto& C, typename W>
void PrepareScalar(ScalarWords d, W& w) {
  ReduceScalar<C>(d, w.scalar);
  Classify(&w.scalar, sizeof(w.scalar));
  Recode<C>(w.scalar, w.magnitudes, w.signs);
}

// Whether the product is at infinity is the answer's to tell (the call fails then).
template <typename W>
bool Finite(W& w) {
  Declassify(&w.infinity, sizeof(w.infinity));
  return w.infinity == 0;
}

// d * P with a table of 0..16 times P: from the top window down, five doublings and the
// addition of the window's multiple, its sign applied with a masked negation.
template <const auto& C>
struct VariableBaseWorkspace : Workspace<C> {
  Point<C.kLimbs> table[kTableSize + 1];
};

template <const auto& C>
[[gnu::noinline]] bool MultiplyPointOn(ScalarWords d, const uint8_t* px, const uint8_t* py, uint8_t* x) {
  constexpr const auto& f = C.field;
  constexpr size_t N = C.kLimbs;
  VariableBaseWorkspace<C> w;
  PrepareScalar<C>(d, w);
  w.table[0] = Infinity<C>();
  w.table[1] = {f.ToMontgomery(ReadCoordinate<C>(px)), f.ToMontgomery(ReadCoordinate<C>(py)), f.one};
  w.table[2] = Add<C>(w.table[1], w.table[1]);
  for (size_t i = 3; i <= kTableSize; ++i) w.table[i] = Add<C>(w.table[i - 1], w.table[1]);
  w.accumulator = Infinity<C>();
  for (size_t i = Types<C>::kDigits; i-- > 0;) {
    if (i + 1 != Types<C>::kDigits) {
      w.accumulator = DoubleWindow<C>(w.accumulator);
    }
    w.term = {};
    for (size_t j = 0; j <= kTableSize; ++j) {
      const Word mask = Opaque(MaskIfZeroSmall(w.magnitudes[i] ^ j));
      Accumulate<N>(w.term.x, w.table[j].x, mask);
      Accumulate<N>(w.term.y, w.table[j].y, mask);
      Accumulate<N>(w.term.z, w.table[j].z, mask);
    }
    w.term.y = f.NegateIf(w.term.y, w.signs[i]);
    w.accumulator = Add<C>(w.accumulator, w.term);
  }
  w.infinity = ToAffine<C>(w.accumulator, w.x, nullptr);
  const bool finite = Finite(w);
  if (finite) WriteCoordinate<C>(w.x, x);
  core::SecureZero(&w, sizeof(w));
  return finite;
}

// The fixed base: row i holds (j + 1) * 2^(5i) * G for j = 0..15 in affine form, so d * G is
// one mixed addition a window and no doubling. Public values, built once at first use (the
// construction of a function-local static, which the compiler guards against concurrent first
// calls) with batched inversion: one inversion a row.
template <const auto& C>
struct BaseTable {
  static constexpr size_t N = C.kLimbs;
  static constexpr size_t kRows = Types<C>::kDigits;
  Limbs<N> x[kRows][kTableSize], y[kRows][kTableSize];

  BaseTable() {
    constexpr const auto& f = C.field;
    Point<N> base{C.gx, C.gy, f.one}, row[kTableSize];
    Limbs<N> products[kTableSize];
    for (size_t i = 0; i < kRows; ++i) {
      row[0] = base;
      row[1] = Add<C>(base, base);
      for (size_t j = 2; j < kTableSize; ++j) row[j] = Add<C>(row[j - 1], base);
      // No entry is at infinity: every one is a multiple of G below n.
      products[0] = row[0].z;
      for (size_t j = 1; j < kTableSize; ++j) products[j] = f.Multiply(products[j - 1], row[j].z);
      Limbs<N> inverse = f.Invert(products[kTableSize - 1]);
      for (size_t j = kTableSize; j-- > 0;) {
        const Limbs<N> zInverse = j > 0 ? f.Multiply(inverse, products[j - 1]) : inverse;
        inverse = f.Multiply(inverse, row[j].z);
        x[i][j] = f.Multiply(row[j].x, zInverse);
        y[i][j] = f.Multiply(row[j].y, zInverse);
      }
      base = Add<C>(row[kTableSize - 1], row[kTableSize - 1]);
    }
  }
};

template <const auto& C>
const BaseTable<C>& BaseTableOf() {
  static const BaseTable<C> table;
  return table;
}

template <const auto& C>
[[gnu::noinline]] bool MultiplyBaseOn(ScalarWords d, uint8_t* x, uint8_t* y) {
  constexpr const auto& f = C.field;
  constexpr size_t N = C.kLimbs;
  const BaseTable<C>& table = BaseTableOf<C>();
  Workspace<C> w;
  PrepareScalar<C>(d, w);
  w.accumulator = Infinity<C>();
  for (size_t i = 0; i < Types<C>::kDigits; ++i) {
    w.term = {};
    for (size_t j = 0; j < kTableSize; ++j) {
      const Word mask = Opaque(MaskIfZeroSmall(w.magnitudes[i] ^ (j + 1)));
      Accumulate<N>(w.term.x, table.x[i][j], mask);
      Accumulate<N>(w.term.y, table.y[i][j], mask);
    }
    w.term.y = f.NegateIf(w.term.y, w.signs[i]);
    // A zero window adds nothing; the sum is computed all the same and dropped by the mask.
    const Point<N> sum = AddAffine<C>(w.accumulator, w.term.x, w.term.y);
    SelectPoint(w.accumulator, Opaque(MaskIfZeroSmall(w.magnitudes[i])), w.accumulator, sum);
  }
  w.infinity = ToAffine<C>(w.accumulator, w.x, &w.y);
  const bool finite = Finite(w);
  if (finite) {
    WriteCoordinate<C>(w.x, x);
    WriteCoordinate<C>(w.y, y);
    Declassify(x, C.length);
    Declassify(y, C.length);
  }
  core::SecureZero(&w, sizeof(w));
  return finite;
}

// The field operations' own temporaries (the products' rows, the formulas' intermediate
// values) are left below the caller's frame when a multiplication returns: overwrite that
// region, deeper than any multiplication goes (its frames stay under 6 KiB, the workspace
// included; ec_scalar_mul_test holds them to it). Word stores in this frame, not a call, whose
// own frame would land below the region.
constexpr size_t kScrubWords = 1024;

[[gnu::noinline]] void ScrubStack() {
  Word area[kScrubWords];
  for (size_t i = 0; i < kScrubWords; ++i) area[i] = Opaque(0);
  __asm__ volatile("" : : "r"(area) : "memory");  // the stores are kept
}

}  // namespace

bool MultiplyPoint(uint32_t curve, ScalarWords d, const uint8_t* px, const uint8_t* py, uint8_t* x) {
  bool finite = false;
  switch (curve) {
    case CM_EC_CURVE_SECP192K1: finite = MultiplyPointOn<kSecp192k1>(d, px, py, x); break;
    case CM_EC_CURVE_SECP224K1: finite = MultiplyPointOn<kSecp224k1>(d, px, py, x); break;
    case CM_EC_CURVE_SECP384R1: finite = MultiplyPointOn<kSecp384r1>(d, px, py, x); break;
    default: return false;
  }
  ScrubStack();
  return finite;
}

bool MultiplyBase(uint32_t curve, ScalarWords d, uint8_t* x, uint8_t* y) {
  bool finite = false;
  switch (curve) {
    case CM_EC_CURVE_SECP192K1: finite = MultiplyBaseOn<kSecp192k1>(d, x, y); break;
    case CM_EC_CURVE_SECP224K1: finite = MultiplyBaseOn<kSecp224k1>(d, x, y); break;
    case CM_EC_CURVE_SECP384R1: finite = MultiplyBaseOn<kSecp384r1>(d, x, y); break;
    default: return false;
  }
  ScrubStack();
  return finite;
}

#ifdef FERRO_TEST_HOOKS
namespace testing {

void ObserveSecrets(const SecretObserver* observer) { g_observer = observer; }

namespace {
template <const auto& C>
bool Entry(size_t row, size_t column, uint8_t* x, uint8_t* y) {
  if (row >= BaseTable<C>::kRows || column >= kTableSize) return false;
  const BaseTable<C>& table = BaseTableOf<C>();
  WriteCoordinate<C>(C.field.FromMontgomery(table.x[row][column]), x);
  WriteCoordinate<C>(C.field.FromMontgomery(table.y[row][column]), y);
  return true;
}
}  // namespace

bool BaseTableEntry(uint32_t curve, size_t row, size_t column, uint8_t* x, uint8_t* y) {
  switch (curve) {
    case CM_EC_CURVE_SECP192K1: return Entry<kSecp192k1>(row, column, x, y);
    case CM_EC_CURVE_SECP224K1: return Entry<kSecp224k1>(row, column, x, y);
    case CM_EC_CURVE_SECP384R1: return Entry<kSecp384r1>(row, column, x, y);
    default: return false;
  }
}

size_t BaseTableRows(uint32_t curve) {
  switch (curve) {
    case CM_EC_CURVE_SECP192K1: return BaseTable<kSecp192k1>::kRows;
    case CM_EC_CURVE_SECP224K1: return BaseTable<kSecp224k1>::kRows;
    case CM_EC_CURVE_SECP384R1: return BaseTable<kSecp384r1>::kRows;
    default: return 0;
  }
}

}  // namespace testing
#endif

}  // namespace cm::ec
