// The SP 800-90A generators (Hash_DRBG, HMAC_DRBG, CTR_DRBG with and without derivation
// function) as instances in caller memory: the variant table with its limits, DrbgState, the
// status machine and reseed counter, and the continuous tests of the operational form.
//
// An instance is a DrbgState followed by its digest working memory (one digest state for
// Hash_DRBG, an HMAC record with three states for HMAC_DRBG, nothing for CTR_DRBG). Nothing is
// allocated; the generator entry points place instances in the caller's context buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ossl/cm_ossl_aes.h"
#include "core/bytes.h"
#include "digest/digest_table.h"
#include "ferrolib.h"

namespace cm::random {

inline constexpr uint32_t kDrbgMaxRequest = 65536;
inline constexpr uint32_t kDrbgReseedInterval = 1u << 24;
inline constexpr int32_t kDrbgHealthInterval = 1 << 24;
inline constexpr uint32_t kDrbgInputCap = 0x7ffffff0;  // common cap on every variable-length input
inline constexpr size_t kDrbgMaxBlock = 64;
inline constexpr size_t kHashDrbgMaxSeed = 111;
inline constexpr size_t kCtrMaxKey = 32;
inline constexpr size_t kCtrMaxSeed = kCtrMaxKey + ossl::kAesBlock;

enum DrbgStatus : int32_t { kUninstantiated = 0, kReady = 1, kReseedRequired = 2, kStatusError = 3 };

// A run of input bytes; the mechanisms take their seed material as a list of these rather
// than copying the concatenation anywhere.
using DrbgInput = core::ByteSpan;

struct DrbgState;
class DrbgOutput;

// The four operations of one mechanism. They return false when a primitive fails, or, for
// generate, when the continuous output test fails.
struct DrbgMechanism {
  bool (*bind)(DrbgState& state, uint8_t* memory);
  bool (*instantiate)(DrbgState& state, DrbgInput entropy, DrbgInput nonce, DrbgInput personalization);
  bool (*reseed)(DrbgState& state, DrbgInput entropy, DrbgInput additional);
  bool (*generate)(DrbgState& state, DrbgInput additional, DrbgOutput& output);
  void (*uninstantiate)(DrbgState& state);
  // Whether the state still refers to its own working memory and schedules as bind left
  // them: the state lives in caller memory and its pointers are followed on every call.
  bool (*usable)(const DrbgState& state);
};

extern const DrbgMechanism kHashDrbg;
extern const DrbgMechanism kHmacDrbg;
extern const DrbgMechanism kCtrDrbg;

// One supported (type, size) pair with its parameters. Lengths are in bytes.
struct DrbgVariant {
  uint32_t type;
  uint32_t size;
  const DrbgMechanism* mechanism;
  int32_t digestFamily;   // Hash_DRBG and HMAC_DRBG
  uint32_t stateAreaSize;  // digest state area the variant reserves (Hash_DRBG and HMAC_DRBG)
  uint32_t keyLength;     // CTR_DRBG
  int32_t strength;
  uint32_t blockLength;
  uint32_t seedLength;
  uint32_t minEntropy, maxEntropy;
  uint32_t minNonce, maxNonce;
  uint32_t maxPersonalization, maxAdditionalInput;
  uint32_t workingMemorySize;  // digest working memory placed after DrbgState
};

// The variant of (type, size), or null when the pair is not supported.
const DrbgVariant* FindDrbgVariant(uint32_t type, uint32_t size);

// The digest a Hash_DRBG or HMAC_DRBG variant runs on (null for CTR_DRBG).
const digest::DigestEntry* DrbgDigest(const DrbgState& state);

struct HashDrbgState {
  uint8_t v[kHashDrbgMaxSeed];
  uint8_t c[kHashDrbgMaxSeed];
  uint8_t work[kHashDrbgMaxSeed];  // the running copy of V that Hashgen hashes
};

struct HmacDrbgState {
  uint8_t k[kDrbgMaxBlock];
  uint8_t v[kDrbgMaxBlock];
};

struct CtrDrbgState {
  uint8_t key[kCtrMaxKey];
  uint8_t v[ossl::kAesBlock];
  ossl::AesSchedule schedule;    // encryption schedule of key
  ossl::AesSchedule dfSchedule;  // schedule of the fixed derivation-function key
  // Block_Cipher_df work area: the BCC chains run side by side over the streamed input.
  uint8_t dfChains[kCtrMaxSeed];
  uint8_t dfBlock[ossl::kAesBlock];
  uint32_t dfBlockFill;
};

// The state lives in caller memory. Its copies of the variant's limits are for reading only:
// every check takes the limits, intervals and form from the variant the state names, and the
// counters and lengths that bound an access are checked by DrbgStateUsable before use.
struct DrbgState {
  int32_t primitive;  // digest identifier, or the AES key length in bits
  uint32_t flags;     // CM_DRBG_FLAG_USE_DF, CM_DRBG_FLAG_TEST
  int32_t healthCounter;
  int32_t healthInterval;
  int32_t strength;
  size_t blockLength;
  size_t maxRequest;
  size_t minEntropy, maxEntropy;
  size_t minNonce, maxNonce;
  size_t maxPersonalization;
  size_t maxAdditionalInput;
  uint32_t reseedCounter;
  uint32_t reseedInterval;
  size_t seedLength;
  int32_t status;
  union {
    HashDrbgState hash;
    HmacDrbgState hmac;
    CtrDrbgState ctr;
  } mech;
  const DrbgMechanism* mechanism;
  const DrbgVariant* variant;
  uint8_t* workingMemory;
  size_t entropyBlockLength;  // takes effect in the operational form only
  uint8_t lastBlock[kDrbgMaxBlock];
  uint32_t lastBlockValid;
  uint32_t reserved;
};
static_assert(sizeof(DrbgState) % 8 == 0);

inline bool DrbgIsTestForm(const DrbgState& state) { return (state.flags & CM_DRBG_FLAG_TEST) != 0; }

// Bytes one instance of the variant occupies: DrbgState and its working memory.
inline constexpr uint32_t DrbgInstanceBytes(const DrbgVariant& variant) {
  return static_cast<uint32_t>(sizeof(DrbgState)) + variant.workingMemorySize;
}

// Block-wise output of one generate request. The mechanisms compute blocks in order and
// hand each to Take, which runs the continuous output test of the operational form: the
// instance's very first block becomes the reference block and is not delivered, every later
// one must differ from its predecessor.
class DrbgOutput {
 public:
  DrbgOutput(DrbgState& state, uint8_t* out, size_t length) : state_(state), out_(out), length_(length) {}
  // Blocks still to compute, the withheld first block included.
  size_t BlocksLeft() const;
  // Takes `count` consecutive blocks (at most BlocksLeft()). False when a block repeats its
  // predecessor; the module is then in the error state.
  bool Take(const uint8_t* blocks, size_t count = 1);

 private:
  DrbgState& state_;
  uint8_t* out_;
  size_t length_;
  size_t delivered_ = 0;
};

// init: clears the state and sets it up for `variant` in the given form, binding the digest
// working memory (`memorySize` bytes at `memory`).
CM_RESULT DrbgInit(DrbgState& state, const DrbgVariant& variant, uint32_t flags, uint8_t* memory, size_t memorySize);
CM_RESULT DrbgInstantiate(DrbgState& state, const uint8_t* entropy, size_t entropyLength, const uint8_t* nonce,
                          size_t nonceLength, const uint8_t* personalization, size_t personalizationLength);
CM_RESULT DrbgReseed(DrbgState& state, const uint8_t* entropy, size_t entropyLength, const uint8_t* additional,
                     size_t additionalLength);
CM_RESULT DrbgGenerate(DrbgState& state, int32_t requestedStrength, const uint8_t* additional, size_t additionalLength,
                       size_t outLength, uint8_t* out, uint32_t* remaining);
void DrbgUninstantiate(DrbgState& state);

// The entropy the mechanism sees: length checks against the limits (including the extra
// leading block of the operational form), the adjacent-block comparison, and the first block
// dropped in the operational form.
CM_RESULT DrbgPrepareEntropy(const DrbgState& state, const uint8_t* input, size_t length, DrbgInput& entropy);

// Entropy limits a caller must meet: the mechanism's, plus the leading block in the
// operational form.
size_t DrbgCallerMinEntropy(const DrbgState& state);
size_t DrbgCallerMaxEntropy(const DrbgState& state);

// Whether a state in caller memory is one the module built at this address for (type, size)
// in the given form, with its working memory at `memory`: the variant is one of the table's
// own, every word that selects code or bounds an access holds what the variant allows, and
// only then are the mechanism's own records (digest states, schedules) checked.
bool DrbgStateUsable(const DrbgState& state, uint32_t type, uint32_t size, bool testForm, const uint8_t* memory);

}  // namespace cm::random
