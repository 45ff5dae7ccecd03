// EC parameter and key objects through their entry points: sizes and order of checks, key
// generation and its failures, the container in both directions with every import rule, keys
// holding one part only, copied and damaged objects, and the error state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>

#include "core/module_state.h"
#include "ec/ec_test_support.h"
#include "ossl/cm_ossl_bn_ex.h"
#include "random/drbg.h"
#include "random/drbg_kat.h"
#include "tests/common/module_fixture.h"
#include "tests/common/user_mode_table.h"

namespace cm::ec::test {
namespace {

using ferro_test::Table;  // the entry points as a client calls them, behind their guards


constexpr uint32_t kCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};

class EcTest : public ferro_test::InitializedModule {};

// A parameter object is 8 bytes: the key type word, then the curve word, both little-endian. The
// first loop shows that a bad type or curve is refused before the size is written, because size
// keeps its 99.
TEST_F(EcTest, ParameterObjects) {
  alignas(8) uint8_t buffer[12];
  std::memset(buffer, 0xcc, sizeof(buffer));
  uint32_t size = 0;
  CM_HANDLE params = nullptr;
  struct Refused {
    uint32_t keyType, curve;
  };
  // Refused rows: key type 2, curve 0, curve 4, and key type 0. Curve 4 is the first id past the
  // three curves the tests generate on.
  for (const Refused& r : {Refused{2, CM_EC_CURVE_SECP384R1}, Refused{1, 0}, Refused{1, 4}, Refused{0, 1}}) {
    size = 99;
    EXPECT_EQ(Table().EcParamsCreate(r.keyType, r.curve, nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(size, 99u);
  }
  // A buffer without a size pointer is refused, even though a handle pointer is given.
  EXPECT_EQ(Table().EcParamsCreate(1, 1, buffer, nullptr, &params), CM_E_INVALID_ARGUMENT);
  // A size query needs neither a buffer nor a handle pointer. It answers with the fixed 8.
  EXPECT_EQ(Table().EcParamsCreate(1, 1, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  size = 7;
  EXPECT_EQ(Table().EcParamsCreate(1, 1, buffer, &size, &params), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  size = 12;
  // There is room, but the handle pointer is null. The call is refused before anything is written,
  // so byte 0 keeps its 0xcc.
  EXPECT_EQ(Table().EcParamsCreate(1, 1, buffer, &size, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(buffer[0], 0xcc);
  // The size written back is the object's 8 bytes, not the 12 offered. Byte 8 stays untouched, so
  // nothing is written past the object.
  ASSERT_EQ(Table().EcParamsCreate(1, CM_EC_CURVE_SECP224K1, buffer, &size, &params), CM_OK);
  // The handle is the caller's buffer itself; no separate allocation is returned.
  EXPECT_EQ(params, static_cast<void*>(buffer));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(core::LoadLittleEndian32(buffer), 1u);
  EXPECT_EQ(core::LoadLittleEndian32(buffer + 4), 2u);
  EXPECT_EQ(buffer[8], 0xcc);

  // Destroy zeroes the 8 bytes whatever they hold, and works in the error state.
  EXPECT_EQ(Table().EcParamsDestroy(nullptr), CM_E_INVALID_ARGUMENT);
  // Once in the error state, even a pure size query gets CM_E_MODULE_ERROR, while destroy still
  // succeeds.
  core::ModuleEnterErrorState();
  EXPECT_EQ(Table().EcParamsCreate(1, 1, nullptr, &size, nullptr), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().EcParamsDestroy(params), CM_OK);
  EXPECT_EQ(std::memcmp(buffer, std::array<uint8_t, 8>{}.data(), 8), 0);
  EXPECT_EQ(buffer[8], 0xcc);
}

// A generated key object takes 16 bytes: key type 1, the curve word, then 8 further bytes. Point
// length is one prefix byte plus the field bytes, for example 384 / 8 + 1 = 49. The largest scalar
// has as many bytes as the order needs, so secp224k1's 225-bit order gives 29 rather than 28.
TEST_F(EcTest, GenerateSizesAndInformation) {
  Generator g(1);
  struct Expect {
    uint32_t curve, bits, pointLength, maxScalar;
  };
  for (const Expect& e : {Expect{1, 192, 25, 24}, Expect{2, 224, 29, 29}, Expect{3, 384, 49, 48}}) {
    SCOPED_TRACE(e.curve);
    const Params params(e.curve);
    alignas(16) uint8_t buffer[16];
    std::memset(buffer, 0xcc, sizeof(buffer));
    uint32_t size = 0;
    CM_HANDLE key = nullptr;
    // Size query: a null buffer still gets the 16 back through size.
    EXPECT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), nullptr, &size, &key), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 16u);
    size = 15;
    EXPECT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), buffer, &size, &key), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 16u);
    // The order of checks matters here. These calls have enough room but a null handle pointer or
    // a null generator, and byte 0 must still hold 0xcc afterwards.
    EXPECT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), buffer, &size, nullptr), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcKeyGenerate(params.handle, nullptr, buffer, &size, &key), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(buffer[0], 0xcc);
    // An oversized offer of 40 succeeds and is trimmed back to the 16 the object uses.
    size = 40;
    ASSERT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), buffer, &size, &key), CM_OK);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(key, static_cast<void*>(buffer));
    EXPECT_EQ(core::LoadLittleEndian32(buffer), 1u);
    EXPECT_EQ(core::LoadLittleEndian32(buffer + 4), e.curve);

    uint32_t value = 0;
    ASSERT_EQ(Table().EcKeyGetInfo(key, CM_EC_INFO_FIELD_BITS, &value), CM_OK);
    EXPECT_EQ(value, e.bits);
    // Only the field-bits query is known here, so info id 2 is refused.
    EXPECT_EQ(Table().EcKeyGetInfo(key, 2, &value), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcKeyGetInfo(key, CM_EC_INFO_FIELD_BITS, nullptr), CM_E_INVALID_ARGUMENT);

    // The point buffer is one byte longer than needed, and its extra byte acts as a sentinel. It
    // is filled with 0xcc so that any write past the point shows.
    Bytes point(e.pointLength + 1, 0xcc), scalar(e.maxScalar + 1);
    uint32_t pointLength = e.pointLength - 1;
    // One byte short: the call fails, reports the exact length and leaves byte 0 alone.
    EXPECT_EQ(Table().EcKeyGetPublicKey(key, point.data(), &pointLength), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(pointLength, e.pointLength);
    EXPECT_EQ(point[0], 0xcc);
    pointLength = e.pointLength + 1;
    ASSERT_EQ(Table().EcKeyGetPublicKey(key, point.data(), &pointLength), CM_OK);
    EXPECT_EQ(pointLength, e.pointLength);
    // A public key always comes out compressed, so its first byte is 02 or 03.
    EXPECT_TRUE(point[0] == 2 || point[0] == 3);
    EXPECT_EQ(point[e.pointLength], 0xcc);
    uint32_t scalarLength = static_cast<uint32_t>(scalar.size());
    // The scalar is written at its minimal length, so its leading byte is never zero.
    ASSERT_EQ(Table().EcKeyGetPrivateKey(key, scalar.data(), &scalarLength), CM_OK);
    EXPECT_LE(scalarLength, e.maxScalar);
    EXPECT_NE(scalar[0], 0);
    scalar.resize(scalarLength);
    point.resize(pointLength);
    // The pair is Q = d * G, and d lies below the order.
    EXPECT_EQ(point, PublicOf(e.curve, scalar, POINT_CONVERSION_COMPRESSED));
    EXPECT_LT(BN_cmp(NumberOf(scalar).get(), EC_GROUP_get0_order(GroupOf(e.curve).get())), 0);
    EXPECT_EQ(Table().EcKeyGetPublicKey(key, point.data(), nullptr), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcKeyGetPrivateKey(key, scalar.data(), nullptr), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcKeyDestroy(key), CM_OK);
    // Destroy wipes all 16 bytes, including the header words.
    EXPECT_EQ(std::memcmp(buffer, std::array<uint8_t, 16>{}.data(), 16), 0);
  }
}

// Parameter objects are checked before the size is answered. A bad one in a size query leaves size
// at 0.
TEST_F(EcTest, GenerateRefusesBadParameters) {
  Generator g(2);
  alignas(16) uint8_t buffer[16];
  uint32_t size = 16;
  CM_HANDLE key = nullptr;
  EXPECT_EQ(Table().EcKeyGenerate(nullptr, g.handle(), buffer, &size, &key), CM_E_INVALID_ARGUMENT);
  Params params(CM_EC_CURVE_SECP384R1);
  EXPECT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), buffer, nullptr, &key), CM_E_INVALID_ARGUMENT);
  // params.object is the 8-byte object that params.handle refers to, so overwriting it changes
  // what the next call reads.
  for (const EcParamsObject bad : {EcParamsObject{2, 3}, EcParamsObject{1, 4}, EcParamsObject{1, 0}}) {
    params.object = bad;
    size = 0;
    EXPECT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), nullptr, &size, &key), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(size, 0u);
  }
  // Parameters and key may share the buffer: the parameters are read before it is written.
  params.object = {1, CM_EC_CURVE_SECP192K1};
  // The parameters are copied into the key's own buffer, which then serves as both the parameter
  // handle and the key storage.
  alignas(16) uint8_t shared[16] = {};
  std::memcpy(shared, &params.object, 8);
  size = 16;
  ASSERT_EQ(Table().EcKeyGenerate(shared, g.handle(), shared, &size, &key), CM_OK);
  uint32_t bits = 0;
  EXPECT_EQ(Table().EcKeyGetInfo(key, CM_EC_INFO_FIELD_BITS, &bits), CM_OK);
  EXPECT_EQ(bits, 192u);
  EXPECT_EQ(Table().EcKeyDestroy(key), CM_OK);
}

// Generation takes its randomness from the caller's generator alone: equal streams give equal
// keys; d is the first non-zero draw of bn_rand_range below the order.
TEST_F(EcTest, EqualStreamsGiveEqualKeys) {
  for (const uint32_t curve : kCurves) {
    SCOPED_TRACE(curve);
    // a, b and reference share seed 7, so their streams are equal. c uses seed 8 and must produce
    // a different scalar.
    Generator a(7), b(7), c(8), reference(7);
    Key ka, kb, kc;
    ASSERT_EQ(ka.Generate(curve, a.handle()), CM_OK);
    ASSERT_EQ(kb.Generate(curve, b.handle()), CM_OK);
    ASSERT_EQ(kc.Generate(curve, c.handle()), CM_OK);
    EXPECT_EQ(ka.Export(CM_EC_EXPORT_PAIR), kb.Export(CM_EC_EXPORT_PAIR));
    EXPECT_NE(ka.PrivateScalar(), kc.PrivateScalar());

    // RandomDraw feeds bn_rand_range from the reference generator. Drawing below the order with
    // the same stream must rebuild ka's scalar exactly.
    random::RandomDraw draw(reference.handle());
    Number d(BN_new(), BN_free);
    ASSERT_EQ(ossl::bn_rand_range(d.get(), EC_GROUP_get0_order(GroupOf(curve).get()), draw), 1);
    EXPECT_EQ(BN_cmp(d.get(), NumberOf(ka.PrivateScalar()).get()), 0);
  }
}

// A draw the generator refuses ends the generation with the result word RSA generation gives,
// and leaves the object without a key.
TEST_F(EcTest, GenerationFailures) {
  // A failed generation still writes the header words, here 1 and curve 2, and zeroes bytes 8 to
  // 15. The buffer starts as 0xcc, so objectIsEmpty tells written-and-cleared apart from
  // untouched.
  const Params params(CM_EC_CURVE_SECP224K1);
  alignas(16) uint8_t buffer[16];
  uint32_t size = 16;
  CM_HANDLE key = nullptr;
  auto objectIsEmpty = [&] {
    return core::LoadLittleEndian32(buffer) == 1 && core::LoadLittleEndian32(buffer + 4) == 2 &&
           std::all_of(buffer + 8, buffer + 16, [](uint8_t b) { return b == 0; });
  };

  // At the reseed interval; after a reseed the same call succeeds.
  Generator g(3);
  // The counter and status are forced to the reseed limit, so the next draw asks for a reseed
  // instead of producing bytes.
  random::testing::StateOf(g.handle())->reseedCounter = random::kDrbgReseedInterval;
  random::testing::StateOf(g.handle())->status = random::kReseedRequired;
  std::memset(buffer, 0xcc, sizeof(buffer));
  EXPECT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), buffer, &size, &key), CM_E_RESEED_REQUIRED);
  EXPECT_TRUE(objectIsEmpty());
  const Bytes entropy(32, 9);
  // A reseed with 32 bytes of entropy clears the condition. The same parameters and buffer then
  // generate normally.
  ASSERT_EQ(random::RandomReseed(g.handle(), entropy.data(), 32, nullptr, 0), CM_OK);
  ASSERT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), buffer, &size, &key), CM_OK);
  EXPECT_EQ(Table().EcKeyDestroy(key), CM_OK);

  // Refused below the interval.
  random::testing::StateOf(g.handle())->status = random::kStatusError;
  EXPECT_EQ(Table().EcKeyGenerate(params.handle, g.handle(), buffer, &size, &key), CM_E_FAILED);
  EXPECT_TRUE(objectIsEmpty());

  // Not a generator: its counters cannot be read either.
  alignas(16) uint8_t notAGenerator[256] = {};
  EXPECT_EQ(Table().EcKeyGenerate(params.handle, notAGenerator, buffer, &size, &key), CM_E_UNEXPECTED);

  // A health test failing inside the draw takes the module into its error state.
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL), CM_OK);
  Bytes operationalEntropy(48);
  for (size_t i = 0; i < operationalEntropy.size(); ++i) operationalEntropy[i] = static_cast<uint8_t>(i * 13 + 1);
  ferro_test::Generator operational(random::RandomCreate, random::RandomDestroy, CM_DRBG_CTR_AES, 128,
                                    operationalEntropy);
  ASSERT_EQ(operational.result(), CM_OK);
  // With the health counter one below its interval, the next draw runs the known-answer test.
  // CorruptDrbgKat(12) damages that row, so the draw fails.
  random::testing::StateOf(operational.handle())->healthCounter = random::kDrbgHealthInterval - 1;
  random::testing::CorruptDrbgKat(12);  // the CTR_DRBG AES-128 row
  EXPECT_EQ(Table().EcKeyGenerate(params.handle, operational.handle(), buffer, &size, &key), CM_E_MODULE_ERROR);
  // The corruption is switched back with SIZE_MAX before the module's state and the object are
  // checked.
  random::testing::CorruptDrbgKat(SIZE_MAX);
  EXPECT_TRUE(core::ModuleIsInErrorState());
  EXPECT_TRUE(objectIsEmpty());
  EXPECT_EQ(operational.Destroy(), CM_OK);
}

// A container is 64 bytes of framing plus point and scalar. The header word at 8 holds 0x24, the
// point length sits at 44 and the field bits at 24. Export type 4 yields the same bytes as the
// pair.
TEST_F(EcTest, ExportLayoutAndRoundTrips) {
  Generator g(4);
  Key key;
  ASSERT_EQ(key.Generate(CM_EC_CURVE_SECP384R1, g.handle()), CM_OK);
  const Bytes point = key.PublicPoint(), scalar = key.PrivateScalar();
  const Bytes pair = key.Export(CM_EC_EXPORT_PAIR);
  ASSERT_EQ(pair.size(), 64 + 49 + scalar.size());
  EXPECT_EQ(pair, Container(CM_EC_CURVE_SECP384R1, point, scalar));
  EXPECT_EQ(Bytes(pair.begin() + 8, pair.begin() + 12), Bytes({0x24, 0, 0, 0}));
  EXPECT_EQ(core::LoadLittleEndian32(pair.data() + 44), 49u);
  EXPECT_EQ(core::LoadLittleEndian32(pair.data() + 24), 384u);
  EXPECT_EQ(key.Export(4), pair);
  EXPECT_EQ(key.Export(CM_EC_EXPORT_PUBLIC), Container(CM_EC_CURVE_SECP384R1, point, {}));
  EXPECT_EQ(key.Export(CM_EC_EXPORT_PRIVATE), Container(CM_EC_CURVE_SECP384R1, {}, scalar));

  uint32_t length = 0;
  // Export types 0, 5 and 0xffffffff are refused, even in a size query.
  for (const uint32_t type : {0u, 5u, 0xffffffffu}) {
    EXPECT_EQ(Table().EcKeyExport(key.handle(), type, nullptr, &length), CM_E_INVALID_ARGUMENT) << type;
  }
  EXPECT_EQ(Table().EcKeyExport(key.handle(), CM_EC_EXPORT_PAIR, nullptr, nullptr), CM_E_INVALID_ARGUMENT);
  // One byte short: the call writes nothing and reports the full pair length.
  Bytes shortBuffer(pair.size() - 1, 0xcc);
  length = static_cast<uint32_t>(shortBuffer.size());
  EXPECT_EQ(Table().EcKeyExport(key.handle(), CM_EC_EXPORT_PAIR, shortBuffer.data(), &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, pair.size());
  EXPECT_EQ(shortBuffer, Bytes(pair.size() - 1, 0xcc));

  // Every export type imports back to the parts it carries.
  for (const uint32_t type : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(type);
    Key back;
    ASSERT_EQ(back.Import(key.Export(type)), CM_OK);
    EXPECT_EQ(back.Export(type), key.Export(type));
  }
}

// Each row changes one thing in a valid pair container of a secp192k1 key (25-byte point,
// 24-byte scalar) and names the answer.
TEST_F(EcTest, ImportChecksTheContainer) {
  Generator g(5);
  Key key;
  ASSERT_EQ(key.Generate(CM_EC_CURVE_SECP192K1, g.handle()), CM_OK);
  Bytes point = key.PublicPoint(), scalar = key.PrivateScalar();
  // The scalar is left-padded to 24 bytes so the layout is fixed: the point at bytes 56 to 80, the
  // scalar at 81 to 104 and the 8-byte footer at 105 to 112. 56 + 49 + 8 = 113 = 64 + 49.
  scalar.insert(scalar.begin(), 24 - scalar.size(), 0);
  const Bytes valid = Container(CM_EC_CURVE_SECP192K1, point, scalar);
  ASSERT_EQ(valid.size(), 64u + 49u);
  using Edit = std::function<void(Bytes&)>;
  // word(at, value) makes an edit that overwrites one little-endian word of a copy of the valid
  // container.
  auto word = [](size_t at, uint32_t value) -> Edit {
    return [=](Bytes& c) { core::StoreLittleEndian32(c.data() + at, value); };
  };
  struct Case {
    const char* name;
    Edit edit;
    CM_RESULT expected;
  };
  // The payload here is 25 + 24 = 49. Point length 50 or scalar length 25 runs past it. A scalar
  // length of 23 leaves the parts one byte short and is answered with CM_E_UNEXPECTED, yet a
  // scalar length of 0 with the same leftover is accepted as a point-only key.
  const Case cases[] = {
      {"version 7 (not checked)", word(12, 7), CM_OK},
      {"field bits 0 (not checked)", word(24, 0), CM_OK},
      {"reserved word at 48 (not checked)", word(48, 0x1234), CM_OK},
      {"header magic", [](Bytes& c) { c[3] ^= 1; }, CM_E_INVALID_ARGUMENT},
      {"footer magic", [](Bytes& c) { c.back() ^= 1; }, CM_E_INVALID_ARGUMENT},
      {"header size 35", word(8, 35), CM_E_INVALID_ARGUMENT},
      {"total length + 1", word(16, 64 + 49 + 1), CM_E_INVALID_ARGUMENT},
      {"key type 2", word(20, 2), CM_E_INVALID_ARGUMENT},
      {"reserved word at 28 is 1", word(28, 1), CM_E_INVALID_ARGUMENT},
      {"payload length - 1", word(32, 48), CM_E_INVALID_ARGUMENT},
      {"tag", [](Bytes& c) { c[38] = 'F'; }, CM_E_INVALID_ARGUMENT},
      {"tag's zero byte", [](Bytes& c) { c[39] = 1; }, CM_E_INVALID_ARGUMENT},
      {"curve 4", word(40, 4), CM_E_INVALID_ARGUMENT},
      {"curve 0", word(40, 0), CM_E_INVALID_ARGUMENT},
      {"curve of another size", word(40, CM_EC_CURVE_SECP384R1), CM_E_INVALID_ARGUMENT},
      {"no part", [](Bytes& c) { core::StoreLittleEndian32(c.data() + 44, 0); core::StoreLittleEndian32(c.data() + 52, 0); },
       CM_E_INVALID_ARGUMENT},
      {"point beyond the payload", word(44, 50), CM_E_INVALID_ARGUMENT},
      {"point length huge", word(44, 0xffffffff), CM_E_INVALID_ARGUMENT},
      {"scalar beyond the payload", word(52, 25), CM_E_INVALID_ARGUMENT},
      {"scalar length huge", word(52, 0xfffffff0), CM_E_INVALID_ARGUMENT},
      {"parts short of the payload", word(52, 23), CM_E_UNEXPECTED},
      {"point part only, scalar bytes left over", word(52, 0), CM_OK},
      {"a point that is not one", [](Bytes& c) { c[56] = 5; }, CM_E_INVALID_ARGUMENT},
      {"scalar of zero", [](Bytes& c) { std::fill(c.begin() + 81, c.begin() + 105, 0); }, CM_E_INVALID_ARGUMENT},
  };
  // Each row edits a fresh copy of the valid container, so exactly one change is tested at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes container = valid;
    c.edit(container);
    alignas(16) uint8_t buffer[16];
    std::memset(buffer, 0xcc, sizeof(buffer));
    uint32_t size = 100;
    CM_HANDLE handle = nullptr;
    EXPECT_EQ(Table().EcKeyImport(container.data(), static_cast<uint32_t>(container.size()), buffer, &size, &handle), c.expected);
    EXPECT_EQ(size, 100u);  // never written back but for a size query
    if (c.expected == CM_OK) {
      EXPECT_EQ(handle, static_cast<void*>(buffer));
      EXPECT_EQ(Table().EcKeyDestroy(handle), CM_OK);
    } else {
      // On any refusal the handle pointer stays null.
      EXPECT_EQ(handle, nullptr);
    }
  }

  // The container's length: below 64, and one byte beyond totalLength.
  alignas(16) uint8_t buffer[16];
  uint32_t size = 16;
  CM_HANDLE handle = nullptr;
  // 63 bytes is below the 64-byte framing minimum.
  EXPECT_EQ(Table().EcKeyImport(valid.data(), 63, buffer, &size, &handle), CM_E_INVALID_ARGUMENT);
  // One byte is appended and the footer rewritten at the new end. The framing is intact, but the
  // length no longer equals the total-length word of 113, so the import is refused.
  Bytes longer = valid;
  longer.push_back(0);
  std::memcpy(longer.data() + longer.size() - 8, "QXCMASCF", 8);
  EXPECT_EQ(Table().EcKeyImport(longer.data(), static_cast<uint32_t>(longer.size()), buffer, &size, &handle),
            CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().EcKeyImport(nullptr, 113, buffer, &size, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().EcKeyImport(valid.data(), 113, buffer, nullptr, &handle), CM_E_INVALID_ARGUMENT);
  // The container is checked before the size: a bad one never learns the size.
  size = 0;
  // longer read as 113 bytes no longer ends in a whole footer. It is refused without a size being
  // reported, while the valid container then gets 16.
  EXPECT_EQ(Table().EcKeyImport(longer.data(), 113, nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().EcKeyImport(valid.data(), 113, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  size = 15;
  EXPECT_EQ(Table().EcKeyImport(valid.data(), 113, buffer, &size, &handle), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  // There is enough room but no handle pointer.
  EXPECT_EQ(Table().EcKeyImport(valid.data(), 113, buffer, &size, nullptr), CM_E_INVALID_ARGUMENT);

  // A failed import leaves the object's two words and no reference.
  Bytes bad = valid;
  // A point prefix of 5 passes the framing checks and fails only when the point is decoded, after
  // the object has already been started.
  bad[56] = 5;
  std::memset(buffer, 0xcc, sizeof(buffer));
  EXPECT_EQ(Table().EcKeyImport(bad.data(), 113, buffer, &size, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(core::LoadLittleEndian32(buffer), 1u);
  EXPECT_EQ(core::LoadLittleEndian32(buffer + 4), 1u);
  EXPECT_TRUE(std::all_of(buffer + 8, buffer + 16, [](uint8_t b) { return b == 0; }));
  Bytes secret(24);
  uint32_t secretLength = 24;
  // The half-built object, with header words 1 and 1 and a zero reference, is refused by derive.
  // Destroy still accepts it.
  EXPECT_EQ(Table().EcdhDerive(buffer, point.data(), 25, secret.data(), &secretLength), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().EcKeyDestroy(buffer), CM_OK);
}

// A key with one part answers for it and refuses what needs the other.
TEST_F(EcTest, KeysWithOnePart) {
  Generator g(6);
  Key full;
  ASSERT_EQ(full.Generate(CM_EC_CURVE_SECP224K1, g.handle()), CM_OK);
  const Bytes point = full.PublicPoint(), scalar = full.PrivateScalar();
  Key peer;
  ASSERT_EQ(peer.Generate(CM_EC_CURVE_SECP224K1, g.handle()), CM_OK);

  // An uncompressed point is read, and written back compressed.
  Key publicOnly;
  // Container(2, ...) builds a secp224k1 container holding the point uncompressed and no scalar.
  // PublicPoint must give back the compressed form of the original.
  ASSERT_EQ(publicOnly.Import(Container(2, Reencode(2, point, POINT_CONVERSION_UNCOMPRESSED), {})), CM_OK);
  EXPECT_EQ(publicOnly.PublicPoint(), point);
  uint32_t length = 64;
  Bytes out(64);
  // A missing part is CM_E_FAILED, not an argument error, and the length stays at 64.
  EXPECT_EQ(Table().EcKeyGetPrivateKey(publicOnly.handle(), out.data(), &length), CM_E_FAILED);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(Table().EcKeyExport(publicOnly.handle(), CM_EC_EXPORT_PRIVATE, nullptr, &length), CM_E_FAILED);
  EXPECT_EQ(Table().EcKeyExport(publicOnly.handle(), CM_EC_EXPORT_PAIR, nullptr, &length), CM_E_FAILED);
  EXPECT_EQ(length, 64u);
  // A public-only key cannot derive a shared secret.
  publicOnly.Derive(peer.PublicPoint(), CM_E_INVALID_ARGUMENT);

  Key privateOnly;
  ASSERT_EQ(privateOnly.Import(Container(2, {}, scalar)), CM_OK);
  EXPECT_EQ(privateOnly.PrivateScalar(), scalar);
  // The public point is not computed from a lone scalar, so asking for it fails.
  EXPECT_EQ(Table().EcKeyGetPublicKey(privateOnly.handle(), nullptr, &length), CM_E_FAILED);
  EXPECT_EQ(Table().EcKeyExport(privateOnly.handle(), CM_EC_EXPORT_PUBLIC, nullptr, &length), CM_E_FAILED);
  // The private-only key derives the same secret as the full key it came from.
  EXPECT_EQ(privateOnly.Derive(peer.PublicPoint()), full.Derive(peer.PublicPoint()));
}

// Scalars are read at any length and written at their minimal one: secp224k1's order is 225
// bits long, so its scalars can take 29 bytes.
TEST_F(EcTest, ScalarLengths) {
  Generator g(7);
  Key key;
  ASSERT_EQ(key.Generate(CM_EC_CURVE_SECP224K1, g.handle()), CM_OK);
  const Bytes point = key.PublicPoint();
  // n is the order minus 1, the largest valid scalar. It fills all 29 bytes, since the order has
  // 225 bits.
  Number n(BN_dup(EC_GROUP_get0_order(GroupOf(CM_EC_CURVE_SECP224K1).get())), BN_free);
  ASSERT_EQ(BN_num_bits(n.get()), 225);
  ASSERT_EQ(BN_sub_word(n.get(), 1), 1);
  Bytes largest(29);
  BN_bn2bin(n.get(), largest.data());
  struct Case {
    Bytes stored;
    size_t written;
  };
  // Rows: the largest scalar; the same value after 6 zero bytes; a 4-byte value of 1; and 0x1234
  // after 40 zero bytes, which is longer than any scalar. Each must come out at the minimal length
  // given in the second field.
  const Case cases[] = {
      {largest, 29},
      {Concat(Bytes(6, 0), largest), 29},
      {Bytes({0, 0, 0, 1}), 1},
      {Concat(Bytes(40, 0), Bytes({0x12, 0x34})), 2},
  };
  for (const Case& c : cases) {
    Key imported;
    ASSERT_EQ(imported.Import(Container(2, point, c.stored)), CM_OK);
    const Bytes scalar = imported.PrivateScalar();
    EXPECT_EQ(scalar.size(), c.written);
    EXPECT_EQ(BN_cmp(NumberOf(scalar).get(), NumberOf(c.stored).get()), 0);
    EXPECT_EQ(imported.Export(CM_EC_EXPORT_PRIVATE).size(), 64 + c.written);
    // One byte below the minimal length must fail, report the minimal length and leave out
    // unchanged.
    uint32_t length = static_cast<uint32_t>(c.written - 1);
    Bytes out(c.written, 0xcc);
    EXPECT_EQ(Table().EcKeyGetPrivateKey(imported.handle(), out.data(), &length), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, c.written);
    EXPECT_EQ(out, Bytes(c.written, 0xcc));
  }
}

// A secp224k1 shared secret is 28 bytes long.
TEST_F(EcTest, DeriveArguments) {
  Generator g(8);
  Key key, peer;
  ASSERT_EQ(key.Generate(CM_EC_CURVE_SECP224K1, g.handle()), CM_OK);
  ASSERT_EQ(peer.Generate(CM_EC_CURVE_SECP224K1, g.handle()), CM_OK);
  const Bytes point = peer.PublicPoint();
  const uint32_t pointLength = static_cast<uint32_t>(point.size());
  Bytes secret(30, 0xcc);
  uint32_t length = 27;
  EXPECT_EQ(Table().EcdhDerive(key.handle(), point.data(), pointLength, secret.data(), &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 28u);
  length = 100;
  // A null output with a claimed 100 bytes is still treated as a size query and answered with 28.
  EXPECT_EQ(Table().EcdhDerive(key.handle(), point.data(), pointLength, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 28u);
  EXPECT_EQ(Table().EcdhDerive(key.handle(), point.data(), pointLength, secret.data(), nullptr), CM_E_INVALID_ARGUMENT);
  // The size is negotiated before the peer is looked at.
  length = 0;
  // The size query succeeds with no peer point at all, which shows that the peer is checked only
  // after the length.
  EXPECT_EQ(Table().EcdhDerive(key.handle(), nullptr, 0, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 28u);
  length = 29;
  EXPECT_EQ(Table().EcdhDerive(key.handle(), nullptr, pointLength, secret.data(), &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().EcdhDerive(key.handle(), point.data(), 0, secret.data(), &length), CM_E_INVALID_ARGUMENT);
  // A claimed length of 0x80000000 is refused as an argument. The secret buffer must still hold 30
  // bytes of 0xcc afterwards.
  length = 0x80000000u;
  EXPECT_EQ(Table().EcdhDerive(key.handle(), point.data(), pointLength, secret.data(), &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(secret, Bytes(30, 0xcc));

  // L + 1: L bytes written, the last one and the length left as they were.
  length = 29;
  ASSERT_EQ(Table().EcdhDerive(key.handle(), point.data(), pointLength, secret.data(), &length), CM_OK);
  EXPECT_EQ(length, 29u);
  EXPECT_EQ(secret[28], 0xcc);
  // Both sides reach the same 28 bytes, with the roles of key and peer swapped.
  EXPECT_EQ(Bytes(secret.begin(), secret.begin() + 28), peer.Derive(key.PublicPoint()));
}

// The reference word is sealed to the object's address: a copy elsewhere, a damaged word or a
// curve word turned into another curve is refused by every entry point, destroy included; the
// original keeps working. Destroy frees the key once.
TEST_F(EcTest, CopiedAndDamagedObjects) {
  Generator g(9);
  Key key, peer;
  ASSERT_EQ(key.Generate(CM_EC_CURVE_SECP384R1, g.handle()), CM_OK);
  ASSERT_EQ(peer.Generate(CM_EC_CURVE_SECP384R1, g.handle()), CM_OK);
  const Bytes point = peer.PublicPoint(), secret = key.Derive(point);
  alignas(16) uint8_t pristine[16];
  // pristine keeps the valid object's bytes, both to make copies and to undo each damage.
  std::memcpy(pristine, key.bytes(), 16);

  // Each service must refuse a bad object with CM_E_INVALID_ARGUMENT before it writes the length.
  // That is why length must still be 100 after all five calls.
  auto refusedEverywhere = [&](CM_HANDLE h) {
    uint32_t value = 0, length = 100;
    Bytes out(200);
    EXPECT_EQ(Table().EcKeyGetInfo(h, CM_EC_INFO_FIELD_BITS, &value), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcKeyGetPublicKey(h, out.data(), &length), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcKeyGetPrivateKey(h, out.data(), &length), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcKeyExport(h, CM_EC_EXPORT_PAIR, out.data(), &length), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().EcdhDerive(h, point.data(), 49, out.data(), &length), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(length, 100u);
  };
  alignas(16) uint8_t copy[32];
  // The copies are placed at two 16-byte-aligned addresses, and neither matches the original's.
  // Destroy on a copy is refused and leaves its bytes as they were.
  for (uint8_t* at : {copy, copy + 16}) {
    std::memcpy(at, pristine, 16);
    refusedEverywhere(at);
    EXPECT_EQ(Table().EcKeyDestroy(at), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(std::memcmp(at, pristine, 16), 0);
  }
  // keyType 3; curve 0; curve 2, another curve of the table; one bit of the reference word, in
  // either half. Destroy checks only the reference word, so only its damage is tried there.
  for (const auto& [offset, flip] : {std::pair<size_t, uint32_t>{0, 2}, {4, 3}, {4, 1}, {8, 0x10}, {12, 1}}) {
    SCOPED_TRACE(::testing::Message() << offset << " " << flip);
    core::StoreLittleEndian32(key.bytes() + offset, core::LoadLittleEndian32(pristine + offset) ^ flip);
    refusedEverywhere(key.handle());
    if (offset >= 8) {
      EXPECT_EQ(Table().EcKeyDestroy(key.handle()), CM_E_INVALID_ARGUMENT);
    }
    // The original bytes are restored after each row. Derive at the end must still match, which
    // shows that no refusal damaged the key.
    std::memcpy(key.bytes(), pristine, 16);
  }
  EXPECT_EQ(key.Derive(point), secret);

  // Destroy wipes the object; a second destroy finds nothing to free.
  EXPECT_EQ(key.Destroy(), CM_OK);
  EXPECT_EQ(std::memcmp(key.bytes(), std::array<uint8_t, 16>{}.data(), 16), 0);
  // After the wipe the reference word is zero, and destroy returns CM_OK on that all-zero object.
  EXPECT_EQ(Table().EcKeyDestroy(key.handle()), CM_OK);
  EXPECT_EQ(Table().EcKeyDestroy(nullptr), CM_E_INVALID_ARGUMENT);
}

// In the error state every service refuses; the two destroy entry points still wipe.
TEST_F(EcTest, ErrorState) {
  // The key is generated and exported before the error state is entered, so the entry points can
  // be fed valid input.
  Generator g(10);
  Key key;
  ASSERT_EQ(key.Generate(CM_EC_CURVE_SECP192K1, g.handle()), CM_OK);
  const Bytes pair = key.Export(CM_EC_EXPORT_PAIR), point = key.PublicPoint();
  core::ModuleEnterErrorState();
  alignas(16) uint8_t buffer[16];
  uint32_t size = 16, value = 0, length = 100;
  CM_HANDLE handle = nullptr;
  Bytes out(200);
  // Valid input is refused anyway: import and every key service return CM_E_MODULE_ERROR.
  EXPECT_EQ(Table().EcKeyImport(pair.data(), static_cast<uint32_t>(pair.size()), buffer, &size, &handle), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().EcKeyGetInfo(key.handle(), CM_EC_INFO_FIELD_BITS, &value), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().EcKeyGetPublicKey(key.handle(), out.data(), &length), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().EcKeyGetPrivateKey(key.handle(), out.data(), &length), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().EcKeyExport(key.handle(), CM_EC_EXPORT_PAIR, out.data(), &length), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().EcdhDerive(key.handle(), point.data(), 25, out.data(), &length), CM_E_MODULE_ERROR);
  // Destroy still succeeds in the error state and leaves all 16 bytes zero.
  EXPECT_EQ(key.Destroy(), CM_OK);
  EXPECT_EQ(std::memcmp(key.bytes(), std::array<uint8_t, 16>{}.data(), 16), 0);
}

}  // namespace
}  // namespace cm::ec::test
