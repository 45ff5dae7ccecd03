// Damaged generator objects (fuzz/damage.h): every variant in the test form and in the
// operational form (scratch area, continuous tests and health tests), built instantiated and
// past their first output. Key generation draws from them too.
#include <iterator>
#include <memory>

#include "fuzz/damage.h"

namespace {

using namespace ferro_fuzz;

// A generator type and its strength or digest size in bits, as RandomGetParameters and
// RandomCreate take them.
struct GeneratorKind {
  uint32_t type, size;
};
constexpr GeneratorKind kKinds[] = {
    {CM_DRBG_HASH_SHA1, 160}, {CM_DRBG_HASH_SHA2, 224}, {CM_DRBG_HASH_SHA2, 256}, {CM_DRBG_HASH_SHA2, 384},
    {CM_DRBG_HASH_SHA2, 512}, {CM_DRBG_HMAC_SHA1, 160}, {CM_DRBG_HMAC_SHA2, 224}, {CM_DRBG_HMAC_SHA2, 256},
    {CM_DRBG_HMAC_SHA2, 384}, {CM_DRBG_HMAC_SHA2, 512}, {CM_DRBG_CTR_AES, 128},   {CM_DRBG_CTR_AES, 256},
    {CM_DRBG_CTR_AES_DF, 128}, {CM_DRBG_CTR_AES_DF, 256},
};
// Variant v uses kKinds[v % kKindCount]: with 14 kinds, variant 17 is the operational form of kind
// 3, the SHA-2 384 hash generator.
constexpr size_t kKindCount = std::size(kKinds);

// The modes CipherGenerateKey is asked for when it draws its key from a damaged generator.
constexpr uint32_t kKeyModes[] = {CM_CIPHER_MODE_ECB, CM_CIPHER_MODE_CBC, CM_CIPHER_MODE_CFB128, CM_CIPHER_MODE_XTS,
                                  CM_CIPHER_MODE_CFB8};

class GeneratorSubject final : public DamageSubject {
 public:
  // Variants below kKindCount are test forms, the others operational ones.
  size_t Variants() const override { return 2 * kKindCount; }
  // Fills parameters_ for this variant's kind after switching the operating mode; Size and Build
  // read the minimum entropy and nonce lengths from it, so Prepare must run for the same variant
  // before either.
  void Prepare(size_t variant) override {
    Table().ModuleSetAttribute(CM_ATTR_OPERATING_MODE, variant < kKindCount ? CM_MODE_TEST : CM_MODE_OPERATIONAL);
    const GeneratorKind& kind = kKinds[variant % kKindCount];
    Table().RandomGetParameters(kind.type, kind.size, &parameters_);
  }
  // Returns the module to test mode, undoing an operational variant's switch.
  void Finish() override { Table().ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST); }
  uint32_t Size(size_t variant) override {
    const GeneratorKind& kind = kKinds[variant % kKindCount];
    // Build uses the same lengths and pattern seeds, so its create call matches the one sized
    // here.
    const Bytes entropy = Pattern(parameters_.MinEntropyLength, 10), nonce = Pattern(parameters_.MinNonceLength, 11);
    uint32_t size = 0;
    // The result word is ignored, so a refused size query yields 0.
    Table().RandomCreate(kind.type, kind.size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), nullptr, 0,
                         nullptr, &size, nullptr);
    return size;
  }
  CM_HANDLE Build(size_t variant, uint8_t* buffer) override {
    const GeneratorKind& kind = kKinds[variant % kKindCount];
    const Bytes entropy = Pattern(parameters_.MinEntropyLength, 10), nonce = Pattern(parameters_.MinNonceLength, 11);
    uint32_t size = Size(variant);
    CM_HANDLE handle = nullptr;
    // One 8-byte output after instantiation takes the object past its first generate before it is
    // damaged; a refusal of either call gives a null handle.
    uint8_t first[8];
    if (Table().RandomCreate(kind.type, kind.size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), nullptr, 0,
                             buffer, &size, &handle) != CM_OK ||
        Table().RandomGenerate(handle, nullptr, 0, sizeof(first), first, nullptr) != CM_OK) {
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
        const Bytes adin = TakeUpTo(in, 64);
        // Requests of 0 to 300 bytes; the counter has its own heap block and is passed only when
        // the input says so, so both the null and the non-null path run.
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, 300));
        const auto remaining = std::make_unique<uint32_t>();
        return t.RandomGenerate(handle, MaybeNull(in, adin), Len(adin), Len(out),
                                const_cast<uint8_t*>(MaybeNull(in, out)), in.ConsumeBool() ? remaining.get() : nullptr);
      }
      case 1: {
        // Entropy from empty up to 80 bytes past the minimum, so short, exact and long runs are
        // all reachable.
        const Bytes entropy = Take(in, in.ConsumeIntegralInRange<size_t>(0, parameters_.MinEntropyLength + 80));
        const Bytes adin = TakeUpTo(in, 64);
        return t.RandomReseed(handle, MaybeNull(in, entropy), Len(entropy), MaybeNull(in, adin), Len(adin));
      }
      case 2: {
        const auto value = std::make_unique<uint32_t>();
        // Selectors 0 to 13 are drawn, into a four-byte block of its own.
        return t.RandomGetInfo(handle, in.ConsumeIntegralInRange<uint32_t>(0, 13), value.get());
      }
      case 3: {
        const uint32_t mode = kKeyModes[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeyModes) - 1)];
        // A key buffer of 0 to 70 bytes against 128- or 256-bit keys; its length starts as the
        // buffer size, in a heap block of its own.
        Bytes key(in.ConsumeIntegralInRange<size_t>(0, 70));
        const auto length = std::make_unique<uint32_t>(Len(key));
        return t.CipherGenerateKey(CM_CIPHER_ALG_AES, mode, in.ConsumeBool() ? 128 : 256, handle,
                                   const_cast<uint8_t*>(MaybeNull(in, key)), length.get());
      }
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return Table().RandomDestroy(handle); }

 private:
  static constexpr const char* kNames[] = {"RandomGenerate", "RandomReseed", "RandomGetInfo", "CipherGenerateKey",
                                           "RandomDestroy"};
  // Zero until Prepare fills it; it keeps the last variant's values between calls.
  DrbgParameters parameters_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one subject and its parameters_ serve every input of the run.
  static GeneratorSubject subject;
  RunDamage(subject, data, size);
  return 0;
}
