// AES over OpenSSL: key schedules, single blocks and the mode loops, on the AES-NI routines
// when processor detection found them and on the portable routines otherwise; a schedule is
// only ever used by the implementation that built it. Where the processor has VAES (user mode
// only), the modes with independent blocks run on our own wide loops (aes_vaes.h) over the same
// AES-NI schedules. Shared by the cipher objects and the CTR_DRBG, below both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "ferrolib.h"

namespace cm::ossl {

namespace operation {
enum Type : int32_t { Encrypt = 1, Decrypt = 2 };
}

using core::ByteSpan;
using core::MutableByteSpan;

// A key schedule: the round keys and the round count, laid out as OpenSSL's AES_KEY (checked
// where OpenSSL's header is seen, in cm_ossl_aes.cpp), so that the routines work on it in place
// in a caller's buffer. Only this unit reads or writes it.
struct AesSchedule {
  uint32_t roundKeys[60];
  int32_t rounds;
};
inline constexpr size_t kAesBlock = 16;

// Builds the encryption (operation::Encrypt) or decryption (operation::Decrypt) schedule of a 16-, 24- or 32-byte key.
CM_RESULT AesExpandKey(int32_t direction, ByteSpan key, AesSchedule& schedule);
// Recovers the key from an encryption schedule into exactly key-length bytes.
CM_RESULT AesExtractKey(const AesSchedule& schedule, MutableByteSpan out);

// Whether the schedule's round count is the one the current implementation builds for a key
// of `keyLength` bytes. A schedule in caller memory with any other count would send the AES
// routines past its round keys, or run a key of another size.
bool AesScheduleUsable(const AesSchedule& schedule, size_t keyLength);

void AesEncryptBlock(const uint8_t in[16], uint8_t out[16], const AesSchedule& schedule);
void AesDecryptBlock(const uint8_t in[16], uint8_t out[16], const AesSchedule& schedule);

// Mode loops over whole buffers (in == out allowed). `length` is a multiple of 16 for ECB and
// CBC, at least 16 for XTS. `iv` is a 16-byte chaining block the loop may update.
void AesEcb(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule, operation::Type direction);
void AesCbc(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule, uint8_t iv[16],
            operation::Type direction);
void AesCfb128(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& encryptSchedule, uint8_t iv[16],
               int& feedbackOffset, operation::Type direction);
void AesCfb8(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& encryptSchedule, uint8_t iv[16],
             int& feedbackOffset, operation::Type direction);
// XTS over one data unit with ciphertext stealing; `dataKey` is the encryption or decryption
// schedule matching `direction`, `tweakKey` always an encryption schedule.
void AesXts(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& dataKey, const AesSchedule& tweakKey,
            const uint8_t tweak[16], operation::Type direction);

// The implementations, narrowest first. Vaes256 and Vaes512 differ from AesNi only in the mode
// loops of ECB, CBC decryption and CFB-128 decryption (the schedules are AES-NI's).
enum class AesPath : int8_t { Portable, AesNi, Vaes256, Vaes512 };
AesPath AesActivePath();

#ifdef FERRO_TEST_HOOKS
namespace testing {
// Unit tests only: run `path` in place of the widest one the processor has; false (and no
// change) when the processor lacks it. ForceAesPath(std::nullopt) restores the choice by the
// processor. Objects keyed on the portable path and used on another, or the reverse, are
// unusable, as their schedules differ.
bool ForceAesPath(std::optional<AesPath> path);
}  // namespace testing
#endif

}  // namespace cm::ossl
