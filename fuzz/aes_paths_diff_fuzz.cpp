// The VAES mode loops against the AES-NI routines, below the cipher objects: input-chosen key
// (128, 192 or 256 bits: the loops serve every AES-NI schedule, though the objects offer two
// sizes), mode (ECB, CBC, CFB-128), direction, IV, CFB feedback offset, length, alignment, and
// in place or not. Both the 256-bit and the 512-bit loops, where the processor has them, must
// give the AES-NI routines' bytes and chaining block.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "ossl/cm_ossl_aes.h"

namespace {

using namespace ferro_fuzz;
using cm::ossl::AesPath;
namespace operation = cm::ossl::operation;

enum Mode { kEcb, kCbc, kCfb128, kModes };

struct Outcome {
  Bytes out;
  uint8_t iv[16];
  int feedbackOffset;
};

// `in` placed `shift` bytes into a buffer that ends where the data ends (AddressSanitizer
// guards the byte after it).
Outcome Run(AesPath path, Mode mode, operation::Type direction, const cm::ossl::AesSchedule& schedule,
            const uint8_t iv[16], int feedbackOffset, const Bytes& in, size_t shift, bool inPlace) {
  if (!cm::ossl::testing::ForceAesPath(path)) Fail("path %d refused", static_cast<int>(path));
  Bytes source(shift + in.size()), target(shift + in.size());
  std::copy(in.begin(), in.end(), source.begin() + static_cast<std::ptrdiff_t>(shift));
  uint8_t* out = (inPlace ? source : target).data() + shift;
  Outcome outcome{};
  std::memcpy(outcome.iv, iv, 16);
  outcome.feedbackOffset = feedbackOffset;
  switch (mode) {
    case kEcb: cm::ossl::AesEcb(source.data() + shift, out, in.size(), schedule, direction); break;
    case kCbc: cm::ossl::AesCbc(source.data() + shift, out, in.size(), schedule, outcome.iv, direction); break;
    default:
      cm::ossl::AesCfb128(source.data() + shift, out, in.size(), schedule, outcome.iv, outcome.feedbackOffset,
                          direction);
  }
  outcome.out.assign(out, out + in.size());
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Table();  // an initialised module: processor detection done
  if (cm::ossl::AesActivePath() < AesPath::Vaes256) {
    static const bool told = std::puts("no VAES on this processor: nothing to compare") >= 0;
    (void)told;
    return 0;
  }
  FuzzedDataProvider in(data, size);
  const Mode mode = static_cast<Mode>(in.ConsumeIntegralInRange<int>(0, kModes - 1));
  const auto direction = in.ConsumeBool() ? operation::Encrypt : operation::Decrypt;
  const size_t keyLength = 16 + 8 * in.ConsumeIntegralInRange<size_t>(0, 2);
  Bytes key = Take(in, keyLength);
  key.resize(keyLength);
  uint8_t iv[16] = {};
  const Bytes ivBytes = Take(in, 16);
  std::copy(ivBytes.begin(), ivBytes.end(), iv);
  const int feedbackOffset = mode == kCfb128 && in.ConsumeIntegralInRange<int>(0, 3) == 0
                                 ? in.ConsumeIntegralInRange<int>(1, 15)
                                 : 0;
  size_t length = in.ConsumeIntegralInRange<size_t>(0, 4096);
  if (mode != kCfb128) length -= length % 16;
  const size_t shift = in.ConsumeIntegralInRange<size_t>(0, 63);
  const bool inPlace = in.ConsumeBool();
  // The input's own bytes first, then a stream seeded from it: long messages whose blocks all
  // differ (equal blocks would hide lanes swapped or misplaced) from short inputs.
  uint64_t seed = in.ConsumeIntegral<uint64_t>();
  Bytes message = in.ConsumeRemainingBytes<uint8_t>();
  const size_t given = std::min(message.size(), length);
  message.resize(length);
  for (size_t i = given; i < length; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    message[i] = static_cast<uint8_t>(seed >> 56);
  }

  // ECB and CBC decryption run on the decryption schedule; CFB only ever on the encryption one.
  const bool decryptSchedule = direction == operation::Decrypt && mode != kCfb128;
  cm::ossl::AesSchedule schedule{};
  if (!cm::ossl::testing::ForceAesPath(AesPath::AesNi)) Fail("AES-NI path refused");
  if (cm::ossl::AesExpandKey(decryptSchedule ? operation::Decrypt : operation::Encrypt, {key.data(), key.size()},
                             schedule) != CM_OK) {
    Fail("key expansion failed");
  }
  const Outcome reference = Run(AesPath::AesNi, mode, direction, schedule, iv, feedbackOffset, message, shift, inPlace);
  for (const AesPath wide : {AesPath::Vaes256, AesPath::Vaes512}) {
    if (!cm::ossl::testing::ForceAesPath(wide)) continue;  // the processor has 256-bit VAES only
    const Outcome outcome = Run(wide, mode, direction, schedule, iv, feedbackOffset, message, shift, inPlace);
    ExpectEqual(outcome.out, reference.out, wide == AesPath::Vaes512 ? "512-bit output" : "256-bit output");
    ExpectEqual(outcome.iv, reference.iv, 16, "chaining block");
    if (outcome.feedbackOffset != reference.feedbackOffset) Fail("feedback offset differs");
  }
  cm::ossl::testing::ForceAesPath(std::nullopt);
  return 0;
}
