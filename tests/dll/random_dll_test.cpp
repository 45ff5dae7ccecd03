// Generator slots (264 to 304) as a client reaches them through the table: CAVP vectors across
// the library boundary, both forms and their sizes, parameters and information, validation and
// destroy.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "random/drbg_test_vectors.h"
#include "tests/dll/dll_fixture.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

// An empty vector is passed as a null pointer with length 0, so absent vector fields reach the
// module as null.
const uint8_t* Ptr(const Bytes& b) { return b.empty() ? nullptr : b.data(); }
uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Works in the test operating form by default. SetMode switches forms, and the tests compare the
// two.
class RandomDllTest : public TestModeDllTest {
 protected:
  void SetMode(int32_t mode) { ASSERT_EQ(table_->ModuleSetAttribute(CM_ATTR_OPERATING_MODE, mode), CM_OK); }

  // Creates a generator in `memory` (sized by the size query) and returns its handle.
  CM_HANDLE Create(uint32_t type, uint32_t size, const Bytes& entropy, const Bytes& nonce, const Bytes& pers,
                   std::vector<uint64_t>& memory) {
    // The size query passes no inputs and no buffer. It must answer CM_E_BUFFER_TOO_SMALL with the
    // context size.
    uint32_t bufferSize = 0;
    EXPECT_EQ(table_->RandomCreate(type, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &bufferSize, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    // The context memory is held as 64-bit words for 8-byte alignment, rounding the size up. A
    // 300-byte answer, for example, gives 38 words (304 bytes). `assign` also lets a vector be
    // reused at a new size.
    memory.assign((bufferSize + 7) / 8, 0);
    CM_HANDLE handle = nullptr;
    EXPECT_EQ(table_->RandomCreate(type, size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), Ptr(pers), Len(pers),
                                   memory.data(), &bufferSize, &handle),
              CM_OK);
    // A generator's handle is the address of its context memory.
    EXPECT_EQ(handle, memory.data());
    return handle;
  }
  // The remaining-request count is not asked for here, hence the null last argument.
  Bytes Generate(CM_HANDLE handle, size_t length, const Bytes& adin = {}) {
    Bytes out(length);
    EXPECT_EQ(table_->RandomGenerate(handle, Ptr(adin), Len(adin), Len(out), out.data(), nullptr), CM_OK);
    return out;
  }
};

// One vector of every stanza (a variant with and without prediction resistance, with and
// without reseed), driven through the slots in the test form.
TEST_P(RandomDllTest, CavpVectorsThroughTheTable) {
  // Counts the vectors tested per (type, size) variant. Fourteen distinct keys are expected once
  // the vector file has been read.
  std::map<std::pair<uint32_t, uint32_t>, int> variants;
  const DrbgVectorItem* previous = nullptr;
  size_t tested = 0;
  for (const DrbgVectorItem& constItem : DrbgVectors()) {
    // The first vector of each stanza: a change of variant, form or lengths.
    if (previous != nullptr && previous->type == constItem.type && previous->size == constItem.size &&
        previous->predictionResistance == constItem.predictionResistance &&
        previous->fields.size() == constItem.fields.size() &&
        previous->fields.begin()->second.size() == constItem.fields.begin()->second.size()) {
      // Later vectors of the same stanza are skipped, so only the first of each run is driven.
      previous = &constItem;
      continue;
    }
    previous = &constItem;
    DrbgVectorItem item = constItem;
    SCOPED_TRACE(::testing::Message() << item.type << "/" << item.size << " pr " << item.predictionResistance);
    std::vector<uint64_t> memory;
    CM_HANDLE drbg = Create(item.type, item.size, item["Entropy"], item["Nonce"], item["PersonalisationString"], memory);
    // Vectors with reseed entropy reseed once, with their reseed additional input, before either
    // generate call.
    if (!item["ReseedEntropy"].empty()) {
      const Bytes& e = item["ReseedEntropy"];
      const Bytes& a = item["ReseedAdditionalInput"];
      ASSERT_EQ(table_->RandomReseed(drbg, Ptr(e), Len(e), Ptr(a), Len(a)), CM_OK);
    }
    Bytes out;
    // Two generate calls are made, as CAVP requires, and only the output of the second is
    // compared.
    for (const char* pass : {"A", "B"}) {
      const Bytes& adin = item[std::string("AdditionalInput") + pass];
      // With prediction resistance, fresh entropy and the pass's additional input go through an
      // explicit reseed, and generate then gets no additional input.
      if (item.predictionResistance) {
        const Bytes& e = item[std::string("EntropyPredictionResistance") + pass];
        ASSERT_EQ(table_->RandomReseed(drbg, Ptr(e), Len(e), Ptr(adin), Len(adin)), CM_OK);
        out = Generate(drbg, item.outputLength);
      } else {
        out = Generate(drbg, item.outputLength, adin);
      }
    }
    EXPECT_EQ(out, item["Output"]);
    EXPECT_EQ(table_->RandomDestroy(drbg), CM_OK);
    ++variants[{item.type, item.size}];
    ++tested;
  }
  // Fourteen variants means every stanza type was reached. Fewer usually means the vector file was
  // not found.
  EXPECT_EQ(variants.size(), 14u) << "vector file " << EvpVectorPath("evprand.txt") << " not read";
  EXPECT_GT(tested, 40u);
}

// An operational generator is twice the size of a test-form one, wants one more leading
// block of entropy, and returns the test form's stream without its first block.
TEST_P(RandomDllTest, OperationalForm) {
  // `block` is the output block length. `entropy` and `nonce` are the test form's minimum entropy
  // and nonce lengths.
  struct Case {
    uint32_t type, size, block, entropy, nonce;
  };
  for (const Case& c : {Case{CM_DRBG_HASH_SHA2, 384, 48, 32, 16}, Case{CM_DRBG_HMAC_SHA1, 160, 20, 16, 8},
                        Case{CM_DRBG_CTR_AES, 256, 16, 48, 0}, Case{CM_DRBG_CTR_AES_DF, 128, 16, 16, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.size);
    // The operational form gets the whole buffer, block + entropy bytes, while the test form gets
    // it without its first block. For Hash SHA2-384, that is 80 bytes against the last 32.
    Bytes entropy(c.block + c.entropy);
    for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i * 13 + 7);
    const Bytes testEntropy(entropy.begin() + c.block, entropy.end()), nonce(c.nonce, 0x42);

    SetMode(CM_MODE_TEST);
    uint32_t testSize = 0, operationalSize = 0;
    EXPECT_EQ(table_->RandomCreate(c.type, c.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &testSize, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    DrbgParameters testParameters{};
    ASSERT_EQ(table_->RandomGetParameters(c.type, c.size, &testParameters), CM_OK);
    std::vector<uint64_t> testMemory;
    CM_HANDLE test = Create(c.type, c.size, testEntropy, nonce, {}, testMemory);

    SetMode(CM_MODE_OPERATIONAL);
    EXPECT_EQ(table_->RandomCreate(c.type, c.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &operationalSize,
                                   nullptr),
              CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(operationalSize, 2 * testSize);
    DrbgParameters parameters{};
    ASSERT_EQ(table_->RandomGetParameters(c.type, c.size, &parameters), CM_OK);
    EXPECT_EQ(parameters.MinEntropyLength, testParameters.MinEntropyLength + c.block);
    EXPECT_EQ(parameters.MinEntropyLength, c.entropy + c.block);
    EXPECT_EQ(parameters.BlockLength, c.block);
    EXPECT_EQ(parameters.MinNonceLength, c.nonce);

    uint32_t bufferSize = operationalSize;
    // The size is taken as a whole number of 8-byte words.
    std::vector<uint64_t> memory(operationalSize / 8);
    CM_HANDLE handle = nullptr;
    // The test form's entropy is one block short for the operational form.
    EXPECT_EQ(table_->RandomCreate(c.type, c.size, Ptr(testEntropy), Len(testEntropy), Ptr(nonce), Len(nonce), nullptr,
                                   0, memory.data(), &bufferSize, &handle),
              CM_E_ENTROPY_TOO_SHORT);
    // Making the second block repeat the first triggers the repetition refusal. Shorter inputs are
    // padded to two blocks first: Hash SHA2-384 goes from 80 to 96 bytes and HMAC SHA1 from 36 to
    // 40, while CTR AES 256 (64) and CTR AES DF (32) already suffice.
    Bytes repeated = entropy;
    if (repeated.size() < 2 * c.block) repeated.resize(2 * c.block, 0x99);
    std::memcpy(repeated.data() + c.block, repeated.data(), c.block);
    EXPECT_EQ(table_->RandomCreate(c.type, c.size, Ptr(repeated), Len(repeated), Ptr(nonce), Len(nonce), nullptr, 0,
                                   memory.data(), &bufferSize, &handle),
              CM_E_ENTROPY_REPEATED);
    // Create resizes `memory` to the operational size it queries itself.
    CM_HANDLE operational = Create(c.type, c.size, entropy, nonce, {}, memory);
    uint32_t value = 0;
    ASSERT_EQ(table_->RandomGetInfo(operational, CM_DRBG_INFO_MIN_ENTROPY, &value), CM_OK);
    // The reported minimum entropy excludes the extra leading block.
    EXPECT_EQ(value, c.entropy);

    // The operational stream equals the test stream without its first block. After that, both
    // streams stay in step, as the 17-byte comparison shows.
    const Bytes reference = Generate(test, 100 + c.block);
    EXPECT_EQ(Generate(operational, 100), Bytes(reference.begin() + c.block, reference.end()));
    EXPECT_EQ(Generate(operational, 17), Generate(test, 17));
    EXPECT_EQ(table_->RandomDestroy(operational), CM_OK);
    EXPECT_EQ(table_->RandomDestroy(test), CM_OK);
  }
}

TEST_P(RandomDllTest, ArgumentsValidationAndDestroy) {
  // The size query needs a size pointer, or it is refused as an invalid argument.
  EXPECT_EQ(table_->RandomCreate(CM_DRBG_HASH_SHA1, 256, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
            CM_E_INVALID_ARGUMENT);
  uint32_t size = 77;
  // An unsupported variant leaves `*size` as it was.
  EXPECT_EQ(table_->RandomCreate(CM_DRBG_HASH_SHA1, 256, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &size, nullptr),
            CM_E_NOT_IMPLEMENTED);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(table_->RandomGetParameters(CM_DRBG_CTR_AES, 192, nullptr), CM_E_INVALID_ARGUMENT);
  DrbgParameters parameters{};
  EXPECT_EQ(table_->RandomGetParameters(CM_DRBG_CTR_AES, 192, &parameters), CM_E_NOT_IMPLEMENTED);
  ASSERT_EQ(table_->RandomGetParameters(CM_DRBG_CTR_AES, 128, &parameters), CM_OK);
  // CTR AES-128 without derivation function takes exactly a 32-byte seed (16-byte key plus 16-byte
  // block) and no nonce.
  EXPECT_EQ(parameters.MinEntropyLength, 32u);
  EXPECT_EQ(parameters.MaxEntropyLength, 32u);
  EXPECT_EQ(parameters.MaxNonceLength, 0u);
  EXPECT_EQ(parameters.MaxPersonalizationLength, 32u);
  EXPECT_EQ(parameters.MaxAdditionalInputLength, 32u);
  EXPECT_EQ(parameters.BlockLength, 16u);

  Bytes entropy(32);
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i);
  std::vector<uint64_t> memory;
  CM_HANDLE drbg = Create(CM_DRBG_CTR_AES, 128, entropy, {}, {}, memory);
  uint8_t out[16];
  uint32_t remaining = 0;
  // Zero, 65537 and 33 bytes of additional input (above the maximum of 32) are each refused. The
  // valid 16-byte request follows.
  EXPECT_EQ(table_->RandomGenerate(drbg, nullptr, 0, 0, out, &remaining), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->RandomGenerate(drbg, nullptr, 0, 65537, out, &remaining), CM_E_REQUEST_TOO_LARGE);
  EXPECT_EQ(table_->RandomGenerate(drbg, out, 33, 16, out, &remaining), CM_E_ADDITIONAL_INPUT_TOO_LONG);
  ASSERT_EQ(table_->RandomGenerate(drbg, nullptr, 0, 16, out, &remaining), CM_OK);
  EXPECT_EQ(remaining, 16777214u);
  uint32_t value = 0;
  EXPECT_EQ(table_->RandomGetInfo(drbg, CM_DRBG_INFO_RESEED_COUNTER, &value), CM_OK);
  // The counter stands at 2 after one successful generate, so the three refused calls did not
  // advance it.
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(table_->RandomGetInfo(drbg, 13, &value), CM_E_INVALID_ARGUMENT);  // 13: not a selector
  // 31 bytes is one under the 32-byte minimum entropy.
  EXPECT_EQ(table_->RandomReseed(drbg, Ptr(entropy), 31, nullptr, 0), CM_E_ENTROPY_TOO_SHORT);
  EXPECT_EQ(table_->RandomReseed(drbg, Ptr(entropy), 32, nullptr, 0), CM_OK);

  // A copy elsewhere is not a generator; destroy wipes the context, and only once.
  std::vector<uint64_t> copy = memory;
  EXPECT_EQ(table_->RandomGenerate(copy.data(), nullptr, 0, 16, out, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->RandomDestroy(drbg), CM_OK);
  // Destroy zeroes the whole context. The now-zeroed memory is no longer a generator, so a second
  // destroy is refused.
  EXPECT_EQ(memory, std::vector<uint64_t>(memory.size(), 0));
  EXPECT_EQ(table_->RandomDestroy(drbg), CM_E_INVALID_ARGUMENT);
}

FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(RandomDllTest);

}  // namespace
}  // namespace ferro_test
