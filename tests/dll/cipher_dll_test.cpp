// Cipher slots (56 to 152) as a client reaches them through the table.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/evp_vectors.h"
#include "tests/dll/dll_fixture.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

using CipherDllTest = InitializedDllTest;

// SP 800-38A ECB-AES256, and IEEE 1619 XTS-AES-128 vector 2 with its five-byte data-unit
// number as a short tweak (which also pins the order of the key halves).
TEST_P(CipherDllTest, PublishedVectors) {
  Cipher ecbObject(*table_, CM_CIPHER_MODE_ECB, 256,
                   Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
  ExpectMade(ecbObject);
  const CM_HANDLE ecb = ecbObject.handle();
  const Bytes plaintext = Hex("6bc1bee22e409f96e93d7e117393172a");
  Bytes out(16);
  uint32_t length = 16;
  ASSERT_EQ(table_->CipherEncrypt(ecb, plaintext.data(), 16, nullptr, 0, out.data(), &length), CM_OK);
  EXPECT_EQ(out, Hex("f3eed1bdb5d2a03c064b5a7e3db181f8"));
  EXPECT_EQ(ecbObject.Destroy(), CM_OK);
  EXPECT_EQ(table_->CipherDestroy(ecb), CM_E_INVALID_ARGUMENT);

  Cipher xtsObject(*table_, CM_CIPHER_MODE_XTS, 128,
                   Hex("1111111111111111111111111111111122222222222222222222222222222222"));
  ExpectMade(xtsObject);
  const CM_HANDLE xts = xtsObject.handle();
  const Bytes data(32, 0x44);
  const Bytes tweak = Hex("3333333333");
  out.assign(32, 0);
  length = 32;
  ASSERT_EQ(table_->CipherEncrypt(xts, data.data(), 32, tweak.data(), 5, out.data(), &length), CM_OK);
  EXPECT_EQ(out, Hex("c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"));
  ASSERT_EQ(table_->CipherDecrypt(xts, out.data(), 32, tweak.data(), 5, out.data(), &length), CM_OK);
  EXPECT_EQ(out, data);
  EXPECT_EQ(xtsObject.Destroy(), CM_OK);
}

TEST_P(CipherDllTest, ExportImportCompare) {
  Cipher cbcObject(*table_, CM_CIPHER_MODE_CBC, 256, Bytes(32, 0x5a));
  ExpectMade(cbcObject);
  const CM_HANDLE cbc = cbcObject.handle();
  Bytes second;
  uint32_t blobLength = 0;
  EXPECT_EQ(table_->CipherExportKey(cbc, nullptr, &blobLength), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(blobLength, 76u);
  Bytes blob(blobLength);
  ASSERT_EQ(table_->CipherExportKey(cbc, blob.data(), &blobLength), CM_OK);
  uint32_t mode = 0, keyLength = 0;
  EXPECT_EQ(table_->CipherKeyBlobGetInfo(blob.data(), blobLength, nullptr, &mode, nullptr, &keyLength), CM_OK);
  EXPECT_EQ(mode, uint32_t{CM_CIPHER_MODE_CBC});
  EXPECT_EQ(keyLength, 32u);
  uint32_t size = 0;
  EXPECT_EQ(table_->CipherImportKey(blob.data(), blobLength, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
  second.assign(size, 0);
  CM_HANDLE imported = nullptr;
  ASSERT_EQ(table_->CipherImportKey(blob.data(), blobLength, second.data(), &size, &imported), CM_OK);
  EXPECT_EQ(table_->CipherCompare(cbc, imported), 0);
  EXPECT_EQ(table_->CipherClearKey(imported), CM_OK);
  EXPECT_EQ(table_->CipherCompare(cbc, imported), 1);
  uint32_t value = 0;
  EXPECT_EQ(table_->CipherGetInfo(imported, CM_CIPHER_INFO_KEY_BITS, &value), CM_OK);
  EXPECT_EQ(value, 256u);
  EXPECT_EQ(table_->CipherGetInfo(imported, 4, &value), CM_E_INVALID_ARGUMENT);  // 4: not a selector
  EXPECT_EQ(table_->CipherDestroy(imported), CM_OK);
  EXPECT_EQ(cbcObject.Destroy(), CM_OK);
}

FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(CipherDllTest);

}  // namespace
}  // namespace ferro_test
