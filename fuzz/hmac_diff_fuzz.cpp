// HMAC against OpenSSL: every digest HMAC offers, input-chosen keys (empty, short, longer than
// a block) and messages fed in input-chosen pieces; then a second message, either restarted
// on the stored key or under a new key (which may be the stored one again). Each tag must be
// OpenSSL's HMAC of the key in force.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <iterator>

#include "fuzz/fuzz_support.h"

namespace {

using namespace ferro_fuzz;

using Algorithm = HmacDigest;
constexpr auto& kAlgorithms = kHmacDigests;

Bytes Reference(const Algorithm& algorithm, const Bytes& key, const Bytes& message) {
  static const uint8_t kNothing[1] = {};
  Bytes out(algorithm.bits / 8);
  unsigned int length = 0;
  if (HMAC(algorithm.md(), key.empty() ? kNothing : key.data(), static_cast<int>(key.size()),
           message.empty() ? kNothing : message.data(), message.size(), out.data(), &length) == nullptr) {
    Fail("HMAC failed");
  }
  return out;
}

// Feeds `message` in input-chosen pieces and finishes; the tag.
Bytes Tag(const ExportTable& t, CM_HANDLE handle, const Bytes& message, FuzzedDataProvider& in, size_t bits) {
  size_t at = 0;
  for (const size_t piece : Split(in, message.size(), 12)) {
    const Bytes part(message.begin() + at, message.begin() + at + piece);
    const CM_RESULT r = t.MacUpdate(handle, Ptr(part), Len(part));
    if (r != (piece == 0 ? CM_S_FALSE : CM_OK)) Fail("MacUpdate of %zu bytes answered 0x%08x", piece, r);
    at += piece;
  }
  Bytes tag(bits / 8);
  if (t.MacFinal(handle, tag.data(), static_cast<int32_t>(tag.size())) != CM_OK) Fail("MacFinal failed");
  return tag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportTable& t = Table();
  FuzzedDataProvider in(data, size);
  const Algorithm& algorithm = kAlgorithms[in.ConsumeIntegralInRange<size_t>(0, std::size(kAlgorithms) - 1)];
  const Bytes key = TakeUpTo(in, 300);
  const Bytes first = TakeUpTo(in, 2048);

  ferro_test::Mac mac(t, algorithm.family, algorithm.bits, key);
  Check(mac.query(), "MacCreate");
  if (!mac.ok()) Fail("MacCreate failed");
  const CM_HANDLE handle = mac.handle();
  ExpectEqual(Tag(t, handle, first, in, algorithm.bits), Reference(algorithm, key, first), "first tag");

  // Restart on the stored key, the stored key passed again, or a new key.
  Bytes current = key;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      if (t.MacInit(handle, nullptr, 0) != CM_OK) Fail("MacInit restart failed");
      break;
    case 1:
      if (t.MacInit(handle, Ptr(key), static_cast<int32_t>(key.size())) != CM_OK) Fail("MacInit same key failed");
      break;
    default:
      // A null key restarts on the stored one; the empty key is a non-null pointer with length 0.
      current = TakeUpTo(in, 300);
      if (t.MacInit(handle, current.empty() ? "" : static_cast<const void*>(current.data()),
                    static_cast<int32_t>(current.size())) != CM_OK) {
        Fail("MacInit failed");
      }
      break;
  }
  const Bytes second = TakeUpTo(in, 2048);
  ExpectEqual(Tag(t, handle, second, in, algorithm.bits), Reference(algorithm, current, second), "second tag");
  Check(mac.Destroy(), "MacDestroy");
  return 0;
}
