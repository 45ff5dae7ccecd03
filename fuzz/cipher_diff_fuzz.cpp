// The cipher modes against OpenSSL's EVP ciphers: every mode and key size, on an input-chosen
// AES implementation (portable, AES-NI, VAES at either width, where the processor has it), with input-chosen key, IV or tweak and data.
// The module encrypts and decrypts the message in input-chosen pieces, chaining the IV from
// piece to piece as a caller must (CBC and CFB continue from the last 16 bytes of IV and
// ciphertext so far), in place or between separate blocks; OpenSSL runs each direction in one
// pass. Both must give the same bytes. XTS keys with equal halves must be refused.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ossl/cm_ossl_aes.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace ferro_fuzz;

struct Variant {
  uint32_t mode, bits, keyLength;
  const char* name;
  size_t granularity;  // of every piece but the last
};
constexpr Variant kVariants[] = {
    {CM_CIPHER_MODE_ECB, 128, 16, "AES-128-ECB", 16},    {CM_CIPHER_MODE_ECB, 256, 32, "AES-256-ECB", 16},
    {CM_CIPHER_MODE_CBC, 128, 16, "AES-128-CBC", 16},    {CM_CIPHER_MODE_CBC, 256, 32, "AES-256-CBC", 16},
    {CM_CIPHER_MODE_CFB128, 128, 16, "AES-128-CFB", 16}, {CM_CIPHER_MODE_CFB128, 256, 32, "AES-256-CFB", 16},
    {CM_CIPHER_MODE_CFB8, 128, 16, "AES-128-CFB8", 1},   {CM_CIPHER_MODE_CFB8, 256, 32, "AES-256-CFB8", 1},
    {CM_CIPHER_MODE_XTS, 128, 32, "AES-128-XTS", 0},     {CM_CIPHER_MODE_XTS, 256, 64, "AES-256-XTS", 0},
};

Bytes Reference(const Variant& v, bool encrypt, const Bytes& key, const uint8_t iv[16], const Bytes& in) {
  static EVP_CIPHER* ciphers[std::size(kVariants)] = {};
  EVP_CIPHER*& cipher = ciphers[&v - kVariants];
  if (cipher == nullptr) cipher = EVP_CIPHER_fetch(nullptr, v.name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int length = 0;
  const bool ok = EVP_CipherInit_ex2(ctx, cipher, key.data(), v.mode == CM_CIPHER_MODE_ECB ? nullptr : iv,
                                     encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<size_t>(length) != in.size()) Fail("OpenSSL's %s failed", v.name);
  out.resize(in.size());
  return out;
}

// One direction through the module, piece by piece.
Bytes Run(const ExportTable& t, CM_HANDLE handle, const Variant& v, bool encrypt, const Bytes& iv, const Bytes& in,
          const std::vector<size_t>& pieces, bool inPlace) {
  Bytes result(in.size());
  Bytes chain = iv;  // IV or tweak as the module takes it
  size_t at = 0;
  for (const size_t piece : pieces) {
    if (piece == 0) continue;
    const Bytes source(in.begin() + at, in.begin() + at + piece);
    Bytes target = inPlace ? source : Bytes(piece);
    uint32_t outLength = Len(target);
    const auto crypt = encrypt ? t.CipherEncrypt : t.CipherDecrypt;
    const CM_RESULT r = crypt(handle, inPlace ? target.data() : source.data(), Len(source), Ptr(chain), Len(chain),
                              target.data(), &outLength);
    if (r != CM_OK || outLength != piece) Fail("%s of %zu bytes answered 0x%08x", v.name, piece, r);
    std::copy(target.begin(), target.end(), result.begin() + at);
    at += piece;
    if (v.mode != CM_CIPHER_MODE_ECB) {
      // The last 16 bytes of IV and ciphertext so far.
      const Bytes& ciphertext = encrypt ? result : in;
      Bytes joined(iv);
      joined.insert(joined.end(), ciphertext.begin(), ciphertext.begin() + at);
      chain.assign(joined.end() - 16, joined.end());
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportTable& t = Table();
  FuzzedDataProvider in(data, size);
  const Variant& v = kVariants[in.ConsumeIntegralInRange<size_t>(0, std::size(kVariants) - 1)];
  // A path the processor lacks runs on the widest it has.
  const auto path = static_cast<cm::ossl::AesPath>(in.ConsumeIntegralInRange<int>(0, 3));
  const bool inPlace = in.ConsumeBool();
  const bool xts = v.mode == CM_CIPHER_MODE_XTS;
  Bytes key = Take(in, v.keyLength);
  key.resize(v.keyLength);
  if (xts && in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    std::copy(key.begin(), key.begin() + v.keyLength / 2, key.begin() + v.keyLength / 2);
  }
  const size_t ivLength = xts ? in.ConsumeIntegralInRange<size_t>(1, 16) : (v.mode == CM_CIPHER_MODE_ECB ? 0 : 16);
  Bytes iv = Take(in, ivLength);
  iv.resize(ivLength);
  size_t length = in.ConsumeIntegralInRange<size_t>(xts ? 16 : 0, 2048);
  if (v.mode == CM_CIPHER_MODE_ECB || v.mode == CM_CIPHER_MODE_CBC) length -= length % 16;
  if (length == 0) length = 16;
  Bytes plaintext = Take(in, length);
  plaintext.resize(length);
  // XTS calls are whole data units; the other modes are split.
  const std::vector<size_t> pieces = xts ? std::vector<size_t>{length} : Split(in, length, 8, v.granularity);
  uint8_t iv16[16] = {};
  std::copy(iv.begin(), iv.end(), iv16);  // the module zero-extends a short tweak

  cm::ossl::testing::ForceAesPath(path);
  ferro_test::Cipher cipher(t, v.mode, v.bits, key);
  Check(cipher.query(), "CipherCreate");
  const CM_RESULT created = cipher.result();
  const CM_HANDLE handle = cipher.handle();
  if (xts && std::equal(key.begin(), key.begin() + v.keyLength / 2, key.begin() + v.keyLength / 2)) {
    if (created != CM_E_INVALID_ARGUMENT) Fail("an XTS key with equal halves answered 0x%08x", created);
    cm::ossl::testing::ForceAesPath(std::nullopt);
    return 0;
  }
  if (created != CM_OK) Fail("CipherCreate answered 0x%08x", static_cast<uint32_t>(created));

  const Bytes ciphertext = Run(t, handle, v, true, iv, plaintext, pieces, inPlace);
  ExpectEqual(ciphertext, Reference(v, true, key, iv16, plaintext), "ciphertext");
  const Bytes decrypted = Run(t, handle, v, false, iv, ciphertext, pieces, inPlace);
  ExpectEqual(decrypted, plaintext, "decrypted ciphertext");
  ExpectEqual(decrypted, Reference(v, false, key, iv16, ciphertext), "OpenSSL's decryption");

  Check(cipher.Destroy(), "CipherDestroy");
  cm::ossl::testing::ForceAesPath(std::nullopt);
  return 0;
}
