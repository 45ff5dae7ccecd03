// ECDH and EC key generation against OpenSSL's own scalar multiplication, on the three curves.
// The first byte chooses the curve and the operation.
//
// ECDH: a private scalar of one of several kinds (any bytes up to 80, so also longer than the
// order and above it; n minus a small value; a small value; the order's top bit plus a small
// value; n plus a small value), imported alone, and a peer point k * G for an input-chosen k in
// an input-chosen form (compressed, uncompressed, hybrid). The module's secret must be the x of
// OpenSSL's d * peer, and exactly when that product is the point at infinity the derivation
// must be refused with nothing written. A zero scalar is refused at import.
//
// Key generation: a generator seeded from the input; the generated key's public point must be
// OpenSSL's d * G for the key's own scalar, and the scalar below n and not zero.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <iterator>
#include <memory>

#include "core/bytes.h"
#include "fuzz/fuzz_support.h"
#include "tests/common/module_objects.h"

namespace {

using namespace ferro_fuzz;

struct Curve {
  uint32_t id;
  int nid;
  size_t length;
};
constexpr Curve kCurves[] = {{CM_EC_CURVE_SECP192K1, NID_secp192k1, 24},
                             {CM_EC_CURVE_SECP224K1, NID_secp224k1, 28},
                             {CM_EC_CURVE_SECP384R1, NID_secp384r1, 48}};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

Number FromBytes(const Bytes& bytes) { return Number(BN_bin2bn(Ptr(bytes), static_cast<int>(bytes.size()), nullptr)); }

Bytes ToBytes(const BIGNUM* n, size_t length) {
  Bytes out(length);
  if (BN_bn2binpad(n, out.data(), static_cast<int>(length)) != static_cast<int>(length)) Fail("BN_bn2binpad");
  return out;
}

Bytes Encode(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form) {
  Bytes out(EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr));
  EC_POINT_point2oct(group, point, form, out.data(), out.size(), nullptr);
  return out;
}

// A container of the curve holding only a private scalar.
Bytes ScalarContainer(uint32_t curve, const Bytes& scalar) {
  Bytes c(scalar.size() + CM_EC_CONTAINER_OVERHEAD);
  const uint32_t words[] = {CM_EC_CONTAINER_HEADER_SIZE, CM_EC_CONTAINER_VERSION, Len(c), CM_EC_KEY_TYPE, 0, 0,
                            Len(scalar)};
  std::memcpy(c.data(), "QXCMASCH", 8);
  for (size_t i = 0; i < std::size(words); ++i) cm::core::StoreLittleEndian32(&c[8 + 4 * i], words[i]);
  std::memcpy(&c[36], "KCE", 4);
  cm::core::StoreLittleEndian32(&c[40], curve);
  cm::core::StoreLittleEndian32(&c[52], Len(scalar));
  std::copy(scalar.begin(), scalar.end(), c.begin() + 56);
  std::memcpy(&c[c.size() - 8], "QXCMASCF", 8);
  return c;
}

// The private scalar of one of the kinds above.
Number ChooseScalar(FuzzedDataProvider& in, const BIGNUM* n) {
  const int kind = in.ConsumeIntegralInRange<int>(0, 4);
  const BN_ULONG small = in.ConsumeIntegral<uint16_t>();
  Number d(BN_new());
  switch (kind) {
    case 0: d = FromBytes(TakeUpTo(in, 80)); break;
    case 1: BN_sub_word(BN_copy(d.get(), n), small); break;
    case 2: BN_set_word(d.get(), small); break;
    case 3: BN_set_word(d.get(), small); BN_set_bit(d.get(), BN_num_bits(n) - 1); break;
    default: BN_add_word(BN_copy(d.get(), n), small); break;
  }
  return d;
}

void Ecdh(FuzzedDataProvider& in, const Curve& curve, const EC_GROUP* group) {
  const ExportTable& t = Table();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  const Number d = ChooseScalar(in, n);
  const Number k = FromBytes(TakeUpTo(in, 60));
  constexpr point_conversion_form_t kForms[] = {POINT_CONVERSION_COMPRESSED, POINT_CONVERSION_UNCOMPRESSED,
                                                POINT_CONVERSION_HYBRID};
  const point_conversion_form_t form = kForms[in.ConsumeIntegralInRange<size_t>(0, 2)];

  Point peerPoint(EC_POINT_new(group));
  if (EC_POINT_mul(group, peerPoint.get(), k.get(), nullptr, nullptr, nullptr) != 1) Fail("EC_POINT_mul (peer)");
  if (EC_POINT_is_at_infinity(group, peerPoint.get())) return;  // no encoding the module takes
  const Bytes peer = Encode(group, peerPoint.get(), form);

  Bytes scalar(static_cast<size_t>(BN_num_bytes(d.get())));
  BN_bn2bin(d.get(), scalar.data());
  const Bytes container = ScalarContainer(curve.id, scalar);
  ferro_test::EcKey key(t, container);
  Check(key.query(), "EcKeyImport");
  if (BN_is_zero(d.get())) {
    if (key.query() != CM_E_INVALID_ARGUMENT) Fail("a zero scalar was imported");
    return;
  }
  if (!key.ok()) Fail("EcKeyImport answered 0x%08x", static_cast<uint32_t>(key.query()));

  Point product(EC_POINT_new(group));
  if (EC_POINT_mul(group, product.get(), nullptr, peerPoint.get(), d.get(), nullptr) != 1) Fail("EC_POINT_mul");
  const bool infinity = EC_POINT_is_at_infinity(group, product.get()) == 1;

  Bytes secret(curve.length, 0xa5);
  uint32_t length = Len(secret);
  const CM_RESULT r = t.EcdhDerive(key.handle(), peer.data(), Len(peer), secret.data(), &length);
  Check(r, "EcdhDerive");
  if (infinity) {
    if (r != CM_E_INVALID_ARGUMENT) Fail("a product at infinity answered 0x%08x", static_cast<uint32_t>(r));
    ExpectEqual(secret, Bytes(curve.length, 0xa5), "secret written on failure");
  } else {
    if (r != CM_OK) Fail("EcdhDerive answered 0x%08x", static_cast<uint32_t>(r));
    Number x(BN_new());
    if (EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, nullptr) != 1) Fail("affine x");
    ExpectEqual(secret, ToBytes(x.get(), curve.length), "shared secret");
  }
  Check(key.Destroy(), "EcKeyDestroy");
}

void Generate(FuzzedDataProvider& in, const Curve& curve, const EC_GROUP* group) {
  const ExportTable& t = Table();
  Bytes entropy = Take(in, 32);
  entropy.resize(32, 0x5c);
  ferro_test::Generator generator(t, CM_DRBG_CTR_AES, 128, entropy);
  if (!generator.ok()) Fail("RandomCreate answered 0x%08x", static_cast<uint32_t>(generator.query()));
  ferro_test::EcParams params(t, curve.id);
  const int keys = in.ConsumeIntegralInRange<int>(1, 3);
  for (int i = 0; i < keys; ++i) {
    ferro_test::EcKey key(t, params.handle(), generator.handle());
    Check(key.query(), "EcKeyGenerate");
    if (!key.ok()) Fail("EcKeyGenerate answered 0x%08x", static_cast<uint32_t>(key.query()));
    Bytes scalar(curve.length + 1), point(curve.length + 1);
    uint32_t scalarLength = Len(scalar), pointLength = Len(point);
    Check(t.EcKeyGetPrivateKey(key.handle(), scalar.data(), &scalarLength), "EcKeyGetPrivateKey");
    Check(t.EcKeyGetPublicKey(key.handle(), point.data(), &pointLength), "EcKeyGetPublicKey");
    scalar.resize(scalarLength);
    const Number d = FromBytes(scalar);
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) Fail("scalar outside [1, n)");
    Point q(EC_POINT_new(group));
    if (EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, nullptr) != 1) Fail("EC_POINT_mul");
    ExpectEqual(point, Encode(group, q.get(), POINT_CONVERSION_COMPRESSED), "public point");
    Check(key.Destroy(), "EcKeyDestroy");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  const Curve& curve = kCurves[(choice >> 1) % std::size(kCurves)];
  const Group group(EC_GROUP_new_by_curve_name(curve.nid));
  if (group == nullptr) Fail("EC_GROUP_new_by_curve_name");
  if ((choice & 1) == 0) {
    Ecdh(in, curve, group.get());
  } else {
    Generate(in, curve, group.get());
  }
  return 0;
}
