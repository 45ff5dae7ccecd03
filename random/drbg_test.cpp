// The DRBG mechanisms below the entry points: NIST CAVP vectors from OpenSSL's evprand.txt in
// the test form and, shifted by the withheld first block, in the operational form; the limits
// of every variant; the status machine and reseed interval; the entropy and output continuous
// tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "random/drbg.h"
#include "random/drbg_test_vectors.h"
#include "tests/common/module_fixture.h"

namespace cm::random {
namespace {

using Bytes = std::vector<uint8_t>;
using ferro_test::DrbgVectorItem;
using ferro_test::DrbgVectors;

// An instance (state and working memory) in an 8-byte aligned heap block.
class Instance {
 public:
  Instance(uint32_t type, uint32_t size, bool operational) {
    variant_ = FindDrbgVariant(type, size);
    EXPECT_NE(variant_, nullptr);
    memory_.assign((DrbgInstanceBytes(*variant_) + 7) / 8, 0);
    EXPECT_EQ(DrbgInit(state(), *variant_, operational ? 0 : CM_DRBG_FLAG_TEST, working(), variant_->workingMemorySize),
              CM_OK);
  }
  ~Instance() { DrbgUninstantiate(state()); }

  DrbgState& state() { return *reinterpret_cast<DrbgState*>(memory_.data()); }
  uint8_t* working() { return reinterpret_cast<uint8_t*>(memory_.data()) + sizeof(DrbgState); }
  size_t block() { return state().blockLength; }

  CM_RESULT Instantiate(const Bytes& entropy, const Bytes& nonce = {}, const Bytes& pers = {}) {
    return DrbgInstantiate(state(), Ptr(entropy), entropy.size(), Ptr(nonce), nonce.size(), Ptr(pers), pers.size());
  }
  CM_RESULT Reseed(const Bytes& entropy, const Bytes& additional = {}) {
    return DrbgReseed(state(), Ptr(entropy), entropy.size(), Ptr(additional), additional.size());
  }
  CM_RESULT Generate(Bytes& out, const Bytes& additional = {}, uint32_t* remaining = nullptr) {
    return DrbgGenerate(state(), 0, Ptr(additional), additional.size(), out.size(), out.data(), remaining);
  }
  Bytes Generate(size_t length, const Bytes& additional = {}) {
    Bytes out(length);
    EXPECT_EQ(Generate(out, additional), CM_OK);
    return out;
  }

  static const uint8_t* Ptr(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

 private:
  const DrbgVariant* variant_ = nullptr;
  std::vector<uint64_t> memory_;
};

// One leading block that differs from every block of real entropy in the vectors.
Bytes WithLeadingBlock(const Bytes& entropy, size_t block) {
  Bytes out(block, 0xa5);
  out.insert(out.end(), entropy.begin(), entropy.end());
  return out;
}

// Runs one vector as evp_test does: instantiate, optional explicit reseed, then two generates;
// with prediction resistance each generate is preceded by a reseed with fresh entropy and the
// additional input. `firstExtra` lengthens the first generate request by that many bytes (the
// withheld block of the operational form); returns both outputs.
std::pair<Bytes, Bytes> RunVector(DrbgVectorItem item, bool operational, size_t firstExtra) {
  Instance drbg(item.type, item.size, operational);
  const size_t lead = operational ? drbg.block() : 0;
  auto entropy = [&](const std::string& name) { return operational ? WithLeadingBlock(item[name], lead) : item[name]; };
  EXPECT_EQ(drbg.Instantiate(entropy("Entropy"), item["Nonce"], item["PersonalisationString"]), CM_OK);
  if (!item["ReseedEntropy"].empty()) {
    EXPECT_EQ(drbg.Reseed(entropy("ReseedEntropy"), item["ReseedAdditionalInput"]), CM_OK);
  }
  std::pair<Bytes, Bytes> out;
  if (item.predictionResistance) {
    EXPECT_EQ(drbg.Reseed(entropy("EntropyPredictionResistanceA"), item["AdditionalInputA"]), CM_OK);
    out.first = drbg.Generate(item.outputLength + firstExtra);
    EXPECT_EQ(drbg.Reseed(entropy("EntropyPredictionResistanceB"), item["AdditionalInputB"]), CM_OK);
    out.second = drbg.Generate(item.outputLength);
  } else {
    out.first = drbg.Generate(item.outputLength + firstExtra, item["AdditionalInputA"]);
    out.second = drbg.Generate(item.outputLength, item["AdditionalInputB"]);
  }
  return out;
}

class DrbgTest : public ferro_test::InitializedModule {};

TEST_F(DrbgTest, TestFormReproducesCavpVectors) {
  std::map<std::pair<uint32_t, uint32_t>, int> tested;
  for (const DrbgVectorItem& item : DrbgVectors()) {
    SCOPED_TRACE(::testing::Message() << "type " << item.type << " size " << item.size << " pr " << item.predictionResistance);
    EXPECT_EQ(RunVector(item, false, 0).second, item.fields.at("Output"));
    ++tested[{item.type, item.size}];
  }
  EXPECT_EQ(tested.size(), 14u) << "vector file " << ferro_test::EvpVectorPath("evprand.txt") << " not read fully";
  for (const auto& [variant, count] : tested) EXPECT_GE(count, 30) << variant.first << "/" << variant.second;
}

// The operational form withholds the instance's first block: its first output is the
// reference stream without that block, and every later call continues the same stream.
TEST_F(DrbgTest, OperationalFormIsTheStreamWithoutItsFirstBlock) {
  size_t tested = 0;
  for (const DrbgVectorItem& item : DrbgVectors()) {
    if (tested++ % 7 != 0) continue;  // a spread over every stanza keeps this quick under Wine
    SCOPED_TRACE(::testing::Message() << "type " << item.type << " size " << item.size);
    const size_t block = FindDrbgVariant(item.type, item.size)->blockLength;
    const auto reference = RunVector(item, false, block);
    const auto operational = RunVector(item, true, 0);
    EXPECT_EQ(operational.first, Bytes(reference.first.begin() + block, reference.first.end()));
    EXPECT_EQ(operational.second, reference.second);
    // Hash_DRBG's state does not depend on how much was generated: its second output is the
    // published one even with the extra block.
    if (item.type <= CM_DRBG_HASH_SHA2) {
      EXPECT_EQ(operational.second, item.fields.at("Output"));
    }
  }
  EXPECT_GT(tested, 100u);
}

// Without derivation function: seed material is entropy XOR personalisation (and additional
// input), so a zero personalisation equals none, and the nonce is refused.
TEST_F(DrbgTest, CtrWithoutDerivationFunctionXorsItsInputs) {
  for (uint32_t size : {128u, 256u}) {
    const size_t seed = size / 8 + 16;
    Bytes entropy(seed), pers(seed, 0);
    for (size_t i = 0; i < seed; ++i) entropy[i] = static_cast<uint8_t>(i * 7 + 1);
    Instance a(CM_DRBG_CTR_AES, size, false), b(CM_DRBG_CTR_AES, size, false), c(CM_DRBG_CTR_AES, size, false);
    ASSERT_EQ(a.Instantiate(entropy), CM_OK);
    ASSERT_EQ(b.Instantiate(entropy, {}, pers), CM_OK);
    pers[0] = 1;
    ASSERT_EQ(c.Instantiate(entropy, {}, pers), CM_OK);
    const Bytes out = a.Generate(64);
    EXPECT_EQ(b.Generate(64), out);
    EXPECT_NE(c.Generate(64), out);
    Instance d(CM_DRBG_CTR_AES, size, false);
    EXPECT_EQ(d.Instantiate(entropy, Bytes(1, 0)), CM_E_NONCE_TOO_LONG);
  }
}

struct LimitCase {
  uint32_t type, size;
  size_t minEntropy, maxEntropy, minNonce, maxNonce, maxPers, maxAdditional, block, seed;
  int32_t strength;
};

constexpr size_t kCap = kDrbgInputCap;
constexpr LimitCase kLimits[] = {
    {CM_DRBG_HASH_SHA1, 160, 16, kCap, 8, kCap, kCap, kCap, 20, 55, 128},
    {CM_DRBG_HASH_SHA2, 224, 24, kCap, 12, kCap, kCap, kCap, 28, 55, 192},
    {CM_DRBG_HASH_SHA2, 256, 32, kCap, 16, kCap, kCap, kCap, 32, 55, 256},
    {CM_DRBG_HASH_SHA2, 384, 32, kCap, 16, kCap, kCap, kCap, 48, 111, 256},
    {CM_DRBG_HASH_SHA2, 512, 32, kCap, 16, kCap, kCap, kCap, 64, 111, 256},
    {CM_DRBG_HMAC_SHA1, 160, 16, kCap, 8, kCap, kCap, kCap, 20, 0, 128},
    {CM_DRBG_HMAC_SHA2, 224, 24, kCap, 12, kCap, kCap, kCap, 28, 0, 192},
    {CM_DRBG_HMAC_SHA2, 256, 32, kCap, 16, kCap, kCap, kCap, 32, 0, 256},
    {CM_DRBG_HMAC_SHA2, 384, 32, kCap, 16, kCap, kCap, kCap, 48, 0, 256},
    {CM_DRBG_HMAC_SHA2, 512, 32, kCap, 16, kCap, kCap, kCap, 64, 0, 256},
    {CM_DRBG_CTR_AES, 128, 32, 32, 0, 0, 32, 32, 16, 32, 128},
    {CM_DRBG_CTR_AES, 256, 48, 48, 0, 0, 48, 48, 16, 48, 256},
    {CM_DRBG_CTR_AES_DF, 128, 16, kCap, 8, kCap, kCap, kCap, 16, 32, 128},
    {CM_DRBG_CTR_AES_DF, 256, 32, kCap, 16, kCap, kCap, kCap, 16, 48, 256},
};

TEST_F(DrbgTest, VariantParameters) {
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.size);
    Instance drbg(c.type, c.size, false);
    const DrbgState& s = drbg.state();
    EXPECT_EQ(s.minEntropy, c.minEntropy);
    EXPECT_EQ(s.maxEntropy, c.maxEntropy);
    EXPECT_EQ(s.minNonce, c.minNonce);
    EXPECT_EQ(s.maxNonce, c.maxNonce);
    EXPECT_EQ(s.maxPersonalization, c.maxPers);
    EXPECT_EQ(s.maxAdditionalInput, c.maxAdditional);
    EXPECT_EQ(s.blockLength, c.block);
    EXPECT_EQ(s.seedLength, c.seed);
    EXPECT_EQ(s.strength, c.strength);
    EXPECT_EQ(s.maxRequest, 65536u);
    EXPECT_EQ(s.reseedInterval, 16777216u);
    EXPECT_EQ(s.healthInterval, 16777216);
    EXPECT_EQ((s.flags & CM_DRBG_FLAG_USE_DF) != 0, c.type == CM_DRBG_CTR_AES_DF);
    EXPECT_EQ(s.status, kUninstantiated);
  }
  // Types 7 and 0 are deliberately not generator types; the others do not come in that size.
  for (const auto& [type, size] : {std::pair<uint32_t, uint32_t>{CM_DRBG_HASH_SHA2, 160}, {CM_DRBG_HASH_SHA1, 256},
                                   {CM_DRBG_CTR_AES, 192}, {CM_DRBG_CTR_AES_DF, 192}, {7, 128}, {0, 0}}) {
    EXPECT_EQ(FindDrbgVariant(type, size), nullptr) << type << "/" << size;
  }
}

// Every length limit, on each side, in both forms; a failed check leaves the instance
// uninstantiated and usable.
TEST_F(DrbgTest, InputLimits) {
  for (const LimitCase& c : kLimits) {
    for (bool operational : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.type << "/" << c.size << (operational ? " operational" : " test"));
      Instance drbg(c.type, c.size, operational);
      const size_t lead = operational ? c.block : 0;
      Bytes entropy(c.minEntropy + lead);
      for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i + 1);
      const Bytes nonce(c.minNonce, 0x11);
      const uint8_t* data = entropy.data();
      DrbgState& s = drbg.state();
      EXPECT_EQ(DrbgInstantiate(s, data, entropy.size() - 1, nonce.data(), nonce.size(), nullptr, 0), CM_E_ENTROPY_TOO_SHORT);
      // The length is checked before any byte is read.
      const size_t tooLong = std::min(c.maxEntropy + lead, kCap) + 1;
      EXPECT_EQ(DrbgInstantiate(s, data, tooLong, nonce.data(), nonce.size(), nullptr, 0), CM_E_ENTROPY_TOO_LONG);
      if (c.maxNonce != 0) {
        EXPECT_EQ(DrbgInstantiate(s, data, entropy.size(), nonce.data(), c.minNonce - 1, nullptr, 0), CM_E_NONCE_TOO_SHORT);
      } else {
        EXPECT_EQ(DrbgInstantiate(s, data, entropy.size(), data, 1, nullptr, 0), CM_E_NONCE_TOO_LONG);
      }
      if (c.maxPers != kCap) {
        const Bytes pers(c.maxPers + 1, 0x22);
        EXPECT_EQ(DrbgInstantiate(s, data, entropy.size(), nullptr, 0, pers.data(), pers.size()),
                  CM_E_PERSONALIZATION_TOO_LONG);
      } else {
        EXPECT_EQ(DrbgInstantiate(s, data, entropy.size(), nonce.data(), nonce.size(), data, kCap + 1),
                  CM_E_PERSONALIZATION_TOO_LONG);
      }
      EXPECT_EQ(s.status, kUninstantiated);
      ASSERT_EQ(drbg.Instantiate(entropy, nonce), CM_OK);
      EXPECT_EQ(s.status, kReady);
      EXPECT_EQ(s.reseedCounter, 1u);

      const Bytes additional(c.maxAdditional == kCap ? 1 : c.maxAdditional + 1, 0x33);
      const size_t additionalTooLong = c.maxAdditional == kCap ? kCap + 1 : additional.size();
      uint8_t out[1];
      EXPECT_EQ(DrbgGenerate(s, 0, additional.data(), additionalTooLong, 1, out, nullptr), CM_E_ADDITIONAL_INPUT_TOO_LONG);
      EXPECT_EQ(DrbgReseed(s, data, entropy.size(), additional.data(), additionalTooLong), CM_E_ADDITIONAL_INPUT_TOO_LONG);
      EXPECT_EQ(DrbgReseed(s, data, entropy.size() - 1, nullptr, 0), CM_E_ENTROPY_TOO_SHORT);
      EXPECT_EQ(DrbgGenerate(s, c.strength + 1, nullptr, 0, 1, out, nullptr), CM_E_INVALID_ARGUMENT);
      EXPECT_EQ(DrbgGenerate(s, c.strength, nullptr, 0, 1, out, nullptr), CM_OK);
      EXPECT_EQ(drbg.Reseed(entropy), CM_OK);
      if (c.maxAdditional != kCap) {
        const Bytes longest(c.maxAdditional, 0x44);
        EXPECT_EQ(drbg.Reseed(entropy, longest), CM_OK);
        EXPECT_EQ(DrbgGenerate(s, 0, longest.data(), longest.size(), 1, out, nullptr), CM_OK);
      }
    }
  }
}

TEST_F(DrbgTest, RequestSizeLimit) {
  Instance drbg(CM_DRBG_HMAC_SHA2, 256, true);
  Bytes entropy(64);
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(drbg.Instantiate(entropy, Bytes(16, 1)), CM_OK);
  Bytes out(65537);
  EXPECT_EQ(drbg.Generate(out), CM_E_REQUEST_TOO_LARGE);
  out.resize(65536);
  EXPECT_EQ(drbg.Generate(out), CM_OK);
  EXPECT_EQ(drbg.state().status, kReady);
}

// A request's blocks depend only on the state before it, so any request is a prefix of a
// larger one from the same state: long requests run the same block sequence as the short
// requests of the vectors, across every batch boundary of the block loops.
TEST_F(DrbgTest, RequestsArePrefixesOfLongerOnes) {
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.size);
    Bytes entropy(c.minEntropy);
    for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i * 29 + 3);
    const Bytes nonce(c.minNonce, 0x61);
    Instance whole(c.type, c.size, false);
    ASSERT_EQ(whole.Instantiate(entropy, nonce), CM_OK);
    const Bytes longest = whole.Generate(65536);
    for (size_t length : {1, 17, 511, 512, 513, 4101}) {
      Instance part(c.type, c.size, false);
      ASSERT_EQ(part.Instantiate(entropy, nonce), CM_OK);
      EXPECT_EQ(part.Generate(length), Bytes(longest.begin(), longest.begin() + length)) << length;
    }
  }
}

// Adjacent equal blocks of entropy input: whole blocks, and a partial tail against the
// start of the last whole block. Test-form instances do not look.
TEST_F(DrbgTest, EntropyContinuousTest) {
  struct Case {
    uint32_t type, size;
  };
  for (const Case c : {Case{CM_DRBG_HASH_SHA1, 160}, Case{CM_DRBG_HMAC_SHA2, 512}, Case{CM_DRBG_CTR_AES, 128},
                       Case{CM_DRBG_CTR_AES_DF, 256}}) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.size);
    Instance probe(c.type, c.size, true);
    const size_t block = probe.block();
    const size_t minimum = probe.state().minEntropy + block;
    auto distinct = [](size_t n) {
      Bytes e(n);
      for (size_t i = 0; i < n; ++i) e[i] = static_cast<uint8_t>(i * 13 + 5);
      return e;
    };
    EXPECT_EQ(Instance(c.type, c.size, true).Instantiate(distinct(minimum), Bytes(probe.state().minNonce, 9)), CM_OK);

    Bytes repeated = distinct(std::max(minimum, 2 * block));
    std::memcpy(repeated.data() + block, repeated.data(), block);  // blocks 0 and 1 equal
    EXPECT_EQ(Instance(c.type, c.size, true).Instantiate(repeated, Bytes(probe.state().minNonce, 9)), CM_E_ENTROPY_REPEATED);
    Bytes repeatedForTestForm = distinct(std::max(probe.state().minEntropy, 2 * block));
    std::memcpy(repeatedForTestForm.data() + block, repeatedForTestForm.data(), block);
    EXPECT_EQ(Instance(c.type, c.size, false).Instantiate(repeatedForTestForm, Bytes(probe.state().minNonce, 9)), CM_OK);

    if (probe.state().maxEntropy > minimum) {
      const size_t whole = (minimum + block - 1) / block + 1;
      Bytes tail = distinct(whole * block + 5);
      std::memcpy(tail.data() + whole * block, tail.data() + (whole - 1) * block, 5);  // tail = start of last block
      EXPECT_EQ(Instance(c.type, c.size, true).Instantiate(tail, Bytes(probe.state().minNonce, 9)), CM_E_ENTROPY_REPEATED);
      tail[whole * block + 4] ^= 1;
      EXPECT_EQ(Instance(c.type, c.size, true).Instantiate(tail, Bytes(probe.state().minNonce, 9)), CM_OK);
    }

    // The same test guards reseeds.
    Instance drbg(c.type, c.size, true);
    ASSERT_EQ(drbg.Instantiate(distinct(minimum), Bytes(probe.state().minNonce, 9)), CM_OK);
    EXPECT_EQ(drbg.Reseed(repeated), CM_E_ENTROPY_REPEATED);
    EXPECT_EQ(drbg.state().status, kReady);
    EXPECT_EQ(drbg.Reseed(distinct(minimum)), CM_OK);
  }
  EXPECT_FALSE(core::ModuleIsInErrorState());
}

// A one-byte request still computes (and tests) a whole block.
TEST_F(DrbgTest, PartialBlockAdvancesTheContinuousTest) {
  Bytes entropy(96);
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(3 * i + 1);
  const Bytes nonce(16, 7);
  Instance reference(CM_DRBG_HASH_SHA2, 512, false);
  ASSERT_EQ(reference.Instantiate(Bytes(entropy.begin() + 64, entropy.end()), nonce), CM_OK);
  const Bytes stream = reference.Generate(128);
  Instance drbg(CM_DRBG_HASH_SHA2, 512, true);
  ASSERT_EQ(drbg.Instantiate(entropy, nonce), CM_OK);
  EXPECT_EQ(drbg.Generate(1), Bytes(stream.begin() + 64, stream.begin() + 65));
  EXPECT_EQ(drbg.state().lastBlockValid, 1u);
  EXPECT_EQ(Bytes(drbg.state().lastBlock, drbg.state().lastBlock + 64), Bytes(stream.begin() + 64, stream.end()));
}

// A repeated output block takes the module into the error state and the instance into
// status 3, from which only uninstantiation leads out.
TEST_F(DrbgTest, RepeatedOutputBlockEntersTheErrorState) {
  for (uint32_t type : {CM_DRBG_HASH_SHA1, CM_DRBG_HMAC_SHA1, CM_DRBG_CTR_AES_DF}) {
    SCOPED_TRACE(type);
    core::testing::ResetModuleState();
    ASSERT_EQ(core::ModuleInitialize(), CM_OK);
    const uint32_t size = type == CM_DRBG_CTR_AES_DF ? 128 : 160;
    Instance twin(type, size, false), drbg(type, size, true);
    const size_t block = drbg.block();
    Bytes entropy(block + 16);
    for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i + 100);
    const Bytes nonce(8, 1);
    ASSERT_EQ(twin.Instantiate(Bytes(entropy.begin() + block, entropy.end()), nonce), CM_OK);
    ASSERT_EQ(drbg.Instantiate(entropy, nonce), CM_OK);
    // With a reference block already in place the operational instance withholds nothing:
    // the first block it computes is the twin's first block. Plant that as the reference.
    const Bytes stream = twin.Generate(block);
    std::memcpy(drbg.state().lastBlock, stream.data(), block);
    drbg.state().lastBlockValid = 1;
    Bytes out(block);
    EXPECT_EQ(drbg.Generate(out), CM_E_MODULE_ERROR);
    EXPECT_TRUE(core::ModuleIsInErrorState());
    EXPECT_EQ(drbg.state().status, kStatusError);
    EXPECT_EQ(drbg.Generate(out), CM_E_INVALID_STATE);
    EXPECT_EQ(drbg.Reseed(entropy), CM_E_INVALID_ARGUMENT);
    DrbgUninstantiate(drbg.state());
    EXPECT_EQ(drbg.state().status, kUninstantiated);
  }
}

TEST_F(DrbgTest, StatusMachineAndReseedInterval) {
  Instance drbg(CM_DRBG_HASH_SHA2, 256, false);
  const Bytes entropy(32, 0x42), nonce(16, 0x24);
  Bytes out(16);
  EXPECT_EQ(drbg.Generate(out), CM_E_INVALID_STATE);
  EXPECT_EQ(drbg.Reseed(entropy), CM_E_INVALID_ARGUMENT);
  ASSERT_EQ(drbg.Instantiate(entropy, nonce), CM_OK);
  EXPECT_EQ(drbg.Instantiate(entropy, nonce), CM_E_INVALID_STATE);
  EXPECT_EQ(DrbgGenerate(drbg.state(), 0, nullptr, 1, out.size(), out.data(), nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(DrbgReseed(drbg.state(), nullptr, 32, nullptr, 0), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(DrbgReseed(drbg.state(), entropy.data(), entropy.size(), nullptr, 1), CM_E_INVALID_ARGUMENT);

  uint32_t remaining = 0;
  ASSERT_EQ(drbg.Generate(out, {}, &remaining), CM_OK);
  EXPECT_EQ(remaining, 16777214u);
  EXPECT_EQ(drbg.state().reseedCounter, 2u);

  // The last of 16777215 generates after a reseed reports 0 and requires a reseed.
  drbg.state().reseedCounter = 16777215;
  ASSERT_EQ(drbg.Generate(out, {}, &remaining), CM_OK);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(drbg.state().status, kReseedRequired);
  EXPECT_EQ(drbg.state().reseedCounter, 16777216u);
  EXPECT_EQ(drbg.Generate(out, {}, &remaining), CM_E_RESEED_REQUIRED);
  EXPECT_EQ(drbg.state().reseedCounter, 16777216u);

  ASSERT_EQ(drbg.Reseed(entropy), CM_OK);
  EXPECT_EQ(drbg.state().status, kReady);
  EXPECT_EQ(drbg.state().reseedCounter, 1u);
  ASSERT_EQ(drbg.Generate(out, {}, &remaining), CM_OK);
  EXPECT_EQ(remaining, 16777214u);

  DrbgUninstantiate(drbg.state());
  EXPECT_EQ(drbg.state().status, kUninstantiated);
  EXPECT_EQ(drbg.Generate(out), CM_E_INVALID_STATE);
}

// Working memory is checked when it is bound.
TEST_F(DrbgTest, InitChecksWorkingMemory) {
  const DrbgVariant& variant = *FindDrbgVariant(CM_DRBG_HMAC_SHA2, 512);
  std::vector<uint64_t> memory((DrbgInstanceBytes(variant) + 7) / 8);
  auto& state = *reinterpret_cast<DrbgState*>(memory.data());
  uint8_t* working = reinterpret_cast<uint8_t*>(memory.data()) + sizeof(DrbgState);
  EXPECT_EQ(DrbgInit(state, variant, 0, working, variant.workingMemorySize - 1), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(DrbgInit(state, variant, 0, nullptr, variant.workingMemorySize), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(DrbgInit(state, variant, CM_DRBG_FLAG_TEST, working, variant.workingMemorySize), CM_OK);
  EXPECT_TRUE(DrbgStateUsable(state, CM_DRBG_HMAC_SHA2, 512, true, working));
  EXPECT_FALSE(DrbgStateUsable(state, CM_DRBG_HMAC_SHA2, 512, false, working));
  EXPECT_FALSE(DrbgStateUsable(state, CM_DRBG_HMAC_SHA2, 384, true, working));
  EXPECT_EQ(state.entropyBlockLength, 64u);
}

}  // namespace
}  // namespace cm::random
