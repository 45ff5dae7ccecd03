// HMAC_DRBG (SP 800-90A 10.1.2) on the module's HMAC construction. The HMAC record and its
// inner, outer and working digest states are the instance's working memory.
#include "core/bytes.h"
#include "digest/hmac.h"
#include "random/drbg.h"

namespace cm::random {
namespace {

using digest::HmacRecord;

constexpr size_t kMaxParts = 3;

HmacRecord& RecordOf(DrbgState& state) { return *reinterpret_cast<HmacRecord*>(state.workingMemory); }

// out := HMAC(K, V || parts). A new K has to be installed; the same K only restarts.
bool Mac(DrbgState& state, bool newKey, const DrbgInput* parts, size_t count, uint8_t* out) {
  HmacRecord& record = RecordOf(state);
  HmacDrbgState& m = state.mech.hmac;
  const uint32_t length = static_cast<uint32_t>(state.blockLength);
  const bool started = newKey ? digest::HmacInstallKey(record, m.k, length) : digest::HmacKeySetup(record, nullptr, 0);
  if (!started || !digest::HmacUpdate(record, m.v, length)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].size() != 0 && !digest::HmacUpdate(record, parts[i].data(), parts[i].size())) return false;
  }
  return digest::HmacFinal(record, out);
}

// HMAC_DRBG_Update(provided_data, K, V); the provided data is the concatenation of `parts`.
bool Update(DrbgState& state, const DrbgInput* parts, size_t count) {
  HmacDrbgState& m = state.mech.hmac;
  size_t provided = 0;
  for (size_t i = 0; i < count; ++i) provided += parts[i].size();
  for (uint8_t round = 0; round < 2; ++round) {
    DrbgInput all[kMaxParts + 1] = {{&round, 1}};
    for (size_t i = 0; i < count; ++i) all[i + 1] = parts[i];
    if (!Mac(state, true, all, count + 1, m.k) || !Mac(state, true, nullptr, 0, m.v)) return false;
    if (provided == 0) break;
  }
  return true;
}

bool Bind(DrbgState& state, uint8_t* memory) {
  const digest::DigestEntry* entry = DrbgDigest(state);
  if (entry == nullptr) return false;
  digest::HmacBind(RecordOf(state), entry->algorithm, memory + sizeof(HmacRecord), state.variant->stateAreaSize);
  return true;
}

bool Usable(const DrbgState& state) {
  const digest::DigestEntry* entry = DrbgDigest(state);
  return entry != nullptr && digest::HmacUsable(*reinterpret_cast<const HmacRecord*>(state.workingMemory),
                                                entry->algorithm, state.workingMemory + sizeof(HmacRecord),
                                                state.variant->stateAreaSize);
}

bool Instantiate(DrbgState& state, DrbgInput entropy, DrbgInput nonce, DrbgInput personalization) {
  HmacDrbgState& m = state.mech.hmac;
  for (size_t i = 0; i < state.blockLength; ++i) {
    m.k[i] = 0x00;
    m.v[i] = 0x01;
  }
  const DrbgInput parts[] = {entropy, nonce, personalization};
  return Update(state, parts, 3);
}

bool Reseed(DrbgState& state, DrbgInput entropy, DrbgInput additional) {
  const DrbgInput parts[] = {entropy, additional};
  return Update(state, parts, 2);
}

bool Generate(DrbgState& state, DrbgInput additional, DrbgOutput& output) {
  HmacDrbgState& m = state.mech.hmac;
  if (additional.size() != 0 && !Update(state, &additional, 1)) return false;
  // Every update ends by installing the K it derived, so the blocks only restart with it.
  while (output.BlocksLeft() != 0) {
    if (!Mac(state, false, nullptr, 0, m.v) || !output.Take(m.v)) return false;
  }
  return Update(state, &additional, 1);
}

void Uninstantiate(DrbgState& state) {
  core::SecureZero(&state.mech.hmac, sizeof(state.mech.hmac));
  digest::HmacRelease(RecordOf(state));
}

}  // namespace

const DrbgMechanism kHmacDrbg = {Bind, Instantiate, Reseed, Generate, Uninstantiate, Usable};

}  // namespace cm::random
