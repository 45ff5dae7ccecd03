/*
 * Runs the generator known-answer tests. Each procedure builds a test-form instance in a caller's
 * workspace, drives it through reseed and generate calls, destroys it, and compares the last
 * output with the row's expected bytes. The health test runs the first row matching a type and
 * size, and the power-up run walks every row in one workspace of module memory, which it wipes and
 * frees afterwards. With test hooks, one row's expected outputs can be made to compare as if their
 * first byte's low bit were flipped.
 */
#include "random/drbg_kat.h"

#include <cstring>

#include "core/bytes.h"
#include "core/module_memory.h"
#include "random/random_object.h"

namespace cm::random {
namespace {

#ifdef FERRO_TEST_HOOKS
// The row marked by CorruptDrbgKat; null leaves every row comparing normally.
const DrbgKatEntry* g_corrupted = nullptr;
#endif

// Compares expected.size() bytes of `output`; callers reject expected lengths above the output
// buffer before generating, so the read stays in bounds.
bool MatchesExpected(const ByteSpan& expected, const uint8_t* output) {
  bool same = std::memcmp(output, expected.data(), expected.size()) == 0;
#ifdef FERRO_TEST_HOOKS
  // The marked row's two expected spans are recognised by address. The output then matches only if
  // it differs from them exactly in bit 0 of byte 0, so a correct output fails. An empty expected
  // span never matches.
  if (g_corrupted != nullptr && (&expected == &g_corrupted->prFalse.expected || &expected == &g_corrupted->prTrue.expected)) {
    same = same && !expected.empty() && std::memcmp(output + 1, expected.data() + 1, expected.size() - 1) == 0 &&
           (output[0] ^ 1u) == expected[0];
  }
#endif
  return same;
}

// A test-form instance in the workspace, whatever the operating mode: no health test and no
// continuous test runs inside a known-answer test.
CM_RESULT CreateInstance(uint32_t type, uint32_t size, const ByteSpan& entropy, const ByteSpan& nonce,
                         const ByteSpan& personalization, MutableByteSpan workspace, CM_HANDLE& drbg) {
  // In-out size for the create call, starting at the workspace length.
  uint32_t bufferSize = core::Length32(workspace);
  return RandomCreateTestInstance(type, size, entropy.data(), core::Length32(entropy), nonce.data(),
                                  core::Length32(nonce), personalization.data(), core::Length32(personalization),
                                  workspace.data(), &bufferSize, &drbg);
}

// Destroys the instance (also after a failed step, so the workspace never keeps a live
// context) and compares the final output; the first failure wins.
CM_RESULT Finish(CM_RESULT result, CM_HANDLE drbg, const ByteSpan& expected, uint8_t* output, size_t outputSize) {
  const CM_RESULT destroyed = RandomDestroy(drbg);
  // A failed destroy is reported only when every earlier step succeeded.
  if (result == CM_OK) result = destroyed;
  if (result == CM_OK && !MatchesExpected(expected, output)) result = CM_E_MISMATCH;
  // Wipes the whole buffer, not just the compared length.
  core::SecureZero(output, outputSize);
  return result;
}

}  // namespace

CM_RESULT RunDrbgKatPrFalse(uint32_t type, uint32_t size, const DrbgKatPrFalse& kat, MutableByteSpan workspace) {
  CM_HANDLE drbg = nullptr;
  if (const CM_RESULT r = CreateInstance(type, size, kat.entropy, kat.nonce, kat.personalization, workspace, drbg);
      r != CM_OK) {
    return r;
  }
  uint8_t output[kDrbgKatMaxOutput];
  const uint32_t length = core::Length32(kat.expected);
  CM_RESULT r = RandomReseed(drbg, kat.reseedEntropy.data(), core::Length32(kat.reseedEntropy),
                             kat.reseedAdditionalInput.data(), core::Length32(kat.reseedAdditionalInput));
  // Checked after the reseed, so a reseed error is returned in preference to an over-long expected
  // value.
  if (r == CM_OK && length > sizeof(output)) r = CM_E_INVALID_ARGUMENT;
  if (r == CM_OK) {
    r = RandomGenerate(drbg, kat.additionalInput1.data(), core::Length32(kat.additionalInput1), length, output, nullptr);
  }
  if (r == CM_OK) {
    // This second output overwrites the first, and only it is compared.
    r = RandomGenerate(drbg, kat.additionalInput2.data(), core::Length32(kat.additionalInput2), length, output, nullptr);
  }
  return Finish(r, drbg, kat.expected, output, sizeof(output));
}

CM_RESULT RunDrbgKatPrTrue(uint32_t type, uint32_t size, const DrbgKatPrTrue& kat, MutableByteSpan workspace) {
  CM_HANDLE drbg = nullptr;
  if (const CM_RESULT r = CreateInstance(type, size, kat.entropy, kat.nonce, kat.personalization, workspace, drbg);
      r != CM_OK) {
    return r;
  }
  uint8_t output[kDrbgKatMaxOutput];
  const uint32_t length = core::Length32(kat.expected);
  CM_RESULT r = RandomReseed(drbg, kat.predictionEntropy1.data(), core::Length32(kat.predictionEntropy1),
                             kat.additionalInput1.data(), core::Length32(kat.additionalInput1));
  if (r == CM_OK && length > sizeof(output)) r = CM_E_INVALID_ARGUMENT;
  // No additional input here; with prediction resistance it goes into the reseeds.
  if (r == CM_OK) r = RandomGenerate(drbg, nullptr, 0, length, output, nullptr);
  if (r == CM_OK) {
    r = RandomReseed(drbg, kat.predictionEntropy2.data(), core::Length32(kat.predictionEntropy2),
                     kat.additionalInput2.data(), core::Length32(kat.additionalInput2));
  }
  if (r == CM_OK) r = RandomGenerate(drbg, nullptr, 0, length, output, nullptr);
  return Finish(r, drbg, kat.expected, output, sizeof(output));
}

CM_RESULT DrbgHealthTest(uint32_t type, uint32_t size, MutableByteSpan workspace) {
  for (const DrbgKatEntry& entry : kDrbgKats) {
    if (entry.type != type || entry.size != size) continue;
    // Prediction-resistance test first; the first failure ends the health test.
    if (const CM_RESULT r = RunDrbgKatPrTrue(type, size, entry.prTrue, workspace); r != CM_OK) return r;
    return RunDrbgKatPrFalse(type, size, entry.prFalse, workspace);
  }
  return CM_E_NOT_FOUND;
}

CM_RESULT RunDrbgKats() {
  auto* memory = static_cast<uint8_t*>(core::AllocateModuleMemory(kDrbgKatWorkspaceSize));
  if (memory == nullptr) return CM_E_OUT_OF_MEMORY;
  const MutableByteSpan workspace{memory, kDrbgKatWorkspaceSize};
  CM_RESULT r = CM_OK;
  for (const DrbgKatEntry& entry : kDrbgKats) {
    r = RunDrbgKatPrTrue(entry.type, entry.size, entry.prTrue, workspace);
    if (r == CM_OK) r = RunDrbgKatPrFalse(entry.type, entry.size, entry.prFalse, workspace);
    // The first failing row ends the run, and its result is returned.
    if (r != CM_OK) break;
  }
  // The workspace is wiped before it is freed, on success and failure alike.
  core::SecureZero(memory, kDrbgKatWorkspaceSize);
  core::FreeModuleMemory(memory);
  return r;
}

#ifdef FERRO_TEST_HOOKS
namespace testing {
// An index past the table clears the mark.
void CorruptDrbgKat(size_t index) { g_corrupted = index < kDrbgKats.size() ? &kDrbgKats[index] : nullptr; }
}  // namespace testing
#endif

}  // namespace cm::random
