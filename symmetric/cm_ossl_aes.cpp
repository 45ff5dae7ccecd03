// AES over OpenSSL's low-level routines. The AES-NI routines and the XTS context record are
// internal to libcrypto; their declarations live in this unit and nowhere else.
#include <openssl/aes.h>
#include <openssl/modes.h>

#include <atomic>
#include <cstring>

#include "symmetric/aes.h"

// The low-level AES interface is deprecated in OpenSSL 3 but is what the module is built on.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" {
// libcrypto's AES-NI entry points. They take the same AES_KEY as the portable routines but fill it
// in their own convention, recording one round fewer.
int aesni_set_encrypt_key(const unsigned char* userKey, int bits, AES_KEY* key);
int aesni_set_decrypt_key(const unsigned char* userKey, int bits, AES_KEY* key);
void aesni_encrypt(const unsigned char* in, unsigned char* out, const AES_KEY* key);
void aesni_decrypt(const unsigned char* in, unsigned char* out, const AES_KEY* key);
void aesni_ecb_encrypt(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key, int enc);
void aesni_cbc_encrypt(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key,
                       unsigned char* ivec, int enc);
void aesni_xts_encrypt(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key1,
                       const AES_KEY* key2, const unsigned char iv[16]);
void aesni_xts_decrypt(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key1,
                       const AES_KEY* key2, const unsigned char iv[16]);
int aesni_xts_avx512_eligible(void);
void aesni_xts_128_encrypt_avx512(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key1,
                                  const AES_KEY* key2, const unsigned char iv[16]);
void aesni_xts_128_decrypt_avx512(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key1,
                                  const AES_KEY* key2, const unsigned char iv[16]);
void aesni_xts_256_encrypt_avx512(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key1,
                                  const AES_KEY* key2, const unsigned char iv[16]);
void aesni_xts_256_decrypt_avx512(const unsigned char* in, unsigned char* out, size_t length, const AES_KEY* key1,
                                  const AES_KEY* key2, const unsigned char iv[16]);
}

// OpenSSL's generic XTS loop takes this record (opaque in the public headers).
struct xts128_context {
  // CRYPTO_xts128_encrypt reads these fields by position, so their order matters: key1 and block1
  // process data, while key2 and block2 encrypt the tweak.
  void* key1;
  void* key2;
  block128_f block1;
  block128_f block2;
};

namespace cm::symmetric {
namespace {

// Holds what detection found, so the test hook can restore it after forcing the portable path.
struct Implementation {
  bool aesni;
  bool xtsAvx512;
};

// Every routine below reads these two flags. Relaxed order is enough because each flag is read on
// its own and orders no other data.
std::atomic<bool> g_aesni{false};
std::atomic<bool> g_xtsAvx512{false};
Implementation g_detected{};

bool UseAesNi() { return g_aesni.load(std::memory_order_relaxed); }

// These two functions supply the block function for libcrypto's generic mode loops, following the
// current flag.
block128_f EncryptBlockFunction() {
  return UseAesNi() ? reinterpret_cast<block128_f>(aesni_encrypt) : reinterpret_cast<block128_f>(AES_encrypt);
}
block128_f DecryptBlockFunction() {
  return UseAesNi() ? reinterpret_cast<block128_f>(aesni_decrypt) : reinterpret_cast<block128_f>(AES_decrypt);
}

// Anything other than Encrypt maps to AES_DECRYPT.
int Enc(operation::Type direction) { return direction == operation::Encrypt ? AES_ENCRYPT : AES_DECRYPT; }

}  // namespace

// xtsAvx512 takes effect only together with aesni: (false, true) stores {false, false}.
void AesSelectImplementation(bool aesni, bool xtsAvx512) {
  g_detected = {aesni, aesni && xtsAvx512};
  g_aesni.store(g_detected.aesni, std::memory_order_relaxed);
  g_xtsAvx512.store(g_detected.xtsAvx512, std::memory_order_relaxed);
}

bool AesUsesAesNi() { return UseAesNi(); }

// Asks libcrypto directly, whatever path is currently selected.
bool AesXtsAvx512Eligible() { return aesni_xts_avx512_eligible() != 0; }

// Rejects a null key, or a length other than 16, 24 or 32, before calling libcrypto. Decrypt
// builds the inverse schedule, any other direction is refused, and a non-zero libcrypto status
// becomes CM_E_UNEXPECTED. The schedule follows the path selected at this call.
CM_RESULT AesExpandKey(int32_t direction, ByteBlob key, AesSchedule& schedule) {
  if (key.data == nullptr) return CM_E_INVALID_ARGUMENT;
  if (key.length != 16 && key.length != 24 && key.length != 32) return CM_E_INVALID_ARGUMENT;
  const int bits = static_cast<int>(key.length * 8);
  int status;
  switch (direction) {
    case operation::Encrypt:
      status = UseAesNi() ? aesni_set_encrypt_key(key.data, bits, &schedule) : AES_set_encrypt_key(key.data, bits, &schedule);
      break;
    case operation::Decrypt:
      status = UseAesNi() ? aesni_set_decrypt_key(key.data, bits, &schedule) : AES_set_decrypt_key(key.data, bits, &schedule);
      break;
    default:
      return CM_E_INVALID_ARGUMENT;
  }
  return status == 0 ? CM_OK : CM_E_UNEXPECTED;
}

CM_RESULT AesExtractKey(const AesSchedule& schedule, MutableByteBlob out) {
  if (out.data == nullptr) return CM_E_INVALID_ARGUMENT;
  // The AES-NI key setup records one round less than the cipher runs.
  const int rounds = schedule.rounds + (UseAesNi() ? 1 : 0);
  uint32_t keyLength;
  switch (rounds) {
    case 10: keyLength = 16; break;
    case 12: keyLength = 24; break;
    case 14: keyLength = 32; break;
    default: return CM_E_UNEXPECTED;
  }
  // The capacity must equal the key length exactly; larger buffers are refused too.
  if (out.length != keyLength) return CM_E_INVALID_ARGUMENT;
  // The first Nk words of the expansion are the key. Both x86-64 implementations (the AES-NI
  // routines and OpenSSL's assembly behind the portable interface) load the key words
  // without byte swapping, so the schedule holds the key's bytes in order.
  std::memcpy(out.data, schedule.rd_key, keyLength);
  return CM_OK;
}

// Uses the same round mapping as AesExtractKey, so a schedule counts only under the path that
// built it. A portable 128-bit schedule records 10, which reads as 11 under AES-NI and fails.
bool AesScheduleUsable(const AesSchedule& schedule) {
  const int rounds = schedule.rounds + (UseAesNi() ? 1 : 0);
  return rounds == 10 || rounds == 12 || rounds == 14;
}

void AesEncryptBlock(const uint8_t in[16], uint8_t out[16], const AesSchedule& schedule) {
  if (UseAesNi()) {
    aesni_encrypt(in, out, &schedule);
  } else {
    AES_encrypt(in, out, &schedule);
  }
}

void AesDecryptBlock(const uint8_t in[16], uint8_t out[16], const AesSchedule& schedule) {
  if (UseAesNi()) {
    aesni_decrypt(in, out, &schedule);
  } else {
    AES_decrypt(in, out, &schedule);
  }
}

// The AES-NI routine takes the whole buffer in one call. The portable loop handles one 16-byte
// block per step.
void AesEcb(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule, operation::Type direction) {
  if (UseAesNi()) {
    aesni_ecb_encrypt(in, out, length, &schedule, Enc(direction));
    return;
  }
  for (size_t offset = 0; offset < length; offset += kAesBlock) {
    if (direction == operation::Encrypt) {
      AES_encrypt(in + offset, out + offset, &schedule);
    } else {
      AES_decrypt(in + offset, out + offset, &schedule);
    }
  }
}

// Both routines leave the last chaining block in iv.
void AesCbc(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule, uint8_t iv[16],
            operation::Type direction) {
  if (UseAesNi()) {
    aesni_cbc_encrypt(in, out, length, &schedule, iv, Enc(direction));
  } else {
    AES_cbc_encrypt(in, out, length, &schedule, iv, Enc(direction));
  }
}

// CFB runs only the forward cipher, so both directions take the encrypt schedule. feedbackOffset
// keeps the position within the current block in iv between calls.
void AesCfb128(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& encryptSchedule, uint8_t iv[16],
               int& feedbackOffset, operation::Type direction) {
  CRYPTO_cfb128_encrypt(in, out, length, &encryptSchedule, iv, &feedbackOffset, Enc(direction), EncryptBlockFunction());
}

// CFB-8 feeds back one byte per block cipher call, using the same encrypt-only schedule and offset
// handling.
void AesCfb8(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& encryptSchedule, uint8_t iv[16],
             int& feedbackOffset, operation::Type direction) {
  CRYPTO_cfb128_8_encrypt(in, out, length, &encryptSchedule, iv, &feedbackOffset, Enc(direction),
                          EncryptBlockFunction());
}

void AesXts(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& dataKey, const AesSchedule& tweakKey,
            const uint8_t tweak[16], operation::Type direction) {
  const bool encrypt = direction == operation::Encrypt;
  // AES-NI schedules record 9 rounds for a 128-bit key and 13 for a 256-bit one.
  if (g_xtsAvx512.load(std::memory_order_relaxed) && (dataKey.rounds == 9 || dataKey.rounds == 13)) {
    if (dataKey.rounds == 9) {
      (encrypt ? aesni_xts_128_encrypt_avx512 : aesni_xts_128_decrypt_avx512)(in, out, length, &dataKey, &tweakKey, tweak);
    } else {
      (encrypt ? aesni_xts_256_encrypt_avx512 : aesni_xts_256_decrypt_avx512)(in, out, length, &dataKey, &tweakKey, tweak);
    }
    return;
  }
  if (UseAesNi()) {
    (encrypt ? aesni_xts_encrypt : aesni_xts_decrypt)(in, out, length, &dataKey, &tweakKey, tweak);
    return;
  }
  // The record's key fields are non-const, hence the casts. The tweak is always encrypted, while
  // data blocks use the decrypt function when decrypting.
  const xts128_context context{const_cast<AesSchedule*>(&dataKey), const_cast<AesSchedule*>(&tweakKey),
                               encrypt ? EncryptBlockFunction() : DecryptBlockFunction(), EncryptBlockFunction()};
  CRYPTO_xts128_encrypt(&context, tweak, in, out, length, encrypt ? 1 : 0);
}

#ifdef FERRO_TEST_HOOKS
// Forcing portable clears both flags. Unforcing restores the detected values rather than setting
// them to true.
void testing::ForcePortableAes(bool portable) {
  g_aesni.store(portable ? false : g_detected.aesni, std::memory_order_relaxed);
  g_xtsAvx512.store(portable ? false : g_detected.xtsAvx512, std::memory_order_relaxed);
}
#endif

}  // namespace cm::symmetric
