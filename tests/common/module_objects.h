// Objects of the module made as a client makes them: the create call asked for the size first
// (a null buffer), then given a buffer of that size; destroy when the object goes. The host and
// DLL tests, the fuzz targets and the side-by-side cases (tools/compare) reach the module through
// an ExportTable; unit tests that link the random layer itself pass its entry points to
// Generator.
//
// The buffer is a heap block of exactly the size the query named, so that AddressSanitizer
// watches the first byte past it; new[] aligns it for every record the module writes. An object
// is bound to its buffer's address (a moved copy is refused), so these neither copy nor move.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ferrolib.h"

namespace ferro_test {

class ModuleObject {
 public:
  ModuleObject(const ModuleObject&) = delete;
  ModuleObject& operator=(const ModuleObject&) = delete;
  ~ModuleObject() { Destroy(); }

  CM_HANDLE handle() const { return handle_; }
  uint8_t* buffer() const { return buffer_.get(); }
  uint32_t size() const { return size_; }
  // The size query's answer (CM_E_BUFFER_TOO_SMALL when it named a size) and the create call's.
  CM_RESULT query() const { return query_; }
  CM_RESULT result() const { return result_; }
  bool ok() const { return result_ == CM_OK; }

  // Destroys the object now: the destroy call's answer, or CM_OK when there is no object.
  CM_RESULT Destroy() {
    const CM_HANDLE handle = handle_;
    handle_ = nullptr;
    return handle != nullptr ? destroy_(handle) : CM_OK;
  }

 protected:
  // `create(buffer, &size, &handle)` is the family's create call with its other arguments bound.
  template <typename Create>
  ModuleObject(CM_RESULT(CM_CALL* destroy)(CM_HANDLE), Create create) : destroy_(destroy) {
    query_ = create(nullptr, &size_, nullptr);
    buffer_.reset(new uint8_t[size_]());
    result_ = create(buffer_.get(), &size_, &handle_);
    if (result_ != CM_OK) handle_ = nullptr;
  }

 private:
  CM_RESULT(CM_CALL* destroy_)(CM_HANDLE);
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t size_ = 0;
  CM_HANDLE handle_ = nullptr;
  CM_RESULT query_ = CM_E_UNEXPECTED, result_ = CM_E_UNEXPECTED;
};

// Pointer and 32-bit length of a run as the entry points take them; an empty run is null.
inline const uint8_t* Ptr(const std::vector<uint8_t>& bytes) { return bytes.empty() ? nullptr : bytes.data(); }
inline uint32_t Len(const std::vector<uint8_t>& bytes) { return static_cast<uint32_t>(bytes.size()); }

class Digest : public ModuleObject {
 public:
  Digest(const ExportTable& t, int32_t family, int32_t bits)
      : ModuleObject(t.DigestDestroy, [&t, family, bits](void* buffer, uint32_t* size, CM_HANDLE* handle) {
          return t.DigestCreate(family, bits, buffer, size, handle);
        }) {}
};

class Mac : public ModuleObject {
 public:
  Mac(const ExportTable& t, int32_t family, int32_t bits, const std::vector<uint8_t>& key)
      : ModuleObject(t.MacDestroy, [&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
          return t.MacCreate(family, 0, bits, Ptr(key), static_cast<int32_t>(key.size()), buffer, size, handle);
        }) {}
};

// An AES object of `mode` and `bits`, keyed with `key` (keyless when it is empty).
class Cipher : public ModuleObject {
 public:
  Cipher(const ExportTable& t, uint32_t mode, uint32_t bits, const std::vector<uint8_t>& key)
      : ModuleObject(t.CipherDestroy, [&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
          return t.CipherCreate(CM_CIPHER_ALG_AES, mode, bits, Ptr(key), Len(key), buffer, size,
                                handle);
        }) {}
};

// A generator instantiated from the caller's inputs, in the form the module's operating mode
// gives new generators. With fixed inputs its stream is fixed too: the tests draw keys from it
// that every run sees alike.
class Generator : public ModuleObject {
 public:
  Generator(PFN_RandomCreate create, PFN_RandomDestroy destroy, uint32_t type, uint32_t size,
            const std::vector<uint8_t>& entropy, const std::vector<uint8_t>& nonce = {}, const std::vector<uint8_t>& pers = {})
      : ModuleObject(destroy, [&](void* buffer, uint32_t* bufferSize, CM_HANDLE* handle) {
          return create(type, size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), Ptr(pers), Len(pers), buffer,
                        bufferSize, handle);
        }) {}
  Generator(const ExportTable& t, uint32_t type, uint32_t size, const std::vector<uint8_t>& entropy,
            const std::vector<uint8_t>& nonce = {}, const std::vector<uint8_t>& pers = {})
      : Generator(t.RandomCreate, t.RandomDestroy, type, size, entropy, nonce, pers) {}
};

// A key object imported from an RSA key blob (RSA needs an allocation mode other than the
// restricted one).
class RsaKey : public ModuleObject {
 public:
  RsaKey(const ExportTable& t, const std::vector<uint8_t>& blob, uint32_t defaultPadding = 0)
      : ModuleObject(t.RsaKeyDestroy, [&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
          return t.RsaKeyImport(CM_RSA_KEY_TYPE, defaultPadding, Ptr(blob), Len(blob), buffer, size,
                                handle);
        }) {}
};

// The blob of some of `full`'s numbers, built through the table.
inline std::vector<uint8_t> RsaBlobOf(const ExportTable& t, const std::vector<uint8_t>& full,
                                      const std::vector<int>& keep) {
  RsaKeyComponents all{};
  const ByteBlob in{const_cast<uint8_t*>(full.data()), static_cast<uint32_t>(full.size())};
  if (t.RsaKeyBlobParse(&in, &all) != CM_OK) return {};
  RsaKeyComponents some{};
  some.ModulusBits = all.ModulusBits;
  for (int i : keep) some.Component[i] = all.Component[i];
  std::vector<uint8_t> blob(full.size());
  uint32_t length = static_cast<uint32_t>(blob.size());
  const ByteBlob out{blob.data(), length};
  if (t.RsaKeyBlobBuild(&some, &out, &length) != CM_OK) return {};
  blob.resize(length);
  return blob;
}

class EcParams : public ModuleObject {
 public:
  EcParams(const ExportTable& t, uint32_t curve)
      : ModuleObject(t.EcParamsDestroy, [&t, curve](void* buffer, uint32_t* size, CM_HANDLE* handle) {
          return t.EcParamsCreate(CM_EC_KEY_TYPE, curve, buffer, size, handle);
        }) {}
};

// An EC key object: generated on the curve of `params` from the generator `drbg`, or imported
// from a key container.
class EcKey : public ModuleObject {
 public:
  EcKey(const ExportTable& t, CM_HANDLE params, CM_HANDLE drbg)
      : ModuleObject(t.EcKeyDestroy, [&t, params, drbg](void* buffer, uint32_t* size, CM_HANDLE* handle) {
          return t.EcKeyGenerate(params, drbg, buffer, size, handle);
        }) {}
  EcKey(const ExportTable& t, const std::vector<uint8_t>& container)
      : ModuleObject(t.EcKeyDestroy, [&](void* buffer, uint32_t* size, CM_HANDLE* handle) {
          return t.EcKeyImport(Ptr(container), Len(container), buffer, size, handle);
        }) {}
};

}  // namespace ferro_test
