// CipherKeyBlobGetInfo over any bytes. The last input byte chooses which of the four output
// pointers are present; the rest is the container. A refusal writes nothing; an acceptance
// reports exactly the words the container's header holds, and only for a container that
// passes every check the key container has.
#include <cstring>
#include <memory>

#include "core/bytes.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace ferro_fuzz;

constexpr uint32_t kUntouched = 0xa5a5a5a5;

// The container checks, restated independently of the module.
bool WellFormed(const Bytes& blob) {
  if (blob.size() < 44 || std::memcmp(blob.data(), "QXCMSMCH", 8) != 0) return false;
  if (cm::core::LoadBigEndian32(&blob[8]) != 36 || cm::core::LoadBigEndian32(&blob[12]) != 2) return false;
  const uint64_t total = cm::core::LoadBigEndian32(&blob[16]);
  const uint64_t keyLength = cm::core::LoadBigEndian32(&blob[32]);
  if (blob.size() < total || total != keyLength + 44) return false;
  return std::memcmp(&blob[36 + keyLength], "QXCMSMCF", 8) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportTable& t = Table();
  FuzzedDataProvider in(data, size);
  const uint8_t present = in.ConsumeIntegral<uint8_t>();
  const Bytes blob = in.ConsumeRemainingBytes<uint8_t>();

  // Each output word in a block of its own.
  std::unique_ptr<uint32_t> words[4];
  for (int i = 0; i < 4; ++i) {
    if ((present >> i) & 1) words[i] = std::make_unique<uint32_t>(kUntouched);
  }
  const CM_RESULT result =
      t.CipherKeyBlobGetInfo(Ptr(blob), Len(blob), words[0].get(), words[1].get(), words[2].get(), words[3].get());
  Check(result, "CipherKeyBlobGetInfo");

  const bool anyOutput = (present & 0xf) != 0;
  if (result != CM_OK) {
    if (result != CM_E_INVALID_ARGUMENT) Fail("a refused container answered 0x%08x", static_cast<uint32_t>(result));
    if (anyOutput && WellFormed(blob)) Fail("a well-formed container was refused");
    for (const auto& word : words) {
      if (word && *word != kUntouched) Fail("a refused container had an output written");
    }
    return 0;
  }
  if (!anyOutput || !WellFormed(blob)) Fail("a container that fails its checks was accepted");
  for (int i = 0; i < 4; ++i) {
    if (words[i] && *words[i] != cm::core::LoadBigEndian32(&blob[20 + 4 * i])) Fail("output %d differs from the header", i);
  }
  return 0;
}
