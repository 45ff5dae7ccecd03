// Generator entry points (slots 264 to 304): size negotiation and forms, order of checks,
// parameters and information selectors, handle validation, the reseed interval, the health
// test schedule of operational generators and every path into the module error state.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "digest/digest_object.h"
#include "random/drbg_kat.h"
#include "random/random_object.h"
#include "tests/common/module_fixture.h"
#include "tests/common/user_mode_table.h"

namespace cm::random {
namespace {

using ferro_test::Table;  // the entry points as a client calls them, behind their guards


using Bytes = std::vector<uint8_t>;

struct Variant {
  uint32_t type, size;
  uint32_t block, minEntropy, minNonce;
  size_t katRow;  // the variant's row in the known-answer table
};

constexpr Variant kVariants[] = {
    {CM_DRBG_HASH_SHA1, 160, 20, 16, 8, 0},   {CM_DRBG_HASH_SHA2, 224, 28, 24, 12, 1},
    {CM_DRBG_HASH_SHA2, 256, 32, 32, 16, 2},  {CM_DRBG_HASH_SHA2, 384, 48, 32, 16, 3},
    {CM_DRBG_HASH_SHA2, 512, 64, 32, 16, 4},  {CM_DRBG_HMAC_SHA1, 160, 20, 16, 8, 5},
    {CM_DRBG_HMAC_SHA2, 224, 28, 24, 12, 6},  {CM_DRBG_HMAC_SHA2, 256, 32, 32, 16, 7},
    {CM_DRBG_HMAC_SHA2, 384, 48, 32, 16, 8},  {CM_DRBG_HMAC_SHA2, 512, 64, 32, 16, 9},
    {CM_DRBG_CTR_AES_DF, 128, 16, 16, 8, 10}, {CM_DRBG_CTR_AES_DF, 256, 16, 32, 16, 11},
    {CM_DRBG_CTR_AES, 128, 16, 32, 0, 12},    {CM_DRBG_CTR_AES, 256, 16, 48, 0, 13},
};

// Bytes without equal neighbouring blocks for any block length the generators use.
Bytes Pattern(size_t length, uint8_t seed = 5) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i * 13 + seed);
  return out;
}

const uint8_t* Ptr(const Bytes& b) { return b.empty() ? nullptr : b.data(); }
uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// A generator context in its own heap buffer (8-byte aligned), created through RandomCreate.
class Generator {
 public:
  CM_RESULT Create(const Variant& v, const Bytes& entropy, const Bytes& nonce, const Bytes& pers = {}) {
    uint32_t size = 0;
    CM_RESULT r = Table().RandomCreate(v.type, v.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &size, nullptr);
    if (r != CM_E_BUFFER_TOO_SMALL) return r;
    memory_.assign((size + 7) / 8, 0);
    size_ = size;
    r = Table().RandomCreate(v.type, v.size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), Ptr(pers), Len(pers),
                     memory_.data(), &size_, &handle_);
    if (r != CM_OK) handle_ = nullptr;
    return r;
  }
  // Entropy of the minimum length for the generator's form, plus one leading block when
  // operational.
  CM_RESULT Create(const Variant& v, bool operational, uint8_t seed = 5) {
    return Create(v, Pattern(v.minEntropy + (operational ? v.block : 0), seed), Bytes(v.minNonce, 0x5a));
  }
  ~Generator() {
    if (handle_ != nullptr) Table().RandomDestroy(handle_);
  }

  CM_HANDLE handle() const { return handle_; }
  uint32_t size() const { return size_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(memory_.data()); }
  DrbgState* state() { return testing::StateOf(handle_); }
  void Forget() { handle_ = nullptr; }

  CM_RESULT Generate(Bytes& out, const Bytes& adin = {}, uint32_t* remaining = nullptr) {
    return Table().RandomGenerate(handle_, Ptr(adin), Len(adin), Len(out), out.data(), remaining);
  }
  Bytes Generate(size_t length) {
    Bytes out(length);
    EXPECT_EQ(Generate(out), CM_OK);
    return out;
  }
  CM_RESULT Reseed(const Bytes& entropy, const Bytes& adin = {}) {
    return Table().RandomReseed(handle_, Ptr(entropy), Len(entropy), Ptr(adin), Len(adin));
  }
  uint32_t Info(uint32_t selector) {
    uint32_t value = 0xdeadbeef;
    EXPECT_EQ(Table().RandomGetInfo(handle_, selector, &value), CM_OK);
    return value;
  }

 private:
  std::vector<uint64_t> memory_;
  uint32_t size_ = 0;
  CM_HANDLE handle_ = nullptr;
};

class RandomObjectTest : public ferro_test::InitializedModule {
 protected:
  void TearDown() override {
    testing::CorruptDrbgKat(SIZE_MAX);
    InitializedModule::TearDown();
  }
  static void SetMode(int32_t mode) { ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_OPERATING_MODE, mode), CM_OK); }
};

TEST_F(RandomObjectTest, SizeNegotiationInBothForms) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(::testing::Message() << v.type << "/" << v.size);
    SetMode(CM_MODE_TEST);
    uint32_t testSize = 0;
    EXPECT_EQ(Table().RandomCreate(v.type, v.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &testSize, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    EXPECT_LE(testSize, kDrbgKatWorkspaceSize);
    EXPECT_EQ(testSize, RandomInstanceSize(*FindDrbgVariant(v.type, v.size)));
    SetMode(CM_MODE_OPERATIONAL);
    uint32_t size = 0;
    EXPECT_EQ(Table().RandomCreate(v.type, v.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &size, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * testSize);

    // One byte short, or no handle pointer: the buffer is left alone.
    const Bytes entropy = Pattern(v.minEntropy + v.block), nonce(v.minNonce, 1);
    std::vector<uint64_t> memory(size / 8 + 4, 0x7777777777777777u);
    auto* buffer = reinterpret_cast<uint8_t*>(memory.data());
    const Bytes before(buffer, buffer + memory.size() * 8);
    uint32_t shortSize = size - 1;
    CM_HANDLE handle = nullptr;
    EXPECT_EQ(Table().RandomCreate(v.type, v.size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), nullptr, 0, buffer,
                           &shortSize, &handle),
              CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size);
    uint32_t exact = size;
    EXPECT_EQ(Table().RandomCreate(v.type, v.size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), nullptr, 0, buffer,
                           &exact, nullptr),
              CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Bytes(buffer, buffer + before.size()), before);

    // A larger buffer: only the needed bytes are used, reported and, at destroy, wiped.
    uint32_t larger = size + 32;
    ASSERT_EQ(Table().RandomCreate(v.type, v.size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), nullptr, 0, buffer,
                           &larger, &handle),
              CM_OK);
    EXPECT_EQ(larger, size);
    EXPECT_EQ(handle, buffer);
    EXPECT_EQ(Bytes(buffer + size, buffer + before.size()), Bytes(before.begin() + size, before.end()));
    EXPECT_EQ(Table().RandomDestroy(handle), CM_OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), Bytes(size, 0));
    EXPECT_EQ(Bytes(buffer + size, buffer + before.size()), Bytes(before.begin() + size, before.end()));
    EXPECT_EQ(Table().RandomDestroy(handle), CM_E_INVALID_ARGUMENT);
  }
}

TEST_F(RandomObjectTest, UnsupportedVariantsWriteNoSize) {
  // Types 7 and 0 are deliberately not generator types; the others do not come in that size.
  for (const auto& [type, size] : {std::pair<uint32_t, uint32_t>{7, 128}, {CM_DRBG_HASH_SHA1, 256},
                                   {CM_DRBG_HASH_SHA2, 160}, {CM_DRBG_CTR_AES, 192}, {0, 160}}) {
    uint32_t bufferSize = 12345;
    EXPECT_EQ(Table().RandomCreate(type, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &bufferSize, nullptr),
              CM_E_NOT_IMPLEMENTED);
    EXPECT_EQ(bufferSize, 12345u);
    DrbgParameters parameters{};
    EXPECT_EQ(Table().RandomGetParameters(type, size, &parameters), CM_E_NOT_IMPLEMENTED);
  }
}

// Guard, size pointer, input pointers, variant, size, handle pointer, then the mechanism's
// own checks in its order.
TEST_F(RandomObjectTest, CreateOrderOfChecks) {
  const Variant& hash = kVariants[2];
  std::vector<uint64_t> memory(1024);
  void* buffer = memory.data();
  uint32_t size = 8192;
  CM_HANDLE handle = nullptr;
  const Bytes entropy = Pattern(32), nonce(16, 1);
  const uint8_t byte = 0;
  // Type 7 is deliberately not a generator type.
  EXPECT_EQ(Table().RandomCreate(7, 0, nullptr, 1, nullptr, 0, nullptr, 0, buffer, nullptr, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomCreate(7, 0, nullptr, 1, nullptr, 0, nullptr, 0, buffer, &size, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomCreate(7, 0, &byte, 1, nullptr, 1, nullptr, 0, buffer, &size, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomCreate(7, 0, &byte, 1, nullptr, 0, nullptr, 1, buffer, &size, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomCreate(7, 0, &byte, 1, nullptr, 0, nullptr, 0, buffer, &size, &handle), CM_E_NOT_IMPLEMENTED);
  // A valid nonce but no entropy passes the pointer checks and fails in the entropy check;
  // without the nonce the nonce check comes first.
  EXPECT_EQ(Table().RandomCreate(hash.type, hash.size, nullptr, 0, Ptr(nonce), Len(nonce), nullptr, 0, buffer, &size, &handle),
            CM_E_ENTROPY_TOO_SHORT);
  EXPECT_EQ(Table().RandomCreate(hash.type, hash.size, nullptr, 0, nullptr, 0, nullptr, 0, buffer, &size, &handle),
            CM_E_NONCE_TOO_SHORT);
  EXPECT_EQ(Table().RandomCreate(CM_DRBG_CTR_AES, 128, Ptr(entropy), 32, Ptr(nonce), 1, nullptr, 0, buffer, &size, &handle),
            CM_E_NONCE_TOO_LONG);
  const Bytes pers(33, 2);
  EXPECT_EQ(Table().RandomCreate(CM_DRBG_CTR_AES, 128, Ptr(entropy), 32, nullptr, 0, Ptr(pers), Len(pers), buffer, &size, &handle),
            CM_E_PERSONALIZATION_TOO_LONG);
  // A failed create leaves no context behind.
  uint8_t out[1];
  EXPECT_EQ(Table().RandomGenerate(buffer, nullptr, 0, 1, out, nullptr), CM_E_INVALID_ARGUMENT);

  ASSERT_EQ(core::ModuleDeinitialize(), CM_OK);
  EXPECT_EQ(Table().RandomCreate(7, 0, nullptr, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr), CM_E_NOT_INITIALIZED);
  DrbgParameters parameters{};
  EXPECT_EQ(Table().RandomGetParameters(hash.type, hash.size, &parameters), CM_E_NOT_INITIALIZED);
}

TEST_F(RandomObjectTest, ParametersIncludeTheLeadingBlockWhenOperational) {
  struct Case {
    uint32_t type, size;
    DrbgParameters test, operational;
  };
  constexpr uint32_t kCap = 0x7ffffff0;
  const Case cases[] = {
      {CM_DRBG_CTR_AES, 128, {32, 32, 0, 0, 32, 32, 16}, {48, 48, 0, 0, 32, 32, 16}},
      {CM_DRBG_CTR_AES, 256, {48, 48, 0, 0, 48, 48, 16}, {64, 64, 0, 0, 48, 48, 16}},
      {CM_DRBG_CTR_AES_DF, 128, {16, kCap, 8, kCap, kCap, kCap, 16}, {32, kCap, 8, kCap, kCap, kCap, 16}},
      {CM_DRBG_HASH_SHA1, 160, {16, kCap, 8, kCap, kCap, kCap, 20}, {36, kCap, 8, kCap, kCap, kCap, 20}},
      {CM_DRBG_HMAC_SHA2, 512, {32, kCap, 16, kCap, kCap, kCap, 64}, {96, kCap, 16, kCap, kCap, kCap, 64}},
  };
  for (const Case& c : cases) {
    for (bool operational : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.type << "/" << c.size << (operational ? " operational" : " test"));
      SetMode(operational ? CM_MODE_OPERATIONAL : CM_MODE_TEST);
      DrbgParameters p{};
      ASSERT_EQ(Table().RandomGetParameters(c.type, c.size, &p), CM_OK);
      const DrbgParameters& e = operational ? c.operational : c.test;
      EXPECT_EQ(p.MinEntropyLength, e.MinEntropyLength);
      EXPECT_EQ(p.MaxEntropyLength, e.MaxEntropyLength);
      EXPECT_EQ(p.MinNonceLength, e.MinNonceLength);
      EXPECT_EQ(p.MaxNonceLength, e.MaxNonceLength);
      EXPECT_EQ(p.MaxPersonalizationLength, e.MaxPersonalizationLength);
      EXPECT_EQ(p.MaxAdditionalInputLength, e.MaxAdditionalInputLength);
      EXPECT_EQ(p.BlockLength, e.BlockLength);
    }
  }
  EXPECT_EQ(Table().RandomGetParameters(CM_DRBG_CTR_AES, 128, nullptr), CM_E_INVALID_ARGUMENT);
}

// Selectors 6 and 7 report the mechanism's limits, without the leading block.
TEST_F(RandomObjectTest, InformationSelectors) {
  for (bool operational : {false, true}) {
    SetMode(operational ? CM_MODE_OPERATIONAL : CM_MODE_TEST);
    Generator g;
    ASSERT_EQ(g.Create(kVariants[12], operational), CM_OK);
    const std::pair<uint32_t, uint32_t> expected[] = {
        {CM_DRBG_INFO_STRENGTH, 128},  {CM_DRBG_INFO_RESEED_INTERVAL, 16777216}, {CM_DRBG_INFO_RESEED_COUNTER, 1},
        {CM_DRBG_INFO_MIN_ENTROPY, 32}, {CM_DRBG_INFO_MAX_ENTROPY, 32},           {CM_DRBG_INFO_MIN_NONCE, 0},
        {CM_DRBG_INFO_MAX_NONCE, 0},    {CM_DRBG_INFO_MAX_PERSONALIZATION, 32},  {CM_DRBG_INFO_MAX_ADDITIONAL_INPUT, 32},
        {CM_DRBG_INFO_BLOCK_LENGTH, 16},
    };
    for (const auto& [selector, value] : expected) EXPECT_EQ(g.Info(selector), value) << selector;
    uint32_t value = 77;
    for (uint32_t selector : {0u, 1u, 2u, 13u, 0xffffffffu}) {  // deliberately not selectors
      EXPECT_EQ(Table().RandomGetInfo(g.handle(), selector, &value), CM_E_INVALID_ARGUMENT) << selector;
    }
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(Table().RandomGetInfo(g.handle(), CM_DRBG_INFO_STRENGTH, nullptr), CM_E_INVALID_ARGUMENT);
    g.Generate(16);
    EXPECT_EQ(g.Info(CM_DRBG_INFO_RESEED_COUNTER), 2u);
  }
  SetMode(CM_MODE_TEST);
  Generator hmac;
  ASSERT_EQ(hmac.Create(kVariants[6], false), CM_OK);
  EXPECT_EQ(hmac.Info(CM_DRBG_INFO_STRENGTH), 192u);
  EXPECT_EQ(hmac.Info(CM_DRBG_INFO_MIN_NONCE), 12u);
  EXPECT_EQ(hmac.Info(CM_DRBG_INFO_MAX_ENTROPY), 0x7ffffff0u);
  EXPECT_EQ(hmac.Info(CM_DRBG_INFO_BLOCK_LENGTH), 28u);
}

TEST_F(RandomObjectTest, GenerateArguments) {
  Generator g;
  ASSERT_EQ(g.Create(kVariants[0], false), CM_OK);
  uint8_t out[8];
  uint32_t remaining = 0;
  EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 0, out, &remaining), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 8, nullptr, &remaining), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 1, 8, out, &remaining), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 65537, out, &remaining), CM_E_REQUEST_TOO_LARGE);
  EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 8, out, nullptr), CM_OK);
  EXPECT_EQ(Table().RandomGenerate(g.handle(), out, 8, 8, out, &remaining), CM_OK);
  EXPECT_EQ(remaining, 16777213u);
  Bytes large(65536);
  EXPECT_EQ(g.Generate(large), CM_OK);
  EXPECT_EQ(Table().RandomReseed(g.handle(), nullptr, 1, nullptr, 0), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomReseed(g.handle(), out, 8, nullptr, 1), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomReseed(g.handle(), out, 8, nullptr, 0), CM_E_ENTROPY_TOO_SHORT);
}

TEST_F(RandomObjectTest, HandleValidation) {
  SetMode(CM_MODE_OPERATIONAL);
  Generator g;
  ASSERT_EQ(g.Create(kVariants[7], true), CM_OK);
  uint8_t out[4];
  // A copy at another address, a foreign family, a null handle.
  std::vector<uint64_t> copy(g.size() / 8);
  std::memcpy(copy.data(), g.bytes(), g.size());
  EXPECT_EQ(Table().RandomGenerate(copy.data(), nullptr, 0, 4, out, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomDestroy(copy.data()), CM_E_INVALID_ARGUMENT);
  std::vector<uint64_t> digestMemory(64);
  uint32_t digestSize = 512;
  CM_HANDLE digest = nullptr;
  ASSERT_EQ(digest::DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, digestMemory.data(), &digestSize, &digest), CM_OK);
  EXPECT_EQ(Table().RandomGenerate(digest, nullptr, 0, 4, out, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RandomGetInfo(nullptr, CM_DRBG_INFO_STRENGTH, &digestSize), CM_E_INVALID_ARGUMENT);

  // Each header field that places the scratch area or the state, changed alone.
  struct Field {
    size_t offset;
    int64_t delta;
  };
  const Field fields[] = {{20, -8}, {20, 0x10000000}, {24, 8}, {24, -48}, {32, 8}, {32, -8}, {32, 1 << 20}, {4, 4}, {8, 1}};
  for (const Field& f : fields) {
    uint8_t* header = g.bytes();
    if (f.offset >= 24) {
      uint64_t word;
      std::memcpy(&word, header + f.offset, 8);
      const uint64_t changed = word + static_cast<uint64_t>(f.delta);
      std::memcpy(header + f.offset, &changed, 8);
      EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 4, out, nullptr), CM_E_INVALID_ARGUMENT) << f.offset;
      std::memcpy(header + f.offset, &word, 8);
    } else {
      uint32_t word;
      std::memcpy(&word, header + f.offset, 4);
      const uint32_t changed = word + static_cast<uint32_t>(f.delta);
      std::memcpy(header + f.offset, &changed, 4);
      // The type and size words must name the generator the state was built for.
      EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 4, out, nullptr), CM_E_INVALID_ARGUMENT) << f.offset;
      std::memcpy(header + f.offset, &word, 4);
    }
  }
  EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 4, out, nullptr), CM_OK);
}

// The state's references into its own working memory are checked before they are followed:
// a damaged digest record (Hash_DRBG, HMAC_DRBG), AES schedule (CTR_DRBG) or entropy block
// length is refused, not called through or divided by.
TEST_F(RandomObjectTest, DamagedWorkingMemoryIsRefused) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(std::to_string(v.type) + "/" + std::to_string(v.size));
    Generator g;
    ASSERT_EQ(g.Create(v, false), CM_OK);
    DrbgState* state = g.state();
    ASSERT_NE(state, nullptr);
    uint8_t out[4];
    // The first word of the working memory is the digest record's algorithm (or unused for
    // CTR_DRBG, whose schedule round counts are damaged instead).
    uint64_t* word = reinterpret_cast<uint64_t*>(state->workingMemory);
    int* rounds = &state->mech.ctr.schedule.rounds;
    const bool ctr = v.type == CM_DRBG_CTR_AES || v.type == CM_DRBG_CTR_AES_DF;
    const uint64_t savedWord = *word;
    const int savedRounds = *rounds;
    if (ctr) {
      *rounds = 1000;
    } else {
      *word ^= 0x40;
    }
    EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 4, out, nullptr), CM_E_INVALID_ARGUMENT);
    if (ctr) {
      *rounds = savedRounds;
    } else {
      *word = savedWord;
    }
    const size_t savedBlock = state->entropyBlockLength;
    state->entropyBlockLength = 0;
    EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 4, out, nullptr), CM_E_INVALID_ARGUMENT);
    state->entropyBlockLength = savedBlock;
    EXPECT_EQ(Table().RandomGenerate(g.handle(), nullptr, 0, 4, out, nullptr), CM_OK);
  }
}

// 16777215 generates after a reseed succeed, the last reporting 0; then a reseed is due.
TEST_F(RandomObjectTest, ReseedInterval) {
  Generator g;
  ASSERT_EQ(g.Create(kVariants[10], false), CM_OK);
  g.state()->reseedCounter = 16777215;
  Bytes out(16);
  uint32_t remaining = 99;
  ASSERT_EQ(g.Generate(out, {}, &remaining), CM_OK);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(g.Info(CM_DRBG_INFO_RESEED_COUNTER), 16777216u);
  EXPECT_EQ(g.Info(CM_DRBG_INFO_RESEED_INTERVAL), 16777216u);
  EXPECT_EQ(g.Generate(out, {}, &remaining), CM_E_RESEED_REQUIRED);
  ASSERT_EQ(g.Reseed(Pattern(16, 9)), CM_OK);
  EXPECT_EQ(g.Info(CM_DRBG_INFO_RESEED_COUNTER), 1u);
  ASSERT_EQ(g.Generate(out, {}, &remaining), CM_OK);
  EXPECT_EQ(remaining, 16777214u);

  // An instance in status 3 can only be destroyed.
  g.state()->status = kStatusError;
  EXPECT_EQ(g.Reseed(Pattern(16, 9)), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(g.Generate(out), CM_E_INVALID_STATE);
  EXPECT_EQ(Table().RandomDestroy(g.handle()), CM_OK);
  g.Forget();
}

// An operational generator returns the test form's stream without its first block, through
// generates and reseeds alike, for every variant.
TEST_F(RandomObjectTest, OperationalStreamIsTheTestStreamShiftedByOneBlock) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(::testing::Message() << v.type << "/" << v.size);
    const Bytes entropy = Pattern(v.minEntropy, 3), nonce = Pattern(v.minNonce, 77);
    const Bytes pers = Pattern(std::min<uint32_t>(v.minEntropy, 32), 101);
    const Bytes lead(v.block, 0xc3);
    auto withLead = [&](Bytes e) {
      e.insert(e.begin(), lead.begin(), lead.end());
      return e;
    };
    SetMode(CM_MODE_TEST);
    Generator test;
    ASSERT_EQ(test.Create(v, entropy, nonce, pers), CM_OK);
    SetMode(CM_MODE_OPERATIONAL);
    Generator operational;
    ASSERT_EQ(operational.Create(v, withLead(entropy), nonce, pers), CM_OK);
    const Bytes reference = test.Generate(40 + v.block);
    EXPECT_EQ(operational.Generate(40), Bytes(reference.begin() + v.block, reference.end()));
    EXPECT_EQ(operational.Generate(33), test.Generate(33));
    const Bytes reseed = Pattern(v.minEntropy, 200), adin = Pattern(std::min<uint32_t>(v.minEntropy, 32), 17);
    ASSERT_EQ(test.Reseed(reseed, adin), CM_OK);
    ASSERT_EQ(operational.Reseed(withLead(reseed), adin), CM_OK);
    Bytes a(70), b(70);
    ASSERT_EQ(test.Generate(a, adin), CM_OK);
    ASSERT_EQ(operational.Generate(b, adin), CM_OK);
    EXPECT_EQ(a, b);
  }
  EXPECT_FALSE(core::ModuleIsInErrorState());
}

// The health test runs at the 16,777,216th generate of an operational generator and restarts
// the count: the call before and the call after do not run it.
TEST_F(RandomObjectTest, PeriodicHealthTest) {
  SetMode(CM_MODE_OPERATIONAL);
  for (const Variant& v : {kVariants[0], kVariants[9], kVariants[13]}) {
    SCOPED_TRACE(::testing::Message() << v.type << "/" << v.size);
    Generator g;
    ASSERT_EQ(g.Create(v, true), CM_OK);
    EXPECT_EQ(g.state()->healthCounter, 0);
    g.Generate(8);
    EXPECT_EQ(g.state()->healthCounter, 1);
    g.state()->healthCounter = 16777216 - 2;
    g.Generate(8);  // call 16,777,215
    EXPECT_EQ(g.state()->healthCounter, 16777215);
    g.Generate(8);  // call 16,777,216: tested, count restarts
    EXPECT_EQ(g.state()->healthCounter, 0);
    g.Generate(8);
    EXPECT_EQ(g.state()->healthCounter, 1);
    // A broken vector is only noticed at the testing call.
    testing::CorruptDrbgKat(v.katRow);
    g.state()->healthCounter = 16777216 - 2;
    Bytes out(8);
    EXPECT_EQ(g.Generate(out), CM_OK);
    EXPECT_FALSE(core::ModuleIsInErrorState());
    EXPECT_EQ(g.Generate(out), CM_E_MODULE_ERROR);
    EXPECT_TRUE(core::ModuleIsInErrorState());
    testing::CorruptDrbgKat(SIZE_MAX);
    EXPECT_EQ(Table().RandomDestroy(g.handle()), CM_OK);
    g.Forget();
    core::testing::ResetModuleState();
    ASSERT_EQ(core::ModuleInitialize(), CM_OK);
    SetMode(CM_MODE_OPERATIONAL);
  }
}

// Reseed tests first and restarts the count; a failure there takes the module down.
TEST_F(RandomObjectTest, HealthTestBeforeReseed) {
  SetMode(CM_MODE_OPERATIONAL);
  Generator g, other;
  ASSERT_EQ(g.Create(kVariants[4], true), CM_OK);
  ASSERT_EQ(other.Create(kVariants[11], true), CM_OK);
  g.state()->healthCounter = 1000;
  ASSERT_EQ(g.Reseed(Pattern(96, 50)), CM_OK);
  EXPECT_EQ(g.state()->healthCounter, 0);
  testing::CorruptDrbgKat(kVariants[4].katRow);
  EXPECT_EQ(g.Reseed(Pattern(96, 50)), CM_E_MODULE_ERROR);
  EXPECT_TRUE(core::ModuleIsInErrorState());
  uint8_t out[4];
  EXPECT_EQ(Table().RandomGenerate(other.handle(), nullptr, 0, 4, out, nullptr), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().RandomGetInfo(other.handle(), CM_DRBG_INFO_STRENGTH, nullptr), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().RandomDestroy(other.handle()), CM_OK);
  other.Forget();
  EXPECT_EQ(Table().RandomDestroy(g.handle()), CM_OK);
  g.Forget();
}

// A test-form generator never runs the health test, whatever its counters.
TEST_F(RandomObjectTest, TestFormRunsNoHealthTest) {
  testing::CorruptDrbgKat(kVariants[1].katRow);
  Generator g;
  ASSERT_EQ(g.Create(kVariants[1], false), CM_OK);
  g.state()->healthCounter = 16777216 - 1;
  EXPECT_EQ(g.Generate(16).size(), 16u);
  EXPECT_EQ(g.Reseed(Pattern(24, 8)), CM_OK);
  EXPECT_EQ(g.state()->healthCounter, 16777216 - 1);
  EXPECT_FALSE(core::ModuleIsInErrorState());
}

// Two equal consecutive output blocks: the generate fails with the module error and every
// service but the destroy entry points refuses from then on.
TEST_F(RandomObjectTest, RepeatedOutputBlockStopsTheModule) {
  const Variant& v = kVariants[8];
  SetMode(CM_MODE_TEST);
  Generator twin;
  ASSERT_EQ(twin.Create(v, false), CM_OK);
  SetMode(CM_MODE_OPERATIONAL);
  Generator g, other;
  ASSERT_EQ(other.Create(kVariants[0], true), CM_OK);
  Bytes entropy = Pattern(v.minEntropy);
  entropy.insert(entropy.begin(), v.block, 0xc3);
  ASSERT_EQ(g.Create(v, entropy, Bytes(v.minNonce, 0x5a)), CM_OK);
  // With the twin's first block planted as the reference, the first block the generator
  // computes repeats it.
  const Bytes first = twin.Generate(v.block);
  std::memcpy(g.state()->lastBlock, first.data(), v.block);
  g.state()->lastBlockValid = 1;
  Bytes out(10);
  EXPECT_EQ(g.Generate(out), CM_E_MODULE_ERROR);
  EXPECT_TRUE(core::ModuleIsInErrorState());
  EXPECT_EQ(g.Generate(out), CM_E_MODULE_ERROR);
  EXPECT_EQ(other.Generate(out), CM_E_MODULE_ERROR);
  DrbgParameters parameters{};
  EXPECT_EQ(Table().RandomGetParameters(v.type, v.size, &parameters), CM_E_MODULE_ERROR);
  uint32_t size = 0;
  EXPECT_EQ(Table().RandomCreate(v.type, v.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &size, nullptr), CM_E_MODULE_ERROR);
  EXPECT_EQ(core::ModuleInitialize(), CM_E_MODULE_ERROR);
  for (Generator* each : {&g, &other, &twin}) {
    EXPECT_EQ(Table().RandomDestroy(each->handle()), CM_OK);
    each->Forget();
  }
}

// Operational entropy with a partial trailing block: the tail is compared with the start of
// the last whole block, so of the 256 values a one-byte tail can take exactly one is refused,
// a chance of 2^-8 for a good source (ferrolib.h tells callers to supply whole blocks). With
// the tail left off, the same whole blocks are always taken.
TEST_F(RandomObjectTest, PartialEntropyBlockFailsOneTailValueInTwoHundredFiftySix) {
  SetMode(CM_MODE_OPERATIONAL);
  for (const Variant& v : {kVariants[2], kVariants[11]}) {
    SCOPED_TRACE(v.type * 1000 + v.size);
    const Bytes whole = Pattern(v.minEntropy + v.block);
    const Bytes nonce(v.minNonce, 0x5a);
    Generator accepted;
    EXPECT_EQ(accepted.Create(v, whole, nonce), CM_OK);
    int refused = 0;
    for (int value = 0; value < 256; ++value) {
      Bytes withTail = whole;
      withTail.push_back(static_cast<uint8_t>(value));
      Generator g;
      const CM_RESULT r = g.Create(v, withTail, nonce);
      EXPECT_TRUE(r == CM_OK || r == CM_E_ENTROPY_REPEATED) << r;
      if (r == CM_E_ENTROPY_REPEATED) {
        ++refused;
        EXPECT_EQ(value, whole[whole.size() - v.block]);  // the first byte of the last whole block
      }
    }
    EXPECT_EQ(refused, 1);
  }
}

// Address space that must never be read: reserved, with no access.
class Untouchable {
 public:
  explicit Untouchable(size_t size) : size_(size) {
#ifdef _WIN32
    base_ = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
#else
    base_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base_ == MAP_FAILED) base_ = nullptr;
#endif
  }
  ~Untouchable() {
    if (base_ == nullptr) return;
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, size_);
#endif
  }
  Untouchable(const Untouchable&) = delete;
  Untouchable& operator=(const Untouchable&) = delete;
  const uint8_t* data() const { return static_cast<const uint8_t*>(base_); }

 private:
  size_t size_;
  void* base_;
};

// CTR_DRBG's derivation function carries the total input length in 32 bits. Entropy, nonce
// and personalization each within their caps can still sum past 2^32 - 1; such an
// instantiation is refused before any input byte is read (the inputs lie in memory that
// cannot be read) and leaves no context behind.
TEST_F(RandomObjectTest, DerivationInputPastThirtyTwoBitsIsRefused) {
  constexpr uint32_t kCap = kDrbgInputCap;
  const Untouchable inputs(kCap);
  ASSERT_NE(inputs.data(), nullptr);
  const struct {
    uint32_t size, entropy, nonce, personalization;
  } cases[] = {
      {128, kCap, kCap, 32},    // 2^32 exactly, the shortest total that wraps: it would read as 0
      {256, kCap, kCap, kCap},  // far past
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.personalization);
    uint32_t size = 0;
    ASSERT_EQ(Table().RandomCreate(CM_DRBG_CTR_AES_DF, c.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &size, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    Bytes buffer(size, 0xab);
    CM_HANDLE handle = nullptr;
    EXPECT_EQ(Table().RandomCreate(CM_DRBG_CTR_AES_DF, c.size, inputs.data(), c.entropy, inputs.data(), c.nonce, inputs.data(),
                           c.personalization, buffer.data(), &size, &handle),
              CM_E_FAILED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(buffer, Bytes(size, 0));
  }
  EXPECT_FALSE(core::ModuleIsInErrorState());
}

}  // namespace
}  // namespace cm::random
