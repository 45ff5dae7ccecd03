// Generator known-answer tests: the table of 14 DrbgKatEntry rows (one per variant), the two
// procedures that run a row through the generator entry points on a test instance, and the
// health test that operational generators run in their own scratch area.
#pragma once

#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "ferrolib.h"

namespace cm::random {

// A constant vector; an empty one is an absent value and is passed on as such (null).
using core::ByteSpan;
// Memory a known-answer test builds its test instance in.
using core::MutableByteSpan;

// Instantiate, reseed with the reseed entropy and input, generate twice; the second output
// is the expected one.
struct DrbgKatPrFalse {
  uint32_t identifier;
  ByteSpan entropy, nonce, personalization;
  ByteSpan reseedEntropy, reseedAdditionalInput;
  ByteSpan additionalInput1, additionalInput2;
  ByteSpan expected;
};

// Prediction resistance as the module offers it: a reseed before each of the two generates.
struct DrbgKatPrTrue {
  uint32_t identifier;
  ByteSpan entropy, nonce, personalization;
  ByteSpan predictionEntropy1, additionalInput1;
  ByteSpan predictionEntropy2, additionalInput2;
  ByteSpan expected;
};

struct DrbgKatEntry {
  uint32_t type;
  uint32_t size;
  DrbgKatPrFalse prFalse;
  DrbgKatPrTrue prTrue;
};

// Large enough for a test instance of every variant in the table.
inline constexpr uint32_t kDrbgKatWorkspaceSize = 1892;
inline constexpr uint32_t kDrbgKatMaxOutput = 256;

extern const std::span<const DrbgKatEntry> kDrbgKats;

CM_RESULT RunDrbgKatPrFalse(uint32_t type, uint32_t size, const DrbgKatPrFalse& kat, MutableByteSpan workspace);
CM_RESULT RunDrbgKatPrTrue(uint32_t type, uint32_t size, const DrbgKatPrTrue& kat, MutableByteSpan workspace);

// Both tests of the (type, size) row in `workspace`; CM_E_NOT_FOUND without a row.
CM_RESULT DrbgHealthTest(uint32_t type, uint32_t size, MutableByteSpan workspace);

// Power-up: both tests of every row, in one workspace of module memory.
CM_RESULT RunDrbgKats();

#ifdef FERRO_TEST_HOOKS
namespace testing {
// Unit tests only: the expected outputs of row `index` compare as if one bit were flipped
// (an index past the table restores them).
void CorruptDrbgKat(size_t index);
}  // namespace testing
#endif

}  // namespace cm::random
