// Digest and MAC slots (160 to 256) as a client reaches them through the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/evp_vectors.h"
#include "tests/dll/dll_fixture.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

using DigestDllTest = InitializedDllTest;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// For each algorithm, one context runs through the lifecycle: the published digest of "abc", the
// final-length rule, the state after Final, Reset, and Destroy.
TEST_P(DigestDllTest, DigestsOfAbc) {
  struct Case {
    int32_t family, bits;
    // The byte size the module names for a context of this algorithm, checked against the object's
    // buffer.
    uint32_t contextSize;
    const char* digest;
  };
  const Case cases[] = {
      {CM_DIGEST_FAMILY_SHA1, 160, 196, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CM_DIGEST_FAMILY_SHA2, 256, 212, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CM_DIGEST_FAMILY_SHA2, 384, 316,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {CM_DIGEST_FAMILY_SHA3, 256, 324, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const Case& c : cases) {
    Digest digest(*table_, c.family, c.bits);
    ExpectMade(digest);
    const CM_HANDLE h = digest.handle();
    EXPECT_EQ(digest.size(), c.contextSize);
    const Bytes expected = Hex(c.digest);
    Bytes out(expected.size());
    EXPECT_EQ(table_->DigestUpdate(h, "abc", 3), CM_OK);
    // A length one above the digest size is refused without finishing the context, because the
    // exact length succeeds right after.
    EXPECT_EQ(table_->DigestFinal(h, out.data(), static_cast<int32_t>(out.size() + 1)), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(table_->DigestFinal(h, out.data(), static_cast<int32_t>(out.size())), CM_OK);
    EXPECT_EQ(out, expected) << c.family << "/" << c.bits;
    // Once finalised, a context refuses updates until it is reset.
    EXPECT_EQ(table_->DigestUpdate(h, "abc", 3), CM_E_INVALID_STATE);
    EXPECT_EQ(table_->DigestReset(h), CM_OK);
    // A second Reset of a context that is already fresh answers CM_S_FALSE rather than CM_OK.
    EXPECT_EQ(table_->DigestReset(h), CM_S_FALSE);
    int32_t value = 0;
    EXPECT_EQ(table_->DigestGetInfo(h, CM_DIGEST_INFO_FAMILY, &value), CM_OK);
    EXPECT_EQ(value, c.family);
    EXPECT_EQ(digest.Destroy(), CM_OK);
    // Once destroyed, the handle is no longer a context.
    EXPECT_EQ(table_->DigestDestroy(h), CM_E_INVALID_ARGUMENT);
  }
}

// SHA-3's published vectors through the library, whole and in pieces that straddle the four
// rates: the multi-block absorb and the single permutation of whichever Keccak form the
// processor gets, reached through the table.
TEST_P(DigestDllTest, Sha3PublishedVectors) {
  int tested = 0;
  for (const DigestVector& v : ReadDigestVectors("evpmd_sha.txt")) {
    // Keeps only the SHA3- stanzas. The suffix gives the bits; for example, "SHA3-384" yields
    // substr(5) == "384".
    if (v.algorithm.rfind("SHA3-", 0) != 0) continue;
    SCOPED_TRACE(v.algorithm + " of " + std::to_string(v.message.size()) + " bytes");
    Digest digest(*table_, CM_DIGEST_FAMILY_SHA3, std::stoi(v.algorithm.substr(5)));
    ExpectMade(digest);
    // A piece of 0 feeds the whole message in one call. Otherwise the message is cut, so 200 bytes
    // at 137 go in as 137 and then 63. An empty message makes no Update call at all.
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{71}, size_t{137}, size_t{1000}}) {
      for (size_t offset = 0; offset < v.message.size();) {
        const size_t n = piece == 0 ? v.message.size() : std::min(piece, v.message.size() - offset);
        ASSERT_EQ(table_->DigestUpdate(digest.handle(), v.message.data() + offset, static_cast<uint32_t>(n)), CM_OK);
        offset += n;
      }
      Bytes out(v.digest.size());
      EXPECT_EQ(table_->DigestFinal(digest.handle(), out.data(), static_cast<int32_t>(out.size())), CM_OK);
      EXPECT_EQ(out, v.digest) << "pieces of " << piece;
      // Reset so that the next piece size starts from an empty state.
      ASSERT_EQ(table_->DigestReset(digest.handle()), CM_OK);
    }
    ++tested;
  }
  // Too few vectors means the file was not found, not that every digest matched.
  EXPECT_GE(tested, 16) << "vector file " << EvpVectorPath("evpmd_sha.txt") << " not read";
}

TEST_P(DigestDllTest, HmacAndPbkdf2) {
  // RFC 4231 test case 2.
  Mac hmac(*table_, CM_DIGEST_FAMILY_SHA2, 256, Text("Jefe"));
  ExpectMade(hmac);
  CM_HANDLE mac = hmac.handle();
  // The context size the module names for HMAC-SHA-256.
  EXPECT_EQ(hmac.size(), 700u);
  const std::string data = "what do ya want for nothing?";
  Bytes out(32);
  EXPECT_EQ(table_->MacUpdate(mac, data.data(), static_cast<uint32_t>(data.size())), CM_OK);
  // A buffer shorter than the 32-byte MAC is refused, and the context is still unfinished.
  EXPECT_EQ(table_->MacFinal(mac, out.data(), 31), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->MacFinal(mac, out.data(), 32), CM_OK);
  EXPECT_EQ(out, Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // A second Final after a successful one is refused.
  EXPECT_EQ(table_->MacFinal(mac, out.data(), 32), CM_E_INVALID_STATE);
  EXPECT_EQ(hmac.Destroy(), CM_OK);

  // RFC 6070: "password", "salt", 2 iterations, HMAC-SHA-1.
  Mac pbkdf2(*table_, CM_DIGEST_FAMILY_SHA1, 160, Bytes());
  ExpectMade(pbkdf2);
  mac = pbkdf2.handle();
  Bytes key(20);
  ASSERT_EQ(table_->MacDerivePbkdf2(mac, "password", 8, "salt", 4, 2, key.data(), 20), CM_OK);
  EXPECT_EQ(key, Hex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"));
  // Zero iterations is refused.
  EXPECT_EQ(table_->MacDerivePbkdf2(mac, "password", 8, "salt", 4, 0, key.data(), 20), CM_E_INVALID_ARGUMENT);
  // After a derivation the context no longer accepts updates.
  EXPECT_EQ(table_->MacUpdate(mac, "x", 1), CM_E_INVALID_STATE);
  uint32_t bits = 0;
  EXPECT_EQ(table_->MacGetInfo(mac, CM_MAC_INFO_BITS, &bits), CM_OK);
  EXPECT_EQ(bits, 160u);
  EXPECT_EQ(pbkdf2.Destroy(), CM_OK);
}

// Each family's entry points refuse the other family's handle and any copy of a context.
TEST_P(DigestDllTest, HandlesOfTheWrongFamilyOrPlace) {
  Digest digestObject(*table_, CM_DIGEST_FAMILY_SHA2, 256);
  Mac macObject(*table_, CM_DIGEST_FAMILY_SHA2, 256, Text("k"));
  ExpectMade(digestObject);
  ExpectMade(macObject);
  const CM_HANDLE digest = digestObject.handle(), mac = macObject.handle();
  uint8_t out[32];
  int32_t value;
  uint32_t uvalue;

  EXPECT_EQ(table_->MacUpdate(digest, "x", 1), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->MacFinal(digest, out, 32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->MacGetInfo(digest, CM_MAC_INFO_BITS, &uvalue), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->MacDestroy(digest), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->MacDerivePbkdf2(digest, "p", 1, "s", 1, 1, out, 32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->DigestUpdate(mac, "x", 1), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->DigestFinal(mac, out, 32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->DigestGetInfo(mac, CM_DIGEST_INFO_BITS, &value), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->DigestDestroy(mac), CM_E_INVALID_ARGUMENT);

  // A byte copy at another address is no context.
  Bytes moved(digestObject.buffer(), digestObject.buffer() + digestObject.size());
  EXPECT_EQ(table_->DigestUpdate(moved.data(), "x", 1), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->DigestDestroy(moved.data()), CM_E_INVALID_ARGUMENT);

  EXPECT_EQ(digestObject.Destroy(), CM_OK);
  EXPECT_EQ(macObject.Destroy(), CM_OK);
  // After Destroy the MAC handle is refused.
  EXPECT_EQ(table_->MacDestroy(mac), CM_E_INVALID_ARGUMENT);
}

FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(DigestDllTest);

}  // namespace
}  // namespace ferro_test
