// The generators in their test form against OpenSSL's EVP_RAND DRBGs over a TEST-RAND parent
// (tests/common/ossl_drbg.h): every variant, instantiated and then driven through an
// input-chosen sequence of generate requests (with or without additional input, of
// input-chosen lengths) and reseeds, every input within the limits both sides share. Every
// output must be OpenSSL's. Fewer than 256 requests per input: OpenSSL would reseed from its
// parent after that many.
#include <algorithm>
#include <iterator>

#include "fuzz/fuzz_support.h"
#include "tests/common/ossl_drbg.h"

namespace {

using namespace ferro_fuzz;

using Variant = ferro_test::GeneratorVariant;
constexpr auto& kVariants = ferro_test::kGeneratorVariants;
constexpr int kMaxSteps = 24;

std::span<const uint8_t> View(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportTable& t = Table();
  FuzzedDataProvider in(data, size);
  const Variant& v = kVariants[in.ConsumeIntegralInRange<size_t>(0, std::size(kVariants) - 1)];
  DrbgParameters p{};
  if (t.RandomGetParameters(v.type, v.size, &p) != CM_OK) Fail("RandomGetParameters failed");
  // The range both sides accept: without the derivation function the entropy is exactly the
  // seed length, there is no nonce, and the other inputs stay within the seed length.
  const bool bounded = v.type == CM_DRBG_CTR_AES;
  const size_t entropyMax = bounded ? p.MaxEntropyLength : p.MinEntropyLength + 64;
  const size_t inputMax = bounded ? p.MaxAdditionalInputLength : 64;
  auto entropy = [&] { return Take(in, in.ConsumeIntegralInRange<size_t>(p.MinEntropyLength, entropyMax)); };
  auto input = [&] { return TakeUpTo(in, inputMax); };

  Bytes seed = entropy();
  const Bytes nonce = bounded ? Bytes() : Take(in, in.ConsumeIntegralInRange<size_t>(p.MinNonceLength, p.MinNonceLength + 32));
  const Bytes pers = input();
  if (seed.size() < p.MinEntropyLength || (!bounded && nonce.size() < p.MinNonceLength)) return 0;  // input ran out

  ferro_test::OsslDrbgMechanism mechanism{};
  if (!ferro_test::DescribeOsslDrbg(v.type, v.size, mechanism)) Fail("no OpenSSL generator for %u/%u", v.type, v.size);
  ferro_test::OsslDrbg reference(mechanism);
  if (!reference.Instantiate(View(seed), View(nonce), View(pers))) Fail("OpenSSL's instantiate failed");

  ferro_test::Generator generator(t, v.type, v.size, seed, nonce, pers);
  CM_RESULT r = generator.result();
  if (r != CM_OK) Fail("RandomCreate answered 0x%08x", static_cast<uint32_t>(r));
  const CM_HANDLE handle = generator.handle();

  for (int step = 0; step < kMaxSteps && in.remaining_bytes() != 0; ++step) {
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      seed = entropy();
      const Bytes adin = input();
      if (seed.size() < p.MinEntropyLength) break;
      r = t.RandomReseed(handle, Ptr(seed), Len(seed), Ptr(adin), Len(adin));
      if (r != CM_OK) Fail("RandomReseed answered 0x%08x", static_cast<uint32_t>(r));
      if (!reference.Reseed(View(seed), View(adin))) Fail("OpenSSL's reseed failed");
      continue;
    }
    const Bytes adin = input();
    Bytes ours(in.ConsumeIntegralInRange<size_t>(1, 1024)), theirs(ours.size());
    r = t.RandomGenerate(handle, Ptr(adin), Len(adin), Len(ours), ours.data(), nullptr);
    if (r != CM_OK) Fail("RandomGenerate answered 0x%08x", static_cast<uint32_t>(r));
    if (!reference.Generate(View(adin), theirs.data(), theirs.size())) Fail("OpenSSL's generate failed");
    if (ours != theirs) {
      Fail("generator %u/%u, request %d of %zu bytes with %zu bytes of additional input: output differs from OpenSSL",
           v.type, v.size, step, ours.size(), adin.size());
    }
  }
  Check(generator.Destroy(), "RandomDestroy");
  return 0;
}
