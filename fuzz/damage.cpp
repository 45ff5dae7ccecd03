#include "fuzz/damage.h"

#include <cstring>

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

}  // namespace

void RunDamage(DamageSubject& subject, const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t variant = in.ConsumeIntegralInRange<size_t>(0, subject.Variants() - 1);
  subject.Prepare(variant);
  const uint32_t objectSize = subject.Size(variant);
  Bytes object(objectSize), peer(objectSize);
  CM_HANDLE handle = subject.Build(variant, object.data());
  CM_HANDLE peerHandle = subject.Build(variant, peer.data());
  if (handle == nullptr || peerHandle == nullptr) Fail("variant %zu cannot be built", variant);
  const Bytes pristine = object, pristinePeer = peer;
  // Memory that was a caller's and is no longer: AddressSanitizer keeps it poisoned.
  uint8_t* const freed = new uint8_t[objectSize];
  delete[] freed;

  auto call = [&](size_t index) {
    Check(subject.Call(index, handle, peerHandle, in), subject.CallName(index));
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
        call(in.ConsumeIntegralInRange<size_t>(0, subject.Calls() - 1));
        break;
    }
    forged = subject.Forged(object.data(), pristine.data());
  }
  // Every entry point once more, in the family's order (which ends with its destroy).
  for (size_t index = 0; index < subject.Calls() && !forged; ++index) call(index);
  // Addresses planted in the object may name the peer, which lies in valid memory: what the
  // sanitizer cannot see there, the comparison does.
  if (peer != pristinePeer) Fail("a call on the damaged object changed another object");
  Check(subject.Destroy(peerHandle), "destroy of the peer");
  subject.Finish();
}

}  // namespace ferro_fuzz
