// Cipher slots (56 to 152) as a client reaches them through the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

// The modes whose blocks the module may run several at a time (on VAES where the processor has
// it, as under Wine on such a machine): the SP 800-38A vectors of OpenSSL's file (four blocks
// each), and long buffers in one call against the same bytes one block per call, chaining the
// IV from call to call; a single block always runs on the narrowest routine.
TEST_P(CipherDllTest, WideModesAgreeWithOneBlockCalls) {
  struct Mode {
    const char* name;  // OpenSSL's, without the key size
    uint32_t mode;
  };
  constexpr Mode kModes[] = {{"ECB", CM_CIPHER_MODE_ECB}, {"CBC", CM_CIPHER_MODE_CBC}, {"CFB", CM_CIPHER_MODE_CFB128}};
  int vectors = 0;
  for (const auto& stanza : ReadEvpVectors("evpciph_aes_common.txt")) {
    const std::string& name = stanza.at("Cipher");
    for (const Mode& m : kModes) {
      for (const uint32_t bits : {128u, 256u}) {
        if (name != "AES-" + std::to_string(bits) + "-" + m.name || !stanza.count("Ciphertext")) continue;
        Cipher object(*table_, m.mode, bits, Hex(stanza.at("Key")));
        ExpectMade(object);
        const Bytes iv = m.mode == CM_CIPHER_MODE_ECB ? Bytes() : Hex(stanza.at("IV"));
        const Bytes plaintext = Hex(stanza.at("Plaintext")), ciphertext = Hex(stanza.at("Ciphertext"));
        Bytes out(plaintext.size());
        uint32_t length = Len(out);
        ASSERT_EQ(table_->CipherEncrypt(object.handle(), plaintext.data(), Len(plaintext), Ptr(iv), Len(iv), out.data(),
                                        &length),
                  CM_OK);
        EXPECT_EQ(out, ciphertext) << name;
        ASSERT_EQ(table_->CipherDecrypt(object.handle(), ciphertext.data(), Len(ciphertext), Ptr(iv), Len(iv),
                                        out.data(), &length),
                  CM_OK);
        EXPECT_EQ(out, plaintext) << name;
        ++vectors;
      }
    }
  }
  EXPECT_GE(vectors, 12) << "vector file " << EvpVectorPath("evpciph_aes_common.txt") << " not read";

  Bytes message(16 * 41 + 5);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + i / 256);
  for (const Mode& m : kModes) {
    for (const uint32_t bits : {128u, 256u}) {
      Cipher object(*table_, m.mode, bits, Bytes(bits / 8, 0x3c));
      ExpectMade(object);
      const size_t total = m.mode == CM_CIPHER_MODE_CFB128 ? message.size() : message.size() - 5;
      for (const bool encrypt : {true, false}) {
        const auto crypt = encrypt ? table_->CipherEncrypt : table_->CipherDecrypt;
        Bytes iv = m.mode == CM_CIPHER_MODE_ECB ? Bytes() : Bytes(16, 0xa5);
        Bytes whole(total);
        uint32_t length = Len(whole);
        ASSERT_EQ(crypt(object.handle(), message.data(), Len(whole), Ptr(iv), Len(iv), whole.data(), &length), CM_OK);
        Bytes pieces(total);
        for (size_t at = 0; at < total; at += 16) {
          const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(16, total - at));
          length = piece;
          ASSERT_EQ(crypt(object.handle(), message.data() + at, piece, Ptr(iv), Len(iv), pieces.data() + at, &length),
                    CM_OK);
          // The next call's IV: the ciphertext block just passed.
          const uint8_t* ciphertext = (encrypt ? pieces.data() : message.data()) + at;
          if (!iv.empty() && piece == 16) iv.assign(ciphertext, ciphertext + 16);
        }
        EXPECT_EQ(whole, pieces) << m.name << "-" << bits << (encrypt ? " encryption" : " decryption");
      }
    }
  }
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
