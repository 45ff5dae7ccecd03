// Damaged HMAC objects (fuzz/damage.h), with PBKDF2 run over them: every digest HMAC offers,
// built keyed and absorbing.
#include <iterator>
#include <memory>

#include "fuzz/damage.h"

namespace {

using namespace ferro_fuzz;

// Digest family and output bits per variant; the variant index selects a row, and Variants reports
// the row count.
constexpr int32_t kBits[][2] = {
    {CM_DIGEST_FAMILY_SHA1, 160}, {CM_DIGEST_FAMILY_SHA2, 224}, {CM_DIGEST_FAMILY_SHA2, 256},
    {CM_DIGEST_FAMILY_SHA2, 384}, {CM_DIGEST_FAMILY_SHA2, 512},
};

class MacSubject final : public DamageSubject {
 public:
  size_t Variants() const override { return std::size(kBits); }
  uint32_t Size(size_t variant) override {
    uint32_t size = 0;
    // A size query with no buffer and no handle; its result word is not looked at, so a refused
    // query yields 0.
    Table().MacCreate(kBits[variant][0], 0, kBits[variant][1], nullptr, 0, nullptr, &size, nullptr);
    return size;
  }
  CM_HANDLE Build(size_t variant, uint8_t* buffer) override {
    const Bytes key = Pattern(20, 3);
    uint32_t size = Size(variant);
    CM_HANDLE handle = nullptr;
    // The object is keyed with 20 patterned bytes and has absorbed five bytes, so damage lands on
    // an object in mid-message; a refusal of either call gives a null handle.
    if (Table().MacCreate(kBits[variant][0], 0, kBits[variant][1], key.data(), 20, buffer, &size, &handle) != CM_OK ||
        Table().MacUpdate(handle, "abcde", 5) != CM_OK) {
      return nullptr;
    }
    return handle;
  }
  size_t Calls() const override { return std::size(kNames); }
  const char* CallName(size_t call) const override { return kNames[call]; }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, FuzzedDataProvider& in) override {
    const ExportTable& t = Table();
    switch (call) {
      case 0: {
        const Bytes key = TakeUpTo(in, 200);
        return t.MacInit(handle, MaybeNull(in, key), static_cast<int32_t>(key.size()));
      }
      case 1: {
        const Bytes data = TakeUpTo(in, 300);
        return t.MacUpdate(handle, MaybeNull(in, data), Len(data));
      }
      case 2: {
        // Lengths up to 72 cover tags shorter than, equal to and longer than the 64-byte SHA-512
        // tag.
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, 72));
        return t.MacFinal(handle, const_cast<uint8_t*>(MaybeNull(in, out)), static_cast<int32_t>(out.size()));
      }
      case 3: {
        // The value sits in a heap block of its own, exactly four bytes, so a wider write lands
        // outside it.
        const auto value = std::make_unique<uint32_t>();
        return t.MacGetInfo(handle, in.ConsumeIntegralInRange<int32_t>(0, 4), value.get());
      }
      case 4: {
        const Bytes password = TakeUpTo(in, 80), salt = TakeUpTo(in, 40);
        // Counts from -1 to 3 include zero and a negative count.
        const int32_t iterations = in.ConsumeIntegralInRange<int32_t>(-1, 3);
        // A negative length is refused; the block then has no bytes at all.
        const int32_t outLength = in.ConsumeIntegralInRange<int32_t>(-1, 100);
        Bytes out(outLength > 0 ? static_cast<size_t>(outLength) : 0);
        return t.MacDerivePbkdf2(handle, reinterpret_cast<const char*>(MaybeNull(in, password)),
                                 static_cast<int32_t>(password.size()), MaybeNull(in, salt),
                                 static_cast<int32_t>(salt.size()), iterations,
                                 const_cast<uint8_t*>(MaybeNull(in, out)), outLength);
      }
      // Any call index past 4 goes through the same path as Destroy.
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return Table().MacDestroy(handle); }

 private:
  // Indexed by call number in the order of the cases in Call; Calls reports its length, six.
  static constexpr const char* kNames[] = {"MacInit",    "MacUpdate",       "MacFinal",
                                           "MacGetInfo", "MacDerivePbkdf2", "MacDestroy"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MacSubject subject;
  RunDamage(subject, data, size);
  return 0;
}
