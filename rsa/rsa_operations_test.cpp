// RSA operations: the published vectors of OpenSSL's source tree (PKCS #1 v1.5, PSS and X9.31
// signatures, OAEP and PKCS #1 v1.5 decryption), then the rules around them: caller-supplied
// padding randomness and salts, size negotiation, the accepted hashes and key sizes, and the
// public-key limits.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "rsa/rsa_entry.h"
#include "rsa/rsa_test_support.h"
#include "tests/common/evp_vectors.h"
#include "tests/common/module_fixture.h"
#include "tests/common/rsa_key_shapes.h"
#include "tests/common/test_inputs.h"

namespace cm::rsa {
namespace {

using ferro_test::EvpBytes;
using test::Blob;
using test::Bytes;
using test::DigestObject;
using test::Key;

class RsaOperationsTest : public ferro_test::InitializedModule {
 protected:
  void SetUp() override {
    InitializedModule::SetUp();
    ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  }
  static const std::map<std::string, std::string>& Pems(const std::string& file = "evppkey_rsa_common.txt") {
    static std::map<std::string, std::map<std::string, std::string>> pems;
    if (!pems.count(file)) pems[file] = test::ReadPemKeys(file);
    return pems[file];
  }
  static Bytes KeyBlob(const std::string& name) { return test::BlobFromPem(Pems().at(name)); }
};

// What a vector stanza asks for, when the module offers it.
struct VectorCase {
  std::string operation, key;
  uint32_t padding = CM_RSA_PAD_PKCS1;
  std::pair<int32_t, int32_t> digest{0, 0}, mgf{0, 0};
  int32_t saltLength = -2;  // the library verifies PSS with any salt length unless told
  bool expectFailure = false;
};

// False for stanzas about what the module does not offer (truncated and extendable digests,
// labels, salt rules it has no number for, the library's own provider checks).
bool Understand(const ferro_test::Stanza& stanza, VectorCase& c) {
  for (const char* op : {"Sign", "Verify", "Decrypt"}) {
    if (stanza.count(op)) {
      c.operation = op;
      c.key = stanza.at(op);
    }
  }
  if (c.operation.empty() || stanza.count("CtrlInit")) return false;
  if (stanza.count("Availablein") && stanza.at("Availablein") != "default") return false;
  const std::string result = stanza.at("Result");
  if (!result.empty() && result != "VERIFY_ERROR" && result != "KEYOP_ERROR") return false;
  c.expectFailure = !result.empty();
  bool implicitRejectionOff = false;
  for (const auto& [name, value] : stanza.fields) {
    if (name != "Ctrl") continue;
    const std::string setting = value.substr(0, value.find(':')), argument = value.substr(value.find(':') + 1);
    if (setting == "digest") {
      c.digest = test::DigestByName(argument);
      if (c.digest.first == 0) return false;
    } else if (setting == "rsa_mgf1_md") {
      c.mgf = test::DigestByName(argument);
      if (c.mgf.first == 0) return false;
    } else if (setting == "rsa_padding_mode") {
      if (argument == "pkcs1") c.padding = CM_RSA_PAD_PKCS1;
      else if (argument == "pss") c.padding = CM_RSA_PAD_PSS;
      else if (argument == "oaep") c.padding = CM_RSA_PAD_OAEP;
      else if (argument == "x931") c.padding = CM_RSA_PAD_X931;
      else if (argument == "none") c.padding = CM_RSA_PAD_NONE;
      else return false;
    } else if (setting == "rsa_pss_saltlen") {
      if (argument == "digest") c.saltLength = -1;
      else if (argument == "auto") c.saltLength = -2;
      else if (argument.find_first_not_of("0123456789") == std::string::npos) c.saltLength = std::stoi(argument);
      else return false;
    } else if (setting == "rsa_pkcs1_implicit_rejection" && argument == "0") {
      implicitRejectionOff = true;
    } else {
      return false;
    }
  }
  if (c.operation == "Decrypt") {
    // With implicit rejection the library answers a bad padding with a synthetic message.
    return c.padding == CM_RSA_PAD_OAEP || c.padding == CM_RSA_PAD_NONE ||
           (c.padding == CM_RSA_PAD_PKCS1 && implicitRejectionOff);
  }
  // PSS without a digest setting is PSS over SHA-1, the library's default.
  if (c.digest.first == 0 && c.padding == CM_RSA_PAD_PSS) c.digest = {CM_DIGEST_FAMILY_SHA1, 160};
  // Signatures need a digest; the module signs PKCS #1 v1.5 and X9.31 deterministically only.
  if (c.digest.first == 0 || c.padding == CM_RSA_PAD_NONE || c.padding == CM_RSA_PAD_OAEP) return false;
  return c.operation == "Verify" || c.padding != CM_RSA_PAD_PSS;
}

// Whether the PKCS #1 v1.5 encoded message inside a signature carries a DigestInfo whose
// AlgorithmIdentifier has no parameters (its inner SEQUENCE holds only the OID).
bool OmitsNullParameters(CM_HANDLE key, const Bytes& signature) {
  Bytes em(signature.size());
  uint32_t length = static_cast<uint32_t>(em.size()), randomLength = 0;
  if (RsaEncrypt(key, CM_RSA_PAD_NONE, signature.data(), length, nullptr, &randomLength, em.data(), &length) != CM_OK) {
    return false;
  }
  size_t at = 2;
  while (at < em.size() && em[at] == 0xff) ++at;
  if (at + 6 > em.size() || em[at] != 0x00 || em[at + 1] != 0x30 || em[at + 3] != 0x30) return false;
  const size_t inner = em[at + 4], oid = em[at + 6];
  return em[at + 5] == 0x06 && inner == oid + 2;
}

TEST_F(RsaOperationsTest, PublishedVectors) {
  std::map<std::string, int> tested;
  for (const std::string file : {"evppkey_rsa_common.txt", "evppkey_rsa.txt"})
  for (const auto& stanza : ferro_test::ReadEvpVectors(file)) {
    VectorCase c;
    if (!Understand(stanza, c) || !Pems(file).count(c.key)) continue;
    SCOPED_TRACE(file + ": " + c.operation + " " + c.key + " " + stanza.at("Output").substr(0, 16));
    const Bytes blob = test::BlobFromPem(Pems(file).at(c.key));
    Key key(blob);
    ASSERT_EQ(key.result(), CM_OK);
    const Bytes input = EvpBytes(stanza.at("Input")), output = EvpBytes(stanza.at("Output"));
    if (c.operation == "Decrypt") {
      Bytes out(512);
      uint32_t length = static_cast<uint32_t>(out.size());
      const CM_RESULT r = RsaDecrypt(key.handle(), c.padding, input.data(), static_cast<uint32_t>(input.size()),
                                     out.data(), &length);
      if (c.expectFailure) {
        EXPECT_EQ(r, CM_E_FAILED);
      } else {
        ASSERT_EQ(r, CM_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + length), output);
      }
    } else {
      DigestObject digest(c.digest.first, c.digest.second);
      std::unique_ptr<DigestObject> mgf;
      if (c.mgf.first != 0 && c.padding == CM_RSA_PAD_PSS) mgf = std::make_unique<DigestObject>(c.mgf.first, c.mgf.second);
      const ByteBlob hash = Blob(input);
      if (c.operation == "Verify") {
        const ByteBlob signature = Blob(output);
        const int32_t salt = c.padding == CM_RSA_PAD_PSS ? c.saltLength : 0;
        const CM_RESULT r = RsaVerify(key.handle(), c.padding, salt, digest.handle(), mgf ? mgf->handle() : nullptr,
                                      &hash, &signature);
        if (blob[20] % 8 != 0) {  // the blob's modulus bits
          EXPECT_EQ(r, CM_E_INVALID_ARGUMENT);  // verification takes whole-byte moduli only
          continue;
        }
        if (c.expectFailure && r == CM_OK) {
          // The module also accepts a DigestInfo without the NULL parameters; OpenSSL does not.
          EXPECT_TRUE(OmitsNullParameters(key.handle(), output)) << "accepted a signature OpenSSL refuses";
        } else {
          EXPECT_EQ(r, c.expectFailure ? CM_E_INVALID_SIGNATURE : CM_OK);
        }
      } else {
        Bytes out(output.size());
        const ByteBlob signature = Blob(out);
        uint32_t length = 0;
        const CM_RESULT r = RsaSign(key.handle(), c.padding, nullptr, digest.handle(), nullptr, &hash, &signature,
                                    &length);
        if (r == CM_E_NOT_SUPPORTED || r == CM_E_INVALID_ARGUMENT) continue;  // key sizes and hashes it refuses
        ASSERT_EQ(r, CM_OK);
        EXPECT_EQ(out, output);
      }
    }
    ++tested[c.operation];
  }
  for (const auto& [operation, count] : tested) std::printf("%s: %d vectors\n", operation.c_str(), count);
  EXPECT_GE(tested["Verify"], 10);
  EXPECT_GE(tested["Sign"], 1);
  EXPECT_GE(tested["Decrypt"], 10) << "vector files in " << ferro_test::EvpVectorPath("");
}

// Encryption takes its randomness from the caller: the module's ciphertext decrypts with
// OpenSSL, and OpenSSL's ciphertext decrypts with the module.
TEST_F(RsaOperationsTest, EncryptionRoundTripsWithOpenssl) {
  const Bytes blob = KeyBlob("RSA-2048");
  Key key(blob);
  BIO* bio = BIO_new_mem_buf(Pems().at("RSA-2048").data(), -1);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  for (const int padding : {CM_RSA_PAD_PKCS1, CM_RSA_PAD_OAEP}) {
    SCOPED_TRACE(padding);
    const Bytes message(100, 0x5a);
    Bytes random(256, 0), out(256);
    for (size_t i = 0; i < random.size(); i += 3) random[i] = static_cast<uint8_t>(i);  // zero bytes included
    uint32_t outLength = 0, randomLength = 0;
    ASSERT_EQ(RsaEncrypt(key.handle(), padding, message.data(), 100, nullptr, &randomLength, nullptr, &outLength),
              CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLength, 256u);
    EXPECT_EQ(randomLength, padding == CM_RSA_PAD_PKCS1 ? 256u - 100 - 3 : 20u);
    ASSERT_EQ(RsaEncrypt(key.handle(), padding, message.data(), 100, random.data(), &randomLength, out.data(),
                         &outLength),
              CM_OK);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding == CM_RSA_PAD_PKCS1 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING);
    Bytes plain(256);
    size_t plainLength = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, out.data(), out.size()), 1);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLength), message);
    // And back: OpenSSL encrypts, the module decrypts into a buffer of exactly k - overhead.
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding == CM_RSA_PAD_PKCS1 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING);
    size_t cipherLength = out.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &cipherLength, message.data(), message.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    Bytes decrypted(256 - (padding == CM_RSA_PAD_PKCS1 ? 11 : 42));
    uint32_t length = static_cast<uint32_t>(decrypted.size());
    ASSERT_EQ(RsaDecrypt(key.handle(), padding, out.data(), 256, decrypted.data(), &length), CM_OK);
    EXPECT_EQ(Bytes(decrypted.begin(), decrypted.begin() + length), message);
  }
  EVP_PKEY_free(pkey);
}

// OAEP decoding against OpenSSL's on encodings built by hand (SHA-1, empty label): each is
// masked as EME-OAEP masks, encrypted raw, and both decoders must agree on accepting it and on
// the message. The refusals cover each check the decoding makes.
TEST_F(RsaOperationsTest, OaepDecodingAgreesWithOpenssl) {
  Key key(KeyBlob("RSA-2048"));
  BIO* bio = BIO_new_mem_buf(Pems().at("RSA-2048").data(), -1);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  constexpr size_t k = 256, h = 20, dbLength = k - h - 1;
  Bytes lHash(h);
  ASSERT_EQ(EVP_Digest(nullptr, 0, lHash.data(), nullptr, EVP_sha1(), nullptr), 1);
  // MGF1 with SHA-1 (RFC 8017, B.2.1) over OpenSSL's digest.
  const auto Mgf1 = [&](const Bytes& seed, Bytes& mask) {
    for (uint32_t counter = 0; counter * h < mask.size(); ++counter) {
      Bytes input = seed;
      for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(counter >> shift));
      uint8_t block[h];
      ASSERT_EQ(EVP_Digest(input.data(), input.size(), block, nullptr, EVP_sha1(), nullptr), 1);
      std::memcpy(mask.data() + counter * h, block, std::min(h, mask.size() - counter * h));
    }
  };
  // DB = lHash || zeros || 01 || M with the 01 at `separator` (none when 0), then the change.
  struct Case {
    const char* name;
    size_t separator;
    uint8_t y;
    int flipLabelByte;   // -1: none
    int nonzeroBefore;   // offset into the zero run given a 1, -1: none
  } const cases[] = {
      {"valid, 100-byte message", dbLength - 101, 0, -1, -1},
      {"valid, empty message", dbLength - 1, 0, -1, -1},
      {"valid, longest message", h, 0, -1, -1},
      {"first byte not zero", dbLength - 101, 1, -1, -1},
      {"label hash differs", dbLength - 101, 0, 7, -1},
      {"no separator", 0, 0, -1, -1},
      {"nonzero byte before the separator", dbLength - 101, 0, -1, 5},
      {"02 as separator", dbLength - 101, 0, -1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes db(dbLength, 0);
    std::memcpy(db.data(), lHash.data(), h);
    if (c.flipLabelByte >= 0) db[c.flipLabelByte] ^= 0x01;
    if (c.separator != 0) {
      db[c.separator] = c.nonzeroBefore == -2 ? 0x02 : 0x01;
      for (size_t i = c.separator + 1; i < dbLength; ++i) db[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    if (c.nonzeroBefore >= 0) db[h + c.nonzeroBefore] = 0x01 ^ 0x03;
    Bytes seed(h), dbMask(dbLength), seedMask(h);
    for (size_t i = 0; i < h; ++i) seed[i] = static_cast<uint8_t>(0xa0 + i);
    Mgf1(seed, dbMask);
    for (size_t i = 0; i < dbLength; ++i) db[i] ^= dbMask[i];
    Mgf1(db, seedMask);
    for (size_t i = 0; i < h; ++i) seed[i] ^= seedMask[i];
    Bytes em{c.y};
    em.insert(em.end(), seed.begin(), seed.end());
    em.insert(em.end(), db.begin(), db.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    Bytes cipher(k);
    size_t cipherLength = k;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &cipherLength, em.data(), k), 1);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    Bytes expected(k);
    size_t expectedLength = k;
    const bool accepted = EVP_PKEY_decrypt(ctx, expected.data(), &expectedLength, cipher.data(), k) == 1;
    EVP_PKEY_CTX_free(ctx);
    Bytes decrypted(k - 2 * h - 2);
    uint32_t length = static_cast<uint32_t>(decrypted.size());
    const CM_RESULT r = RsaDecrypt(key.handle(), CM_RSA_PAD_OAEP, cipher.data(), k, decrypted.data(), &length);
    EXPECT_EQ(r, accepted ? CM_OK : CM_E_FAILED);
    EXPECT_EQ(accepted, std::string(c.name).rfind("valid", 0) == 0);
    if (accepted && r == CM_OK) {
      EXPECT_EQ(Bytes(decrypted.begin(), decrypted.begin() + length),
                Bytes(expected.begin(), expected.begin() + expectedLength));
    }
  }
  EVP_PKEY_free(pkey);
}

// Every accepted hash and signature padding against OpenSSL on the same key: PKCS #1 v1.5 and
// X9.31 signatures are deterministic and must be equal; the module's PSS signatures with the
// caller's salt must verify with OpenSSL, with the same or another MGF1 digest.
TEST_F(RsaOperationsTest, SignaturesMatchOpenssl) {
  Key key(KeyBlob("RSA-2048"));
  BIO* bio = BIO_new_mem_buf(Pems().at("RSA-2048").data(), -1);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  struct Hash {
    int32_t family, bits;
    const EVP_MD* (*md)();
  } const hashes[] = {{CM_DIGEST_FAMILY_SHA1, 160, EVP_sha1},     {CM_DIGEST_FAMILY_SHA2, 224, EVP_sha224},
                      {CM_DIGEST_FAMILY_SHA2, 256, EVP_sha256},   {CM_DIGEST_FAMILY_SHA2, 384, EVP_sha384},
                      {CM_DIGEST_FAMILY_SHA2, 512, EVP_sha512}};
  for (const Hash& h : hashes) {
    SCOPED_TRACE(h.bits);
    DigestObject digest(h.family, h.bits), mgf(CM_DIGEST_FAMILY_SHA2, 256);
    const Bytes hashValue(static_cast<size_t>(h.bits / 8), 0x3c), salt(20, 0x7e);
    const ByteBlob hash = Blob(hashValue), saltBlob = Blob(salt);
    for (const uint32_t padding : {uint32_t{CM_RSA_PAD_PKCS1}, uint32_t{CM_RSA_PAD_X931}, uint32_t{CM_RSA_PAD_PSS}}) {
      for (const bool ownMgf : {false, true}) {
        if (ownMgf && padding != CM_RSA_PAD_PSS) continue;
        Bytes ours(256);
        const ByteBlob signature = Blob(ours);
        ASSERT_EQ(RsaSign(key.handle(), padding, padding == CM_RSA_PAD_PSS ? &saltBlob : nullptr, digest.handle(),
                          ownMgf ? mgf.handle() : nullptr, &hash, &signature, nullptr),
                  CM_OK)
            << padding;
        EXPECT_EQ(RsaVerify(key.handle(), padding, padding == CM_RSA_PAD_PSS ? 20 : 0, digest.handle(),
                            ownMgf ? mgf.handle() : nullptr, &hash, &signature),
                  CM_OK);
        // OpenSSL has no X9.31 hash identifier for SHA-224 (0x38 in ISO/IEC 10118-3).
        if (padding == CM_RSA_PAD_X931 && h.bits == 224) continue;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
        EVP_PKEY_CTX_set_signature_md(ctx, h.md());
        const int libraryPadding = padding == CM_RSA_PAD_PKCS1  ? RSA_PKCS1_PADDING
                                   : padding == CM_RSA_PAD_X931 ? RSA_X931_PADDING
                                                                : RSA_PKCS1_PSS_PADDING;
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, libraryPadding), 1);
        if (padding == CM_RSA_PAD_PSS) {
          ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
          EVP_PKEY_CTX_set_signature_md(ctx, h.md());
          EVP_PKEY_CTX_set_rsa_padding(ctx, libraryPadding);
          EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 20);
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, ownMgf ? EVP_sha256() : h.md());
          EXPECT_EQ(EVP_PKEY_verify(ctx, ours.data(), ours.size(), hashValue.data(), hashValue.size()), 1) << ownMgf;
        } else {
          Bytes theirs(256);
          size_t length = theirs.size();
          ASSERT_EQ(EVP_PKEY_sign(ctx, theirs.data(), &length, hashValue.data(), hashValue.size()), 1) << padding;
          EXPECT_EQ(ours, theirs) << padding;
        }
        EVP_PKEY_CTX_free(ctx);
      }
    }
  }
  EVP_PKEY_free(pkey);
}

// The exact encodings with fixed randomness: PKCS #1 v1.5 with an all-zero padding string
// becomes 01 bytes; raw encryption needs exactly k bytes below n.
TEST_F(RsaOperationsTest, EncryptionEncodings) {
  Key key(KeyBlob("RSA-2048"));
  const Bytes message(200, 0x42), zeros(53, 0);
  Bytes out(256);
  uint32_t outLength = 256, randomLength = 53;
  ASSERT_EQ(RsaEncrypt(key.handle(), CM_RSA_PAD_PKCS1, message.data(), 200, zeros.data(), &randomLength, out.data(),
                       &outLength),
            CM_OK);
  Bytes em(256);
  uint32_t emLength = 256;
  ASSERT_EQ(RsaDecrypt(key.handle(), CM_RSA_PAD_NONE, out.data(), 256, em.data(), &emLength), CM_OK);
  EXPECT_EQ(em[0], 0x00);
  EXPECT_EQ(em[1], 0x02);
  for (size_t i = 2; i < 55; ++i) ASSERT_EQ(em[i], 0x01) << i;
  EXPECT_EQ(em[55], 0x00);
  EXPECT_EQ(Bytes(em.begin() + 56, em.end()), message);

  struct Case {
    uint32_t padding, inLength, randomLength;
    CM_RESULT expected;
  } const cases[] = {
      {CM_RSA_PAD_PKCS1, 245, 8, CM_OK},
      {CM_RSA_PAD_PKCS1, 246, 8, CM_E_DATA_TOO_LONG},
      {CM_RSA_PAD_OAEP, 214, 20, CM_OK},
      {CM_RSA_PAD_OAEP, 215, 20, CM_E_DATA_TOO_LONG},
      {CM_RSA_PAD_OAEP, 10, 19, CM_E_BUFFER_TOO_SMALL},
      {CM_RSA_PAD_NONE, 255, 0, CM_E_FAILED},
      {CM_RSA_PAD_X931, 10, 0, CM_E_FAILED},
      {CM_RSA_PAD_PSS, 10, 0, CM_E_FAILED},
      {3, 10, 0, CM_E_INVALID_ARGUMENT},  // 3 is no padding
  };
  const Bytes in(256, 0x11), random(64, 0x22);
  // Padding 0 falls back on the key's default, here OAEP with its 20-byte seed.
  Key oaepByDefault(KeyBlob("RSA-2048"), CM_RSA_PAD_OAEP);
  uint32_t defaultLength = 0, defaultRandom = 0;
  EXPECT_EQ(RsaEncrypt(oaepByDefault.handle(), 0, in.data(), 214, nullptr, &defaultRandom, nullptr, &defaultLength),
            CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(defaultRandom, 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.padding << "/" << c.inLength);
    uint32_t capacity = 256, randomCapacity = c.randomLength;
    EXPECT_EQ(RsaEncrypt(key.handle(), c.padding, in.data(), c.inLength, random.data(), &randomCapacity, out.data(),
                         &capacity),
              c.expected);
  }
  // 256 bytes whose value is not below n.
  const Bytes large(256, 0xff);
  uint32_t length = 256;
  randomLength = 0;
  EXPECT_EQ(RsaEncrypt(key.handle(), CM_RSA_PAD_NONE, large.data(), 256, nullptr, &randomLength, out.data(), &length),
            CM_E_FAILED);
  EXPECT_EQ(RsaEncrypt(key.handle(), CM_RSA_PAD_NONE, out.data(), 256, nullptr, &randomLength, out.data(), &length),
            CM_E_INVALID_ARGUMENT);  // in and out the same buffer
  for (uint32_t padding : {uint32_t{CM_RSA_PAD_X931}, uint32_t{CM_RSA_PAD_PSS}}) {
    length = 256;
    EXPECT_EQ(RsaDecrypt(key.handle(), padding, out.data(), 256, em.data(), &length), CM_E_FAILED);
  }
  length = 256;
  EXPECT_EQ(RsaDecrypt(key.handle(), CM_RSA_PAD_PKCS1, em.data(), 256, em.data(), &length), CM_E_INVALID_ARGUMENT);
}

// A bad PKCS #1 v1.5 padding is reported, not answered with a synthetic message.
TEST_F(RsaOperationsTest, BadPaddingIsReported) {
  Key key(KeyBlob("RSA-2048"));
  Bytes em(256, 0x33);
  em[0] = 0;  // below n, but no 00 02 header
  Bytes cipher(256);
  uint32_t length = 256, randomLength = 0;
  ASSERT_EQ(RsaEncrypt(key.handle(), CM_RSA_PAD_NONE, em.data(), 256, nullptr, &randomLength, cipher.data(), &length),
            CM_OK);
  Bytes out(256, 0xee);
  length = 245;
  EXPECT_EQ(RsaDecrypt(key.handle(), CM_RSA_PAD_PKCS1, cipher.data(), 256, out.data(), &length), CM_E_FAILED);
  length = 214;
  EXPECT_EQ(RsaDecrypt(key.handle(), CM_RSA_PAD_OAEP, cipher.data(), 256, out.data(), &length), CM_E_FAILED);
}

TEST_F(RsaOperationsTest, SigningRules) {
  Key key(KeyBlob("RSA-2048"));
  Key small(KeyBlob("RSA-1024"));
  DigestObject sha256(CM_DIGEST_FAMILY_SHA2, 256), sha512(CM_DIGEST_FAMILY_SHA2, 512),
      sha3(CM_DIGEST_FAMILY_SHA3, 256);
  const Bytes h32(32, 0x10), h64(64, 0x20), h20(20, 0x30), salt(64, 0x40);
  Bytes sig(256);
  ByteBlob signature = Blob(sig);
  uint32_t length = 0;
  auto sign = [&](CM_HANDLE k, uint32_t padding, const Bytes* s, size_t saltLength, CM_HANDLE d, const Bytes& h) {
    const ByteBlob saltBlob{s != nullptr ? const_cast<uint8_t*>(s->data()) : nullptr, static_cast<uint32_t>(saltLength)};
    const ByteBlob hash = Blob(h);
    return RsaSign(k, padding, s != nullptr ? &saltBlob : nullptr, d, nullptr, &hash, &signature, &length);
  };
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PSS, &salt, 32, sha256.handle(), h32), CM_OK);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PSS, &salt, 33, sha256.handle(), h32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PSS, nullptr, 0, sha256.handle(), h32), CM_E_FAILED);
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PSS, &salt, 0, sha256.handle(), h32), CM_E_FAILED);
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PKCS1, &salt, 8, sha256.handle(), h32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PKCS1, nullptr, 0, sha256.handle(), h20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PKCS1, nullptr, 0, sha3.handle(), h32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_NONE, nullptr, 0, sha256.handle(), h32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(sign(small.handle(), CM_RSA_PAD_PSS, &salt, 62, sha512.handle(), h64), CM_OK);
  EXPECT_EQ(sign(small.handle(), CM_RSA_PAD_PSS, &salt, 63, sha512.handle(), h64), CM_E_INVALID_ARGUMENT);
  // Size negotiation: a short signature buffer learns k.
  signature.Length = 255;
  length = 0;
  EXPECT_EQ(sign(key.handle(), CM_RSA_PAD_PKCS1, nullptr, 0, sha256.handle(), h32), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  // Key sizes other than 1024, 2048 and 3072 bits sign nothing but still verify.
  Key odd(KeyBlob("RSA-2049"));
  signature = Blob(sig);
  EXPECT_EQ(sign(odd.handle(), CM_RSA_PAD_PKCS1, nullptr, 0, sha256.handle(), h32), CM_E_NOT_SUPPORTED);
}

// PSS salt lengths on verification, the DigestInfo form without NULL, and short signatures.
TEST_F(RsaOperationsTest, VerificationRules) {
  Key key(KeyBlob("RSA-2048"));
  DigestObject sha256(CM_DIGEST_FAMILY_SHA2, 256);
  const Bytes h(32, 0x55), salt(32, 0x66);
  Bytes sig(256);
  const ByteBlob hash = Blob(h), signature = Blob(sig);
  const ByteBlob salt16{const_cast<uint8_t*>(salt.data()), 16};
  ASSERT_EQ(RsaSign(key.handle(), CM_RSA_PAD_PSS, &salt16, sha256.handle(), nullptr, &hash, &signature, nullptr), CM_OK);
  auto verify = [&](uint32_t padding, int32_t saltLength, const ByteBlob& s) {
    return RsaVerify(key.handle(), padding, saltLength, sha256.handle(), nullptr, &hash, &s);
  };
  EXPECT_EQ(verify(CM_RSA_PAD_PSS, -2, signature), CM_OK);
  EXPECT_EQ(verify(CM_RSA_PAD_PSS, 16, signature), CM_OK);
  EXPECT_EQ(verify(CM_RSA_PAD_PSS, 0, signature), CM_E_INVALID_SIGNATURE);
  EXPECT_EQ(verify(CM_RSA_PAD_PSS, -1, signature), CM_E_INVALID_SIGNATURE);
  EXPECT_EQ(verify(CM_RSA_PAD_PSS, -3, signature), CM_E_INVALID_SIGNATURE);
  EXPECT_EQ(verify(CM_RSA_PAD_PKCS1, 1, signature), CM_E_INVALID_ARGUMENT);
  const ByteBlob shortSignature{sig.data() + 1, 255};
  EXPECT_EQ(verify(CM_RSA_PAD_PSS, -2, shortSignature), CM_E_INVALID_SIGNATURE);
  const ByteBlob shortHash{const_cast<uint8_t*>(h.data()), 31};
  EXPECT_EQ(RsaVerify(key.handle(), CM_RSA_PAD_PSS, -2, sha256.handle(), nullptr, &shortHash, &signature),
            CM_E_INVALID_SIGNATURE);

  // A DigestInfo without the NULL parameters, padded by hand and signed raw.
  static constexpr uint8_t kBare[] = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                      0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  Bytes t(sizeof(kBare) + h.size());
  std::memcpy(t.data(), kBare, sizeof(kBare));
  std::memcpy(t.data() + sizeof(kBare), h.data(), h.size());
  Bytes em(256, 0xff);  // 00 01 ff ... ff 00 T
  em[0] = 0x00;
  em[1] = 0x01;
  em[256 - t.size() - 1] = 0x00;
  std::copy(t.begin(), t.end(), em.end() - static_cast<std::ptrdiff_t>(t.size()));
  Bytes raw(256);
  uint32_t rawLength = 256;
  ASSERT_EQ(RsaDecrypt(key.handle(), CM_RSA_PAD_NONE, em.data(), 256, raw.data(), &rawLength), CM_OK);
  EXPECT_EQ(verify(CM_RSA_PAD_PKCS1, 0, Blob(raw)), CM_OK);
}

// A 4096-bit modulus with a 65-bit public exponent passes the key checks but not the
// public-key limits.
TEST_F(RsaOperationsTest, PublicKeyLimits) {
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  BN_set_bit(n, 4095);
  BN_set_bit(n, 0);
  BN_set_bit(e, 64);
  BN_set_bit(e, 0);
  Bytes nBytes(512), eBytes(9);
  BN_bn2bin(n, nBytes.data());
  BN_bn2bin(e, eBytes.data());
  BN_free(n);
  BN_free(e);
  RsaKeyComponents components{};
  components.ModulusBits = 4096;
  components.Component[CM_RSA_COMPONENT_E] = Blob(eBytes);
  components.Component[CM_RSA_COMPONENT_N] = Blob(nBytes);
  Bytes blob(56 + 512 + 9);
  const ByteBlob out = Blob(blob);
  ASSERT_EQ(RsaKeyBlobBuild(&components, &out, nullptr), CM_OK);
  Key key(blob);
  ASSERT_EQ(key.result(), CM_OK);
  const Bytes message(10, 1), random(512, 7);
  Bytes cipher(512);
  uint32_t length = 512, randomLength = 512;
  EXPECT_EQ(RsaEncrypt(key.handle(), CM_RSA_PAD_PKCS1, message.data(), 10, random.data(), &randomLength, cipher.data(),
                       &length),
            CM_E_FAILED);
  DigestObject sha256(CM_DIGEST_FAMILY_SHA2, 256);
  const Bytes h(32, 1);
  const ByteBlob hash = Blob(h), signature = Blob(cipher);
  EXPECT_EQ(RsaVerify(key.handle(), CM_RSA_PAD_PKCS1, 0, sha256.handle(), nullptr, &hash, &signature),
            CM_E_INVALID_SIGNATURE);
}

// Every key shape, through the table: CRT keys with or without e and d decrypt (and with d sign)
// as the full key does; the shapes that cannot answer the documented words.
TEST_F(RsaOperationsTest, KeyShapes) {
  ferro_test::CheckRsaKeyShapes(ferro_test::Table(), ferro_test::RsaKeyPairBlob(2048));
}

// Numbers of a key blob as the tests damage them (empty: absent).
using KeyNumbers = std::array<Bytes, CM_RSA_COMPONENT_COUNT>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

Number NumberOf(const Bytes& bytes) {
  return Number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_clear_free);
}

Bytes BytesOf(const BIGNUM* number) {
  Bytes bytes(static_cast<size_t>(std::max(1, BN_num_bytes(number))));
  BN_bn2binpad(number, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

KeyNumbers NumbersOf(const Bytes& blob) {
  RsaKeyComponents components{};
  const ByteBlob in = Blob(blob);
  EXPECT_EQ(RsaKeyBlobParse(&in, &components), CM_OK);
  KeyNumbers numbers;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const ByteBlob& c = components.Component[i];
    numbers[i].assign(c.Data, c.Data + c.Length);
  }
  return numbers;
}

Bytes BlobOf(const KeyNumbers& numbers, const std::vector<int>& keep) {
  RsaKeyComponents components{};
  components.ModulusBits = static_cast<uint32_t>(BN_num_bits(NumberOf(numbers[CM_RSA_COMPONENT_N]).get()));
  for (int i : keep) components.Component[i] = Blob(numbers[i]);
  uint32_t length = 0;
  const ByteBlob none{};
  EXPECT_EQ(RsaKeyBlobBuild(&components, &none, &length), CM_E_BUFFER_TOO_SMALL);
  Bytes blob(length);
  const ByteBlob out = Blob(blob);
  EXPECT_EQ(RsaKeyBlobBuild(&components, &out, &length), CM_OK);
  return blob;
}

// Damaged CRT numbers in every shape that has them. A key with e or d answers its true
// decryption or CM_E_FAILED, never a value right modulo one prime only, which would give n's
// factors away (gcd(x - m, n)): the CRT result is checked against e, and y^d answers when the
// check fails, so a key lacking one of them must have it derived from the other, not from the
// damaged numbers. A key of n and the CRT numbers alone has nothing to check them against: it
// decrypts only with numbers that factor n.
TEST_F(RsaOperationsTest, DamagedCrtNumbers) {
  enum { E = CM_RSA_COMPONENT_E, D = CM_RSA_COMPONENT_D, N = CM_RSA_COMPONENT_N, P = CM_RSA_COMPONENT_P,
         Q = CM_RSA_COMPONENT_Q, DP = CM_RSA_COMPONENT_DP, DQ = CM_RSA_COMPONENT_DQ, QINV = CM_RSA_COMPONENT_QINV };
  const KeyNumbers key = NumbersOf(KeyBlob("RSA-1024"));
  const KeyNumbers other = NumbersOf(ferro_test::RsaKeyPairBlob(1024));
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_NE(ctx, nullptr);
  // `number` += 2^shift x, with x one of p - 1 and gcd(p - 1, q - 1).
  const auto add = [&](KeyNumbers& k, int number, int shift, bool gcd) {
    Number x = NumberOf(k[number]), p1 = NumberOf(k[P]), q1 = NumberOf(k[Q]), g(BN_new(), BN_clear_free);
    BIGNUM* term = gcd ? g.get() : p1.get();
    ASSERT_TRUE(BN_sub_word(p1.get(), 1) && BN_sub_word(q1.get(), 1) && BN_gcd(g.get(), p1.get(), q1.get(), ctx) &&
                BN_lshift(term, term, shift) && BN_add(x.get(), x.get(), term));
    k[number] = BytesOf(x.get());
  };
  const std::vector<std::pair<std::string, std::function<void(KeyNumbers&)>>> damages = {
      {"p = 0", [](KeyNumbers& k) { k[P] = {0}; }},
      {"p = 1", [](KeyNumbers& k) { k[P] = {1}; }},
      {"p = 2", [](KeyNumbers& k) { k[P] = {2}; }},
      {"p = 3", [](KeyNumbers& k) { k[P] = {3}; }},
      {"q = p", [](KeyNumbers& k) { k[Q] = k[P], k[DQ] = k[DP]; }},
      {"p = n", [](KeyNumbers& k) { k[P] = k[N]; }},
      {"p all ones", [](KeyNumbers& k) { k[P].assign(k[P].size(), 0xff); }},
      {"dP = 0", [](KeyNumbers& k) { k[DP] = {0}; }},
      {"dP = 2, without inverse mod p - 1", [](KeyNumbers& k) { k[DP] = {2}; }},
      {"dP + (p - 1), the same key", [&](KeyNumbers& k) { add(k, DP, 0, false); }},
      {"dP + 2^3000 (p - 1), the same key", [&](KeyNumbers& k) { add(k, DP, 3000, false); }},
      {"dP + gcd(p - 1, q - 1), which still combines with dQ", [&](KeyNumbers& k) { add(k, DP, 0, true); }},
      {"dQ + 2 gcd(p - 1, q - 1)", [&](KeyNumbers& k) { add(k, DQ, 1, true); }},
      {"qInv with its low bit flipped", [](KeyNumbers& k) { k[QINV].back() ^= 1; }},
      {"qInv = 0", [](KeyNumbers& k) { k[QINV] = {0}; }},
      {"qInv = p", [](KeyNumbers& k) { k[QINV] = k[P]; }},
      {"p and q swapped", [](KeyNumbers& k) { std::swap(k[P], k[Q]), std::swap(k[DP], k[DQ]); }},
      {"leading zero bytes", [](KeyNumbers& k) { for (int i : {P, DQ, QINV}) k[i].insert(k[i].begin(), 2, 0); }},
      {"CRT numbers of another key", [&](KeyNumbers& k) { for (int i : {P, Q, DP, DQ, QINV}) k[i] = other[i]; }},
  };
  const std::vector<std::pair<std::string, std::vector<int>>> shapes = {
      {"n,CRT", {N, P, Q, DP, DQ, QINV}},
      {"n,e,CRT", {N, E, P, Q, DP, DQ, QINV}},
      {"n,d,CRT", {N, D, P, Q, DP, DQ, QINV}},
      {"n,e,d,CRT", {N, E, D, P, Q, DP, DQ, QINV}},
  };
  // m below n, and y = m^e mod n.
  const Number n = NumberOf(key[N]);
  const size_t k = key[N].size();
  Bytes m(k), y(k);
  for (size_t i = 1; i < k; ++i) m[i] = static_cast<uint8_t>(7 * i + 1);
  {
    Number mNumber = NumberOf(m), yNumber(BN_new(), BN_clear_free);
    ASSERT_TRUE(BN_mod_exp(yNumber.get(), mNumber.get(), NumberOf(key[E]).get(), n.get(), ctx));
    y = BytesOf(yNumber.get());
    y.insert(y.begin(), k - y.size(), 0);
  }
  for (const auto& [damage, apply] : damages) {
    KeyNumbers damaged = key;
    apply(damaged);
    Number product(BN_new(), BN_clear_free);
    ASSERT_TRUE(BN_mul(product.get(), NumberOf(damaged[P]).get(), NumberOf(damaged[Q]).get(), ctx));
    const bool factorsN = BN_cmp(product.get(), n.get()) == 0;
    for (const auto& [shape, keep] : shapes) {
      SCOPED_TRACE(damage + ", " + shape);
      Key imported(BlobOf(damaged, keep));
      ASSERT_EQ(imported.result(), CM_OK);
      Bytes x(k);
      uint32_t length = static_cast<uint32_t>(k);
      const CM_RESULT r = RsaDecrypt(imported.handle(), CM_RSA_PAD_NONE, y.data(), length, x.data(), &length);
      if (r != CM_OK) {
        EXPECT_EQ(r, CM_E_FAILED);
        continue;
      }
      if (shape == "n,CRT") {
        EXPECT_TRUE(factorsN) << "CRT numbers that do not factor n decrypted";
        continue;
      }
      Number difference(BN_new(), BN_clear_free), common(BN_new(), BN_clear_free);
      ASSERT_TRUE(BN_sub(difference.get(), NumberOf(x).get(), NumberOf(m).get()) &&
                  BN_gcd(common.get(), difference.get(), n.get(), ctx));
      EXPECT_TRUE(BN_is_zero(difference.get()) || BN_is_one(common.get())) << "a factor of n answered";
      EXPECT_EQ(x, m);
    }
  }
  BN_CTX_free(ctx);
}

// Past the largest modulus the library takes, nothing is derived at import (the work grows
// with the square of the size): a key of n and CRT numbers alone has no exponent to run on.
TEST_F(RsaOperationsTest, NoExponentsDerivedPastTheLargestModulus) {
  BN_CTX* ctx = BN_CTX_new();
  Number p(BN_new(), BN_clear_free), q(BN_new(), BN_clear_free), n(BN_new(), BN_clear_free);
  ASSERT_TRUE(ctx != nullptr && BN_rand(p.get(), 8200, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) &&
              BN_rand(q.get(), 8200, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) && BN_mul(n.get(), p.get(), q.get(), ctx));
  BN_CTX_free(ctx);
  KeyNumbers numbers;
  numbers[CM_RSA_COMPONENT_N] = BytesOf(n.get());
  numbers[CM_RSA_COMPONENT_P] = BytesOf(p.get());
  numbers[CM_RSA_COMPONENT_Q] = BytesOf(q.get());
  for (int i : {CM_RSA_COMPONENT_DP, CM_RSA_COMPONENT_DQ, CM_RSA_COMPONENT_QINV}) numbers[i] = {1};
  Key key(BlobOf(numbers, {CM_RSA_COMPONENT_N, CM_RSA_COMPONENT_P, CM_RSA_COMPONENT_Q, CM_RSA_COMPONENT_DP,
                           CM_RSA_COMPONENT_DQ, CM_RSA_COMPONENT_QINV}));
  ASSERT_EQ(key.result(), CM_OK);
  const Bytes in(16, 5);
  Bytes out(numbers[CM_RSA_COMPONENT_N].size());
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(RsaDecrypt(key.handle(), CM_RSA_PAD_NONE, in.data(), 16, out.data(), &length), CM_E_FAILED);
}

// A key of n and d alone answers y^d mod n. With IFMA, moduli of 1024, 1536 and 2048 bits run
// the 52-bit exponentiation, others OpenSSL's own: every size, exponent lengths up to n's and
// bases from 1 to n - 1 against OpenSSL's result.
TEST_F(RsaOperationsTest, PrivateExponentWithoutCrt) {
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_NE(ctx, nullptr);
  for (int bits : {1024, 1536, 2048, 3072}) {
    for (int dBits : {bits, bits - 1, bits - 100}) {
      Number n(BN_new(), BN_clear_free), d(BN_new(), BN_clear_free);
      ASSERT_TRUE(BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) &&
                  BN_rand(d.get(), dBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
      KeyNumbers numbers;
      numbers[CM_RSA_COMPONENT_N] = BytesOf(n.get());
      numbers[CM_RSA_COMPONENT_D] = BytesOf(d.get());
      Key key(BlobOf(numbers, {CM_RSA_COMPONENT_N, CM_RSA_COMPONENT_D}));
      ASSERT_EQ(key.result(), CM_OK);
      const int k = bits / 8;
      // 0 bits: y = n - 1, the largest input.
      for (int yBits : {bits - 1, bits - 70, 2, 1, 0}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit n, " + std::to_string(dBits) + "-bit d, " + std::to_string(yBits) +
                     "-bit y");
        Number y(BN_new(), BN_clear_free), x(BN_new(), BN_clear_free);
        ASSERT_TRUE(yBits == 0 ? BN_sub(y.get(), n.get(), BN_value_one())
                               : BN_rand(y.get(), yBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
        ASSERT_TRUE(BN_mod_exp(x.get(), y.get(), d.get(), n.get(), ctx));
        Bytes in(k), expected(k), out(k);
        BN_bn2binpad(y.get(), in.data(), k);
        BN_bn2binpad(x.get(), expected.data(), k);
        uint32_t length = static_cast<uint32_t>(k);
        ASSERT_EQ(RsaDecrypt(key.handle(), CM_RSA_PAD_NONE, in.data(), length, out.data(), &length), CM_OK);
        EXPECT_EQ(out, expected);
      }
    }
  }
  BN_CTX_free(ctx);
}

}  // namespace
}  // namespace cm::rsa
