// Constant time under Valgrind's memcheck. The secrets a path handles (keys, messages,
// passwords, entropy, nonces and personalization strings) are marked undefined before the
// call; memcheck then reports every branch taken on them ("conditional jump or move depends
// on uninitialised value") and every memory address computed from them ("use of
// uninitialised value"), which is what a timing or cache side channel needs. Outputs are
// marked defined again as soon as a call returns: the caller sees them anyway.
//
//   ct_check <path>    path: keccak, hmac, aes-ni, generators, portable-aes, rsa, ecdh,
//                      ec-keygen
//
// Run by CTest under valgrind --error-exitcode (tests/host/CMakeLists.txt). The places where
// the module decides on a secret-derived value by design (an equality the caller is told
// about, the continuous tests, a decrypted message's length) are listed, each with its reason,
// in ct_check.supp. OpenSSL's portable AES indexes tables with key and data bytes, so the
// portable-aes path is expected to be reported (README.md, Security). OpenSSL's big-number
// code behind RSA branches on secrets in the places ct_check.supp names by function and path;
// a report anywhere else fails. The EC scalar multiplications are the module's own and have
// no entry there.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ossl/cm_ossl_aes.h"
#include "core/module_state.h"
#include "digest/keccak.h"
#include "ec/ec_scalar_mul.h"
#include "ossl/cm_ossl_cpu.h"
#include "tests/common/module_objects.h"
#include "tests/common/user_mode_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ferro_test::Table;

Bytes Secret(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i);
  if (length != 0) VALGRIND_MAKE_MEM_UNDEFINED(bytes.data(), length);
  return bytes;
}

void Declassify(Bytes& output) {
  if (!output.empty()) VALGRIND_MAKE_MEM_DEFINED(output.data(), output.size());
}

int g_failures = 0;

void Expect(CM_RESULT result, CM_RESULT expected, const char* what) {
  if (result != expected) {
    std::fprintf(stderr, "%s answered 0x%08x\n", what, static_cast<uint32_t>(result));
    ++g_failures;
  }
}

// SHA3-224 to SHA3-512 over secret messages of several lengths (partial blocks, whole blocks,
// several blocks), on every form of the permutation Valgrind's processor offers (not the
// AVX-512 one: Valgrind runs no AVX-512).
void Keccak() {
  const ExportTable& t = Table();
  using cm::digest::KeccakPath;
  for (const KeccakPath path : {KeccakPath::Portable, KeccakPath::Bmi2, KeccakPath::Avx512}) {
    if (!cm::digest::testing::SelectKeccakImplementation(path)) continue;
    for (const int32_t bits : {224, 256, 384, 512}) {
      for (const size_t length : {size_t{5}, size_t{144}, size_t{500}}) {
        uint32_t size = 0;
        t.DigestCreate(CM_DIGEST_FAMILY_SHA3, bits, nullptr, &size, nullptr);
        Bytes buffer(size), out(bits / 8);
        const Bytes message = Secret(length, 1);
        CM_HANDLE h = nullptr;
        Expect(t.DigestCreate(CM_DIGEST_FAMILY_SHA3, bits, buffer.data(), &size, &h), CM_OK, "DigestCreate");
        Expect(t.DigestUpdate(h, message.data(), 3), CM_OK, "DigestUpdate");
        Expect(t.DigestUpdate(h, message.data() + 3, static_cast<uint32_t>(length - 3)), CM_OK, "DigestUpdate");
        Expect(t.DigestFinal(h, out.data(), bits / 8), CM_OK, "DigestFinal");
        Declassify(out);
        Expect(t.DigestDestroy(h), CM_OK, "DigestDestroy");
      }
    }
  }
  cm::digest::testing::RestoreKeccakImplementation();
}

// HMAC over SHA-1 and SHA-2 with secret keys (short, block-sized, hashed-down long ones) and
// messages, re-keying, and PBKDF2 with a secret password and salt.
void Hmac() {
  const ExportTable& t = Table();
  for (const auto& [family, bits] : {std::pair{CM_DIGEST_FAMILY_SHA1, 160}, {CM_DIGEST_FAMILY_SHA2, 256},
                                     {CM_DIGEST_FAMILY_SHA2, 512}}) {
    for (const size_t keyLength : {size_t{20}, size_t{64}, size_t{200}}) {
      uint32_t size = 0;
      t.MacCreate(family, 0, bits, nullptr, 0, nullptr, &size, nullptr);
      Bytes buffer(size), tag(bits / 8), derived(70);
      const Bytes key = Secret(keyLength, 2), message = Secret(300, 3), other = Secret(keyLength, 4);
      const Bytes password = Secret(12, 5), salt = Secret(16, 6);
      CM_HANDLE h = nullptr;
      Expect(t.MacCreate(family, 0, bits, key.data(), static_cast<int32_t>(keyLength), buffer.data(), &size, &h), CM_OK,
             "MacCreate");
      Expect(t.MacUpdate(h, message.data(), 300), CM_OK, "MacUpdate");
      Expect(t.MacFinal(h, tag.data(), bits / 8), CM_OK, "MacFinal");
      Expect(t.MacInit(h, nullptr, 0), CM_OK, "MacInit restart");
      // Re-keying with the stored key again (which only restarts) and with another key.
      Expect(t.MacInit(h, key.data(), static_cast<int32_t>(keyLength)), CM_OK, "MacInit");
      Expect(t.MacInit(h, other.data(), static_cast<int32_t>(other.size())), CM_OK, "MacInit");
      Expect(t.MacUpdate(h, message.data(), 100), CM_OK, "MacUpdate");
      Expect(t.MacFinal(h, tag.data(), bits / 8), CM_OK, "MacFinal");
      Declassify(tag);
      Expect(t.MacDerivePbkdf2(h, reinterpret_cast<const char*>(password.data()), 12, salt.data(), 16, 3,
                               derived.data(), 70),
             CM_OK, "MacDerivePbkdf2");
      Declassify(derived);
      Expect(t.MacDestroy(h), CM_OK, "MacDestroy");
    }
  }
}

// Every mode and key size with secret keys, IVs and data: key setting, both directions, the
// key read back and exported.
void Ciphers() {
  const ExportTable& t = Table();
  struct Variant {
    uint32_t mode, bits, keyLength, ivLength;
  };
  for (const Variant& v : {Variant{CM_CIPHER_MODE_ECB, 128, 16, 0}, {CM_CIPHER_MODE_ECB, 256, 32, 0},
                           {CM_CIPHER_MODE_CBC, 128, 16, 16}, {CM_CIPHER_MODE_CBC, 256, 32, 16},
                           {CM_CIPHER_MODE_CFB128, 128, 16, 16}, {CM_CIPHER_MODE_CFB128, 256, 32, 16},
                           {CM_CIPHER_MODE_CFB8, 128, 16, 16}, {CM_CIPHER_MODE_CFB8, 256, 32, 16},
                           {CM_CIPHER_MODE_XTS, 128, 32, 16}, {CM_CIPHER_MODE_XTS, 256, 64, 16}}) {
    uint32_t size = 0;
    t.CipherCreate(CM_CIPHER_ALG_AES, v.mode, v.bits, nullptr, 0, nullptr, &size, nullptr);
    Bytes buffer(size), out(200), back(200), readBack(v.keyLength), blob(v.keyLength + 44);
    const Bytes key = Secret(v.keyLength, 7), iv = Secret(v.ivLength, 8), data = Secret(200, 9);
    // ECB and CBC take whole blocks; the stream modes and XTS also a partial last one.
    const uint32_t length = v.mode == CM_CIPHER_MODE_ECB || v.mode == CM_CIPHER_MODE_CBC ? 192 : 200;
    CM_HANDLE h = nullptr;
    uint32_t outLength = 200, backLength = 200, keyLength = v.keyLength, blobLength = v.keyLength + 44;
    Expect(t.CipherCreate(CM_CIPHER_ALG_AES, v.mode, v.bits, key.data(), v.keyLength, buffer.data(), &size, &h), CM_OK,
           "CipherCreate");
    Expect(t.CipherEncrypt(h, data.data(), length, iv.empty() ? nullptr : iv.data(), v.ivLength, out.data(),
                           &outLength),
           CM_OK, "CipherEncrypt");
    Expect(t.CipherDecrypt(h, out.data(), length, iv.empty() ? nullptr : iv.data(), v.ivLength, back.data(),
                           &backLength),
           CM_OK, "CipherDecrypt");
    Expect(t.CipherGetKey(h, readBack.data(), &keyLength), CM_OK, "CipherGetKey");
    Expect(t.CipherExportKey(h, blob.data(), &blobLength), CM_OK, "CipherExportKey");
    Expect(t.CipherSetKey(h, key.data(), v.keyLength), CM_OK, "CipherSetKey");
    // The comparison's answer is the caller's to know; only how it is reached must not vary.
    CM_RESULT same = t.CipherCompare(h, h);
    VALGRIND_MAKE_MEM_DEFINED(&same, sizeof(same));
    Expect(same, 0, "CipherCompare");
    for (Bytes* output : {&out, &back, &readBack, &blob}) Declassify(*output);
    Expect(t.CipherDestroy(h), CM_OK, "CipherDestroy");
  }
}

// Every generator with secret entropy, nonce, personalization and additional input:
// instantiation, generation (whole and partial blocks), reseeding, key generation; in the
// test form, and in the operational form with its continuous tests and health tests.
void Generators() {
  const ExportTable& t = Table();
  struct Variant {
    uint32_t type, size;
  };
  for (const int32_t mode : {CM_MODE_TEST, CM_MODE_OPERATIONAL}) {
    Expect(t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, mode), CM_OK, "ModuleSetAttribute");
    for (const Variant& v : {Variant{CM_DRBG_HASH_SHA1, 160}, {CM_DRBG_HASH_SHA2, 256}, {CM_DRBG_HASH_SHA2, 512},
                             {CM_DRBG_HMAC_SHA1, 160}, {CM_DRBG_HMAC_SHA2, 384}, {CM_DRBG_CTR_AES, 128},
                             {CM_DRBG_CTR_AES, 256}, {CM_DRBG_CTR_AES_DF, 128}, {CM_DRBG_CTR_AES_DF, 256}}) {
      DrbgParameters p{};
      Expect(t.RandomGetParameters(v.type, v.size, &p), CM_OK, "RandomGetParameters");
      const Bytes entropy = Secret(p.MinEntropyLength, 10), nonce = Secret(p.MinNonceLength, 11);
      const Bytes pers = Secret(p.MaxPersonalizationLength < 20 ? p.MaxPersonalizationLength : 20, 12);
      const Bytes adin = Secret(p.MaxAdditionalInputLength < 20 ? p.MaxAdditionalInputLength : 20, 13);
      const Bytes reseed = Secret(p.MinEntropyLength, 14);
      uint32_t size = 0;
      t.RandomCreate(v.type, v.size, entropy.data(), p.MinEntropyLength, nonce.data(), p.MinNonceLength, pers.data(),
                     static_cast<uint32_t>(pers.size()), nullptr, &size, nullptr);
      Bytes buffer(size), out(100), key(32);
      uint32_t keyLength = 32;
      CM_HANDLE h = nullptr;
      Expect(t.RandomCreate(v.type, v.size, entropy.data(), p.MinEntropyLength, nonce.empty() ? nullptr : nonce.data(),
                            p.MinNonceLength, pers.data(), static_cast<uint32_t>(pers.size()), buffer.data(), &size,
                            &h),
             CM_OK, "RandomCreate");
      Expect(t.RandomGenerate(h, adin.data(), static_cast<uint32_t>(adin.size()), 100, out.data(), nullptr), CM_OK,
             "RandomGenerate");
      Expect(t.RandomReseed(h, reseed.data(), p.MinEntropyLength, adin.data(), static_cast<uint32_t>(adin.size())),
             CM_OK, "RandomReseed");
      Expect(t.RandomGenerate(h, nullptr, 0, 7, out.data(), nullptr), CM_OK, "RandomGenerate");
      Expect(t.CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 256, h, key.data(), &keyLength), CM_OK,
             "CipherGenerateKey");
      Declassify(out);
      Declassify(key);
      Expect(t.RandomDestroy(h), CM_OK, "RandomDestroy");
    }
  }
  Expect(t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST), CM_OK, "ModuleSetAttribute");
}

// A test-form generator whose stream is fixed by its (public) entropy, for the keys below.
struct Generator : ferro_test::Generator {
  Generator() : ferro_test::Generator(Table(), CM_DRBG_CTR_AES, 128, Bytes(32, 0x5c)) {
    Expect(result(), CM_OK, "RandomCreate");
  }
};

// RSA decryption (none, PKCS #1 v1.5, OAEP) and signing (PKCS #1 v1.5, PSS, X9.31) of a 1024-bit
// key, run as the module runs them: no blinding. The private numbers (d, p, q, dP, dQ, qInv) are
// marked undefined in the blob before import, so the import, the Montgomery contexts of p and q
// and every private operation see them so; once with all of them (the CRT path) and once from n,
// e and d alone. Ciphertexts, hashes and salts are public; a decrypted message is secret until
// it is returned.
void Rsa() {
  const ExportTable& t = Table();
  Expect(t.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK, "ModuleSetAttribute");
  Bytes generated(2048);
  uint32_t length = static_cast<uint32_t>(generated.size());
  {
    const Generator generator;
    Expect(t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 1024, 65537, generator.handle(), generated.data(), &length), CM_OK,
           "RsaKeyGenerate");
  }
  generated.resize(length);
  uint32_t size = 0;
  t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
  Bytes digestBuffer(size);
  CM_HANDLE sha256 = nullptr;
  Expect(t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, digestBuffer.data(), &size, &sha256), CM_OK, "DigestCreate");
  Bytes hash(32, 0x42), salt(32, 0x43);

  for (const bool crt : {true, false}) {
    // The blob of this form, with its private components marked secret in place.
    ByteBlob whole{generated.data(), length};
    RsaKeyComponents components{};
    Expect(t.RsaKeyBlobParse(&whole, &components), CM_OK, "RsaKeyBlobParse");
    if (!crt) {
      for (int i = CM_RSA_COMPONENT_P; i <= CM_RSA_COMPONENT_QINV; ++i) components.Component[i] = {};
    }
    uint32_t blobLength = 0;
    const ByteBlob none{};
    t.RsaKeyBlobBuild(&components, &none, &blobLength);
    Bytes blob(blobLength);
    const ByteBlob out{blob.data(), blobLength};
    Expect(t.RsaKeyBlobBuild(&components, &out, &blobLength), CM_OK, "RsaKeyBlobBuild");
    Expect(t.RsaKeyBlobParse(&out, &components), CM_OK, "RsaKeyBlobParse");
    for (int i = CM_RSA_COMPONENT_D; i < CM_RSA_COMPONENT_COUNT; ++i) {
      if (i != CM_RSA_COMPONENT_N && components.Component[i].Length != 0) {
        VALGRIND_MAKE_MEM_UNDEFINED(components.Component[i].Data, components.Component[i].Length);
      }
    }
    alignas(8) uint8_t object[CM_RSA_KEY_OBJECT_SIZE];
    uint32_t objectSize = sizeof(object);
    CM_HANDLE key = nullptr;
    Expect(t.RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), blobLength, object, &objectSize, &key), CM_OK,
           "RsaKeyImport");

    for (const uint32_t padding : {CM_RSA_PAD_NONE, CM_RSA_PAD_PKCS1, CM_RSA_PAD_OAEP}) {
      Bytes message(padding == CM_RSA_PAD_NONE ? 128 : 20, 0x44), random(128, 0x45), ciphertext(128), plain(128);
      message[0] = 0;  // below n
      uint32_t randomLength = static_cast<uint32_t>(random.size()), cipherLength = 128, plainLength = 128;
      Expect(t.RsaEncrypt(key, padding, message.data(), static_cast<uint32_t>(message.size()), random.data(),
                          &randomLength, ciphertext.data(), &cipherLength),
             CM_OK, "RsaEncrypt");
      Expect(t.RsaDecrypt(key, padding, ciphertext.data(), cipherLength, plain.data(), &plainLength), CM_OK,
             "RsaDecrypt");
      Declassify(plain);
    }
    for (const uint32_t padding : {CM_RSA_PAD_PKCS1, CM_RSA_PAD_PSS, CM_RSA_PAD_X931}) {
      Bytes signature(128);
      const ByteBlob saltBlob{salt.data(), 32}, hashBlob{hash.data(), 32}, signatureBlob{signature.data(), 128};
      Expect(t.RsaSign(key, padding, padding == CM_RSA_PAD_PSS ? &saltBlob : nullptr, sha256, nullptr, &hashBlob,
                       &signatureBlob, nullptr),
             CM_OK, "RsaSign");
      Declassify(signature);
    }
    Expect(t.RsaKeyDestroy(key), CM_OK, "RsaKeyDestroy");
  }
  Expect(t.DigestDestroy(sha256), CM_OK, "DigestDestroy");
}

// An EC key pair of the curve, generated with a public generator.
struct EcPair {
  explicit EcPair(uint32_t curve) {
    const ExportTable& t = Table();
    uint32_t size = sizeof(params);
    Expect(t.EcParamsCreate(CM_EC_KEY_TYPE, curve, params, &size, &paramsHandle), CM_OK, "EcParamsCreate");
  }
  ~EcPair() { Expect(Table().EcParamsDestroy(paramsHandle), CM_OK, "EcParamsDestroy"); }
  CM_HANDLE Generate(uint8_t* object, const Generator& generator) {
    uint32_t size = CM_EC_KEY_SIZE;
    CM_HANDLE key = nullptr;
    Expect(Table().EcKeyGenerate(paramsHandle, generator.handle(), object, &size, &key), CM_OK, "EcKeyGenerate");
    return key;
  }
  uint8_t params[CM_EC_PARAMS_SIZE];
  CM_HANDLE paramsHandle = nullptr;
};

constexpr uint32_t kEcCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};

// The EC multiplications tell where the reduced scalar becomes secret (a generated key's comes
// from the generator as ordinary data) and what the contract publishes: the public point, and
// whether the product is at infinity (the call's answer).
class ObservedEcSecrets {
 public:
  ObservedEcSecrets() { cm::ec::testing::ObserveSecrets(&kObserver); }
  ~ObservedEcSecrets() { cm::ec::testing::ObserveSecrets(nullptr); }

 private:
  static constexpr cm::ec::testing::SecretObserver kObserver{
      [](const void* data, size_t length) { VALGRIND_MAKE_MEM_UNDEFINED(data, length); },
      [](const void* data, size_t length) { VALGRIND_MAKE_MEM_DEFINED(data, length); }};
};

// ECDH on every curve with the private scalar secret: each key is imported from a container
// whose scalar bytes are marked undefined; the peer's point is public, the shared secret secret
// until it is returned.
void Ecdh() {
  const ExportTable& t = Table();
  const ObservedEcSecrets observed;
  for (const uint32_t curve : kEcCurves) {
    EcPair pair(curve);
    // Two generated keys: the peer's public point, and our pair as a container.
    alignas(16) uint8_t peer[CM_EC_KEY_SIZE], own[CM_EC_KEY_SIZE];
    CM_HANDLE peerKey = nullptr, ownKey = nullptr;
    Bytes point(49), container(2 * 49 + CM_EC_CONTAINER_OVERHEAD);
    uint32_t pointLength = static_cast<uint32_t>(point.size()), containerLength = static_cast<uint32_t>(container.size());
    {
      const Generator generator;
      peerKey = pair.Generate(peer, generator);
      ownKey = pair.Generate(own, generator);
    }
    Expect(t.EcKeyGetPublicKey(peerKey, point.data(), &pointLength), CM_OK, "EcKeyGetPublicKey");
    Expect(t.EcKeyExport(ownKey, CM_EC_EXPORT_PAIR, container.data(), &containerLength), CM_OK, "EcKeyExport");
    Expect(t.EcKeyDestroy(peerKey), CM_OK, "EcKeyDestroy");
    Expect(t.EcKeyDestroy(ownKey), CM_OK, "EcKeyDestroy");

    EcKeyContainerHeader header;
    std::memcpy(&header, container.data(), sizeof(header));
    VALGRIND_MAKE_MEM_UNDEFINED(container.data() + sizeof(header) + header.PublicLength, header.PrivateLength);
    uint32_t size = CM_EC_KEY_SIZE;
    Expect(t.EcKeyImport(container.data(), containerLength, own, &size, &ownKey), CM_OK, "EcKeyImport");
    Bytes secret(48);
    uint32_t secretLength = static_cast<uint32_t>(secret.size());
    Expect(t.EcdhDerive(ownKey, point.data(), pointLength, secret.data(), &secretLength), CM_OK, "EcdhDerive");
    Declassify(secret);
    Expect(t.EcKeyDestroy(ownKey), CM_OK, "EcKeyDestroy");
  }
}

// EC key generation on every curve: the drawn scalar, reduced, is secret from where the
// multiplication takes it (the draw itself, a rejection sampling over the generator's output,
// is ordinary data here). Several keys a curve, so that scalars of different values run.
void EcKeyGeneration() {
  const ExportTable& t = Table();
  const ObservedEcSecrets observed;
  for (const uint32_t curve : kEcCurves) {
    EcPair pair(curve);
    const Generator generator;
    for (int i = 0; i < 3; ++i) {
      alignas(16) uint8_t object[CM_EC_KEY_SIZE];
      const CM_HANDLE key = pair.Generate(object, generator);
      Expect(t.EcKeyDestroy(key), CM_OK, "EcKeyDestroy");
    }
  }
}

// The AES implementations the cipher check runs on, by the names of its command line.
std::optional<cm::ossl::AesPath> AesPathNamed(const std::string& name) {
  using cm::ossl::AesPath;
  if (name == "portable-aes") return AesPath::Portable;
  if (name == "aes-ni") return AesPath::AesNi;
  if (name == "vaes256") return AesPath::Vaes256;
  if (name == "vaes512") return AesPath::Vaes512;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "";
  if (Table().ModuleInitialize() != CM_OK) return 2;
  if (path == "keccak") {
    Keccak();
  } else if (path == "hmac") {
    Hmac();
  } else if (const std::optional<cm::ossl::AesPath> aes = AesPathNamed(path)) {
    // A path the processor (as Valgrind presents it) lacks cannot run here: said, not failed.
    if (!cm::ossl::testing::ForceAesPath(*aes)) {
      std::printf("no %s on this processor: nothing to check\n", path.c_str());
      return 0;
    }
    Ciphers();
  } else if (path == "generators") {
    Generators();
  } else if (path == "rsa") {
    Rsa();
  } else if (path == "ecdh") {
    Ecdh();
  } else if (path == "ec-keygen") {
    EcKeyGeneration();
  } else {
    std::fprintf(stderr, "usage: ct_check keccak|hmac|aes-ni|vaes256|vaes512|generators|portable-aes|rsa|ecdh|ec-keygen\n");
    return 2;
  }
  return g_failures == 0 ? 0 : 1;
}
