// The power-up known-answer runners of the cipher, digest, HMAC, PBKDF2 and RSA families. Each
// drives its table (kat_tables.h) through the module's own entry points in an export table
// (the guards included), as a client would: objects are created in two calls in buffers of module
// memory, and destroyed and freed on every path. The module must be initialised; RSA also
// needs an allocation mode other than CM_ALLOC_RESTRICTED.
//
// Each returns CM_OK or the result word of the first failure:
//   CM_E_MISMATCH       an output differs from its expected value in length or content
//   CM_E_UNEXPECTED     a size query succeeded instead of answering CM_E_BUFFER_TOO_SMALL, or
//                       the signature verified against an altered hash
//   CM_E_OUT_OF_MEMORY  no module memory for a context or an output
//   CM_E_INVALID_ARGUMENT  a PBKDF2 expected output longer than 128 bytes
//   otherwise the word of the entry point that failed.
#pragma once

#include "ferrolib.h"
#include "selftest/kat_tables.h"

namespace cm::selftest {

CM_RESULT RunCipherKats(const ExportTable& table);
CM_RESULT RunDigestKats(const ExportTable& table);
CM_RESULT RunHmacKats(const ExportTable& table);
CM_RESULT RunPbkdf2Kat(const ExportTable& table);
CM_RESULT RunRsaKats(const ExportTable& table);
// The generators' known answers run through the mechanisms themselves, as the health test does
// at run time (random/drbg_kat.h); the table is not needed.
CM_RESULT RunGeneratorKats(const ExportTable& table);

// The known-answer tests in the order the power-up sequence runs them after the integrity test.
struct KnownAnswerTest {
  const char* family;
  CM_RESULT (*run)(const ExportTable& table);
};
inline constexpr KnownAnswerTest kKnownAnswerTests[] = {
    {"cipher", RunCipherKats},        {"digest", RunDigestKats},    {"HMAC", RunHmacKats},
    {"PBKDF2", RunPbkdf2Kat},         {"generator", RunGeneratorKats}, {"RSA", RunRsaKats},
};

inline constexpr uint32_t kPbkdf2KatMaxOutput = 128;

#ifdef FERRO_TEST_HOOKS
namespace testing {
// Unit tests only: the comparison with `expected`, a byte string of one of the tables above
// (a ciphertext, plaintext, digest, MAC, derived key or signature), fails as if its first bit
// were flipped. Null restores every table.
void CorruptExpectedValue(const ByteSpan* expected);

// Unit tests only: the RSA vector's verification steps. kSignature flips a bit of the
// signature handed to the first verification (which must then fail); kUnalteredHash hands the
// second verification the hash unaltered (which it then accepts, where it must refuse).
enum class RsaVerifyFault { kNone, kSignature, kUnalteredHash };
void BreakRsaVerification(const RsaKatVector* vector, RsaVerifyFault fault);
}  // namespace testing
#endif

}  // namespace cm::selftest
