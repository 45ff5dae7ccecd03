// Damaged digest objects (fuzz/damage.h): every algorithm, built absorbing a partial block.
#include <iterator>
#include <memory>

#include "fuzz/damage.h"

namespace {

using namespace ferro_fuzz;

// Describes digest objects to RunDamage: each kind in the table is a variant, the size comes from
// a DigestCreate query, and building creates the object in the given buffer and then absorbs three
// bytes, so damage lands on an object that holds a partial block. Each call index maps to one
// digest entry point whose arguments the input chooses, and index 4 is the destroy.
struct DigestKind {
  int32_t family, bits;
};
constexpr DigestKind kKinds[] = {
    {CM_DIGEST_FAMILY_SHA1, 160}, {CM_DIGEST_FAMILY_SHA2, 224}, {CM_DIGEST_FAMILY_SHA2, 256},
    {CM_DIGEST_FAMILY_SHA2, 384}, {CM_DIGEST_FAMILY_SHA2, 512}, {CM_DIGEST_FAMILY_SHA3, 224},
    {CM_DIGEST_FAMILY_SHA3, 256}, {CM_DIGEST_FAMILY_SHA3, 384}, {CM_DIGEST_FAMILY_SHA3, 512},
};

class DigestSubject final : public DamageSubject {
 public:
  size_t Variants() const override { return std::size(kKinds); }
  uint32_t Size(size_t variant) override {
    uint32_t size = 0;
    // A query with no buffer and no handle, reading the size back through `size`; it stays 0 if
    // nothing is written.
    Table().DigestCreate(kKinds[variant].family, kKinds[variant].bits, nullptr, &size, nullptr);
    return size;
  }
  CM_HANDLE Build(size_t variant, uint8_t* buffer) override {
    uint32_t size = Size(variant);
    CM_HANDLE handle = nullptr;
    if (Table().DigestCreate(kKinds[variant].family, kKinds[variant].bits, buffer, &size, &handle) != CM_OK ||
        Table().DigestUpdate(handle, "abc", 3) != CM_OK) {
      return nullptr;
    }
    return handle;
  }
  size_t Calls() const override { return std::size(kNames); }
  const char* CallName(size_t call) const override { return kNames[call]; }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, FuzzedDataProvider& in) override {
    const ExportTable& t = Table();
    switch (call) {
      case 0: return t.DigestReset(handle);
      case 1: {
        const Bytes data = TakeUpTo(in, 300);
        return t.DigestUpdate(handle, MaybeNull(in, data), Len(data));
      }
      case 2: {
        // From 0 to 72 bytes, so the output can be shorter than, equal to or longer than any
        // digest here (at most 64 bytes for the 512-bit kinds).
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, 72));
        return t.DigestFinal(handle, const_cast<uint8_t*>(MaybeNull(in, out)), static_cast<int32_t>(out.size()));
      }
      case 3: {
        // A heap block of its own, so AddressSanitizer catches a write past the one word.
        const auto value = std::make_unique<int32_t>();
        return t.DigestGetInfo(handle, in.ConsumeIntegralInRange<int32_t>(0, 4), value.get());
      }
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return Table().DigestDestroy(handle); }

 private:
  // The order must match the cases in Call, with the destroy last as RunDamage expects.
  static constexpr const char* kNames[] = {"DigestReset", "DigestUpdate", "DigestFinal", "DigestGetInfo",
                                           "DigestDestroy"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DigestSubject subject;
  RunDamage(subject, data, size);
  return 0;
}
