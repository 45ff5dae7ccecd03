// Damaged RSA key objects (fuzz/damage.h): a 1024-bit key with all eight numbers, its public
// half (n, e) and its private half without the CRT numbers (n, d), built with the key's
// OAEP default. The record's material word is sealed to the record: a damaged word that no
// longer opens leaves the key's numbers beyond any destroy, lost to the damage by design, so
// the objects are built with the leak check paused (tests/common/leak_check.h).
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>

#include "core/context_buffer.h"
#include "fuzz/damage.h"
#include "rsa/rsa_key.h"
#include "tests/common/leak_check.h"

namespace {

using namespace ferro_fuzz;

constexpr uint32_t kBits = 1024, kBytes = kBits / 8;
constexpr uint32_t kHalves[] = {CM_RSA_EXPORT_CRT, CM_RSA_EXPORT_PUBLIC, CM_RSA_EXPORT_PRIVATE};

// The variant's blob, exported from the fixed key pair.
const Bytes& Blob(size_t variant) {
  // Blob() keeps one cached blob per variant, filled on the first request and returned as-is
  // afterwards; a cached blob is never empty, because the size query must answer
  // CM_E_BUFFER_TOO_SMALL first.
  static Bytes blobs[std::size(kHalves)];
  Bytes& blob = blobs[variant];
  if (!blob.empty()) return blob;
  // The fixed pair is imported once into a temporary object, sized to CM_RSA_KEY_OBJECT_SIZE (204
  // bytes), only so that the chosen half can be exported from it.
  const Bytes& pair = RsaKeyPairBlob(kBits);
  Bytes object(CM_RSA_KEY_OBJECT_SIZE);
  uint32_t size = CM_RSA_KEY_OBJECT_SIZE, length = 0;
  CM_HANDLE key = nullptr;
  const ExportTable& t = Table();
  if (t.RsaKeyImport(CM_RSA_KEY_TYPE, CM_RSA_PAD_OAEP, pair.data(), Len(pair), object.data(), &size, &key) != CM_OK ||
      t.RsaKeyExport(key, kHalves[variant], nullptr, &length) != CM_E_BUFFER_TOO_SMALL) {
    Fail("the key pair does not import");
  }
  blob.resize(length);
  // The temporary key is destroyed right after its export; any failure here ends the run through
  // Fail.
  if (t.RsaKeyExport(key, kHalves[variant], blob.data(), &length) != CM_OK || t.RsaKeyDestroy(key) != CM_OK) {
    Fail("the key pair does not export");
  }
  return blob;
}

// Digest objects naming the signature hashes: SHA-256 and SHA-1.
CM_HANDLE Digest(bool sha1) {
  // Digest() has one slot for SHA-256 (index 0) and one for SHA-1 (index 1). The buffers are
  // static and never resized after creation, because a digest object is bound to its buffer's
  // address; the handles are cached and never destroyed.
  static Bytes buffers[2];
  static CM_HANDLE handles[2] = {};
  CM_HANDLE& handle = handles[sha1];
  if (handle != nullptr) return handle;
  const int32_t family = sha1 ? CM_DIGEST_FAMILY_SHA1 : CM_DIGEST_FAMILY_SHA2, bits = sha1 ? 160 : 256;
  uint32_t size = 0;
  // This is the size query: the result is not checked, and only the size written back is used.
  Table().DigestCreate(family, bits, nullptr, &size, nullptr);
  buffers[sha1].resize(size);
  if (Table().DigestCreate(family, bits, buffers[sha1].data(), &size, &handle) != CM_OK) Fail("no digest object");
  return handle;
}

class RsaKeySubject final : public DamageSubject {
 public:
  size_t Variants() const override { return std::size(kHalves); }
  void Prepare(size_t) override { AllowRsa(); }
  uint32_t Size(size_t) override { return CM_RSA_KEY_OBJECT_SIZE; }
  // Build() imports the cached blob into the caller's buffer and returns a null handle when the
  // import is refused.
  CM_HANDLE Build(size_t variant, uint8_t* buffer) override {
    const Bytes& blob = Blob(variant);
    uint32_t size = CM_RSA_KEY_OBJECT_SIZE;
    CM_HANDLE handle = nullptr;
    // The pause lasts until Build returns, so it covers only the import.
    ferro_test::LeakCheckPaused pause;
    if (Table().RsaKeyImport(CM_RSA_KEY_TYPE, CM_RSA_PAD_OAEP, blob.data(), Len(blob), buffer, &size, &handle) != CM_OK) {
      return nullptr;
    }
    return handle;
  }
  size_t Calls() const override { return std::size(kNames); }
  const char* CallName(size_t call) const override { return kNames[call]; }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, FuzzedDataProvider& in) override {
    const ExportTable& t = Table();
    // The padding is drawn before every call, destroy included, so each call reads the same input
    // prefix. The range 0 to 7 covers 0 (the key's default, OAEP here), the defined paddings and
    // the undefined values 3 and 7.
    const uint32_t padding = in.ConsumeIntegralInRange<uint32_t>(0, 7);
    switch (call) {
      case 0: {
        // The value gets its own allocation of exactly four bytes, so a write past it lands
        // outside that allocation.
        const auto value = std::make_unique<int32_t>();
        return t.RsaKeyGetInfo(handle, padding, in.ConsumeIntegralInRange<uint32_t>(0, 5), value.get());
      }
      case 1:
      case 2: {
        const uint32_t type = in.ConsumeIntegralInRange<uint32_t>(0, 5);
        // The output capacity runs from 0 to 700 bytes.
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, 700));
        const auto length = std::make_unique<uint32_t>(Len(out));
        // MaybeNull yields a const pointer, so the cast is what lets it be passed as an output.
        uint8_t* const target = const_cast<uint8_t*>(MaybeNull(in, out));
        return call == 1 ? t.RsaKeyExport(handle, type, target, length.get())
                         : t.RsaKeyExportContainer(handle, type, target, length.get());
      }
      case 3: {
        // The message can be up to 136 bytes (kBytes + 8), eight past the modulus; the padding
        // random can be up to 128 bytes.
        const Bytes message = TakeUpTo(in, kBytes + 8), random = TakeUpTo(in, kBytes);
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, kBytes + 8));
        const auto randomLength = std::make_unique<uint32_t>(Len(random));
        const auto outLength = std::make_unique<uint32_t>(Len(out));
        return t.RsaEncrypt(handle, padding, MaybeNull(in, message), Len(message), MaybeNull(in, random),
                            randomLength.get(), const_cast<uint8_t*>(MaybeNull(in, out)), outLength.get());
      }
      case 4: {
        const Bytes cipher = TakeUpTo(in, kBytes + 8);
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, kBytes + 8));
        const auto outLength = std::make_unique<uint32_t>(Len(out));
        return t.RsaDecrypt(handle, padding, MaybeNull(in, cipher), Len(cipher),
                            const_cast<uint8_t*>(MaybeNull(in, out)), outLength.get());
      }
      case 5:
      case 6: {
        // The signature hash is SHA-1 or SHA-256; the MGF digest is either null or one of the same
        // two cached objects.
        const CM_HANDLE digest = Digest(in.ConsumeBool());
        const CM_HANDLE mgf = in.ConsumeBool() ? Digest(in.ConsumeBool()) : nullptr;
        const Bytes hashValue = TakeUpTo(in, 40);
        const auto hash = std::make_unique<ByteBlob>(ByteBlob{const_cast<uint8_t*>(MaybeNull(in, hashValue)), Len(hashValue)});
        if (call == 6) {
          const Bytes signatureValue = TakeUpTo(in, kBytes + 8);
          const auto signature = std::make_unique<ByteBlob>(
              ByteBlob{const_cast<uint8_t*>(MaybeNull(in, signatureValue)), Len(signatureValue)});
          // The salt length runs from -2 to 40, so negative lengths are tried as well.
          return t.RsaVerify(handle, padding, in.ConsumeIntegralInRange<int32_t>(-2, 40), digest, mgf, hash.get(),
                             signature.get());
        }
        const Bytes saltValue = TakeUpTo(in, 40);
        const auto salt = std::make_unique<ByteBlob>(ByteBlob{const_cast<uint8_t*>(MaybeNull(in, saltValue)), Len(saltValue)});
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, kBytes + 8));
        const auto signature = std::make_unique<ByteBlob>(ByteBlob{const_cast<uint8_t*>(MaybeNull(in, out)), Len(out)});
        const auto length = std::make_unique<uint32_t>();
        // The salt and the length pointer are each passed as null on one input bit.
        return t.RsaSign(handle, padding, in.ConsumeBool() ? salt.get() : nullptr, digest, mgf, hash.get(),
                         signature.get(), in.ConsumeBool() ? length.get() : nullptr);
      }
      // Call 7 ("RsaKeyDestroy") and any higher index destroy the key.
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return Table().RsaKeyDestroy(handle); }
  // The record lies where the pristine header's inner word says; a material word that
  // changed and still matches its seal there is forged.
  bool Forged(const uint8_t* object, const uint8_t* pristine) const override {
    using cm::rsa::RsaKeyHeader, cm::rsa::RsaKeyRecord;
    const RsaKeyRecord* record;
    // The pristine header's inner field holds the record's address, which is copied out as a
    // pointer value.
    std::memcpy(&record, pristine + offsetof(RsaKeyHeader, inner), sizeof(record));
    // The record's offset inside the object buffer; the same offset is then read in both the
    // damaged copy and the pristine copy.
    const size_t at = reinterpret_cast<const uint8_t*>(record) - object;
    const void *material, *original;
    uint64_t seal;
    std::memcpy(&material, object + at + offsetof(RsaKeyRecord, material), sizeof(material));
    std::memcpy(&seal, object + at + offsetof(RsaKeyRecord, seal), sizeof(seal));
    std::memcpy(&original, pristine + at + offsetof(RsaKeyRecord, material), sizeof(original));
    // A material word that differs from the pristine one but still matches SealReference for this
    // record would pass the module's seal check.
    return material != original && seal == cm::core::SealReference(material, record);
  }

 private:
  // The names follow the case numbers 0 to 7 of Call, and Calls() reports eight.
  static constexpr const char* kNames[] = {"RsaKeyGetInfo", "RsaKeyExport", "RsaKeyExportContainer", "RsaEncrypt",
                                           "RsaDecrypt",    "RsaSign",      "RsaVerify",             "RsaKeyDestroy"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The subject is static and lives across inputs, like the cached blobs and digest objects.
  static RsaKeySubject subject;
  RunDamage(subject, data, size);
  return 0;
}
