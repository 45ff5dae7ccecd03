// Keccak-f[1600] and the SHA3-224/256/384/512 sponge.
#pragma once

#include <cstdint>
#include <type_traits>

namespace cm::digest {

// Lives in caller-supplied memory, so it holds no pointers and may be copied bytewise. Lanes
// are indexed x + 5y with little-endian byte order, but lanes 1, 2, 8, 12, 17 and 20 are kept
// bitwise complemented ("lane complementing"), so that without ANDN the permutation needs five
// NOTs per round instead of twenty-five. XOR-ing input into a lane works the same in either form.
struct KeccakState {
  uint64_t lanes[25];
  uint32_t rate;        // bytes per block
  uint32_t position;    // bytes absorbed into the current block
  uint32_t squeezing;   // 0 absorbing, 1 after KeccakFinal
  uint32_t outputBits;  // digest length
  uint8_t suffix;       // domain bits followed by the first padding bit
};

static_assert(std::is_trivially_copyable_v<KeccakState>);
static_assert(sizeof(KeccakState) >= 216 && sizeof(KeccakState) <= 232);

// SHA3-n for outputBits n in {224, 256, 384, 512}: capacity 2n, empty state.
void KeccakInit(KeccakState& s, uint32_t outputBits);

// bitLength must be a multiple of 8; data may be null when bitLength is 0.
void KeccakAbsorb(KeccakState& s, const uint8_t* data, uint64_t bitLength);

// Pads, permutes and writes outputBits / 8 bytes. The state is then squeezing and must be
// initialised again before reuse.
void KeccakFinal(KeccakState& s, uint8_t* out);

// The 24-round permutation on lanes in their plain (uncomplemented) form.
void KeccakF1600(uint64_t lanes[25]);

// The permutation's forms, narrowest first. Processor detection picks the widest the module may
// use: Avx512 needs AVX-512VL besides BMI1/BMI2 and exists in the user-mode libraries only (the
// driver leaves the wide registers alone); Bmi2 needs ANDN (BMI1) and RORX (BMI2).
enum class KeccakPath : int8_t { Portable, Bmi2, Avx512 };

#ifdef FERRO_TEST_HOOKS
namespace testing {
// Unit tests only: use `path` until RestoreKeccakImplementation returns to the detected choice;
// false (and no change) where the processor or the build lacks it.
bool SelectKeccakImplementation(KeccakPath path);
void RestoreKeccakImplementation();
}  // namespace testing
#endif

}  // namespace cm::digest
