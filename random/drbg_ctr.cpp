// CTR_DRBG (SP 800-90A 10.2.1) over AES-128 and AES-256, with Block_Cipher_df (10.3.2) for
// type 6 and without it for type 5. Runs on the module's AES routines, so it follows the same
// AES-NI choice as the cipher objects. Needs no digest working memory.
#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "random/drbg.h"

namespace cm::random {
namespace {

using ossl::AesEcb;
using ossl::AesExpandKey;
using ossl::kAesBlock;

constexpr size_t kBatchBlocks = 32;  // counter blocks encrypted per AES call while generating

// The derivation function's fixed key 00 01 02 ... cut to the key length.
constexpr uint8_t kDfKey[kCtrMaxKey] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

size_t KeyLength(const DrbgState& state) { return state.seedLength - kAesBlock; }
bool UsesDf(const DrbgState& state) { return (state.flags & CM_DRBG_FLAG_USE_DF) != 0; }

// Writes the next `count` counter blocks V+1, V+2, ... (mod 2^128) to `out` and leaves V at
// the last of them. V is secret: the carry is added, not branched on, and the counter is
// one 128-bit number, so the compiler cannot turn its low half into the loop's own counter
// (which would compare a secret with the loop bound).
void NextCounters(uint8_t v[kAesBlock], uint8_t* out, size_t count) {
  unsigned __int128 counter =
      static_cast<unsigned __int128>(core::LoadBigEndian64(v)) << 64 | core::LoadBigEndian64(v + 8);
  for (size_t i = 0; i < count; ++i) {
    ++counter;
    core::StoreBigEndian64(out + i * kAesBlock, static_cast<uint64_t>(counter >> 64));
    core::StoreBigEndian64(out + i * kAesBlock + 8, static_cast<uint64_t>(counter));
  }
  std::memcpy(v, out + (count - 1) * kAesBlock, kAesBlock);
}

bool ExpandKey(DrbgState& state, const uint8_t* key, ossl::AesSchedule& schedule) {
  return AesExpandKey(ossl::operation::Encrypt, {key, static_cast<uint32_t>(KeyLength(state))}, schedule) == CM_OK;
}

// CTR_DRBG_Update(provided_data): `provided` is seed length bytes.
bool Update(DrbgState& state, const uint8_t* provided) {
  CtrDrbgState& c = state.mech.ctr;
  const size_t seedLength = state.seedLength;
  uint8_t temp[kCtrMaxSeed] = {};
  NextCounters(c.v, temp, seedLength / kAesBlock);
  AesEcb(temp, temp, seedLength, c.schedule, ossl::operation::Encrypt);
  core::XorInto(temp, provided, seedLength);
  std::memcpy(c.key, temp, KeyLength(state));
  std::memcpy(c.v, temp + KeyLength(state), kAesBlock);
  core::SecureZero(temp, sizeof(temp));
  return ExpandKey(state, c.key, c.schedule);
}

// Block_Cipher_df. The BCC chains of all output blocks run side by side, each fed the same
// blocks of S = L || N || input || 0x80 || 0*, so the input is streamed and never copied.
class DerivationFunction {
 public:
  explicit DerivationFunction(DrbgState& state) : state_(state), c_(state.mech.ctr) {}

  void Begin(size_t inputLength) {
    const size_t seedLength = state_.seedLength;
    // Chain i starts from its IV block: i as 32 bits, zero padded.
    std::memset(c_.dfChains, 0, sizeof(c_.dfChains));
    for (size_t i = 0; i < seedLength / kAesBlock; ++i) c_.dfChains[i * kAesBlock + 3] = static_cast<uint8_t>(i);
    AesEcb(c_.dfChains, c_.dfChains, seedLength, c_.dfSchedule, ossl::operation::Encrypt);
    c_.dfBlockFill = 0;
    uint8_t lengths[8];  // L and N as 32-bit big-endian numbers
    core::StoreBigEndian32(lengths, static_cast<uint32_t>(inputLength));
    core::StoreBigEndian32(lengths + 4, static_cast<uint32_t>(seedLength));
    Absorb({lengths, sizeof(lengths)});
  }

  void Absorb(DrbgInput input) {
    for (size_t i = 0; i < input.size();) {
      const size_t n = std::min(kAesBlock - c_.dfBlockFill, input.size() - i);
      std::memcpy(c_.dfBlock + c_.dfBlockFill, input.data() + i, n);
      c_.dfBlockFill += static_cast<uint32_t>(n);
      i += n;
      if (c_.dfBlockFill == kAesBlock) Chain();
    }
  }

  // Pads S, then expands the chains' key and block into `out` (seed length bytes).
  bool Finish(uint8_t* out) {
    static constexpr uint8_t kMarker = 0x80;
    Absorb({&kMarker, 1});
    if (c_.dfBlockFill != 0) {
      std::memset(c_.dfBlock + c_.dfBlockFill, 0, kAesBlock - c_.dfBlockFill);
      Chain();
    }
    const size_t keyLength = KeyLength(state_);
    ossl::AesSchedule schedule;
    const bool ok = ExpandKey(state_, c_.dfChains, schedule);
    if (ok) {
      uint8_t* x = c_.dfChains + keyLength;
      for (size_t offset = 0; offset < state_.seedLength; offset += kAesBlock) {
        AesEcb(x, x, kAesBlock, schedule, ossl::operation::Encrypt);
        std::memcpy(out + offset, x, kAesBlock);
      }
    }
    core::SecureZero(&schedule, sizeof(schedule));
    core::SecureZero(c_.dfChains, sizeof(c_.dfChains));
    core::SecureZero(c_.dfBlock, sizeof(c_.dfBlock));
    return ok;
  }

 private:
  void Chain() {
    const size_t seedLength = state_.seedLength;
    for (size_t i = 0; i < seedLength; ++i) c_.dfChains[i] ^= c_.dfBlock[i % kAesBlock];
    AesEcb(c_.dfChains, c_.dfChains, seedLength, c_.dfSchedule, ossl::operation::Encrypt);
    c_.dfBlockFill = 0;
  }

  DrbgState& state_;
  CtrDrbgState& c_;
};

// Seed material of instantiate, reseed and generate's additional input: the derivation
// function over the inputs, or without it the inputs XORed into a seed-length block (the
// first is entropy of exactly seed length, or absent).
bool SeedMaterial(DrbgState& state, const DrbgInput* parts, size_t count, uint8_t* seed) {
  std::memset(seed, 0, kCtrMaxSeed);
  if (UsesDf(state)) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].size();
    // Block_Cipher_df carries the input length as a 32-bit number. Each input is capped below
    // 2^31, but three of them (instantiate) can pass 2^32: the length would wrap and the seed
    // be derived as if from another input. Refused before any input is read.
    if (total > UINT32_MAX) return false;
    DerivationFunction df(state);
    df.Begin(total);
    for (size_t i = 0; i < count; ++i) df.Absorb(parts[i]);
    return df.Finish(seed);
  }
  for (size_t i = 0; i < count; ++i) {
    core::XorInto(seed, parts[i].data(), std::min(parts[i].size(), state.seedLength));
  }
  return true;
}

bool Bind(DrbgState& state, uint8_t*) { return ExpandKey(state, kDfKey, state.mech.ctr.dfSchedule); }

bool Usable(const DrbgState& state) {
  const CtrDrbgState& ctr = state.mech.ctr;
  const size_t keyLength = KeyLength(state);
  return ossl::AesScheduleUsable(ctr.dfSchedule, keyLength) &&
         (state.status == kUninstantiated || ossl::AesScheduleUsable(ctr.schedule, keyLength));
}

bool Seed(DrbgState& state, const DrbgInput* parts, size_t count) {
  uint8_t seed[kCtrMaxSeed];
  const bool ok = SeedMaterial(state, parts, count, seed) && Update(state, seed);
  core::SecureZero(seed, sizeof(seed));
  return ok;
}

bool Instantiate(DrbgState& state, DrbgInput entropy, DrbgInput nonce, DrbgInput personalization) {
  CtrDrbgState& c = state.mech.ctr;
  std::memset(c.key, 0, sizeof(c.key));
  std::memset(c.v, 0, sizeof(c.v));
  if (!ExpandKey(state, c.key, c.schedule)) return false;
  // Without the derivation function the nonce is not used.
  const DrbgInput withNonce[] = {entropy, nonce, personalization};
  const DrbgInput withoutNonce[] = {entropy, personalization};
  return UsesDf(state) ? Seed(state, withNonce, 3) : Seed(state, withoutNonce, 2);
}

bool Reseed(DrbgState& state, DrbgInput entropy, DrbgInput additional) {
  const DrbgInput parts[] = {entropy, additional};
  return Seed(state, parts, 2);
}

bool Generate(DrbgState& state, DrbgInput additional, DrbgOutput& output) {
  CtrDrbgState& c = state.mech.ctr;
  uint8_t seed[kCtrMaxSeed] = {};
  uint8_t batch[kBatchBlocks * kAesBlock];
  bool ok = true;
  if (additional.size() != 0) ok = SeedMaterial(state, &additional, 1, seed) && Update(state, seed);
  for (size_t left = output.BlocksLeft(); ok && left != 0; left = output.BlocksLeft()) {
    const size_t blocks = std::min(left, kBatchBlocks);
    NextCounters(c.v, batch, blocks);
    AesEcb(batch, batch, blocks * kAesBlock, c.schedule, ossl::operation::Encrypt);
    ok = output.Take(batch, blocks);
  }
  // The final update reuses the processed additional input (zero when there was none).
  ok = ok && Update(state, seed);
  core::SecureZero(seed, sizeof(seed));
  core::SecureZero(batch, sizeof(batch));
  return ok;
}

void Uninstantiate(DrbgState& state) { core::SecureZero(&state.mech.ctr, sizeof(state.mech.ctr)); }

}  // namespace

const DrbgMechanism kCtrDrbg = {Bind, Instantiate, Reseed, Generate, Uninstantiate, Usable};

}  // namespace cm::random
