/*
 * Implements the AES cipher objects. CipherBase checks every caller argument and the key state,
 * then hands the work to one mode base (ECB, CBC, CFB or XTS), which holds the AES schedules. Each
 * variant's lengths and limits come from its traits row. The constant-initialised factory table
 * constructs variants in caller buffers by placement new. FindCipherFactoryOf identifies an object
 * by comparing its leading dispatch words with each variant's prototype.
 */
#include "symmetric/cipher.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "core/bytes.h"

namespace cm::symmetric {

CM_RESULT CipherBase::SetKey(ByteSpan key) {
  if (key.data() == nullptr || key.size() != GetTraits().keyLength) return CM_E_INVALID_ARGUMENT;
  // Cleared before expansion, so a failing DoSetKey leaves the object keyless rather than marked
  // keyed over a partial or stale schedule.
  keyState_ = kNoKey;
  if (const CM_RESULT result = DoSetKey(key); result != CM_OK) return result;
  keyState_ = kKeySet;
  return CM_OK;
}

CM_RESULT CipherBase::GetKey(MutableByteSpan out, uint32_t* length) {
  const uint32_t keyLength = GetTraits().keyLength;
  *length = keyLength;
  if (out.size() < keyLength) return CM_E_BUFFER_TOO_SMALL;
  if (out.data() == nullptr) return CM_E_INVALID_ARGUMENT;
  if (keyState_ != kKeySet) return CM_E_INVALID_STATE;
  // DoGetKey gets exactly keyLength bytes even when out is larger, e.g. 64 for XTS-256.
  return DoGetKey(out.first(keyLength));
}

CM_RESULT CipherBase::ClearKey() {
  DoClearKey();
  keyState_ = kNoKey;
  return CM_OK;
}

CM_RESULT CipherBase::Process(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out,
                              uint32_t* outLength) {
  const CipherTraits& traits = GetTraits();
  // Checks run in a fixed order: direction, length range, granularity, output size, pointers, IV
  // length, then key state. Output length always equals input length. For example, a 20-byte CBC
  // input fails here because 20 % 16 = 4, and a 15-byte XTS input fails the minimum of 16.
  if (direction != operation::Encrypt && direction != operation::Decrypt) return CM_E_INVALID_ARGUMENT;
  const size_t length = in.size();
  if (length < traits.dataMinLength) return CM_E_INVALID_ARGUMENT;
  if (traits.dataMaxLength != 0 && length > traits.dataMaxLength) return CM_E_INVALID_ARGUMENT;
  if (length % traits.dataGranularity != 0) return CM_E_INVALID_ARGUMENT;
  // A short output reports the length it needs, which is the input length, and does so before the
  // pointers are checked.
  if (out.size() < length) {
    *outLength = static_cast<uint32_t>(length);
    return CM_E_BUFFER_TOO_SMALL;
  }
  if (out.data() == nullptr || in.data() == nullptr) return CM_E_INVALID_ARGUMENT;
  if (iv.size() > traits.ivMaxLength || iv.size() < traits.ivMinLength) return CM_E_INVALID_ARGUMENT;
  // An empty IV may have a null pointer. This is the only IV ECB accepts, since both of its IV
  // limits are 0.
  if (!iv.empty() && iv.data() == nullptr) return CM_E_INVALID_ARGUMENT;
  if (keyState_ != kKeySet) return CM_E_INVALID_STATE;
  DoProcess(direction, in, iv, out);
  *outLength = static_cast<uint32_t>(length);
  return CM_OK;
}

bool CipherBase::IsEqual(const ICipher& other) const {
  // The type check comes first, so DoIsEqual's cast to the same mode base is only made for an
  // object of the same variant.
  return GetTypeId() == other.GetTypeId() && DoIsEqual(other);
}

bool CipherBase::Usable() const {
  // A keyless object is usable without its schedules being read. A keyState_ word that is neither
  // 0 nor 1 makes it unusable. keyBits / 8 is the size of each AES key, e.g. 32 for Xts256, whose
  // 64-byte key has two 32-byte halves.
  if (keyState_ == kNoKey) return true;
  return keyState_ == kKeySet && DoSchedulesUsable(GetTraits().keyBits / 8);
}

CipherBase::KeyStates CipherBase::CompareKeyStates(const CipherBase& peer) const {
  if (keyState_ != peer.keyState_) return KeyStates::Differ;
  return keyState_ == kKeySet ? KeyStates::BothKeyed : KeyStates::BothKeyless;
}

CM_RESULT TwoWaySchedule::Expand(ByteSpan key) {
  // When the encryption expansion fails, the decryption schedule is not touched.
  if (const CM_RESULT result = AesExpandKey(operation::Encrypt, key, encryptKey); result != CM_OK) return result;
  return AesExpandKey(operation::Decrypt, key, decryptKey);
}

void TwoWaySchedule::Clear() {
  core::SecureZero(&encryptKey, sizeof(encryptKey));
  core::SecureZero(&decryptKey, sizeof(decryptKey));
}

bool SchedulesEqual(const AesSchedule& a, const AesSchedule& b) { return core::ConstantTimeEqual(&a, &b, sizeof(a)); }

bool XtsKeyHalvesEqual(ByteSpan key) {
  // For a 64-byte key this compares bytes 0–31 with bytes 32–63.
  const size_t half = key.size() / 2;
  return core::ConstantTimeEqual(key.data(), key.data() + half, half);
}

CM_RESULT CheckGeneratedKey(const CipherTraits& traits, MutableByteSpan key) {
  // Non-XTS keys, and XTS keys with differing halves, pass unchanged.
  if (traits.mode != CM_CIPHER_MODE_XTS || !XtsKeyHalvesEqual(key)) return CM_OK;
  core::SecureZero(key.data(), key.size());
  return CM_E_FAILED;
}

namespace aes {

// ECB

CM_RESULT EcbCipherBase::DoSetKey(ByteSpan key) { return schedule_.Expand(key); }

// The key is recovered from the encryption schedule only.
CM_RESULT EcbCipherBase::DoGetKey(MutableByteSpan out) { return AesExtractKey(schedule_.encryptKey, out); }

void EcbCipherBase::DoClearKey() { schedule_.Clear(); }

void EcbCipherBase::DoProcess(operation::Type direction, ByteSpan in, ByteSpan, MutableByteSpan out) {
  // The IV is ignored; ECB's traits allow only an empty one.
  AesEcb(in.data(), out.data(), in.size(), schedule_.For(direction), direction);
}

bool EcbCipherBase::DoSchedulesUsable(size_t keyLength) const { return schedule_.Usable(keyLength); }

bool EcbCipherBase::DoIsEqual(const ICipher& other) const {
  const auto& peer = static_cast<const EcbCipherBase&>(other);
  const KeyStates states = CompareKeyStates(peer);
  if (states != KeyStates::BothKeyed) return states == KeyStates::BothKeyless;
  return schedule_.Equal(peer.schedule_);
}

// CBC

CM_RESULT CbcCipherBase::DoSetKey(ByteSpan key) { return schedule_.Expand(key); }

CM_RESULT CbcCipherBase::DoGetKey(MutableByteSpan out) { return AesExtractKey(schedule_.encryptKey, out); }

void CbcCipherBase::DoClearKey() { schedule_.Clear(); }

void CbcCipherBase::DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) {
  alignas(16) uint8_t chainingBlock[kAesBlock];  // the caller's IV is never written
  // The traits guarantee exactly 16 IV bytes. AesCbc advances this local copy.
  std::memcpy(chainingBlock, iv.data(), kAesBlock);
  AesCbc(in.data(), out.data(), in.size(), schedule_.For(direction), chainingBlock, direction);
}

bool CbcCipherBase::DoSchedulesUsable(size_t keyLength) const { return schedule_.Usable(keyLength); }

bool CbcCipherBase::DoIsEqual(const ICipher& other) const {
  const auto& peer = static_cast<const CbcCipherBase&>(other);
  const KeyStates states = CompareKeyStates(peer);
  if (states != KeyStates::BothKeyed) return states == KeyStates::BothKeyless;
  return schedule_.Equal(peer.schedule_);
}

// CFB

void Cfb128Transform(const uint8_t* in, uint8_t* out, uint32_t length, const AesSchedule& key, uint8_t* chainingBlock,
                     int& feedbackOffset, operation::Type direction) {
  AesCfb128(in, out, length, key, chainingBlock, feedbackOffset, direction);
}

void Cfb8Transform(const uint8_t* in, uint8_t* out, uint32_t length, const AesSchedule& key, uint8_t* chainingBlock,
                   int& feedbackOffset, operation::Type direction) {
  AesCfb8(in, out, length, key, chainingBlock, feedbackOffset, direction);
}

// Only the encryption schedule is kept, since CFB runs the forward cipher in both directions.
CM_RESULT CfbCipherBase::DoSetKey(ByteSpan key) { return AesExpandKey(operation::Encrypt, key, encryptKey_); }

CM_RESULT CfbCipherBase::DoGetKey(MutableByteSpan out) { return AesExtractKey(encryptKey_, out); }

void CfbCipherBase::DoClearKey() { core::SecureZero(&encryptKey_, sizeof(encryptKey_)); }

void CfbCipherBase::DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) {
  alignas(16) uint8_t chainingBlock[kAesBlock];  // word-aligned: OpenSSL's CFB loop goes bytewise otherwise
  std::memcpy(chainingBlock, iv.data(), kAesBlock);
  // Each call restarts the stream from the IV at offset 0. No feedback state carries from one
  // Process call to the next.
  int feedbackOffset = 0;
  Transform(in.data(), out.data(), static_cast<uint32_t>(in.size()), encryptKey_, chainingBlock, feedbackOffset,
            direction);
}

bool CfbCipherBase::DoSchedulesUsable(size_t keyLength) const { return AesScheduleUsable(encryptKey_, keyLength); }

bool CfbCipherBase::DoIsEqual(const ICipher& other) const {
  const auto& peer = static_cast<const CfbCipherBase&>(other);
  const KeyStates states = CompareKeyStates(peer);
  if (states != KeyStates::BothKeyed) return states == KeyStates::BothKeyless;
  return SchedulesEqual(encryptKey_, peer.encryptKey_);
}

// XTS: the first key half is the data key, the second the tweak key.

CM_RESULT XtsCipherBase::DoSetKey(ByteSpan key) {
  if (XtsKeyHalvesEqual(key)) {
    // SetKey has already marked the object keyless, so wiping here makes the schedules match that
    // state.
    DoClearKey();  // keyless now, and no earlier key left in the schedules
    return CM_E_INVALID_ARGUMENT;
  }
  const size_t half = key.size() / 2;
  // The data half gets both schedules. The tweak half gets only an encryption schedule.
  if (const CM_RESULT result = dataKey_.Expand(key.first(half)); result != CM_OK) return result;
  return AesExpandKey(operation::Encrypt, key.subspan(half), tweakKey_);
}

CM_RESULT XtsCipherBase::DoGetKey(MutableByteSpan out) {
  // out is exactly keyLength, so half is 16 for XTS-128 and 32 for XTS-256.
  const size_t half = out.size() / 2;
  if (const CM_RESULT result = AesExtractKey(dataKey_.encryptKey, out.first(half)); result != CM_OK) return result;
  return AesExtractKey(tweakKey_, out.subspan(half));
}

void XtsCipherBase::DoClearKey() {
  dataKey_.Clear();
  core::SecureZero(&tweakKey_, sizeof(tweakKey_));
}

void XtsCipherBase::DoProcess(operation::Type direction, ByteSpan in, ByteSpan iv, MutableByteSpan out) {
  alignas(16) uint8_t tweak[kAesBlock] = {};  // a short tweak is zero-extended
  // The IV is 1 to 16 bytes; an 8-byte IV leaves tweak bytes 8–15 at zero.
  std::memcpy(tweak, iv.data(), iv.size());
  AesXts(in.data(), out.data(), in.size(), dataKey_.For(direction), tweakKey_, tweak, direction);
}

bool XtsCipherBase::DoSchedulesUsable(size_t keyLength) const {
  return dataKey_.Usable(keyLength) && AesScheduleUsable(tweakKey_, keyLength);
}

bool XtsCipherBase::DoIsEqual(const ICipher& other) const {
  const auto& peer = static_cast<const XtsCipherBase&>(other);
  const KeyStates states = CompareKeyStates(peer);
  if (states != KeyStates::BothKeyed) return states == KeyStates::BothKeyless;
  // Bitwise & makes both comparisons run whatever the first returns.
  return SchedulesEqual(dataKey_.encryptKey, peer.dataKey_.encryptKey) & SchedulesEqual(tweakKey_, peer.tweakKey_);
}

constexpr uint32_t kAes = CM_CIPHER_ALG_AES;
constexpr uint32_t kXtsMaxData = 16777216;  // 2^20 blocks, the largest XTS data unit

//                                               alg   mode                   bits key ivMax ivMin gran min max
constexpr CipherTraits Ecb128CipherTraits{kAes, CM_CIPHER_MODE_ECB, 128, 16, 0, 0, 16, 16, 0};
constexpr CipherTraits Ecb256CipherTraits{kAes, CM_CIPHER_MODE_ECB, 256, 32, 0, 0, 16, 16, 0};
constexpr CipherTraits Cbc128CipherTraits{kAes, CM_CIPHER_MODE_CBC, 128, 16, 16, 16, 16, 16, 0};
constexpr CipherTraits Cbc256CipherTraits{kAes, CM_CIPHER_MODE_CBC, 256, 32, 16, 16, 16, 16, 0};
// CFB accepts any non-zero length. ECB and CBC need whole 16-byte blocks. No variant accepts empty
// input.
constexpr CipherTraits Cfb128_128CipherTraits{kAes, CM_CIPHER_MODE_CFB128, 128, 16, 16, 16, 1, 1, 0};
constexpr CipherTraits Cfb128_256CipherTraits{kAes, CM_CIPHER_MODE_CFB128, 256, 32, 16, 16, 1, 1, 0};
// keyBits is per half here: a 32-byte key is two 16-byte AES keys. The data must be at least one
// block but need not be a multiple of one.
constexpr CipherTraits Xts128CipherTraits{kAes, CM_CIPHER_MODE_XTS, 128, 32, 16, 1, 1, 16, kXtsMaxData};
constexpr CipherTraits Xts256CipherTraits{kAes, CM_CIPHER_MODE_XTS, 256, 64, 16, 1, 1, 16, kXtsMaxData};
constexpr CipherTraits Cfb8_128CipherTraits{kAes, CM_CIPHER_MODE_CFB8, 128, 16, 16, 16, 1, 1, 0};
constexpr CipherTraits Cfb8_256CipherTraits{kAes, CM_CIPHER_MODE_CFB8, 256, 32, 16, 16, 1, 1, 0};

}  // namespace aes

namespace {

// Whatever object *slot held before ends without code running (the objects are trivially
// destructible).
template <typename Final>
CM_RESULT Construct(void* buffer, uint32_t size, ICipher** slot) {
  static_assert(std::is_trivially_destructible_v<Final>);
  // The buffer size must match exactly; a larger buffer is refused too.
  if (buffer == nullptr || size != sizeof(Final)) return CM_E_INVALID_ARGUMENT;
  *slot = new (buffer) Final();
  return CM_OK;
}

// The prototypes and the factories are constant-initialised: the driver runs no static
// initialisers.
template <typename Final>
constinit const Final kPrototype{};

template <typename ModeBase, const CipherTraits& Traits>
constexpr CipherFactory Factory() {
  using Final = CipherImpl<ModeBase, Traits>;
  // The prototype is a keyless, constant object of the exact final class, so its leading words are
  // that variant's dispatch words.
  return {Traits, sizeof(Final), Construct<Final>, &kPrototype<Final>};
}

using aes::CbcCipherBase;
using aes::Cfb128Transform;
using aes::Cfb8Transform;
using aes::CfbCipherBaseImpl;
using aes::EcbCipherBase;
using aes::XtsCipherBase;

constinit const CipherFactory kFactories[] = {
    Factory<EcbCipherBase, aes::Ecb128CipherTraits>(),
    Factory<EcbCipherBase, aes::Ecb256CipherTraits>(),
    Factory<CbcCipherBase, aes::Cbc128CipherTraits>(),
    Factory<CbcCipherBase, aes::Cbc256CipherTraits>(),
    Factory<CfbCipherBaseImpl<Cfb128Transform>, aes::Cfb128_128CipherTraits>(),
    Factory<CfbCipherBaseImpl<Cfb128Transform>, aes::Cfb128_256CipherTraits>(),
    Factory<CfbCipherBaseImpl<Cfb8Transform>, aes::Cfb8_128CipherTraits>(),
    Factory<CfbCipherBaseImpl<Cfb8Transform>, aes::Cfb8_256CipherTraits>(),
    Factory<XtsCipherBase, aes::Xts128CipherTraits>(),
    Factory<XtsCipherBase, aes::Xts256CipherTraits>(),
};

}  // namespace

const CipherFactory* FindCipherFactory(uint32_t algorithm, uint32_t mode, uint32_t keyBits) {
  // Returns the first match; no two rows share an (algorithm, mode, keyBits) triple.
  for (const CipherFactory& factory : kFactories) {
    const CipherTraits& t = factory.traits;
    if (t.algorithm == algorithm && t.mode == mode && t.keyBits == keyBits) return &factory;
  }
  return nullptr;
}

const CipherFactory* FindCipherFactoryOf(const void* object) {
  for (const CipherFactory& factory : kFactories) {
    // Reads kCipherDispatchBytes from object, so that many bytes must be readable. Equality with a
    // prototype's words selects that variant.
    if (std::memcmp(object, factory.prototype, kCipherDispatchBytes) == 0) return &factory;
  }
  return nullptr;
}

}  // namespace cm::symmetric
