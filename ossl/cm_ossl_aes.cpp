// AES over OpenSSL's low-level routines. The AES-NI routines and the XTS context record are
// internal to libcrypto; their declarations live in this unit and nowhere else.
#include "ossl/cm_ossl_aes.h"

#include <openssl/aes.h>
#include <openssl/modes.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "ossl/aes_vaes.h"
#include "ossl/cm_ossl_cpu.h"

// The low-level AES interface is deprecated in OpenSSL 3 but is what the module is built on.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" {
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
  void* key1;
  void* key2;
  block128_f block1;
  block128_f block2;
};

namespace cm::ossl {
namespace {

static_assert(sizeof(AesSchedule) == sizeof(AES_KEY) && alignof(AesSchedule) == alignof(AES_KEY));
static_assert(offsetof(AesSchedule, rounds) == offsetof(AES_KEY, rounds));
static_assert(sizeof(AesSchedule::roundKeys) == sizeof(AES_KEY::rd_key));

// The schedule as OpenSSL's routines take it.
const AES_KEY* Key(const AesSchedule& schedule) { return reinterpret_cast<const AES_KEY*>(&schedule); }
AES_KEY* Key(AesSchedule& schedule) { return reinterpret_cast<AES_KEY*>(&schedule); }

// The widest implementation the processor has, found once: every AES call asks.
AesPath DetectPath() {
  if (!ModuleHasAesInstructions()) return AesPath::Portable;
#ifndef FERRO_KERNEL_BUILD
  if (ModuleHasVaes512()) return AesPath::Vaes512;
  if (ModuleHasVaes256()) return AesPath::Vaes256;
#endif
  return AesPath::AesNi;
}

constexpr int8_t kUnknown = -1;
std::atomic<int8_t> g_processorPath{kUnknown};

AesPath ProcessorPath() {
  int8_t path = g_processorPath.load(std::memory_order_relaxed);
  if (path == kUnknown) {
    path = static_cast<int8_t>(DetectPath());
    g_processorPath.store(path, std::memory_order_relaxed);
  }
  return static_cast<AesPath>(path);
}

#ifdef FERRO_TEST_HOOKS
std::atomic<int8_t> g_forcedPath{kUnknown};  // not forced
#endif

AesPath Path() {
#ifdef FERRO_TEST_HOOKS
  if (const int8_t forced = g_forcedPath.load(std::memory_order_relaxed); forced != kUnknown) {
    return static_cast<AesPath>(forced);
  }
#endif
  return ProcessorPath();
}

bool UseAesNi() { return Path() != AesPath::Portable; }

#ifndef FERRO_KERNEL_BUILD
// Runs `kind` on the VAES loops where the path has them, and returns the bytes they did.
size_t RunWide(AesPath path, vaes::Kind kind, const uint8_t* in, uint8_t* out, size_t length,
               const AesSchedule& schedule, uint8_t* iv) {
  if (path != AesPath::Vaes256 && path != AesPath::Vaes512) return 0;
  return vaes::Run(path == AesPath::Vaes512 ? vaes::Width::Zmm : vaes::Width::Ymm, kind, in, out, length, schedule, iv);
}
#endif

// OpenSSL's AVX-512 XTS routines, where its own probe of the capability words allows them:
// asked once, on the first XTS call after processor detection.
enum class XtsAvx512 : int8_t { Unknown, No, Yes };
std::atomic<XtsAvx512> g_xtsAvx512{XtsAvx512::Unknown};

bool UseXtsAvx512() {
  if (!UseAesNi()) return false;
  XtsAvx512 known = g_xtsAvx512.load(std::memory_order_relaxed);
  if (known == XtsAvx512::Unknown) {
    known = aesni_xts_avx512_eligible() != 0 ? XtsAvx512::Yes : XtsAvx512::No;
    g_xtsAvx512.store(known, std::memory_order_relaxed);
  }
  return known == XtsAvx512::Yes;
}

block128_f EncryptBlockFunction() {
  return UseAesNi() ? reinterpret_cast<block128_f>(aesni_encrypt) : reinterpret_cast<block128_f>(AES_encrypt);
}
block128_f DecryptBlockFunction() {
  return UseAesNi() ? reinterpret_cast<block128_f>(aesni_decrypt) : reinterpret_cast<block128_f>(AES_decrypt);
}

int Enc(operation::Type direction) { return direction == operation::Encrypt ? AES_ENCRYPT : AES_DECRYPT; }

}  // namespace

AesPath AesActivePath() { return Path(); }

CM_RESULT AesExpandKey(int32_t direction, ByteSpan key, AesSchedule& schedule) {
  if (key.data() == nullptr) return CM_E_INVALID_ARGUMENT;
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return CM_E_INVALID_ARGUMENT;
  const int bits = static_cast<int>(key.size() * 8);
  int status;
  switch (direction) {
    case operation::Encrypt:
      status = UseAesNi() ? aesni_set_encrypt_key(key.data(), bits, Key(schedule))
                          : AES_set_encrypt_key(key.data(), bits, Key(schedule));
      break;
    case operation::Decrypt:
      status = UseAesNi() ? aesni_set_decrypt_key(key.data(), bits, Key(schedule))
                          : AES_set_decrypt_key(key.data(), bits, Key(schedule));
      break;
    default:
      return CM_E_INVALID_ARGUMENT;
  }
  return status == 0 ? CM_OK : CM_E_UNEXPECTED;
}

// The AES-NI key setup records one round less than the cipher runs. Counted in 64 bits: the
// schedule lies in caller memory, and a damaged count may be INT_MAX.
int64_t RoundsRun(const AesSchedule& schedule) { return int64_t{schedule.rounds} + (UseAesNi() ? 1 : 0); }

CM_RESULT AesExtractKey(const AesSchedule& schedule, MutableByteSpan out) {
  if (out.data() == nullptr) return CM_E_INVALID_ARGUMENT;
  size_t keyLength;
  switch (RoundsRun(schedule)) {
    case 10: keyLength = 16; break;
    case 12: keyLength = 24; break;
    case 14: keyLength = 32; break;
    default: return CM_E_UNEXPECTED;
  }
  if (out.size() != keyLength) return CM_E_INVALID_ARGUMENT;
  // The first Nk words of the expansion are the key. Both x86-64 implementations (the AES-NI
  // routines and OpenSSL's assembly behind the portable interface) load the key words
  // without byte swapping, so the schedule holds the key's bytes in order.
  std::memcpy(out.data(), schedule.roundKeys, keyLength);
  return CM_OK;
}

bool AesScheduleUsable(const AesSchedule& schedule, size_t keyLength) {
  return RoundsRun(schedule) == static_cast<int64_t>(6 + keyLength / 4);
}

void AesEncryptBlock(const uint8_t in[16], uint8_t out[16], const AesSchedule& schedule) {
  if (UseAesNi()) {
    aesni_encrypt(in, out, Key(schedule));
  } else {
    AES_encrypt(in, out, Key(schedule));
  }
}

void AesDecryptBlock(const uint8_t in[16], uint8_t out[16], const AesSchedule& schedule) {
  if (UseAesNi()) {
    aesni_decrypt(in, out, Key(schedule));
  } else {
    AES_decrypt(in, out, Key(schedule));
  }
}

void AesEcb(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule, operation::Type direction) {
  const AesPath path = Path();
  if (path != AesPath::Portable) {
#ifndef FERRO_KERNEL_BUILD
    const size_t done = RunWide(path, direction == operation::Encrypt ? vaes::Kind::EcbEncrypt : vaes::Kind::EcbDecrypt,
                                in, out, length, schedule, nullptr);
    in += done;
    out += done;
    length -= done;
#endif
    aesni_ecb_encrypt(in, out, length, Key(schedule), Enc(direction));
    return;
  }
  for (size_t offset = 0; offset < length; offset += kAesBlock) {
    if (direction == operation::Encrypt) {
      AES_encrypt(in + offset, out + offset, Key(schedule));
    } else {
      AES_decrypt(in + offset, out + offset, Key(schedule));
    }
  }
}

void AesCbc(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule, uint8_t iv[16],
            operation::Type direction) {
  const AesPath path = Path();
  if (path != AesPath::Portable) {
#ifndef FERRO_KERNEL_BUILD
    if (direction == operation::Decrypt) {
      const size_t done = RunWide(path, vaes::Kind::CbcDecrypt, in, out, length, schedule, iv);
      in += done;
      out += done;
      length -= done;
    }
#endif
    aesni_cbc_encrypt(in, out, length, Key(schedule), iv, Enc(direction));
  } else {
    AES_cbc_encrypt(in, out, length, Key(schedule), iv, Enc(direction));
  }
}

void AesCfb128(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& encryptSchedule, uint8_t iv[16],
               int& feedbackOffset, operation::Type direction) {
#ifndef FERRO_KERNEL_BUILD
  // Whole blocks from a block boundary on the VAES loops; the rest (a partial block) below.
  if (direction == operation::Decrypt && feedbackOffset == 0) {
    const size_t done = RunWide(Path(), vaes::Kind::CfbDecrypt, in, out, length, encryptSchedule, iv);
    in += done;
    out += done;
    length -= done;
  }
#endif
  CRYPTO_cfb128_encrypt(in, out, length, Key(encryptSchedule), iv, &feedbackOffset, Enc(direction), EncryptBlockFunction());
}

void AesCfb8(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& encryptSchedule, uint8_t iv[16],
             int& feedbackOffset, operation::Type direction) {
  CRYPTO_cfb128_8_encrypt(in, out, length, Key(encryptSchedule), iv, &feedbackOffset, Enc(direction),
                          EncryptBlockFunction());
}

void AesXts(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& dataKey, const AesSchedule& tweakKey,
            const uint8_t tweak[16], operation::Type direction) {
  const bool encrypt = direction == operation::Encrypt;
  // AES-NI schedules record 9 rounds for a 128-bit key and 13 for a 256-bit one.
  if (UseXtsAvx512() && (dataKey.rounds == 9 || dataKey.rounds == 13)) {
    if (dataKey.rounds == 9) {
      (encrypt ? aesni_xts_128_encrypt_avx512 : aesni_xts_128_decrypt_avx512)(in, out, length, Key(dataKey), Key(tweakKey), tweak);
    } else {
      (encrypt ? aesni_xts_256_encrypt_avx512 : aesni_xts_256_decrypt_avx512)(in, out, length, Key(dataKey), Key(tweakKey), tweak);
    }
    return;
  }
  if (UseAesNi()) {
    (encrypt ? aesni_xts_encrypt : aesni_xts_decrypt)(in, out, length, Key(dataKey), Key(tweakKey), tweak);
    return;
  }
  const xts128_context context{const_cast<AES_KEY*>(Key(dataKey)), const_cast<AES_KEY*>(Key(tweakKey)),
                               encrypt ? EncryptBlockFunction() : DecryptBlockFunction(), EncryptBlockFunction()};
  CRYPTO_xts128_encrypt(&context, tweak, in, out, length, encrypt ? 1 : 0);
}

#ifdef FERRO_TEST_HOOKS
bool testing::ForceAesPath(std::optional<AesPath> path) {
  if (!path) {
    g_forcedPath.store(kUnknown, std::memory_order_relaxed);
    return true;
  }
  if (*path > ProcessorPath()) return false;
  g_forcedPath.store(static_cast<int8_t>(*path), std::memory_order_relaxed);
  return true;
}
#endif

}  // namespace cm::ossl
