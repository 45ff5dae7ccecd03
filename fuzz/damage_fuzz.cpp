// Damaged live objects, one target per family: fuzz/CMakeLists.txt names the family's description
// (tests/common/damage_families.h) in FERRO_DAMAGE_FAMILY. Each input builds a live object of an
// input-chosen variant in an exactly sized heap block, then interleaves input-chosen changes to
// that block (bytes, 32-bit words, and 64-bit words set to addresses in the object, in a peer
// object or in freed memory) with calls of the family's entry points whose arguments the input
// chooses, and finally calls every entry point once.
// Every output a call gets is a block of exactly the size the call is told, so AddressSanitizer
// reports any access outside the object and the caller's buffers; every answer must be a result
// word, and the module must stay out of its error state.
//
// The deterministic sweep in tests/host/damage_test.cpp tries every single change at every
// offset; these targets find the combinations and sequences it does not.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "tests/common/damage_families.h"

namespace ferro_fuzz {
namespace {

constexpr size_t kMaxSteps = 48;

enum Step : uint8_t { kSetByte, kSetWord32, kSetWord64, kCall, kStepKinds };

// 32-bit values that sit on the boundaries of lengths, counters, states and tags.
uint32_t Word32(FuzzedDataProvider& in, uint32_t objectSize) {
  switch (in.ConsumeIntegralInRange<int>(0, 8)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 0xffffffffu;
    case 3: return 0x80000000u;
    case 4: return 0x7fffffffu;
    case 5: return objectSize;
    case 6: return objectSize - 4;
    case 7: return objectSize + 4;
    default: return in.ConsumeIntegral<uint32_t>();
  }
}

// A call's arguments from the input: runs and outputs of input-chosen lengths, each in a heap
// block of its own and exactly its size, now and then passed as null.
class InputArguments final : public ferro_test::Arguments {
 public:
  explicit InputArguments(FuzzedDataProvider& in) : in_(in) {}
  Bytes Input(const Bytes&, size_t max) override { return TakeUpTo(in_, max); }
  int64_t Number(int64_t, int64_t low, int64_t high) override { return in_.ConsumeIntegralInRange<int64_t>(low, high); }
  bool Flag(bool) override { return in_.ConsumeBool(); }
  uint8_t* Output(size_t size) override {
    blocks_.emplace_back(new uint8_t[size]());
    return blocks_.back().get();
  }
  uint8_t* At(uint8_t* data, size_t size) override {
    return in_.ConsumeIntegralInRange<int>(0, 15) == 0 || size == 0 ? nullptr : data;
  }
  // The blocks of the call that returned.
  void Release() { blocks_.clear(); }

 private:
  FuzzedDataProvider& in_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

void RunDamage(ferro_test::DamageFamily& family, const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  InputArguments arguments(in);
  const size_t variant = in.ConsumeIntegralInRange<size_t>(0, family.Variants() - 1);
  if (family.Prepare(variant) != CM_OK) Fail("%s cannot be prepared", family.VariantName(variant).c_str());
  const uint32_t objectSize = family.Size();
  if (objectSize == 0) Fail("%s has no size", family.VariantName(variant).c_str());
  Bytes object(objectSize), peer(objectSize);
  CM_HANDLE handle = nullptr, peerHandle = nullptr;
  if (family.Build(object.data(), &handle) != CM_OK || family.Build(peer.data(), &peerHandle) != CM_OK) {
    Fail("%s cannot be built", family.VariantName(variant).c_str());
  }
  const Bytes pristine = object, pristinePeer = peer;
  // Memory that was a caller's and is no longer: AddressSanitizer keeps it poisoned.
  uint8_t* const freed = new uint8_t[objectSize];
  delete[] freed;

  const std::vector<const char*>& calls = family.Calls();
  auto call = [&](size_t index) {
    Check(family.Call(index, handle, peerHandle, arguments), calls[index]);
    arguments.Release();
  };
  bool forged = false;
  for (size_t step = 0; step < kMaxSteps && in.remaining_bytes() != 0 && !forged; ++step) {
    switch (in.ConsumeIntegralInRange<uint8_t>(0, kStepKinds - 1)) {
      case kSetByte: {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, objectSize - 1);
        object[at] = in.ConsumeIntegral<uint8_t>();
        break;
      }
      case kSetWord32: {
        const size_t at = 4 * in.ConsumeIntegralInRange<size_t>(0, objectSize / 4 - 1);
        const uint32_t value = Word32(in, objectSize);
        std::memcpy(&object[at], &value, 4);
        break;
      }
      case kSetWord64: {
        const size_t at = 8 * in.ConsumeIntegralInRange<size_t>(0, objectSize / 8 - 1);
        const size_t offset = in.ConsumeIntegralInRange<size_t>(0, objectSize);
        const uint8_t* pointer;
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
          case 0: pointer = object.data() + offset; break;
          case 1: pointer = peer.data() + offset; break;
          case 2: pointer = freed + offset % objectSize; break;
          case 3: pointer = nullptr; break;
          default: pointer = reinterpret_cast<const uint8_t*>(in.ConsumeIntegral<uintptr_t>()); break;
        }
        std::memcpy(&object[at], &pointer, 8);
        break;
      }
      default:
        call(in.ConsumeIntegralInRange<size_t>(0, calls.size() - 1));
        break;
    }
    // A chosen value that is a valid sealed reference is a forged address, not damage: the run
    // stops there.
    forged = family.Forged(object.data(), pristine.data());
  }
  // Every entry point once more, in the family's order (which ends with its destroy).
  for (size_t index = 0; index < calls.size() && !forged; ++index) call(index);
  // Addresses planted in the object may name the peer, which lies in valid memory: what the
  // sanitizer cannot see there, the comparison does.
  if (peer != pristinePeer) Fail("a call on the damaged object changed another object");
  Check(family.Destroy(peerHandle), "destroy of the peer");
  family.Finish();
}

}  // namespace
}  // namespace ferro_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto family = ferro_test::FERRO_DAMAGE_FAMILY(ferro_fuzz::Table());
  ferro_fuzz::RunDamage(*family, data, size);
  return 0;
}
