// Digest objects: published vectors through the entry points, the state machine, size
// negotiation and handle validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "digest/digest_object.h"
#include "digest/mac_object.h"
#include "tests/common/evp_vectors.h"
#include "tests/common/module_fixture.h"
#include "tests/common/user_mode_table.h"

namespace cm::digest {
namespace {

using ferro_test::Table;  // the entry points as a client calls them, behind their guards


using Bytes = std::vector<uint8_t>;
using ferro_test::Hex;

// One offered digest as these tests address it, with the context size DigestCreate must report for
// it.
struct Algorithm {
  const char* name;  // as OpenSSL's vector files spell it
  int32_t family;
  int32_t bits;
  uint32_t contextSize;
};

// Each context size is 92 bytes above the state size kDigestTable reserves (104, 120, 224, 232):
// the 40-byte header, the 48-byte state record and the 4-byte trailing tag.
constexpr Algorithm kAlgorithms[] = {
    {"SHA1", CM_DIGEST_FAMILY_SHA1, 160, 196},     {"SHA224", CM_DIGEST_FAMILY_SHA2, 224, 212},
    {"SHA256", CM_DIGEST_FAMILY_SHA2, 256, 212},   {"SHA384", CM_DIGEST_FAMILY_SHA2, 384, 316},
    {"SHA512", CM_DIGEST_FAMILY_SHA2, 512, 316},   {"SHA3-224", CM_DIGEST_FAMILY_SHA3, 224, 324},
    {"SHA3-256", CM_DIGEST_FAMILY_SHA3, 256, 324}, {"SHA3-384", CM_DIGEST_FAMILY_SHA3, 384, 324},
    {"SHA3-512", CM_DIGEST_FAMILY_SHA3, 512, 324},
};

// Takes the name by value so it can upper-case it, which lets a lower-case spelling in the file
// still match; a name missing from kAlgorithms gives null.
const Algorithm* ByName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  for (const Algorithm& a : kAlgorithms) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

// A digest object in a vector-backed buffer.
class Digest {
 public:
  // Negotiates the size as a client would: the first call passes no buffer and gets the size with
  // CM_E_BUFFER_TOO_SMALL, and the second builds the context at the buffer's start, which is also
  // the handle.
  Digest(int32_t family, int32_t bits) {
    uint32_t size = 0;
    EXPECT_EQ(Table().DigestCreate(family, bits, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    buffer_.resize(size);
    EXPECT_EQ(Table().DigestCreate(family, bits, buffer_.data(), &size, &handle_), CM_OK);
    EXPECT_EQ(handle_, buffer_.data());
    int32_t value = 0;
    EXPECT_EQ(Table().DigestGetInfo(handle_, CM_DIGEST_INFO_BITS, &value), CM_OK);
    // Bits come from the object itself, so Finish asks for exactly the digest length: 256 bits
    // gives 32 bytes.
    digestSize_ = static_cast<size_t>(value) / 8;
  }
  // Destroy zeroes the context, which some tests check afterwards through buffer().
  ~Digest() {
    if (handle_ != nullptr) Table().DigestDestroy(handle_);
  }

  CM_HANDLE handle() const { return handle_; }
  std::vector<uint8_t>& buffer() { return buffer_; }

  // Feeds `message` in pieces cycling through `pieces` (empty: one call).
  void Feed(const Bytes& message, const std::vector<size_t>& pieces = {}) {
    // An empty message makes no DigestUpdate call at all, so its digest comes from Final alone.
    size_t offset = 0, piece = 0;
    while (offset < message.size()) {
      // Example: pieces {71, 72, 73} over 200 bytes feeds 71, then 72, then min(73, 57) = 57.
      const size_t n = pieces.empty() ? message.size() : std::min(pieces[piece++ % pieces.size()], message.size() - offset);
      EXPECT_EQ(Table().DigestUpdate(handle_, message.data() + offset, static_cast<uint32_t>(n)), CM_OK);
      offset += n;
    }
  }
  Bytes Finish() {
    Bytes out(digestSize_);
    EXPECT_EQ(Table().DigestFinal(handle_, out.data(), static_cast<int32_t>(out.size())), CM_OK);
    return out;
  }
  Bytes Hash(const Bytes& message) {
    Feed(message);
    return Finish();
  }

 private:
  std::vector<uint8_t> buffer_;
  CM_HANDLE handle_ = nullptr;
  size_t digestSize_ = 0;
};

class DigestTest : public ferro_test::InitializedModule {};

TEST_F(DigestTest, PublishedVectors) {
  // Pieces across the 64- and 128-byte blocks and the SHA-3 rates of 144, 136, 104 and 72.
  const std::vector<std::vector<size_t>> splits = {
      {}, {1}, {63}, {64}, {65}, {1000}, {71, 72, 73}, {103, 104, 105}, {135, 136, 137}, {143, 144, 145}, {1, 63, 64, 65}};
  int tested = 0;
  for (const ferro_test::DigestVector& v : ferro_test::ReadDigestVectors("evpmd_sha.txt")) {
    const Algorithm* algorithm = ByName(v.algorithm);
    // The vector file also holds algorithms this module does not offer; those are skipped.
    if (algorithm == nullptr) continue;
    SCOPED_TRACE(v.algorithm + " of " + std::to_string(v.message.size()) + " bytes");
    Digest digest(algorithm->family, algorithm->bits);
    for (const auto& pieces : splits) {
      digest.Feed(v.message, pieces);
      EXPECT_EQ(digest.Finish(), v.digest);
      // Resetting after each Final lets one object run every split.
      ASSERT_EQ(Table().DigestReset(digest.handle()), CM_OK);
    }
    ++tested;
  }
  // Requiring at least 30 vectors keeps a missing or unreadable file from passing with no checks.
  EXPECT_GE(tested, 30) << "vector file " << ferro_test::EvpVectorPath("evpmd_sha.txt") << " not read";
}

TEST_F(DigestTest, SizesAndRefusedAlgorithms) {
  for (const Algorithm& a : kAlgorithms) {
    uint32_t size = 0;
    EXPECT_EQ(Table().DigestCreate(a.family, a.bits, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL) << a.name;
    EXPECT_EQ(size, a.contextSize) << a.name;
  }
  // Families 1 and 5 are deliberately not digest families; the others lack the size asked for.
  const int32_t refused[][2] = {{CM_DIGEST_FAMILY_SHA1, 256}, {CM_DIGEST_FAMILY_SHA2, 160}, {1, 160}, {5, 256},
                                {CM_DIGEST_FAMILY_SHA3, 160}, {CM_DIGEST_FAMILY_SHA2, 0}};
  for (const auto& r : refused) {
    // 77 is a sentinel: a refused algorithm must leave the size untouched.
    uint32_t size = 77;
    EXPECT_EQ(Table().DigestCreate(r[0], r[1], nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT) << r[0] << "/" << r[1];
    EXPECT_EQ(size, 77u);
  }
  // The size pointer is required even for a size query.
  EXPECT_EQ(Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, nullptr, nullptr), CM_E_INVALID_ARGUMENT);
}

TEST_F(DigestTest, SizeNegotiationTouchesOnlyWhatItMay) {
  std::vector<uint8_t> buffer(300, 0xEE);
  CM_HANDLE handle = nullptr;
  uint32_t size = 211;  // one byte short
  EXPECT_EQ(Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, &handle), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 212u);
  // A buffer that is too small is neither written nor partly initialised.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));

  size = 300;
  // A large enough buffer without a handle out-pointer is refused before anything is written.
  EXPECT_EQ(Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));

  ASSERT_EQ(Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, &handle), CM_OK);
  EXPECT_EQ(size, 212u);
  // Only the reported 212 bytes are used, so the rest of the buffer keeps its fill.
  EXPECT_TRUE(std::all_of(buffer.begin() + 212, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  ASSERT_EQ(Table().DigestDestroy(handle), CM_OK);
  // Destroy zeroes exactly the context bytes.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 212, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 212, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST_F(DigestTest, StateMachine) {
  Digest digest(CM_DIGEST_FAMILY_SHA2, 256);
  CM_HANDLE h = digest.handle();
  const Bytes empty = Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc = Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  uint8_t out[33] = {};

  // A fresh object has nothing to discard, so Reset reports CM_S_FALSE rather than CM_OK.
  EXPECT_EQ(Table().DigestReset(h), CM_S_FALSE);
  // A zero-length update is a no-op even with null data, but a nonzero length with null data is
  // refused.
  EXPECT_EQ(Table().DigestUpdate(h, nullptr, 0), CM_S_FALSE);
  EXPECT_EQ(Table().DigestUpdate(h, nullptr, 1), CM_E_INVALID_ARGUMENT);
  // Final demands exactly the digest length, 32 here. None of these refusals finishes the object,
  // since the Final after them still succeeds.
  EXPECT_EQ(Table().DigestFinal(h, out, 33), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestFinal(h, out, 31), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestFinal(h, out, -32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestFinal(h, out, 0), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestFinal(h, nullptr, 32), CM_E_INVALID_ARGUMENT);
  ASSERT_EQ(Table().DigestFinal(h, out, 32), CM_OK);
  // No data was absorbed, so the result is SHA-256 of the empty message.
  EXPECT_EQ(Bytes(out, out + 32), empty);

  // After Final the object takes data only after a Reset, though a zero-length update still
  // returns CM_S_FALSE.
  EXPECT_EQ(Table().DigestUpdate(h, "abc", 3), CM_E_INVALID_STATE);
  EXPECT_EQ(Table().DigestUpdate(h, nullptr, 0), CM_S_FALSE);
  EXPECT_EQ(Table().DigestFinal(h, out, 32), CM_E_INVALID_STATE);
  // With a wrong length as well, the finished state is what gets reported.
  EXPECT_EQ(Table().DigestFinal(h, out, 33), CM_E_INVALID_STATE);  // state before length

  ASSERT_EQ(Table().DigestReset(h), CM_OK);
  EXPECT_EQ(Table().DigestUpdate(h, "abc", 3), CM_OK);
  // Reset also works mid-message, so the abc hash below starts from empty.
  EXPECT_EQ(Table().DigestReset(h), CM_OK);  // an absorbing object starts over
  EXPECT_EQ(digest.Hash(Bytes{'a', 'b', 'c'}), abc);
}

TEST_F(DigestTest, Info) {
  Digest digest(CM_DIGEST_FAMILY_SHA3, 384);
  int32_t value = 0;
  EXPECT_EQ(Table().DigestGetInfo(digest.handle(), CM_DIGEST_INFO_BITS, &value), CM_OK);
  EXPECT_EQ(value, 384);
  EXPECT_EQ(Table().DigestGetInfo(digest.handle(), CM_DIGEST_INFO_FAMILY, &value), CM_OK);
  EXPECT_EQ(value, CM_DIGEST_FAMILY_SHA3);
  EXPECT_EQ(Table().DigestGetInfo(digest.handle(), 1, &value), CM_E_INVALID_ARGUMENT);  // 1: not a selector
  EXPECT_EQ(Table().DigestGetInfo(digest.handle(), CM_DIGEST_INFO_BITS, nullptr), CM_E_INVALID_ARGUMENT);
  // DigestGetAlgorithm reaches the descriptor directly, bypassing the entry-point table; 48 is 384
  // / 8.
  EXPECT_EQ(DigestGetAlgorithm(digest.handle())->identifier, 803u);
  EXPECT_EQ(DigestGetAlgorithm(digest.handle())->digestSize, 48u);
}

// Every handle-taking digest slot refuses a handle that is not a live digest context.
void ExpectRefusedEverywhere(CM_HANDLE h) {
  uint8_t out[32];
  int32_t value;
  EXPECT_EQ(Table().DigestReset(h), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestUpdate(h, "x", 1), CM_E_INVALID_ARGUMENT);
  // A live object returns CM_S_FALSE here, but an invalid handle fails even a zero-length update.
  EXPECT_EQ(Table().DigestUpdate(h, nullptr, 0), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestFinal(h, out, 32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestGetInfo(h, CM_DIGEST_INFO_BITS, &value), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().DigestDestroy(h), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(DigestGetAlgorithm(h), nullptr);
}

TEST_F(DigestTest, HandlesThatAreNotLiveContexts) {
  ExpectRefusedEverywhere(nullptr);

  {  // moved: a byte copy at another address
    Digest digest(CM_DIGEST_FAMILY_SHA2, 256);
    // The copy has identical bytes, so refusing it shows a context is tied to its own address.
    std::vector<uint8_t> copy = digest.buffer();
    ExpectRefusedEverywhere(copy.data());
    // Checking the copy must not alter the original.
    EXPECT_EQ(Table().DigestUpdate(digest.handle(), "x", 1), CM_OK);  // the original is untouched
  }
  {  // destroyed
    Digest digest(CM_DIGEST_FAMILY_SHA1, 160);
    ASSERT_EQ(Table().DigestDestroy(digest.handle()), CM_OK);
    // The destructor then calls Destroy again on the zeroed buffer, and its result is not checked.
    ExpectRefusedEverywhere(digest.handle());
  }
  {  // a MAC context
    std::vector<uint8_t> buffer(700);
    uint32_t size = 700;
    CM_HANDLE mac = nullptr;
    ASSERT_EQ(Table().MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, "k", 1, buffer.data(), &size, &mac), CM_OK);
    // A MAC context is not a digest context, even though it is keyed with a digest family.
    ExpectRefusedEverywhere(mac);
    EXPECT_EQ(Table().MacDestroy(mac), CM_OK);
  }
  // Damaged header fields (tag, length, family, bits, total size, state, both pointers),
  // state record (descriptor, state area, update operation) and trailing tag.
  const size_t offsets[] = {0, 4, 8, 12, 16, 20, 24, 32, 40, 64, 80, 208};
  for (size_t offset : offsets) {
    SCOPED_TRACE(offset);
    Digest digest(CM_DIGEST_FAMILY_SHA2, 256);
    // XOR with 0x5A changes the byte whatever its value. Undoing it afterwards lets the
    // destructor's Destroy find a valid context.
    digest.buffer()[offset] ^= 0x5A;
    ExpectRefusedEverywhere(digest.handle());
    digest.buffer()[offset] ^= 0x5A;
  }
}

// The sponge's rate and position index its state; damaged values fail the call instead of
// reaching outside the state area.
TEST_F(DigestTest, DamagedSpongeFieldsFailTheCall) {
  Digest digest(CM_DIGEST_FAMILY_SHA3, 256);
  // State area: after the 40-byte header and the 48-byte record; rate and position follow
  // the 200-byte lanes.
  uint8_t* position = digest.buffer().data() + 88 + 200 + 4;
  // After one absorbed byte, position holds a known valid value to restore later.
  ASSERT_EQ(Table().DigestUpdate(digest.handle(), "a", 1), CM_OK);
  const uint8_t saved = *position;
  *position = 0xF0;
  uint8_t out[32];
  // Both calls must fail rather than index the lanes with the damaged position.
  EXPECT_EQ(Table().DigestUpdate(digest.handle(), "abc", 3), CM_E_FAILED);
  EXPECT_EQ(Table().DigestFinal(digest.handle(), out, 32), CM_E_FAILED);
  *position = saved;
  // Reset reinitialises rate and position, so the object works again.
  ASSERT_EQ(Table().DigestReset(digest.handle()), CM_OK);
  EXPECT_EQ(Table().DigestUpdate(digest.handle(), "abc", 3), CM_OK);
  EXPECT_EQ(Table().DigestFinal(digest.handle(), out, 32), CM_OK);
}

TEST_F(DigestTest, ErrorStateLeavesOnlyDestroy) {
  Digest digest(CM_DIGEST_FAMILY_SHA2, 512);
  // From here on only Destroy is served, including for objects created before the error.
  core::ModuleEnterErrorState();
  uint8_t out[64];
  int32_t value;
  uint32_t size = 0;
  // Even a size query is refused.
  EXPECT_EQ(Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 512, nullptr, &size, nullptr), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().DigestUpdate(digest.handle(), "x", 1), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().DigestFinal(digest.handle(), out, 64), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().DigestReset(digest.handle()), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().DigestGetInfo(digest.handle(), CM_DIGEST_INFO_BITS, &value), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().DigestDestroy(digest.handle()), CM_OK);
  // Destroy still zeroes the whole context after the module error.
  EXPECT_TRUE(std::all_of(digest.buffer().begin(), digest.buffer().end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace cm::digest
