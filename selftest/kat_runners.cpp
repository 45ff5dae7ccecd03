#include "selftest/kat_runners.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/bytes.h"
#include "core/module_memory.h"
#include "random/drbg_kat.h"

namespace cm::selftest {
namespace {

using core::Length32;
using core::ModuleBuffer;

#ifdef FERRO_TEST_HOOKS
const ByteSpan* g_corruptedValue = nullptr;
const RsaKatVector* g_rsaFaultVector = nullptr;
testing::RsaVerifyFault g_rsaFault = testing::RsaVerifyFault::kNone;

bool HasRsaFault(const RsaKatVector& vector, testing::RsaVerifyFault fault) {
  return g_rsaFaultVector == &vector && g_rsaFault == fault;
}
#endif

// Success words (CM_S_FALSE among them: an empty digest update) let a test go on.
constexpr bool Failed(CM_RESULT result) { return result < 0; }

// A test's result once its object is destroyed: its own failure first, then the destroy's.
CM_RESULT FirstFailure(CM_RESULT result, CM_RESULT destroyed) {
  if (Failed(result)) return result;
  return Failed(destroyed) ? destroyed : CM_OK;
}

// Whether the `length` bytes at `output` are the expected value.
bool Matches(const ByteSpan& expected, const uint8_t* output, size_t length) {
  if (length != expected.size()) return false;
  if (length == 0) return true;
  bool same = std::memcmp(output, expected.data(), length) == 0;
#ifdef FERRO_TEST_HOOKS
  if (&expected == g_corruptedValue) {
    same = (output[0] ^ 1u) == expected[0] && std::memcmp(output + 1, expected.data() + 1, length - 1) == 0;
  }
#endif
  return same;
}

// A constant input as the RSA entry points take it; they never write through it.
ByteBlob ToBlob(const ByteSpan& bytes) { return {const_cast<uint8_t*>(bytes.data()), Length32(bytes)}; }

// An object under test, made in two calls as every client makes it: the size query, which
// must answer CM_E_BUFFER_TOO_SMALL, then the create call in a buffer of that size from module
// memory. The object is destroyed before its buffer is wiped and freed, however the test ends.
class TestObject {
 public:
  explicit TestObject(CM_RESULT(CM_CALL* destroy)(CM_HANDLE)) : destroy_(destroy) {}
  TestObject(const TestObject&) = delete;
  TestObject& operator=(const TestObject&) = delete;
  ~TestObject() { Destroy(); }

  // `create(buffer, &size, &handle)` calls the family's create entry point.
  template <typename CreateCall>
  CM_RESULT Create(const CreateCall& create) {
    uint32_t size = 0;
    CM_HANDLE handle = nullptr;
    const CM_RESULT query = create(nullptr, &size, &handle);
    if (query != CM_E_BUFFER_TOO_SMALL) return Failed(query) ? query : CM_E_UNEXPECTED;
    buffer_.emplace(size);
    if (buffer_->data() == nullptr) return CM_E_OUT_OF_MEMORY;
    const CM_RESULT created = create(buffer_->data(), &size, &handle);
    if (Failed(created)) return created;
    handle_ = handle;
    return CM_OK;
  }

  CM_HANDLE handle() const { return handle_; }

  // Destroys the object once; the destroy call's result.
  CM_RESULT Destroy() {
    if (handle_ == nullptr) return CM_OK;
    const CM_RESULT result = destroy_(handle_);
    handle_ = nullptr;
    return result;
  }

 private:
  CM_RESULT(CM_CALL* destroy_)(CM_HANDLE);
  std::optional<ModuleBuffer> buffer_;  // declared before the handle: released after the object
  CM_HANDLE handle_ = nullptr;
};

// A fresh object keyed with the vector's key, both directions, then the destroy.
CM_RESULT RunCipherVector(const ExportTable& t, const CipherKatConfig& row, const CipherKatVector& vector) {
  TestObject cipher(t.CipherDestroy);
  CM_RESULT result = cipher.Create([&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
    return t.CipherCreate(row.algorithm, row.mode, row.keyBits, vector.key.data(), Length32(vector.key),
                                   buffer, size, handle);
  });
  if (Failed(result)) return result;
  ModuleBuffer output(std::max(vector.plaintext.size(), vector.ciphertext.size()));
  if (output.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  uint32_t length = Length32(vector.ciphertext);
  result = t.CipherEncrypt(cipher.handle(), vector.plaintext.data(), Length32(vector.plaintext),
                                    vector.iv.data(), Length32(vector.iv), output.data(), &length);
  if (!Failed(result) && !Matches(vector.ciphertext, output.data(), length)) result = CM_E_MISMATCH;
  if (!Failed(result)) {
    length = Length32(vector.plaintext);
    result = t.CipherDecrypt(cipher.handle(), vector.ciphertext.data(), Length32(vector.ciphertext),
                                      vector.iv.data(), Length32(vector.iv), output.data(), &length);
    if (!Failed(result) && !Matches(vector.plaintext, output.data(), length)) result = CM_E_MISMATCH;
  }
  return FirstFailure(result, cipher.Destroy());
}

CM_RESULT RunDigestVector(const ExportTable& t, CM_HANDLE digest, const DigestKatVector& vector, bool first) {
  CM_RESULT result = first ? CM_OK : t.DigestReset(digest);
  if (!Failed(result)) result = t.DigestUpdate(digest, vector.message.data(), Length32(vector.message));
  if (Failed(result)) return result;
  ModuleBuffer output(vector.digest.size());
  if (output.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  result = t.DigestFinal(digest, output.data(), static_cast<int32_t>(vector.digest.size()));
  if (Failed(result)) return result;
  return Matches(vector.digest, output.data(), output.size()) ? CM_OK : CM_E_MISMATCH;
}

CM_RESULT RunHmacVector(const ExportTable& t, CM_HANDLE mac, const HmacKatVector& vector, bool first) {
  CM_RESULT result =
      first ? CM_OK : t.MacInit(mac, vector.key.data(), static_cast<int32_t>(vector.key.size()));
  if (!Failed(result)) result = t.MacUpdate(mac, vector.message.data(), Length32(vector.message));
  if (Failed(result)) return result;
  ModuleBuffer output(vector.mac.size());
  if (output.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  result = t.MacFinal(mac, output.data(), static_cast<int32_t>(vector.mac.size()));
  if (Failed(result)) return result;
  return Matches(vector.mac, output.data(), output.size()) ? CM_OK : CM_E_MISMATCH;
}


// A key object from the modulus and one exponent only (a private key without CRT components,
// or a public key), through a key blob in module memory as a client would build it.
CM_RESULT ImportRsaKey(const ExportTable& t, const RsaKatVector& vector, uint32_t component, const ByteSpan& exponent, TestObject& key) {
  RsaKeyComponents components{};
  components.ModulusBits = 8 * Length32(vector.modulus);
  components.Component[CM_RSA_COMPONENT_N] = ToBlob(vector.modulus);
  components.Component[component] = ToBlob(exponent);
  uint32_t length = 0;
  const ByteBlob none{nullptr, 0};
  const CM_RESULT query = t.RsaKeyBlobBuild(&components, &none, &length);
  if (query != CM_E_BUFFER_TOO_SMALL) return Failed(query) ? query : CM_E_UNEXPECTED;
  ModuleBuffer blob(length);
  if (blob.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  const ByteBlob output{blob.data(), length};
  if (const CM_RESULT built = t.RsaKeyBlobBuild(&components, &output, &length); Failed(built)) return built;
  return key.Create([&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
    return t.RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), length, buffer, size, handle);
  });
}

// The signature with the vector's salt, which makes it deterministic; the private key is
// destroyed before the comparison.
CM_RESULT RunRsaSign(const ExportTable& t, const RsaKatConfig& row, const RsaKatVector& vector, CM_HANDLE digest) {
  ModuleBuffer signature(vector.signature.size());
  if (signature.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  uint32_t signatureLength = 0;
  TestObject key(t.RsaKeyDestroy);
  CM_RESULT result = ImportRsaKey(t, vector, CM_RSA_COMPONENT_D, vector.privateExponent, key);
  if (!Failed(result)) {
    const ByteBlob salt = ToBlob(vector.salt), hash = ToBlob(vector.hash);
    const ByteBlob output{signature.data(), Length32(vector.signature)};
    result = t.RsaSign(key.handle(), row.padding, &salt, digest, nullptr, &hash, &output, &signatureLength);
  }
  result = FirstFailure(result, key.Destroy());
  if (Failed(result)) return result;
  return Matches(vector.signature, signature.data(), signatureLength) ? CM_OK : CM_E_MISMATCH;
}

// The expected signature must verify against the hash and be refused for the hash with the
// lowest bit of its first byte flipped: exactly CM_E_INVALID_SIGNATURE, anything else (success
// included) is CM_E_UNEXPECTED.
CM_RESULT RunRsaVerify(const ExportTable& t, const RsaKatConfig& row, const RsaKatVector& vector, CM_HANDLE digest, CM_HANDLE key) {
  const int32_t saltLength = static_cast<int32_t>(vector.salt.size());
  const ByteBlob hash = ToBlob(vector.hash);
  ByteBlob signature = ToBlob(vector.signature);
#ifdef FERRO_TEST_HOOKS
  ModuleBuffer broken(vector.signature.size());
  if (HasRsaFault(vector, testing::RsaVerifyFault::kSignature) && broken.data() != nullptr && !vector.signature.empty()) {
    std::memcpy(broken.data(), vector.signature.data(), broken.size());
    broken.data()[broken.size() - 1] ^= 1;
    signature.Data = broken.data();
  }
#endif
  if (const CM_RESULT r = t.RsaVerify(key, row.padding, saltLength, digest, nullptr, &hash, &signature); Failed(r)) {
    return r;
  }
  ModuleBuffer altered(vector.hash.size());
  if (altered.data() == nullptr) return CM_E_OUT_OF_MEMORY;
  if (!vector.hash.empty()) {
    std::memcpy(altered.data(), vector.hash.data(), altered.size());
    altered.data()[0] ^= 1;
  }
#ifdef FERRO_TEST_HOOKS
  if (HasRsaFault(vector, testing::RsaVerifyFault::kUnalteredHash) && !vector.hash.empty()) altered.data()[0] ^= 1;
#endif
  const ByteBlob alteredHash{altered.data(), Length32(vector.hash)};
  const CM_RESULT refused = t.RsaVerify(key, row.padding, saltLength, digest, nullptr, &alteredHash, &signature);
  return refused == CM_E_INVALID_SIGNATURE ? CM_OK : CM_E_UNEXPECTED;
}

CM_RESULT RunRsaVector(const ExportTable& t, const RsaKatConfig& row, const RsaKatVector& vector, CM_HANDLE digest) {
  if (const CM_RESULT signed_ = RunRsaSign(t, row, vector, digest); Failed(signed_)) return signed_;
  TestObject key(t.RsaKeyDestroy);
  CM_RESULT result = ImportRsaKey(t, vector, CM_RSA_COMPONENT_E, vector.publicExponent, key);
  if (!Failed(result)) result = RunRsaVerify(t, row, vector, digest, key.handle());
  return FirstFailure(result, key.Destroy());
}

}  // namespace

CM_RESULT RunCipherKats(const ExportTable& t) {
  for (const CipherKatConfig& row : kCipherKats) {
    for (const CipherKatVector& vector : row.vectors) {
      if (const CM_RESULT result = RunCipherVector(t, row, vector); Failed(result)) return result;
    }
  }
  return CM_OK;
}

// One object per row, reset between its vectors.
CM_RESULT RunDigestKats(const ExportTable& t) {
  for (const DigestKatConfig& row : kDigestKats) {
    TestObject object(t.DigestDestroy);
    CM_RESULT result = object.Create([&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
      return t.DigestCreate(static_cast<int32_t>(row.family), static_cast<int32_t>(row.bits), buffer, size,
                                  handle);
    });
    for (size_t i = 0; !Failed(result) && i < row.vectors.size(); ++i) {
      result = RunDigestVector(t, object.handle(), row.vectors[i], i == 0);
    }
    if (const CM_RESULT r = FirstFailure(result, object.Destroy()); r != CM_OK) return r;
  }
  return CM_OK;
}

// One object per row, keyed with the first vector's key and re-keyed for the others.
CM_RESULT RunHmacKats(const ExportTable& t) {
  for (const HmacKatConfig& row : kHmacKats) {
    if (row.vectors.empty()) continue;
    const ByteSpan& key = row.vectors.front().key;
    TestObject object(t.MacDestroy);
    CM_RESULT result = object.Create([&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
      return t.MacCreate(static_cast<int32_t>(row.family), static_cast<int32_t>(row.variant),
                               static_cast<int32_t>(row.bits), key.data(), static_cast<int32_t>(key.size()), buffer,
                               size, handle);
    });
    for (size_t i = 0; !Failed(result) && i < row.vectors.size(); ++i) {
      result = RunHmacVector(t, object.handle(), row.vectors[i], i == 0);
    }
    if (const CM_RESULT r = FirstFailure(result, object.Destroy()); r != CM_OK) return r;
  }
  return CM_OK;
}

// An unkeyed HMAC object: the derivation keys it with the password.
CM_RESULT RunPbkdf2Kat(const ExportTable& t) {
  const Pbkdf2KatVector& kat = kPbkdf2Kat;
  TestObject object(t.MacDestroy);
  CM_RESULT result = object.Create([&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
    return t.MacCreate(static_cast<int32_t>(kat.family), static_cast<int32_t>(kat.variant),
                             static_cast<int32_t>(kat.bits), nullptr, 0, buffer, size, handle);
  });
  if (Failed(result)) return result;
  uint8_t output[kPbkdf2KatMaxOutput];
  if (kat.derivedKey.size() > sizeof(output)) result = CM_E_INVALID_ARGUMENT;
  if (!Failed(result)) {
    result = t.MacDerivePbkdf2(object.handle(), reinterpret_cast<const char*>(kat.password.data()),
                                     static_cast<int32_t>(kat.password.size()), kat.salt.data(),
                                     static_cast<int32_t>(kat.salt.size()), static_cast<int32_t>(kat.iterations),
                                     output, static_cast<int32_t>(kat.derivedKey.size()));
  }
  if (!Failed(result) && !Matches(kat.derivedKey, output, kat.derivedKey.size())) result = CM_E_MISMATCH;
  core::SecureZero(output, sizeof(output));
  return FirstFailure(result, object.Destroy());
}

// The row's digest object names the hash of every signature operation.
CM_RESULT RunRsaKats(const ExportTable& t) {
  for (const RsaKatConfig& row : kRsaKats) {
    TestObject digest(t.DigestDestroy);
    CM_RESULT result = digest.Create([&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
      return t.DigestCreate(static_cast<int32_t>(row.digestFamily), static_cast<int32_t>(row.digestBits), buffer,
                                  size, handle);
    });
    for (size_t i = 0; !Failed(result) && i < row.vectors.size(); ++i) {
      result = RunRsaVector(t, row, row.vectors[i], digest.handle());
    }
    if (const CM_RESULT r = FirstFailure(result, digest.Destroy()); r != CM_OK) return r;
  }
  return CM_OK;
}

CM_RESULT RunGeneratorKats(const ExportTable&) { return random::RunDrbgKats(); }

#ifdef FERRO_TEST_HOOKS
namespace testing {
void CorruptExpectedValue(const ByteSpan* expected) { g_corruptedValue = expected; }
void BreakRsaVerification(const RsaKatVector* vector, RsaVerifyFault fault) {
  g_rsaFaultVector = vector;
  g_rsaFault = fault;
}
}  // namespace testing
#endif

}  // namespace cm::selftest
