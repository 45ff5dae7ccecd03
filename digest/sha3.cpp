#include "digest/sha3.h"

#include "digest/keccak.h"

namespace cm::digest {
namespace {

template <uint32_t Bits>
struct Sha3 {
  // The sponge's rate and position live in caller memory and index the state: refuse values
  // SHA3-Bits never has rather than absorb out of bounds.
  static bool Plausible(const KeccakState& s) {
    return s.rate == 200 - 2 * (Bits / 8) && s.position < s.rate && s.outputBits == Bits;
  }
  static int Init(void* state) {
    KeccakInit(*static_cast<KeccakState*>(state), Bits);
    return 1;
  }
  static int Update(void* state, const void* data, size_t length) {
    if (!Plausible(*static_cast<KeccakState*>(state))) return 0;
    KeccakAbsorb(*static_cast<KeccakState*>(state), static_cast<const uint8_t*>(data), uint64_t{length} * 8);
    return 1;
  }
  static int Final(uint8_t* out, void* state) {
    const bool plausible = Plausible(*static_cast<KeccakState*>(state));
    if (plausible) KeccakFinal(*static_cast<KeccakState*>(state), out);
    core::SecureZeroFixed<sizeof(KeccakState)>(state);
    return plausible ? 1 : 0;
  }
  // No block size: SHA-3 is not offered for HMAC.
  static constexpr DigestAlgorithm Describe(uint32_t identifier) {
    return {identifier, Bits / 8, 0, sizeof(KeccakState), Init, Update, Final, nullptr};
  }
};

}  // namespace

const DigestAlgorithm kSha3_224 = Sha3<224>::Describe(kSha3_224Identifier);
const DigestAlgorithm kSha3_256 = Sha3<256>::Describe(kSha3_256Identifier);
const DigestAlgorithm kSha3_384 = Sha3<384>::Describe(kSha3_384Identifier);
const DigestAlgorithm kSha3_512 = Sha3<512>::Describe(kSha3_512Identifier);

}  // namespace cm::digest
