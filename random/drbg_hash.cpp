// Hash_DRBG (SP 800-90A 10.1.1, Hash_df of 10.3.1) over the module's digest layer. The digest
// state record and its state area are the instance's working memory.
#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "random/drbg.h"

namespace cm::random {
namespace {

using digest::DigestStateRecord;

constexpr size_t kMaxParts = 5;

DigestStateRecord& RecordOf(DrbgState& state) { return *reinterpret_cast<DigestStateRecord*>(state.workingMemory); }

bool Hash(DrbgState& state, const DrbgInput* parts, size_t count, uint8_t* out) {
  DigestStateRecord& record = RecordOf(state);
  if (CM_digestinit(&record, record.algorithm) != 1) return false;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].size() != 0 && record.update(record.stateArea, parts[i].data(), parts[i].size()) != 1) return false;
  }
  return CM_digestfinal(&record, out, nullptr) == 1;
}

// Hash_df(parts, 8 * seedlen) into `out` (seed length bytes).
bool HashDf(DrbgState& state, const DrbgInput* parts, size_t count, uint8_t* out) {
  const size_t seedLength = state.seedLength;
  uint8_t prefix[5] = {1};  // counter, then the output length in bits
  core::StoreBigEndian32(prefix + 1, static_cast<uint32_t>(seedLength * 8));
  DrbgInput all[kMaxParts + 1] = {{prefix, sizeof(prefix)}};
  for (size_t i = 0; i < count; ++i) all[i + 1] = parts[i];
  uint8_t block[kDrbgMaxBlock];
  bool ok = true;
  for (size_t done = 0; ok && done < seedLength; done += state.blockLength, ++prefix[0]) {
    ok = Hash(state, all, count + 1, block);
    std::memcpy(out + done, block, std::min(state.blockLength, seedLength - done));
  }
  core::SecureZero(block, sizeof(block));
  return ok;
}

// The eight bytes of big-endian x (xLength bytes) that end `skip` bytes from its right end, as a
// number; bytes before x's start count as zero.
uint64_t WordOf(const uint8_t* x, size_t xLength, size_t skip) {
  if (skip + 8 <= xLength) return core::LoadBigEndian64(x + xLength - skip - 8);
  uint64_t word = 0;
  for (size_t i = skip; i < xLength && i < skip + 8; ++i) word |= uint64_t{x[xLength - 1 - i]} << (8 * (i - skip));
  return word;
}

// v := (v + x) mod 2^(8 * length), both big-endian; x is at most `length` bytes. Whole words
// from the right, then the leading bytes: a byte at a time, the counter step of Hashgen was a
// quarter of a SHA-512 generator's time. The carry runs through every byte, so the time depends
// on the lengths alone.
void AddTo(uint8_t* v, size_t length, const uint8_t* x, size_t xLength) {
  uint64_t carry = 0;
  size_t done = 0;
  for (; done + 8 <= length; done += 8) {
    uint8_t* at = v + length - done - 8;
    const unsigned __int128 sum =
        static_cast<unsigned __int128>(core::LoadBigEndian64(at)) + WordOf(x, xLength, done) + carry;
    core::StoreBigEndian64(at, static_cast<uint64_t>(sum));
    carry = static_cast<uint64_t>(sum >> 64);
  }
  for (; done < length; ++done) {
    const size_t vi = length - 1 - done;
    const uint64_t sum = v[vi] + carry + (done < xLength ? x[xLength - 1 - done] : 0);
    v[vi] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

// C := Hash_df(0x00 || V), after every new V from seed material.
bool DeriveC(DrbgState& state) {
  static constexpr uint8_t kZero = 0;
  HashDrbgState& h = state.mech.hash;
  const DrbgInput parts[] = {{&kZero, 1}, {h.v, state.seedLength}};
  return HashDf(state, parts, 2, h.c);
}

bool Bind(DrbgState& state, uint8_t* memory) {
  const digest::DigestEntry* entry = DrbgDigest(state);
  if (entry == nullptr) return false;
  digest::DigestRecordBind(RecordOf(state), entry->algorithm, memory + sizeof(DigestStateRecord));
  return true;
}

bool Usable(const DrbgState& state) {
  const digest::DigestEntry* entry = DrbgDigest(state);
  return entry != nullptr && digest::DigestRecordUsable(*reinterpret_cast<const DigestStateRecord*>(state.workingMemory),
                                                        entry->algorithm, state.workingMemory + sizeof(DigestStateRecord));
}

bool Instantiate(DrbgState& state, DrbgInput entropy, DrbgInput nonce, DrbgInput personalization) {
  const DrbgInput parts[] = {entropy, nonce, personalization};
  return HashDf(state, parts, 3, state.mech.hash.v) && DeriveC(state);
}

bool Reseed(DrbgState& state, DrbgInput entropy, DrbgInput additional) {
  static constexpr uint8_t kOne = 1;
  HashDrbgState& h = state.mech.hash;
  // The old V is hashed into the new one: derive into the work buffer first.
  const DrbgInput parts[] = {{&kOne, 1}, {h.v, state.seedLength}, entropy, additional};
  if (!HashDf(state, parts, 4, h.work)) return false;
  std::memcpy(h.v, h.work, state.seedLength);
  core::SecureZero(h.work, sizeof(h.work));
  return DeriveC(state);
}

bool Generate(DrbgState& state, DrbgInput additional, DrbgOutput& output) {
  static constexpr uint8_t kTwo = 2, kThree = 3;
  HashDrbgState& h = state.mech.hash;
  const size_t seedLength = state.seedLength;
  uint8_t w[kDrbgMaxBlock];
  bool ok = true;
  if (additional.size() != 0) {
    const DrbgInput parts[] = {{&kTwo, 1}, {h.v, seedLength}, additional};
    ok = Hash(state, parts, 3, w);
    if (ok) AddTo(h.v, seedLength, w, state.blockLength);
  }
  // Hashgen.
  static constexpr uint8_t kIncrement = 1;
  std::memcpy(h.work, h.v, seedLength);
  while (ok && output.BlocksLeft() != 0) {
    const DrbgInput data{h.work, seedLength};
    ok = Hash(state, &data, 1, w) && output.Take(w);
    AddTo(h.work, seedLength, &kIncrement, 1);
  }
  if (ok) {
    const DrbgInput parts[] = {{&kThree, 1}, {h.v, seedLength}};
    ok = Hash(state, parts, 2, w);
  }
  if (ok) {
    uint8_t counterBytes[4];
    core::StoreBigEndian32(counterBytes, state.reseedCounter);
    AddTo(h.v, seedLength, w, state.blockLength);
    AddTo(h.v, seedLength, h.c, seedLength);
    AddTo(h.v, seedLength, counterBytes, sizeof(counterBytes));
  }
  core::SecureZero(w, sizeof(w));
  core::SecureZero(h.work, sizeof(h.work));
  return ok;
}

void Uninstantiate(DrbgState& state) {
  core::SecureZero(&state.mech.hash, sizeof(state.mech.hash));
  digest::DigestRecordRelease(RecordOf(state));
}

}  // namespace

const DrbgMechanism kHashDrbg = {Bind, Instantiate, Reseed, Generate, Uninstantiate, Usable};

}  // namespace cm::random
