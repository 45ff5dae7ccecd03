// PBKDF2 against OpenSSL's PKCS5_PBKDF2_HMAC: every digest HMAC offers, input-chosen password
// (zero bytes included), salt, iteration count (kept small) and output length; the output may
// lie over the password, as the contract allows. The MAC object keeps working afterwards.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "fuzz/fuzz_support.h"

namespace {

using namespace ferro_fuzz;

using Algorithm = HmacDigest;
constexpr auto& kAlgorithms = kHmacDigests;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportTable& t = Table();
  FuzzedDataProvider in(data, size);
  const Algorithm& algorithm = kAlgorithms[in.ConsumeIntegralInRange<size_t>(0, std::size(kAlgorithms) - 1)];
  const int32_t iterations = in.ConsumeIntegralInRange<int32_t>(1, 40);
  const size_t outLength = in.ConsumeIntegralInRange<size_t>(1, 320);
  const bool overlap = in.ConsumeBool();
  const Bytes password = TakeUpTo(in, 200);
  const Bytes salt = TakeUpTo(in, 100);

  static const uint8_t kNothing[1] = {};
  Bytes expected(outLength);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? kNothing : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? kNothing : salt.data(),
                        static_cast<int>(salt.size()), iterations, algorithm.md(), static_cast<int>(outLength),
                        expected.data()) != 1) {
    Fail("PKCS5_PBKDF2_HMAC failed");
  }

  ferro_test::Mac mac(t, algorithm.family, algorithm.bits, Bytes{'k'});
  Check(mac.query(), "MacCreate");
  if (!mac.ok()) Fail("MacCreate failed");
  const CM_HANDLE handle = mac.handle();
  // With overlap the password is the start of one block and the output begins inside it.
  const size_t at = overlap ? in.ConsumeIntegralInRange<size_t>(0, password.size()) : 0;
  Bytes block(overlap ? std::max(password.size(), at + outLength) : password.size());
  if (!password.empty()) std::memcpy(block.data(), password.data(), password.size());
  Bytes separate(overlap ? 0 : outLength);
  uint8_t* out = overlap ? block.data() + at : separate.data();
  const CM_RESULT r = t.MacDerivePbkdf2(handle, reinterpret_cast<const char*>(Ptr(block)),
                                        static_cast<int32_t>(password.size()), Ptr(salt),
                                        static_cast<int32_t>(salt.size()), iterations, out,
                                        static_cast<int32_t>(outLength));
  if (r != CM_OK) Fail("MacDerivePbkdf2 answered 0x%08x", static_cast<uint32_t>(r));
  ExpectEqual(out, expected.data(), outLength, "derived key");

  // The object is left keyed by the password and usable.
  uint32_t bits = 0;
  if (t.MacGetInfo(handle, CM_MAC_INFO_BITS, &bits) != CM_OK || bits != static_cast<uint32_t>(algorithm.bits)) {
    Fail("the MAC object did not survive PBKDF2");
  }
  Check(mac.Destroy(), "MacDestroy");
  return 0;
}
