// Damaged cipher objects (fuzz/damage.h): every mode and key size, built keyed.
#include <iterator>
#include <memory>

#include "fuzz/damage.h"

namespace {

using namespace ferro_fuzz;

// One constructible cipher variant: its mode, key size in bits, and the key length in bytes that
// creation is given.
struct CipherKind {
  uint32_t mode, bits, keyLength;
};
// XTS entries take twice the key bytes of their bit size (128 gives 32 bytes, 256 gives 64), since
// the key holds two halves.
constexpr CipherKind kKinds[] = {
    {CM_CIPHER_MODE_ECB, 128, 16},    {CM_CIPHER_MODE_ECB, 256, 32},    {CM_CIPHER_MODE_CBC, 128, 16},
    {CM_CIPHER_MODE_CBC, 256, 32},    {CM_CIPHER_MODE_CFB128, 128, 16}, {CM_CIPHER_MODE_CFB128, 256, 32},
    {CM_CIPHER_MODE_CFB8, 128, 16},   {CM_CIPHER_MODE_CFB8, 256, 32},   {CM_CIPHER_MODE_XTS, 128, 32},
    {CM_CIPHER_MODE_XTS, 256, 64},
};

class CipherSubject final : public DamageSubject {
 public:
  size_t Variants() const override { return std::size(kKinds); }
  // A size query: no key, no buffer and no handle, so only `size` is written; if the query is
  // refused, `size` stays 0.
  uint32_t Size(size_t variant) override {
    uint32_t size = 0;
    Table().CipherCreate(CM_CIPHER_ALG_AES, kKinds[variant].mode, kKinds[variant].bits, nullptr, 0, nullptr, &size,
                         nullptr);
    return size;
  }
  CM_HANDLE Build(size_t variant, uint8_t* buffer) override {
    const CipherKind& kind = kKinds[variant];
    // Each build uses the same Pattern call for its variant, so every object of one variant is
    // keyed alike.
    const Bytes key = Pattern(kind.keyLength, 7);
    uint32_t size = Size(variant);
    CM_HANDLE handle = nullptr;
    if (Table().CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, key.data(), kind.keyLength, buffer, &size,
                             &handle) != CM_OK) {
      // A null handle tells RunDamage that the variant cannot be built.
      return nullptr;
    }
    return handle;
  }
  // The call count comes from kNames, so each index RunDamage draws, including the last one, has a
  // name.
  size_t Calls() const override { return std::size(kNames); }
  const char* CallName(size_t call) const override { return kNames[call]; }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE peer, FuzzedDataProvider& in) override {
    const ExportTable& t = Table();
    switch (call) {
      case 0:
      case 1: {
        // Data of up to 80 bytes and an IV of up to 20 go beyond one block and beyond 16 IV bytes,
        // so both accepted and refused lengths are reached.
        const Bytes data = TakeUpTo(in, 80), iv = TakeUpTo(in, 20);
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, 96));
        // The length word sits in a heap block of its own, so the sanitizer catches a write past
        // those 4 bytes.
        const auto outLength = std::make_unique<uint32_t>(Len(out));
        const auto crypt = call == 0 ? t.CipherEncrypt : t.CipherDecrypt;
        return crypt(handle, MaybeNull(in, data), Len(data), MaybeNull(in, iv), Len(iv),
                     const_cast<uint8_t*>(MaybeNull(in, out)), outLength.get());
      }
      case 2: {
        const Bytes key = TakeUpTo(in, 70);
        return t.CipherSetKey(handle, MaybeNull(in, key), Len(key));
      }
      case 3:
      case 4: {
        // Key reads get up to 70 bytes and exports up to 120, so buffers both shorter and longer
        // than a key or a container can be drawn.
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, call == 3 ? 70 : 120));
        const auto length = std::make_unique<uint32_t>(Len(out));
        uint8_t* const target = const_cast<uint8_t*>(MaybeNull(in, out));
        return call == 3 ? t.CipherGetKey(handle, target, length.get()) : t.CipherExportKey(handle, target, length.get());
      }
      // Both argument orders are tried, so the damaged object is compared as the first and as the
      // second operand.
      case 5: return t.CipherCompare(handle, peer);
      case 6: return t.CipherCompare(peer, handle);
      case 7: {
        const auto value = std::make_unique<uint32_t>();
        // The input picks any info id from 0 to 10, whether or not the module defines it.
        return t.CipherGetInfo(handle, in.ConsumeIntegralInRange<uint32_t>(0, 10), value.get());
      }
      case 8: return t.CipherClearKey(handle);
      // Index 9 and any larger one end in destroy, which matches RunDamage's closing pass that
      // runs every call in order and ends with destroy.
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return Table().CipherDestroy(handle); }

 private:
  // The order must match the cases in Call, since RunDamage reports each call under the name at
  // the same index.
  static constexpr const char* kNames[] = {"CipherEncrypt",   "CipherDecrypt", "CipherSetKey",
                                           "CipherGetKey",    "CipherExportKey", "CipherCompare",
                                           "CipherCompare peer", "CipherGetInfo", "CipherClearKey",
                                           "CipherDestroy"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One subject is shared by every fuzz input; it keeps no state between calls of its own.
  static CipherSubject subject;
  RunDamage(subject, data, size);
  return 0;
}
