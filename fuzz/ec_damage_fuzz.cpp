// Damaged EC key objects (fuzz/damage.h): a key pair and a public key on each curve. The
// object's reference word is sealed to its address: once damage has changed or zeroed it, the
// library key it named is beyond any destroy (EcKeyDestroy wipes a zeroed word's object and
// answers CM_OK, as it must), lost to the damage by design, so the objects are built with the
// leak check paused (tests/common/leak_check.h).
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>

#include "core/context_buffer.h"
#include "fuzz/damage.h"
#include "tests/common/leak_check.h"

namespace {

using namespace ferro_fuzz;

constexpr uint32_t kCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};
constexpr size_t kCurveCount = std::size(kCurves);

// Variants below kCurveCount hold a key pair, the others the pair's public point alone.
class EcKeySubject final : public DamageSubject {
 public:
  size_t Variants() const override { return 2 * kCurveCount; }
  void Prepare(size_t variant) override {
    const Bytes& pair = EcPairContainer(kCurves[variant % kCurveCount]);
    const uint32_t pointLength = pair[44] | pair[45] << 8;
    if (variant < kCurveCount) {
      container_ = pair;
    } else {
      // The pair's container cut to its point: the scalar's length and the lengths follow it.
      container_.assign(pair.begin(), pair.begin() + 56 + pointLength);
      container_.insert(container_.end(), pair.end() - 8, pair.end());
      const uint32_t total = static_cast<uint32_t>(container_.size());
      const uint32_t words[][2] = {{16, total}, {32, total - CM_EC_CONTAINER_OVERHEAD}, {52, 0}};
      for (const auto& [at, value] : words) {
        for (int i = 0; i < 4; ++i) container_[at + i] = static_cast<uint8_t>(value >> (8 * i));
      }
    }
    point_.assign(pair.begin() + 56, pair.begin() + 56 + pointLength);
  }
  uint32_t Size(size_t) override { return CM_EC_KEY_SIZE; }
  CM_HANDLE Build(size_t, uint8_t* buffer) override {
    uint32_t size = CM_EC_KEY_SIZE;
    CM_HANDLE handle = nullptr;
    ferro_test::LeakCheckPaused pause;
    if (Table().EcKeyImport(container_.data(), Len(container_), buffer, &size, &handle) != CM_OK) return nullptr;
    return handle;
  }
  size_t Calls() const override { return std::size(kNames); }
  const char* CallName(size_t call) const override { return kNames[call]; }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, FuzzedDataProvider& in) override {
    const ExportTable& t = Table();
    switch (call) {
      case 0: {
        const auto value = std::make_unique<uint32_t>();
        return t.EcKeyGetInfo(handle, in.ConsumeIntegralInRange<uint32_t>(0, 2), value.get());
      }
      case 1:
      case 2:
      case 3: {
        const uint32_t type = in.ConsumeIntegralInRange<uint32_t>(0, 5);
        Bytes out(in.ConsumeIntegralInRange<size_t>(0, call == 3 ? 180 : 60));
        const auto length = std::make_unique<uint32_t>(Len(out));
        uint8_t* const target = const_cast<uint8_t*>(MaybeNull(in, out));
        if (call == 1) return t.EcKeyGetPublicKey(handle, target, length.get());
        if (call == 2) return t.EcKeyGetPrivateKey(handle, target, length.get());
        return t.EcKeyExport(handle, type, target, length.get());
      }
      case 4: {
        // The pair's own point, or the input's bytes.
        const Bytes point = in.ConsumeBool() ? point_ : TakeUpTo(in, 100);
        Bytes secret(in.ConsumeIntegralInRange<size_t>(0, 60));
        const auto length = std::make_unique<uint32_t>(Len(secret));
        return t.EcdhDerive(handle, MaybeNull(in, point), Len(point), const_cast<uint8_t*>(MaybeNull(in, secret)),
                            length.get());
      }
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return Table().EcKeyDestroy(handle); }
  bool Forged(const uint8_t* object, const uint8_t* pristine) const override {
    uint64_t word, original;
    std::memcpy(&word, object + offsetof(EcKeyObject, Key), sizeof(word));
    std::memcpy(&original, pristine + offsetof(EcKeyObject, Key), sizeof(original));
    const void* opened = cm::core::OpenCompactReference(word, object);
    return opened != nullptr && opened != cm::core::OpenCompactReference(original, object);
  }

 private:
  static constexpr const char* kNames[] = {"EcKeyGetInfo", "EcKeyGetPublicKey", "EcKeyGetPrivateKey",
                                           "EcKeyExport",  "EcdhDerive",        "EcKeyDestroy"};
  Bytes container_, point_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EcKeySubject subject;
  RunDamage(subject, data, size);
  return 0;
}
