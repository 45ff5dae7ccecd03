#include "symmetric/cipher.h"

#include <cstring>
#include <new>

#include "core/context_buffer.h"

namespace cm::symmetric {

CM_RESULT CipherBase::SetKey(ByteBlob key) {
  if (key.data == nullptr || key.length != GetTraits().keyLength) return CM_E_INVALID_ARGUMENT;
  keySet = false;
  if (const CM_RESULT result = DoSetKey(key); result != CM_OK) return result;
  keySet = true;
  return CM_OK;
}

CM_RESULT CipherBase::GetKey(MutableByteBlob out, uint32_t* length) {
  const uint32_t keyLength = GetTraits().keyLength;
  *length = keyLength;
  if (out.length < keyLength) return CM_E_BUFFER_TOO_SMALL;
  if (out.data == nullptr) return CM_E_INVALID_ARGUMENT;
  if (!keySet) return CM_E_INVALID_STATE;
  return DoGetKey({out.data, keyLength});
}

CM_RESULT CipherBase::ClearKey() {
  DoClearKey();
  keySet = false;
  return CM_OK;
}

CM_RESULT CipherBase::Process(operation::Type direction, ByteBlob in, ByteBlob iv, MutableByteBlob out,
                              uint32_t* outLength) {
  const CipherTraits& traits = GetTraits();
  if (direction != operation::Encrypt && direction != operation::Decrypt) return CM_E_INVALID_ARGUMENT;
  if (in.length < traits.dataMinLength) return CM_E_INVALID_ARGUMENT;
  if (traits.dataMaxLength != 0 && in.length > traits.dataMaxLength) return CM_E_INVALID_ARGUMENT;
  if (in.length % traits.dataGranularity != 0) return CM_E_INVALID_ARGUMENT;
  if (out.length < in.length) {
    *outLength = in.length;
    return CM_E_BUFFER_TOO_SMALL;
  }
  if (out.data == nullptr || in.data == nullptr) return CM_E_INVALID_ARGUMENT;
  if (iv.length > traits.ivMaxLength || iv.length < traits.ivMinLength) return CM_E_INVALID_ARGUMENT;
  if (iv.length != 0 && iv.data == nullptr) return CM_E_INVALID_ARGUMENT;
  if (!keySet) return CM_E_INVALID_STATE;
  DoProcess(direction, in, iv, out);
  *outLength = in.length;
  return CM_OK;
}

bool CipherBase::IsEqual(const ICipher& other) const {
  return GetTypeId() == other.GetTypeId() && DoIsEqual(other);
}

CipherBase::KeyStates CipherBase::CompareKeyStates(const CipherBase& peer) const {
  if (keySet != peer.keySet) return KeyStates::Differ;
  return keySet ? KeyStates::BothKeyed : KeyStates::BothKeyless;
}

CM_RESULT TwoWaySchedule::Expand(ByteBlob key) {
  if (const CM_RESULT result = AesExpandKey(operation::Encrypt, key, encryptKey); result != CM_OK) return result;
  return AesExpandKey(operation::Decrypt, key, decryptKey);
}

void TwoWaySchedule::Clear() {
  core::SecureZero(&encryptKey, sizeof(encryptKey));
  core::SecureZero(&decryptKey, sizeof(decryptKey));
}

bool SchedulesEqual(const AesSchedule& a, const AesSchedule& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  uint8_t difference = 0;
  for (size_t i = 0; i < sizeof(AesSchedule); ++i) difference |= x[i] ^ y[i];
  return difference == 0;
}

namespace aes {

// ECB

CM_RESULT EcbCipherBase::DoSetKey(ByteBlob key) { return schedule_.Expand(key); }

CM_RESULT EcbCipherBase::DoGetKey(MutableByteBlob out) { return AesExtractKey(schedule_.encryptKey, out); }

void EcbCipherBase::DoClearKey() { schedule_.Clear(); }

void EcbCipherBase::DoProcess(operation::Type direction, ByteBlob in, ByteBlob, MutableByteBlob out) {
  AesEcb(in.data, out.data, in.length, schedule_.For(direction), direction);
}

bool EcbCipherBase::DoIsEqual(const ICipher& other) const {
  const auto& peer = static_cast<const EcbCipherBase&>(other);
  const KeyStates states = CompareKeyStates(peer);
  if (states != KeyStates::BothKeyed) return states == KeyStates::BothKeyless;
  return schedule_.Equal(peer.schedule_);
}

// CBC

CM_RESULT CbcCipherBase::DoSetKey(ByteBlob key) { return schedule_.Expand(key); }

CM_RESULT CbcCipherBase::DoGetKey(MutableByteBlob out) { return AesExtractKey(schedule_.encryptKey, out); }

void CbcCipherBase::DoClearKey() { schedule_.Clear(); }

void CbcCipherBase::DoProcess(operation::Type direction, ByteBlob in, ByteBlob iv, MutableByteBlob out) {
  alignas(16) uint8_t chainingBlock[kAesBlock];  // the caller's IV is never written
  std::memcpy(chainingBlock, iv.data, kAesBlock);
  AesCbc(in.data, out.data, in.length, schedule_.For(direction), chainingBlock, direction);
}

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

CM_RESULT CfbCipherBase::DoSetKey(ByteBlob key) { return AesExpandKey(operation::Encrypt, key, encryptKey_); }

CM_RESULT CfbCipherBase::DoGetKey(MutableByteBlob out) { return AesExtractKey(encryptKey_, out); }

void CfbCipherBase::DoClearKey() { core::SecureZero(&encryptKey_, sizeof(encryptKey_)); }

void CfbCipherBase::DoProcess(operation::Type direction, ByteBlob in, ByteBlob iv, MutableByteBlob out) {
  alignas(16) uint8_t chainingBlock[kAesBlock];  // word-aligned: OpenSSL's CFB loop goes bytewise otherwise
  std::memcpy(chainingBlock, iv.data, kAesBlock);
  int feedbackOffset = 0;
  Transform(in.data, out.data, in.length, encryptKey_, chainingBlock, feedbackOffset, direction);
}

bool CfbCipherBase::DoIsEqual(const ICipher& other) const {
  const auto& peer = static_cast<const CfbCipherBase&>(other);
  const KeyStates states = CompareKeyStates(peer);
  if (states != KeyStates::BothKeyed) return states == KeyStates::BothKeyless;
  return SchedulesEqual(encryptKey_, peer.encryptKey_);
}

// XTS: the first key half is the data key, the second the tweak key.

CM_RESULT XtsCipherBase::DoSetKey(ByteBlob key) {
  const uint32_t half = key.length / 2;
  if (const CM_RESULT result = dataKey_.Expand({key.data, half}); result != CM_OK) return result;
  return AesExpandKey(operation::Encrypt, {key.data + half, half}, tweakKey_);
}

CM_RESULT XtsCipherBase::DoGetKey(MutableByteBlob out) {
  const uint32_t half = out.length / 2;
  if (const CM_RESULT result = AesExtractKey(dataKey_.encryptKey, {out.data, half}); result != CM_OK) return result;
  return AesExtractKey(tweakKey_, {out.data + half, half});
}

void XtsCipherBase::DoClearKey() {
  dataKey_.Clear();
  core::SecureZero(&tweakKey_, sizeof(tweakKey_));
}

void XtsCipherBase::DoProcess(operation::Type direction, ByteBlob in, ByteBlob iv, MutableByteBlob out) {
  alignas(16) uint8_t tweak[kAesBlock] = {};  // a short tweak is zero-extended
  std::memcpy(tweak, iv.data, iv.length);
  AesXts(in.data, out.data, in.length, dataKey_.For(direction), tweakKey_, tweak, direction);
}

bool XtsCipherBase::DoIsEqual(const ICipher& other) const {
  const auto& peer = static_cast<const XtsCipherBase&>(other);
  const KeyStates states = CompareKeyStates(peer);
  if (states != KeyStates::BothKeyed) return states == KeyStates::BothKeyless;
  return SchedulesEqual(dataKey_.encryptKey, peer.dataKey_.encryptKey) & SchedulesEqual(tweakKey_, peer.tweakKey_);
}

//                                         alg mode bits key ivMax ivMin gran min max
constexpr CipherTraits Ecb128CipherTraits{2, 1, 128, 16, 0, 0, 16, 16, 0};
constexpr CipherTraits Ecb256CipherTraits{2, 1, 256, 32, 0, 0, 16, 16, 0};
constexpr CipherTraits Cbc128CipherTraits{2, 2, 128, 16, 16, 16, 16, 16, 0};
constexpr CipherTraits Cbc256CipherTraits{2, 2, 256, 32, 16, 16, 16, 16, 0};
constexpr CipherTraits Cfb128_128CipherTraits{2, 3, 128, 16, 16, 16, 1, 1, 0};
constexpr CipherTraits Cfb128_256CipherTraits{2, 3, 256, 32, 16, 16, 1, 1, 0};
constexpr CipherTraits Xts128CipherTraits{2, 6, 128, 32, 16, 1, 1, 16, 16777216};  // 2^20 blocks, the largest
constexpr CipherTraits Xts256CipherTraits{2, 6, 256, 64, 16, 1, 1, 16, 16777216};  // XTS data unit
constexpr CipherTraits Cfb8_128CipherTraits{2, 18, 128, 16, 16, 16, 1, 1, 0};
constexpr CipherTraits Cfb8_256CipherTraits{2, 18, 256, 32, 16, 16, 1, 1, 0};

}  // namespace aes

namespace {

template <typename Final>
CM_RESULT Construct(void* buffer, uint32_t size, ICipher** slot) {
  if (buffer == nullptr || size != sizeof(Final)) return CM_E_INVALID_ARGUMENT;
  ICipher* previous = *slot;
  *slot = new (buffer) Final();
  if (previous != nullptr) previous->~ICipher();
  return CM_OK;
}

template <typename Final>
const Final kPrototype{};

template <typename ModeBase, const CipherTraits& Traits>
CipherFactory Factory() {
  using Final = CipherImpl<ModeBase, Traits>;
  return {Traits, sizeof(Final), Construct<Final>, &kPrototype<Final>};
}

using aes::CbcCipherBase;
using aes::Cfb128Transform;
using aes::Cfb8Transform;
using aes::CfbCipherBaseImpl;
using aes::EcbCipherBase;
using aes::XtsCipherBase;

const CipherFactory kFactories[] = {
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
  for (const CipherFactory& factory : kFactories) {
    const CipherTraits& t = factory.traits;
    if (t.algorithm == algorithm && t.mode == mode && t.keyBits == keyBits) return &factory;
  }
  return nullptr;
}

const CipherFactory* FindCipherFactoryOf(const void* object) {
  uintptr_t word;
  std::memcpy(&word, object, sizeof(word));
  for (const CipherFactory& factory : kFactories) {
    uintptr_t known;
    std::memcpy(&known, factory.prototype, sizeof(known));
    if (word == known) return &factory;
  }
  return nullptr;
}

}  // namespace cm::symmetric
