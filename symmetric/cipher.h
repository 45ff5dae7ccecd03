// The AES cipher objects. Every variant is a CipherImpl over one mode base and one traits
// constant; objects are constructed in caller buffers and reached through ICipher only.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "ossl/cm_ossl_aes.h"

namespace cm::symmetric {

// The AES routines the cipher classes run on (ossl/).
namespace operation = ossl::operation;
using core::ByteSpan;
using core::MutableByteSpan;
using ossl::AesCbc;
using ossl::AesCfb128;
using ossl::AesCfb8;
using ossl::AesEcb;
using ossl::AesExpandKey;
using ossl::AesExtractKey;
using ossl::AesSchedule;
using ossl::AesScheduleUsable;
using ossl::AesXts;
using ossl::kAesBlock;

// Constant parameters of one variant.
struct CipherTraits {
  uint32_t algorithm;
  uint32_t mode;
  uint32_t keyBits;          // AES key size; for XTS the size of each key half
  uint32_t keyLength;        // bytes of key the caller supplies
  uint32_t ivMaxLength;
  uint32_t ivMinLength;
  uint32_t dataGranularity;  // input length must be a multiple of this
  uint32_t dataMinLength;
  uint32_t dataMaxLength;    // 0: no limit
};

// Identity of a variant: the address of an object private to its final class.
using CipherTypeId = const void*;

class ICipher {
 public:
  virtual CM_RESULT SetKey(ByteSpan key) = 0;
  virtual CM_RESULT GetKey(MutableByteSpan out, uint32_t* length) = 0;
  virtual CM_RESULT ClearKey() = 0;
  virtual CM_RESULT Process(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out,
                            uint32_t* outLength) = 0;
  virtual const CipherTraits& GetTraits() const = 0;
  virtual bool IsEqual(const ICipher& other) const = 0;
  // Whether the words of the object that bound memory accesses (key state, round counts)
  // hold values the module writes. Called once the dispatch words are known to be the
  // variant's own.
  virtual bool Usable() const = 0;
  virtual CipherTypeId GetTypeId() const = 0;

 protected:
  // Objects live in caller buffers, which their owner wipes: ending one runs no code (no
  // wiping, no freeing). Trivially destructible, so the variants' constant prototypes need
  // no destruction at exit and no static initialiser registers one (the driver runs none).
  ~ICipher() = default;
};

// The mode-specific half; called by CipherBase once every argument has been checked.
class ICipherImpl {
 public:
  virtual CM_RESULT DoSetKey(ByteSpan key) = 0;
  virtual CM_RESULT DoGetKey(MutableByteSpan out) = 0;  // exactly keyLength bytes
  virtual void DoClearKey() = 0;
  virtual void DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) = 0;
  virtual bool DoIsEqual(const ICipher& other) const = 0;  // other is of the same variant
  virtual bool DoSchedulesUsable(size_t keyLength) const = 0;  // each AES key (half) has keyLength bytes

 protected:
  ~ICipherImpl() = default;  // as ICipher's
};

class CipherBase : public ICipher, public ICipherImpl {
 public:
  CM_RESULT SetKey(ByteSpan key) override;
  CM_RESULT GetKey(MutableByteSpan out, uint32_t* length) override;
  CM_RESULT ClearKey() override;
  CM_RESULT Process(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out,
                    uint32_t* outLength) override;
  bool IsEqual(const ICipher& other) const override;
  bool Usable() const override;

 protected:
  // The first step of every mode's key comparison: two keyless objects are equal, a keyed
  // and a keyless one are not, and two keyed ones need their schedules compared.
  enum class KeyStates { BothKeyless, Differ, BothKeyed };
  KeyStates CompareKeyStates(const CipherBase& peer) const;

 private:
  enum KeyState : uint32_t { kNoKey = 0, kKeySet = 1 };
  uint32_t keyState_ = kNoKey;  // a word, not a bool: caller memory may hold any value here

 protected:
  ~CipherBase() = default;
};

// An encryption and a decryption schedule of one key (ECB, CBC, the XTS data key).
struct TwoWaySchedule {
  AesSchedule encryptKey{};
  AesSchedule decryptKey{};

  CM_RESULT Expand(ByteSpan key);
  void Clear();
  bool Equal(const TwoWaySchedule& other) const;
  bool Usable(size_t keyLength) const {
    return AesScheduleUsable(encryptKey, keyLength) && AesScheduleUsable(decryptKey, keyLength);
  }
  const AesSchedule& For(operation::Type direction) const {
    return direction == operation::Encrypt ? encryptKey : decryptKey;
  }
};

// Byte comparison of schedules; they hold key material, so in constant time.
bool SchedulesEqual(const AesSchedule& a, const AesSchedule& b);

// Whether the two halves of an XTS key (data key, tweak key) are equal. Such a key is refused
// wherever a key enters (create, set, import, generate), as FIPS 140-3 requires for XTS.
// Compared in constant time: both halves are key.
bool XtsKeyHalvesEqual(ByteSpan key);

// The check on a key CipherGenerateKey drew for a variant: CM_OK, or for an XTS draw whose
// halves are equal (one draw in 2^128 or fewer) CM_E_FAILED with the key wiped, so that no key
// the module would refuse leaves it. The caller draws again by calling again.
CM_RESULT CheckGeneratedKey(const CipherTraits& traits, MutableByteSpan key);

inline bool TwoWaySchedule::Equal(const TwoWaySchedule& other) const {
  return SchedulesEqual(encryptKey, other.encryptKey) & SchedulesEqual(decryptKey, other.decryptKey);
}

namespace aes {

class EcbCipherBase : public CipherBase {
 public:
  CM_RESULT DoSetKey(ByteSpan key) override;
  CM_RESULT DoGetKey(MutableByteSpan out) override;
  void DoClearKey() override;
  void DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) override;
  bool DoIsEqual(const ICipher& other) const override;
  bool DoSchedulesUsable(size_t keyLength) const override;

 private:
  TwoWaySchedule schedule_{};

 protected:
  ~EcbCipherBase() = default;
};

class CbcCipherBase : public CipherBase {
 public:
  CM_RESULT DoSetKey(ByteSpan key) override;
  CM_RESULT DoGetKey(MutableByteSpan out) override;
  void DoClearKey() override;
  void DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) override;
  bool DoIsEqual(const ICipher& other) const override;
  bool DoSchedulesUsable(size_t keyLength) const override;

 private:
  TwoWaySchedule schedule_{};

 protected:
  ~CbcCipherBase() = default;
};

using CfbTransformFunction = void (*)(const uint8_t* in, uint8_t* out, uint32_t length, const AesSchedule& key,
                                      uint8_t* chainingBlock, int& feedbackOffset, operation::Type direction);

void Cfb128Transform(const uint8_t* in, uint8_t* out, uint32_t length, const AesSchedule& key, uint8_t* chainingBlock,
                     int& feedbackOffset, operation::Type direction);
void Cfb8Transform(const uint8_t* in, uint8_t* out, uint32_t length, const AesSchedule& key, uint8_t* chainingBlock,
                   int& feedbackOffset, operation::Type direction);

// CFB runs the forward cipher in both directions, so it keeps one schedule.
class CfbCipherBase : public CipherBase {
 public:
  CM_RESULT DoSetKey(ByteSpan key) override;
  CM_RESULT DoGetKey(MutableByteSpan out) override;
  void DoClearKey() override;
  void DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) override;
  bool DoIsEqual(const ICipher& other) const override;
  bool DoSchedulesUsable(size_t keyLength) const override;

  virtual void Transform(const uint8_t* in, uint8_t* out, uint32_t length, const AesSchedule& key,
                         uint8_t* chainingBlock, int& feedbackOffset, operation::Type direction) const = 0;

 private:
  AesSchedule encryptKey_{};

 protected:
  ~CfbCipherBase() = default;
};

template <CfbTransformFunction TransformFunction>
class CfbCipherBaseImpl : public CfbCipherBase {
 public:
  void Transform(const uint8_t* in, uint8_t* out, uint32_t length, const AesSchedule& key, uint8_t* chainingBlock,
                 int& feedbackOffset, operation::Type direction) const override {
    TransformFunction(in, out, length, key, chainingBlock, feedbackOffset, direction);
  }

 protected:
  ~CfbCipherBaseImpl() = default;
};

class XtsCipherBase : public CipherBase {
 public:
  CM_RESULT DoSetKey(ByteSpan key) override;
  CM_RESULT DoGetKey(MutableByteSpan out) override;
  void DoClearKey() override;
  void DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) override;
  bool DoIsEqual(const ICipher& other) const override;
  bool DoSchedulesUsable(size_t keyLength) const override;

 private:
  TwoWaySchedule dataKey_{};
  AesSchedule tweakKey_{};

 protected:
  ~XtsCipherBase() = default;
};

extern const CipherTraits Ecb128CipherTraits, Ecb256CipherTraits, Cbc128CipherTraits, Cbc256CipherTraits,
    Cfb128_128CipherTraits, Cfb128_256CipherTraits, Cfb8_128CipherTraits, Cfb8_256CipherTraits, Xts128CipherTraits,
    Xts256CipherTraits;

}  // namespace aes

template <typename ModeBase, const CipherTraits& Traits>
class CipherImpl final : public ModeBase {
 public:
  const CipherTraits& GetTraits() const override { return Traits; }
  CipherTypeId GetTypeId() const override { return &typeToken_; }

 private:
  static inline char typeToken_;  // one object per final class; writable, so never merged
};

using ConstructFunction = CM_RESULT (*)(void* buffer, uint32_t size, ICipher** slot);

// The words at the start of every object that select its code: the dispatch words of ICipher
// and of ICipherImpl, the same in every object of a variant.
inline constexpr size_t kCipherDispatchBytes = 2 * sizeof(void*);

// One record per variant.
struct CipherFactory {
  const CipherTraits& traits;
  uint32_t objectSize;
  ConstructFunction construct;
  const void* prototype;  // a keyless object of the variant, whose dispatch words objects share
};

// The variant for (algorithm, mode, keyBits), or null.
const CipherFactory* FindCipherFactory(uint32_t algorithm, uint32_t mode, uint32_t keyBits);

// The variant of the object at `object`, or null when its dispatch words are not all those of
// one of the module's variants. Objects live in caller memory and every operation dispatches
// through those words, so a damaged or forged one must be caught before any call.
const CipherFactory* FindCipherFactoryOf(const void* object);

}  // namespace cm::symmetric
