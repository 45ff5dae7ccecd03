// RSA slots (312 to 408) as a client reaches them through the table: the allocation-mode gate,
// a key generated from a generator object, imported, used for every operation and exported,
// and the blob conversions that need no key object.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/common/rsa_key_shapes.h"
#include "tests/dll/dll_fixture.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The blob points into `b` without copying, so the vector must outlive it and must not be resized
// while the blob is in use.
ByteBlob Blob(Bytes& b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

class RsaDllTest : public GeneratorDllTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GeneratorDllTest::SetUp());
    // Every RSA test draws key generation randomness from a Hash SHA2-256 generator seeded with
    // fixed bytes.
    ASSERT_NO_FATAL_FAILURE(MakeGenerator(CM_DRBG_HASH_SHA2, 256, Bytes(32, 0x5c), Bytes(16, 0x11)));
  }

  // Two calls: a null buffer returns the needed length, and the vector is then trimmed to the
  // length the second call reports.
  Bytes GenerateBlob(uint32_t bits) {
    uint32_t length = 0;
    EXPECT_EQ(table_->RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, drbg_, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes blob(length);
    EXPECT_EQ(table_->RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, drbg_, blob.data(), &length), CM_OK);
    blob.resize(length);
    return blob;
  }
};

// In the default restricted allocation mode, generate, import and destroy are refused. A blob
// build, which needs no key object, still answers.
TEST_P(RsaDllTest, AllocationModeGate) {
  uint8_t object[CM_RSA_KEY_OBJECT_SIZE];
  uint32_t size = sizeof(object), length = 0;
  CM_HANDLE key = nullptr;
  const uint8_t blob[56] = {};
  EXPECT_EQ(table_->RsaKeyGenerate(CM_RSA_KEY_TYPE, 1024, 65537, drbg_, nullptr, &length), CM_E_RESOURCES_RESTRICTED);
  EXPECT_EQ(table_->RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob, 56, object, &size, &key), CM_E_RESOURCES_RESTRICTED);
  EXPECT_EQ(table_->RsaKeyDestroy(object), CM_E_RESOURCES_RESTRICTED);
  RsaKeyComponents components{};
  Bytes n(128, 0xc5);
  components.ModulusBits = 1024;
  components.Component[CM_RSA_COMPONENT_N] = Blob(n);
  const ByteBlob none{};
  EXPECT_EQ(table_->RsaKeyBlobBuild(&components, &none, &length), CM_E_BUFFER_TOO_SMALL);
  // The build size is a 56-byte header plus the 128-byte modulus, 184 in all, even with no output
  // buffer given.
  EXPECT_EQ(length, 56u + 128);
}

// Every key shape through the library: CRT keys with or without e and d.
TEST_P(RsaDllTest, KeyShapes) {
  // Key objects are allowed only once allocation is pageable.
  ASSERT_EQ(table_->ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  CheckRsaKeyShapes(*table_, GenerateBlob(2048));
}

TEST_P(RsaDllTest, KeyLifeThroughTheTable) {
  ASSERT_EQ(table_->ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  Bytes blob = GenerateBlob(1024);
  ASSERT_FALSE(blob.empty());
  RsaKeyComponents components{};
  const ByteBlob in = Blob(blob);
  ASSERT_EQ(table_->RsaKeyBlobParse(&in, &components), CM_OK);
  EXPECT_EQ(components.ModulusBits, 1024u);
  EXPECT_EQ(components.Component[CM_RSA_COMPONENT_N].Length, 128u);

  alignas(8) uint8_t object[CM_RSA_KEY_OBJECT_SIZE];
  uint32_t size = 0;
  CM_HANDLE key = nullptr;
  ASSERT_EQ(table_->RsaKeyImport(CM_RSA_KEY_TYPE, CM_RSA_PAD_OAEP, blob.data(), static_cast<uint32_t>(blob.size()),
                                 nullptr, &size, nullptr),
            CM_E_BUFFER_TOO_SMALL);
  // A 1024-bit key imported with OAEP needs a 204-byte object.
  EXPECT_EQ(size, 204u);
  ASSERT_EQ(table_->RsaKeyImport(CM_RSA_KEY_TYPE, CM_RSA_PAD_OAEP, blob.data(), static_cast<uint32_t>(blob.size()),
                                 object, &size, &key),
            CM_OK);
  int32_t value = 0;
  EXPECT_EQ(table_->RsaKeyGetInfo(key, CM_RSA_PAD_OAEP, CM_RSA_INFO_MAX_INPUT, &value), CM_OK);
  // OAEP with SHA-1 takes at most k − 2·20 − 2 bytes: 128 − 42 = 86.
  EXPECT_EQ(value, 128 - 42);

  // OAEP by default: the caller learns k and the seed length, then encrypts and decrypts.
  const Bytes message(50, 0x61), seed(20, 0x17);
  Bytes cipher(128), plain(128);
  uint32_t cipherLength = 0, seedLength = 0;
  // Padding 0 selects the key's default, OAEP. With no buffers given, the query returns the cipher
  // length (k = 128) and the 20-byte seed length.
  EXPECT_EQ(table_->RsaEncrypt(key, 0, message.data(), 50, nullptr, &seedLength, nullptr, &cipherLength),
            CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(cipherLength, 128u);
  EXPECT_EQ(seedLength, 20u);
  ASSERT_EQ(table_->RsaEncrypt(key, 0, message.data(), 50, seed.data(), &seedLength, cipher.data(), &cipherLength),
            CM_OK);
  uint32_t plainLength = 128;
  ASSERT_EQ(table_->RsaDecrypt(key, 0, cipher.data(), 128, plain.data(), &plainLength), CM_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLength), message);

  // A PSS signature over a SHA-256 hash, named by a digest object.
  Digest digest(*table_, CM_DIGEST_FAMILY_SHA2, 256);
  ASSERT_EQ(digest.result(), CM_OK);
  Bytes hashValue(32, 0x44), salt(32, 0x55), sig(128);
  const ByteBlob hash = Blob(hashValue), saltBlob = Blob(salt), signature = Blob(sig);
  uint32_t sigLength = 0;
  ASSERT_EQ(table_->RsaSign(key, CM_RSA_PAD_PSS, &saltBlob, digest.handle(), nullptr, &hash, &signature, &sigLength),
            CM_OK);
  EXPECT_EQ(sigLength, 128u);
  EXPECT_EQ(table_->RsaVerify(key, CM_RSA_PAD_PSS, -2, digest.handle(), nullptr, &hash, &signature), CM_OK);
  // Flipping one bit of the signature is enough for verification to fail.
  sig[5] ^= 1;
  EXPECT_EQ(table_->RsaVerify(key, CM_RSA_PAD_PSS, -2, digest.handle(), nullptr, &hash, &signature),
            CM_E_INVALID_SIGNATURE);
  EXPECT_EQ(digest.Destroy(), CM_OK);

  // Export as container and import it again.
  uint32_t containerLength = 0;
  ASSERT_EQ(table_->RsaKeyExportContainer(key, CM_RSA_EXPORT_CRT, nullptr, &containerLength), CM_E_BUFFER_TOO_SMALL);
  // The container is the blob plus 44 bytes. The blob starts at offset 36, leaving 8 bytes after
  // it.
  EXPECT_EQ(containerLength, blob.size() + 44);
  Bytes container(containerLength);
  ASSERT_EQ(table_->RsaKeyExportContainer(key, CM_RSA_EXPORT_CRT, container.data(), &containerLength), CM_OK);
  EXPECT_EQ(std::memcmp(container.data() + 36, blob.data(), blob.size()), 0);
  alignas(8) uint8_t second[CM_RSA_KEY_OBJECT_SIZE];
  CM_HANDLE again = nullptr;
  size = sizeof(second);
  ASSERT_EQ(table_->RsaKeyImportContainer(container.data(), containerLength, second, &size, &again), CM_OK);
  EXPECT_EQ(table_->RsaKeyDestroy(again), CM_OK);

  // A moved copy is refused; destroy wipes the object.
  alignas(8) uint8_t moved[CM_RSA_KEY_OBJECT_SIZE];
  // The copy sits at another address, so it is not recognised as a key.
  std::memcpy(moved, object, sizeof(moved));
  EXPECT_EQ(table_->RsaKeyGetInfo(moved, 0, CM_RSA_INFO_MODULUS_BITS, &value), CM_E_INVALID_ARGUMENT);
  ASSERT_EQ(table_->RsaKeyDestroy(key), CM_OK);
  // Destroy zeroes the object, and a second destroy on the same handle is refused.
  for (uint8_t b : object) ASSERT_EQ(b, 0);
  EXPECT_EQ(table_->RsaKeyDestroy(key), CM_E_INVALID_ARGUMENT);
}

FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(RsaDllTest);

}  // namespace
}  // namespace ferro_test
