// What the fuzz targets share: the module, initialised once and reached through the table the
// host tests use (tests/common/user_mode_table.h); exactly sized heap copies of every input and
// output, so that AddressSanitizer stands guard on the first byte past each of them; and the
// checks that turn a broken promise of the contract into a finding: an answer that is no result
// word, and a module that a caller's input took into its error state.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ferrolib.h"
#include "tests/common/test_inputs.h"

namespace ferro_fuzz {

using Bytes = std::vector<uint8_t>;

// The user-mode table over an initialised module (initialised on the first call).
const ExportTable& Table();

// Lets the RSA entry points run: they refuse while the allocation mode is CM_ALLOC_RESTRICTED,
// the mode the module starts in.
void AllowRsa();

// The digests HMAC and PBKDF2 run on, as the module and OpenSSL name them.
struct HmacDigest {
  int32_t family, bits;
  const EVP_MD* (*md)();
};
inline const HmacDigest kHmacDigests[] = {
    {CM_DIGEST_FAMILY_SHA1, 160, EVP_sha1},   {CM_DIGEST_FAMILY_SHA2, 224, EVP_sha224},
    {CM_DIGEST_FAMILY_SHA2, 256, EVP_sha256}, {CM_DIGEST_FAMILY_SHA2, 384, EVP_sha384},
    {CM_DIGEST_FAMILY_SHA2, 512, EVP_sha512},
};

// Reports a finding and aborts, which libFuzzer records as a crash with this input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fails unless `result` is one of the contract's result words, and fails when the module has
// entered its error state: no input of one caller may stop the module for every other.
void Check(CM_RESULT result, const char* call);

// Fails unless the two byte runs are equal.
void ExpectEqual(const uint8_t* ours, const uint8_t* reference, size_t length, const char* what);
inline void ExpectEqual(const Bytes& ours, const Bytes& reference, const char* what) {
  if (ours.size() != reference.size()) Fail("%s: %zu bytes, reference %zu", what, ours.size(), reference.size());
  ExpectEqual(ours.data(), reference.data(), ours.size(), what);
}

// Exactly `length` bytes taken from the input (fewer once it runs out), in a block of exactly
// that size. Empty runs have no block: their data pointer is null.
inline Bytes Take(FuzzedDataProvider& in, size_t length) {
  const std::vector<uint8_t> taken = in.ConsumeBytes<uint8_t>(length);
  return Bytes(taken.begin(), taken.end());
}

// A length in [0, max] followed by that many bytes.
inline Bytes TakeUpTo(FuzzedDataProvider& in, size_t max) { return Take(in, in.ConsumeIntegralInRange<size_t>(0, max)); }

// Patterned bytes, and a run's pointer and length as the entry points take them: as the host
// tests have them.
using ferro_test::Len;
using ferro_test::Pattern;
using ferro_test::Ptr;

// The fixed key pairs of the host tests (tests/common/test_inputs.h), drawn once the module has
// started.
inline const Bytes& EcPairContainer(uint32_t curve) {
  Table();
  return ferro_test::EcPairContainer(curve);
}

// Cut points of a message of `length` bytes into at most `maxParts` runs, each a multiple of
// `granularity` but the last: the lengths of the runs, in order, summing to `length`.
std::vector<size_t> Split(FuzzedDataProvider& in, size_t length, size_t maxParts, size_t granularity = 1);

}  // namespace ferro_fuzz
