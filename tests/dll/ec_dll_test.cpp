// EC slots (416 to 488) as a client reaches them through the table: objects and their sizes,
// generation from a generator created through the table, the container both ways, ECDH on a
// published vector and between generated keys, refusals, and address-bound key objects.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "tests/common/evp_vectors.h"
#include "tests/dll/dll_fixture.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Alice and Bob on secp384r1 from OpenSSL's evppkey_ecdh.txt, their keys decoded from the PEM.
const Bytes kAlicePrivate = Hex(
    "b113b4389b576c2bb3373adc6872063f7a35fd24e28a740b529d1894e1b9cadde16600b90c37b5c8bde42758b0753c42");
const Bytes kAlicePublic = Hex(
    "041a52cbd416bfee212a40998a9864899ee156acb02b5bd2d34653deecdeab78a33728819e33f9f2335d9e185ea7c6a046b9efeb900e0aabfa3"
    "34e4e38bb1b1a29b7a02a67d12fc2e55a0aeba7522d29731e9c73c22e51faf0330485a2f57feec3");
const Bytes kBobPrivate = Hex(
    "518865d1b1be6c52ad1bdff76067ea40f646eb4a2bc13025025d5c319e8d5dff7d2123f632d19e4f5b06c18304c5a6b5");
const Bytes kBobPublic = Hex(
    "04a9d457943812459b340235b1a23b3f077b4905f8a21fdb85066153b9302eeee6b57d869a18b1b7209b0c402ec90f375f28b36ca02b53e77ff"
    "87e5802c8b06d919274936e2caf058928221255f5c7e5bc40e931e69648b17ba89e588c421ff4f3");
const Bytes kSharedSecret = Hex(
    "2006ed49acbb991b8fbf8a15c3f263542496eaefe1e2952591b72fb929463eac7a403a5419cebbfb73734918eaed59fd");

// An EcKeyContainer: little-endian words, the parts, the magics.
Bytes Container(uint32_t curve, uint32_t fieldBits, const Bytes& point, const Bytes& scalar) {
  // Fixed overhead is 64 bytes: 56 before the point and an 8-byte trailer. Alice's full pair, for
  // example, has a payload of 97 + 48 = 145 bytes, so the container is 209 bytes with the trailer
  // at offset 201.
  const uint32_t payload = static_cast<uint32_t>(point.size() + scalar.size());
  Bytes out(64 + payload);
  auto word = [&](size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, 4); };
  std::memcpy(out.data(), "QXCMASCH", 8);
  // Offsets 28 and 48 are never written and stay zero, because `out` is built value-initialised.
  word(8, 36);
  word(12, 1);
  word(16, 64 + payload);
  word(20, 1);
  word(24, fieldBits);
  word(32, payload);
  // Copying four bytes from a three-letter literal also writes its terminating NUL.
  std::memcpy(out.data() + 36, "KCE", 4);
  word(40, curve);
  word(44, static_cast<uint32_t>(point.size()));
  // The scalar length at offset 52 is what GeneratedKeysAgree reads back out of an exported
  // container.
  word(52, static_cast<uint32_t>(scalar.size()));
  std::copy(point.begin(), point.end(), out.begin() + 56);
  std::copy(scalar.begin(), scalar.end(), out.begin() + 56 + static_cast<ptrdiff_t>(point.size()));
  std::memcpy(out.data() + 56 + payload, "QXCMASCF", 8);
  return out;
}

// Each test gets an HMAC-SHA2 generator in `drbg_`, seeded from fixed bytes. Generate and the
// RSA-free helpers below draw their randomness from it.
class EcDllTest : public GeneratorDllTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GeneratorDllTest::SetUp());
    Bytes entropy(32);
    // The entropy runs 3, 10, 17, and so on, rising by 7 and wrapping at 256. The nonce is its
    // first 16 bytes.
    for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_NO_FATAL_FAILURE(
        MakeGenerator(CM_DRBG_HMAC_SHA2, 256, entropy, Bytes(entropy.begin(), entropy.begin() + 16)));
  }

  // The parameters object lives in an 8-byte stack buffer and is destroyed as soon as the key
  // exists; the key stays usable without it. The key object is written into the caller's 16-byte
  // `buffer`. That buffer must outlive the handle and be released with EcKeyDestroy.
  CM_HANDLE Generate(uint32_t curve, uint8_t* buffer) {
    alignas(8) uint8_t params[8];
    uint32_t size = 8;
    CM_HANDLE paramsHandle = nullptr, key = nullptr;
    EXPECT_EQ(table_->EcParamsCreate(CM_EC_KEY_TYPE, curve, params, &size, &paramsHandle), CM_OK);
    size = 16;
    EXPECT_EQ(table_->EcKeyGenerate(paramsHandle, drbg_, buffer, &size, &key), CM_OK);
    EXPECT_EQ(table_->EcParamsDestroy(paramsHandle), CM_OK);
    return key;
  }
  // The key object is bound to `buffer`'s address, so the caller must keep that buffer in place
  // until EcKeyDestroy.
  CM_HANDLE Import(const Bytes& container, uint8_t* buffer) {
    uint32_t size = 16;
    CM_HANDLE key = nullptr;
    EXPECT_EQ(table_->EcKeyImport(container.data(), static_cast<uint32_t>(container.size()), buffer, &size, &key),
              CM_OK);
    return key;
  }
  // Two calls: a null buffer with length 0 is answered with CM_E_BUFFER_TOO_SMALL and the needed
  // length, and the second call fills a vector of exactly that size.
  Bytes PublicPoint(CM_HANDLE key) {
    uint32_t length = 0;
    EXPECT_EQ(table_->EcKeyGetPublicKey(key, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes out(length);
    EXPECT_EQ(table_->EcKeyGetPublicKey(key, out.data(), &length), CM_OK);
    return out;
  }
  // The 48-byte output is prefilled with 0xa5, so a caller can see how many bytes the module
  // wrote, and that a refused call wrote none. 48 bytes is enough for secp384r1, the largest curve
  // used here.
  Bytes Derive(CM_HANDLE key, const Bytes& peer, CM_RESULT expected = CM_OK) {
    Bytes secret(48, 0xa5);
    uint32_t length = 48;
    EXPECT_EQ(table_->EcdhDerive(key, peer.data(), static_cast<uint32_t>(peer.size()), secret.data(), &length), expected);
    return secret;
  }
};

TEST_P(EcDllTest, PublishedVector) {
  alignas(16) uint8_t alice[16], bob[16];
  CM_HANDLE a = Import(Container(CM_EC_CURVE_SECP384R1, 384, kAlicePublic, kAlicePrivate), alice);
  // Bob's container carries only the scalar (empty point). The later Derive(b, …) shows that a
  // private-only key is still usable for ECDH.
  CM_HANDLE b = Import(Container(CM_EC_CURVE_SECP384R1, 384, {}, kBobPrivate), bob);
  EXPECT_EQ(Derive(a, kBobPublic), kSharedSecret);
  // Alice's point as the module writes it: compressed, her y being odd.
  const Bytes alicePoint = PublicPoint(a);
  Bytes compressed(kAlicePublic.begin(), kAlicePublic.begin() + 49);
  compressed[0] = 3;
  EXPECT_EQ(alicePoint, compressed);
  // Bob's side accepts the compressed point that the module itself produced.
  EXPECT_EQ(Derive(b, alicePoint), kSharedSecret);
  EXPECT_EQ(table_->EcKeyDestroy(a), CM_OK);
  EXPECT_EQ(table_->EcKeyDestroy(b), CM_OK);
}

TEST_P(EcDllTest, GeneratedKeysAgree) {
  alignas(16) uint8_t first[16], second[16];
  for (const uint32_t curve : {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1}) {
    SCOPED_TRACE(curve);
    CM_HANDLE a = Generate(curve, first), b = Generate(curve, second);
    uint32_t bits = 0;
    ASSERT_EQ(table_->EcKeyGetInfo(a, CM_EC_INFO_FIELD_BITS, &bits), CM_OK);
    // `l` is the field length in bytes: 192 bits gives 24, 224 gives 28, 384 gives 48.
    const size_t l = (bits + 7) / 8;
    const Bytes pointA = PublicPoint(a), pointB = PublicPoint(b);
    EXPECT_EQ(pointA.size(), l + 1);
    const Bytes secret = Derive(a, pointB);
    EXPECT_EQ(secret, Derive(b, pointA));
    // Only `l` bytes of the secret are written. For secp192k1, 24 bytes are set and the other 24
    // keep their 0xa5 fill.
    EXPECT_EQ(Bytes(secret.begin() + static_cast<ptrdiff_t>(l), secret.end()), Bytes(48 - l, 0xa5));

    // Exported and imported back, the key derives the same secret.
    uint32_t length = 0;
    // The same two-call size query as PublicPoint, applied to the export container.
    ASSERT_EQ(table_->EcKeyExport(a, CM_EC_EXPORT_PAIR, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes container(length);
    ASSERT_EQ(table_->EcKeyExport(a, CM_EC_EXPORT_PAIR, container.data(), &length), CM_OK);
    uint32_t privateLength = 0;
    std::memcpy(&privateLength, container.data() + 52, 4);
    // secp224k1's group order is one bit longer than its 224-bit field, so its scalar may take l +
    // 1 = 29 bytes. For the other curves, the scalar fits in `l` bytes.
    EXPECT_LE(privateLength, l + (curve == CM_EC_CURVE_SECP224K1));
    // 64 bytes of framing, a compressed point of l + 1 bytes, then the scalar. For secp384r1 this
    // is 64 + 49 + at most 48.
    EXPECT_EQ(container.size(), 64 + l + 1 + privateLength);
    EXPECT_EQ(table_->EcKeyDestroy(a), CM_OK);
    // The buffer `first` is reused for the re-import; it is free again once its key has been
    // destroyed.
    a = Import(container, first);
    EXPECT_EQ(Derive(a, pointB), secret);
    EXPECT_EQ(table_->EcKeyDestroy(a), CM_OK);
    EXPECT_EQ(table_->EcKeyDestroy(b), CM_OK);
  }
}

TEST_P(EcDllTest, RefusalsThroughTheTable) {
  uint32_t size = 0;
  // An unknown curve id and a key type other than CM_EC_KEY_TYPE are both refused before any size
  // is reported.
  EXPECT_EQ(table_->EcParamsCreate(CM_EC_KEY_TYPE, 4, nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->EcParamsCreate(2, CM_EC_CURVE_SECP384R1, nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->EcParamsCreate(CM_EC_KEY_TYPE, CM_EC_CURVE_SECP384R1, nullptr, &size, nullptr),
            CM_E_BUFFER_TOO_SMALL);
  // A parameters object needs 8 bytes, which matches the buffer Generate uses.
  EXPECT_EQ(size, 8u);

  alignas(16) uint8_t key[16];
  CM_HANDLE k = Import(Container(CM_EC_CURVE_SECP384R1, 384, kAlicePublic, kAlicePrivate), key);
  // A single zero byte encodes the point at infinity. It is refused and the output is left
  // untouched.
  EXPECT_EQ(Derive(k, {0}, CM_E_INVALID_ARGUMENT), Bytes(48, 0xa5));  // the point at infinity
  Bytes offCurve = kBobPublic;
  // Flipping the lowest bit of y moves the point off the curve.
  offCurve.back() ^= 1;
  EXPECT_EQ(Derive(k, offCurve, CM_E_INVALID_ARGUMENT), Bytes(48, 0xa5));
  // One byte short of the 48-byte secret: the call fails and reports the length it needs.
  uint32_t length = 47;
  Bytes secret(48);
  EXPECT_EQ(table_->EcdhDerive(k, kBobPublic.data(), 97, secret.data(), &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 48u);

  // A public-only key exports no private scalar; a copy elsewhere is refused, even by destroy.
  alignas(16) uint8_t publicOnly[16], copy[16];
  CM_HANDLE p = Import(Container(CM_EC_CURVE_SECP384R1, 384, kBobPublic, {}), publicOnly);
  EXPECT_EQ(table_->EcKeyExport(p, CM_EC_EXPORT_PRIVATE, nullptr, &length), CM_E_FAILED);
  // A byte-for-byte copy at another address is not accepted as a key, not even by destroy.
  std::memcpy(copy, key, 16);
  EXPECT_EQ(table_->EcKeyGetPublicKey(copy, nullptr, &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->EcKeyDestroy(copy), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->EcKeyDestroy(p), CM_OK);
  EXPECT_EQ(table_->EcKeyDestroy(k), CM_OK);
  // A successful destroy zeroes the caller's key buffer.
  EXPECT_EQ(std::memcmp(key, std::array<uint8_t, 16>{}.data(), 16), 0);
}

FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(EcDllTest);

}  // namespace
}  // namespace ferro_test
