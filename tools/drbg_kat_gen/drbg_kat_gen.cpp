// Recomputes every expected output of the generator known-answer table (random/
// drbg_kat_data.cpp) with OpenSSL's own EVP_RAND DRBGs, fed the table's inputs through a
// TEST-RAND parent exactly as OpenSSL's evp_test runs the CAVP vectors.
//
//   drbg_kat_gen           prints each row's two expected outputs as C++ initialisers
//   drbg_kat_gen --check   prints nothing on success; exits 1 when any table value differs
//
// The table's computed rows (see the comment there) were produced with the first form.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ferrolib.h"
#include "random/drbg_kat.h"
#include "tests/common/ossl_drbg.h"

namespace {

using cm::random::ByteSpan;
using cm::random::DrbgKatEntry;
using ferro_test::OsslDrbg;
using Mechanism = ferro_test::OsslDrbgMechanism;
using Bytes = std::vector<unsigned char>;

// The module's prediction resistance is a reseed before each generate, with no additional
// input to the generate itself; both halves therefore run as explicit reseeds here.
bool ComputePrFalse(const Mechanism& m, const cm::random::DrbgKatPrFalse& kat, Bytes& out) {
  OsslDrbg drbg(m);
  out.assign(kat.expected.size(), 0);
  return drbg.Instantiate(kat.entropy, kat.nonce, kat.personalization) &&
         drbg.Reseed(kat.reseedEntropy, kat.reseedAdditionalInput) &&
         drbg.Generate(kat.additionalInput1, out.data(), out.size()) &&
         drbg.Generate(kat.additionalInput2, out.data(), out.size());
}

bool ComputePrTrue(const Mechanism& m, const cm::random::DrbgKatPrTrue& kat, Bytes& out) {
  OsslDrbg drbg(m);
  out.assign(kat.expected.size(), 0);
  const ByteSpan none{};
  return drbg.Instantiate(kat.entropy, kat.nonce, kat.personalization) &&
         drbg.Reseed(kat.predictionEntropy1, kat.additionalInput1) && drbg.Generate(none, out.data(), out.size()) &&
         drbg.Reseed(kat.predictionEntropy2, kat.additionalInput2) && drbg.Generate(none, out.data(), out.size());
}

void Print(const char* name, size_t row, const Bytes& bytes) {
  std::printf("// row %zu, %s\n", row + 1, name);
  for (size_t i = 0; i < bytes.size(); ++i) std::printf("%s0x%02x,%s", i % 16 == 0 ? "    " : " ", bytes[i], i % 16 == 15 ? "\n" : "");
  if (bytes.size() % 16 != 0) std::printf("\n");
}

bool Same(const Bytes& computed, const ByteSpan& table) {
  return computed.size() == table.size() && std::memcmp(computed.data(), table.data(), table.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  int failures = 0;
  for (size_t row = 0; row < cm::random::kDrbgKats.size(); ++row) {
    const DrbgKatEntry& entry = cm::random::kDrbgKats[row];
    Mechanism m{};
    Bytes prFalse, prTrue;
    if (!ferro_test::DescribeOsslDrbg(entry.type, entry.size, m) || !ComputePrFalse(m, entry.prFalse, prFalse) ||
        !ComputePrTrue(m, entry.prTrue, prTrue)) {
      std::fprintf(stderr, "row %zu: OpenSSL could not run type %u size %u\n", row + 1, entry.type, entry.size);
      ++failures;
      continue;
    }
    if (check) {
      if (!Same(prFalse, entry.prFalse.expected)) std::fprintf(stderr, "row %zu: reseed half differs\n", row + 1), ++failures;
      if (!Same(prTrue, entry.prTrue.expected)) std::fprintf(stderr, "row %zu: prediction-resistance half differs\n", row + 1), ++failures;
    } else {
      Print("prediction resistance false", row, prFalse);
      Print("prediction resistance true", row, prTrue);
    }
  }
  return failures == 0 ? 0 : 1;
}
