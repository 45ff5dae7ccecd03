#include "digest/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/evp_vectors.h"

namespace cm::digest {
namespace {

using ferro_test::DigestVector;

const std::vector<DigestVector>& Vectors() {
  static const std::vector<DigestVector> vectors = [] {
    std::vector<DigestVector> sha3 = ferro_test::ReadDigestVectors("evpmd_sha.txt");
    std::erase_if(sha3, [](const DigestVector& v) { return v.algorithm.rfind("SHA3-", 0) != 0; });
    return sha3;
  }();
  return vectors;
}

uint32_t BitsOf(const DigestVector& v) { return static_cast<uint32_t>(std::stoul(v.algorithm.substr(5))); }

// splitmix64: reproducible filler for states and messages.
uint64_t NextRandom(uint64_t& seed) {
  uint64_t z = (seed += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Runs every test once per form of the permutation the processor can run.
class KeccakTest : public ::testing::TestWithParam<KeccakPath> {
 protected:
  void SetUp() override {
    if (!testing::SelectKeccakImplementation(GetParam())) GTEST_SKIP() << "processor lacks this form";
  }
  void TearDown() override { testing::RestoreKeccakImplementation(); }
};

TEST_P(KeccakTest, Sha3MatchesNistVectorsInAnyPieces) {
  const auto& vectors = Vectors();
  for (uint32_t bits : {224u, 256u, 384u, 512u}) {
    bool found = false;
    for (const auto& v : vectors) found = found || BitsOf(v) == bits;
    EXPECT_TRUE(found) << "no SHA3-" << bits << " vectors in " << ferro_test::EvpVectorPath("evpmd_sha.txt");
  }
  // 0 absorbs the message in one call; the others straddle the four rates (72, 104, 136, 144).
  constexpr size_t kPieces[] = {0, 1, 63, 64, 65, 71, 72, 73, 103, 104, 105, 135, 136, 137, 143, 144, 145, 1000};
  for (const auto& v : vectors) {
    const uint32_t bits = BitsOf(v);
    for (size_t piece : kPieces) {
      SCOPED_TRACE(v.algorithm + " of " + std::to_string(v.message.size()) +
                   " bytes, pieces of " + std::to_string(piece));
      // Two states used alternately, copied bytewise between pieces: the state must survive
      // relocation because it lives in caller buffers.
      KeccakState states[2];
      int active = 0;
      KeccakInit(states[active], bits);
      const uint8_t* data = v.message.data();
      size_t left = v.message.size();
      do {
        const size_t take = piece == 0 || piece > left ? left : piece;
        KeccakAbsorb(states[active], data, uint64_t{take} * 8);
        std::memcpy(&states[1 - active], &states[active], sizeof(KeccakState));
        std::memset(&states[active], 0xA5, sizeof(KeccakState));
        active = 1 - active;
        data += take;
        left -= take;
      } while (left != 0);
      std::vector<uint8_t> digest(bits / 8);
      KeccakFinal(states[active], digest.data());
      EXPECT_EQ(Hex(digest), Hex(v.digest));
    }
  }
}

// Keccak team's KeccakF-1600 intermediate values: the all-zero state permuted once and twice.
TEST_P(KeccakTest, PermutationOfZeroState) {
  constexpr uint64_t kOnce[25] = {
      0xF1258F7940E1DDE7, 0x84D5CCF933C0478A, 0xD598261EA65AA9EE, 0xBD1547306F80494D, 0x8B284E056253D057,
      0xFF97A42D7F8E6FD4, 0x90FEE5A0A44647C4, 0x8C5BDA0CD6192E76, 0xAD30A6F71B19059C, 0x30935AB7D08FFC64,
      0xEB5AA93F2317D635, 0xA9A6E6260D712103, 0x81A57C16DBCF555F, 0x43B831CD0347C826, 0x01F22F1A11A5569F,
      0x05E5635A21D9AE61, 0x64BEFEF28CC970F2, 0x613670957BC46611, 0xB87C5A554FD00ECB, 0x8C3EE88A1CCF32C8,
      0x940C7922AE3A2614, 0x1841F924A2C509E4, 0x16F53526E70465C2, 0x75F644E97F30A13B, 0xEAF1FF7B5CECA249,
  };
  constexpr uint64_t kTwice[25] = {
      0x2D5C954DF96ECB3C, 0x6A332CD07057B56D, 0x093D8D1270D76B6C, 0x8A20D9B25569D094, 0x4F9C4F99E5E7F156,
      0xF957B9A2DA65FB38, 0x85773DAE1275AF0D, 0xFAF4F247C3D810F7, 0x1F1B9EE6F79A8759, 0xE4FECC0FEE98B425,
      0x68CE61B6B9CE68A1, 0xDEEA66C4BA8F974F, 0x33C43D836EAFB1F5, 0xE00654042719DBD9, 0x7CF8A9F009831265,
      0xFD5449A6BF174743, 0x97DDAD33D8994B40, 0x48EAD5FC5D0BE774, 0xE3B8C8EE55B7B03C, 0x91A0226E649E42E9,
      0x900E3129E7BADD7B, 0x202A9EC5FAA3CCE8, 0x5B3402464E1C3DB6, 0x609F4E62A44C1059, 0x20D06CD26A8FBF5C,
  };
  uint64_t lanes[25] = {};
  KeccakF1600(lanes);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(lanes[i], kOnce[i]) << "lane " << i;
  KeccakF1600(lanes);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(lanes[i], kTwice[i]) << "lane " << i;
}

// Long messages in each form against OpenSSL's SHA-3, whole and in pieces. The published vectors
// put at most three blocks through one absorb, and the forms are otherwise held only to each
// other, so a fault every form shares that shows in a longer run of blocks, or in a run after a
// part-filled block, would pass both. 257 blocks is more than a byte's worth in one call; the
// second length leaves one byte of room, so the padding's first and last bits share a byte.
TEST_P(KeccakTest, LongMessagesMatchOpenSsl) {
  uint64_t seed = 1;
  std::vector<uint8_t> message(258 * 144);
  for (uint8_t& byte : message) byte = static_cast<uint8_t>(NextRandom(seed));
  const struct {
    uint32_t bits;
    const EVP_MD* md;
  } kSizes[] = {{224, EVP_sha3_224()}, {256, EVP_sha3_256()}, {384, EVP_sha3_384()}, {512, EVP_sha3_512()}};
  for (const auto& [bits, md] : kSizes) {
    const size_t rate = 200 - bits / 4;
    // Piece sizes, used in turn; 0 takes the rest of the message.
    const std::vector<size_t> feeds[] = {{0}, {1}, {rate - 1}, {rate}, {rate + 1}, {5, 0}, {rate - 1, 7 * rate + 2}};
    for (const size_t length : {257 * rate, 258 * rate - 1}) {
      std::vector<uint8_t> expected(bits / 8);
      ASSERT_EQ(EVP_Digest(message.data(), length, expected.data(), nullptr, md, nullptr), 1);
      for (const auto& pieces : feeds) {
        SCOPED_TRACE("SHA3-" + std::to_string(bits) + " of " + std::to_string(length) + " bytes, pieces of " +
                     std::to_string(pieces.front()) + (pieces.size() > 1 ? " then " + std::to_string(pieces[1]) : ""));
        KeccakState s;
        KeccakInit(s, bits);
        for (size_t at = 0, i = 0; at < length; ++i) {
          const size_t piece = pieces[i % pieces.size()];
          const size_t take = piece == 0 ? length - at : std::min(piece, length - at);
          KeccakAbsorb(s, message.data() + at, uint64_t{take} * 8);
          at += take;
        }
        std::vector<uint8_t> digest(bits / 8);
        KeccakFinal(s, digest.data());
        EXPECT_EQ(Hex(digest), Hex(expected));
      }
    }
  }
}

// The BMI2 and split permutations against the portable one: random states through
// KeccakF1600, and random messages of every length from nothing to several blocks through each
// rate's sponge (whole blocks go through the multi-block absorb, the rest through the single
// permutation).
TEST(KeccakVariantsTest, WideFormsMatchPortable) {
  uint64_t seed = 0;
  std::vector<uint64_t> states(25 * 64);
  for (uint64_t& lane : states) lane = NextRandom(seed);
  std::vector<uint8_t> message(700);
  for (uint8_t& byte : message) byte = static_cast<uint8_t>(NextRandom(seed));
  struct Outputs {
    std::vector<uint64_t> states;  // each permuted once
    std::vector<uint8_t> digests;  // per output size and message length
  };
  const auto run = [&states, &message] {
    Outputs out{states, {}};
    for (size_t i = 0; i < out.states.size(); i += 25) KeccakF1600(&out.states[i]);
    for (uint32_t bits : {224u, 256u, 384u, 512u}) {
      for (size_t length = 0; length <= message.size(); ++length) {
        KeccakState s;
        KeccakInit(s, bits);
        KeccakAbsorb(s, message.data(), uint64_t{length} * 8);
        uint8_t digest[64];
        KeccakFinal(s, digest);
        out.digests.insert(out.digests.end(), digest, digest + bits / 8);
      }
    }
    testing::RestoreKeccakImplementation();
    return out;
  };
  ASSERT_TRUE(testing::SelectKeccakImplementation(KeccakPath::Portable));
  const Outputs portable = run();
  int compared = 0;
  for (const KeccakPath path : {KeccakPath::Bmi2, KeccakPath::Avx512}) {
    if (!testing::SelectKeccakImplementation(path)) continue;
    const Outputs wide = run();
    EXPECT_EQ(wide.states, portable.states) << "form " << static_cast<int>(path);
    EXPECT_EQ(wide.digests, portable.digests) << "form " << static_cast<int>(path);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "processor lacks BMI1/BMI2";
}

std::string PathName(const ::testing::TestParamInfo<KeccakPath>& param) {
  constexpr const char* kNames[] = {"Portable", "Bmi2", "Avx512"};
  return kNames[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Variants, KeccakTest,
                         ::testing::Values(KeccakPath::Portable, KeccakPath::Bmi2, KeccakPath::Avx512), PathName);

}  // namespace
}  // namespace cm::digest
