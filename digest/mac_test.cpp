// HMAC objects and PBKDF2: published vectors, keys, the state machine and the derivation's
// argument rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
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

// One HMAC the module offers. contextSize is the size MacCreate must report.
struct Hmac {
  const char* name;
  int32_t family;
  int32_t bits;
  uint32_t contextSize;
};

// Each size is three state areas plus 340 bytes of overhead. For example, 700 = 3 * 120 + 340 for
// SHA-224 and SHA-256, and 1012 = 3 * 224 + 340 for SHA-384 and SHA-512.
constexpr Hmac kHmacs[] = {
    {"SHA1", CM_DIGEST_FAMILY_SHA1, 160, 652},   {"SHA224", CM_DIGEST_FAMILY_SHA2, 224, 700},
    {"SHA256", CM_DIGEST_FAMILY_SHA2, 256, 700}, {"SHA384", CM_DIGEST_FAMILY_SHA2, 384, 1012},
    {"SHA512", CM_DIGEST_FAMILY_SHA2, 512, 1012},
};

// Uppercases the vector file's name so that a lower-case name still matches. It returns null for
// any digest not in kHmacs, and the callers skip those stanzas.
const Hmac* ByName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  for (const Hmac& h : kHmacs) {
    if (name == h.name) return &h;
  }
  return nullptr;
}

// Owns both the buffer and the handle that points into it. The destructor body runs before buffer_
// is freed, so MacDestroy still sees live memory.
class Mac {
 public:
  Mac(int32_t family, int32_t bits, const Bytes& key) : Mac(family, bits, key.data(), static_cast<int32_t>(key.size())) {}
  // size_ is the output length in bytes (bits / 8), which MacFinal requires exactly.
  Mac(int32_t family, int32_t bits, const void* key, int32_t keyLength) : size_(bits / 8) {
    uint32_t size = 0;
    // The size query passes a null handle. MacCreate negotiates the size before it checks the
    // handle or the key, so it answers CM_E_BUFFER_TOO_SMALL with the size filled in.
    EXPECT_EQ(Table().MacCreate(family, 0, bits, key, keyLength, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    buffer_.resize(size);
    EXPECT_EQ(Table().MacCreate(family, 0, bits, key, keyLength, buffer_.data(), &size, &handle_), CM_OK);
  }
  ~Mac() {
    // handle_ stays null when creation failed. A handle that a test has already destroyed gets a
    // second MacDestroy here, and its error result is ignored.
    if (handle_ != nullptr) Table().MacDestroy(handle_);
  }
  CM_HANDLE handle() const { return handle_; }

  // An empty message skips MacUpdate, because an update of zero bytes does not answer CM_OK
  // (StateMachine expects CM_S_FALSE).
  Bytes Compute(const Bytes& message) {
    if (!message.empty()) {
      EXPECT_EQ(Table().MacUpdate(handle_, message.data(), static_cast<uint32_t>(message.size())), CM_OK);
    }
    Bytes out(size_);
    EXPECT_EQ(Table().MacFinal(handle_, out.data(), static_cast<int32_t>(size_)), CM_OK);
    return out;
  }
  // Restarts the object with a new key, or with its stored key when key is null and keyLength is
  // 0, then computes over message.
  Bytes Rekeyed(const void* key, int32_t keyLength, const Bytes& message) {
    EXPECT_EQ(Table().MacInit(handle_, key, keyLength), CM_OK);
    return Compute(message);
  }

 private:
  Bytes buffer_;
  CM_HANDLE handle_ = nullptr;
  size_t size_;
};

class MacTest : public ferro_test::InitializedModule {};

// Each HMAC stanza is checked three ways: keyed at creation, restarted with the stored key, and
// keyed later on an object created without a key.
TEST_F(MacTest, PublishedVectors) {
  int tested = 0;
  for (const auto& stanza : ferro_test::ReadEvpVectors("evpmac_common.txt")) {
    // Stanzas with a Result field expect a failure and are skipped, as is every MAC other than
    // HMAC.
    if (!stanza.count("MAC") || stanza.at("MAC") != "HMAC" || stanza.count("Result")) continue;
    const Hmac* hmac = ByName(stanza.at("Algorithm"));
    if (hmac == nullptr) continue;
    SCOPED_TRACE(stanza.at("Algorithm") + " " + stanza.at("Output").substr(0, 16));
    const Bytes key = ferro_test::EvpBytes(stanza.at("Key"));
    const Bytes message = ferro_test::EvpBytes(stanza.at("Input"));
    const Bytes expected = Hex(stanza.at("Output"));
    Mac mac(hmac->family, hmac->bits, key);
    EXPECT_EQ(mac.Compute(message), expected);
    EXPECT_EQ(mac.Rekeyed(nullptr, 0, message), expected);  // restart with the stored key
    Mac keyless(hmac->family, hmac->bits, nullptr, 0);
    // The key-less object is keyed afterwards and must match the object keyed at creation.
    EXPECT_EQ(keyless.Rekeyed(key.data(), static_cast<int32_t>(key.size()), message), expected);
    ++tested;
  }
  // A missing vector file yields no stanzas, so this floor turns a silent pass into a failure.
  EXPECT_GE(tested, 15) << "vector file " << ferro_test::EvpVectorPath("evpmac_common.txt") << " not read";

  // RFC 4231 test case 6: a 131-byte key, longer than SHA-256's and SHA-512's blocks.
  const Bytes key(131, 0xaa);
  const std::string text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Bytes message(text.begin(), text.end());
  EXPECT_EQ(Mac(CM_DIGEST_FAMILY_SHA2, 256, key).Compute(message),
            Hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
  EXPECT_EQ(Mac(CM_DIGEST_FAMILY_SHA2, 512, key).Compute(message),
            Hex("80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b"
                "915a985d786598"));
}

TEST_F(MacTest, SizesAndRefusedAlgorithms) {
  for (const Hmac& h : kHmacs) {
    uint32_t size = 0;
    EXPECT_EQ(Table().MacCreate(h.family, 0, h.bits, nullptr, 0, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, h.contextSize) << h.name;
  }
  // Variant 1 and family 1 are deliberately not valid ones; HMAC takes no SHA-3 digest.
  const int32_t refused[][3] = {{CM_DIGEST_FAMILY_SHA2, 1, 256}, {CM_DIGEST_FAMILY_SHA3, 0, 256},
                                {CM_DIGEST_FAMILY_SHA1, 0, 224}, {1, 0, 160}, {CM_DIGEST_FAMILY_SHA2, 0, 160}};
  for (const auto& r : refused) {
    uint32_t size = 5;
    EXPECT_EQ(Table().MacCreate(r[0], r[1], r[2], nullptr, 0, nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(size, 5u);
  }
  std::vector<uint8_t> buffer(700, 0xEE);
  uint32_t size = 700;
  CM_HANDLE mac = nullptr;
  // A null key with length 3 fails after the size check but before the context is written. The
  // 0xEE fill check below proves the buffer stays untouched after both refusals.
  EXPECT_EQ(Table().MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 3, buffer.data(), &size, &mac), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, buffer.data(), &size, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  // A negative key length is refused, and mac is never assigned.
  EXPECT_EQ(Table().MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, "k", -1, buffer.data(), &size, &mac), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(mac, nullptr);
}

TEST_F(MacTest, Keys) {
  const Bytes message = {'m', 's', 'g'};
  for (const Hmac& h : kHmacs) {
    SCOPED_TRACE(h.name);
    // SHA-1, SHA-224 and SHA-256 have a 64-byte block; SHA-384 and SHA-512 have a 128-byte block.
    const size_t block = h.bits <= 256 ? 64 : 128;
    // A key longer than the block is replaced by its digest.
    Bytes longKey(block + 1);
    for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<uint8_t>(i * 7);
    Bytes hashedKey(h.bits / 8);
    {
      // A separate digest object hashes the long key, giving the key that HMAC must use in its
      // place.
      std::vector<uint8_t> buffer(400);
      uint32_t size = 400;
      CM_HANDLE d = nullptr;
      ASSERT_EQ(Table().DigestCreate(h.family, h.bits, buffer.data(), &size, &d), CM_OK);
      ASSERT_EQ(Table().DigestUpdate(d, longKey.data(), static_cast<uint32_t>(longKey.size())), CM_OK);
      ASSERT_EQ(Table().DigestFinal(d, hashedKey.data(), static_cast<int32_t>(hashedKey.size())), CM_OK);
      Table().DigestDestroy(d);
    }
    // A key one byte longer than the block must behave exactly like its digest.
    EXPECT_EQ(Mac(h.family, h.bits, longKey).Compute(message), Mac(h.family, h.bits, hashedKey).Compute(message));
    // A key of exactly the block size is used as it is: it differs from its digest.
    const Bytes blockKey(longKey.begin(), longKey.begin() + static_cast<long>(block));
    Mac blockMac(h.family, h.bits, blockKey);
    const Bytes withBlockKey = blockMac.Compute(message);
    EXPECT_NE(withBlockKey, Mac(h.family, h.bits, hashedKey).Compute(message));

    // Empty keys: null at creation, non-null of length 0 at init; init with null restarts.
    const Bytes empty = Mac(h.family, h.bits, nullptr, 0).Compute(message);
    // A non-null key of length 0 gives the same MAC as a null key at creation.
    EXPECT_EQ(blockMac.Rekeyed("", 0, message), empty);
    // Re-keying with the block key restores the original MAC.
    EXPECT_EQ(blockMac.Rekeyed(blockKey.data(), static_cast<int32_t>(block), message), withBlockKey);
    // A null restart keeps blockKey, the last key installed, not the empty one.
    EXPECT_EQ(blockMac.Rekeyed(nullptr, 0, message), withBlockKey);
  }
}

TEST_F(MacTest, StateMachine) {
  Mac mac(CM_DIGEST_FAMILY_SHA2, 256, Bytes{1, 2, 3});
  CM_HANDLE h = mac.handle();
  uint8_t out[33];
  // A zero-length update with null data is accepted with CM_S_FALSE, while a null pointer with a
  // nonzero length is refused.
  EXPECT_EQ(Table().MacUpdate(h, nullptr, 0), CM_S_FALSE);
  EXPECT_EQ(Table().MacUpdate(h, nullptr, 1), CM_E_INVALID_ARGUMENT);
  // outLength * 8 must equal 256 exactly: 31 and 33 bytes are both refused, as is a null output.
  EXPECT_EQ(Table().MacFinal(h, out, 31), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacFinal(h, out, 33), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacFinal(h, nullptr, 32), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacUpdate(h, "abc", 3), CM_OK);
  ASSERT_EQ(Table().MacFinal(h, out, 32), CM_OK);
  // Once finished, a second MacFinal fails on state.
  EXPECT_EQ(Table().MacFinal(h, out, 32), CM_E_INVALID_STATE);
  // The length check runs before the state check, so a wrong length still reports an invalid
  // argument.
  EXPECT_EQ(Table().MacFinal(h, out, 31), CM_E_INVALID_ARGUMENT);  // length before state
  EXPECT_EQ(Table().MacUpdate(h, "abc", 3), CM_E_INVALID_STATE);
  EXPECT_EQ(Table().MacInit(h, nullptr, 4), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacInit(h, "k", -1), CM_E_INVALID_ARGUMENT);
  // A restart with the stored key moves the object from finished back to accepting input.
  ASSERT_EQ(Table().MacInit(h, nullptr, 0), CM_OK);
  EXPECT_EQ(Table().MacUpdate(h, "abc", 3), CM_OK);

  uint32_t value = 0;
  EXPECT_EQ(Table().MacGetInfo(h, CM_MAC_INFO_FAMILY, &value), CM_OK);
  EXPECT_EQ(value, uint32_t{CM_DIGEST_FAMILY_SHA2});
  EXPECT_EQ(Table().MacGetInfo(h, CM_MAC_INFO_VARIANT, &value), CM_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Table().MacGetInfo(h, CM_MAC_INFO_BITS, &value), CM_OK);
  EXPECT_EQ(value, 256u);
  EXPECT_EQ(Table().MacGetInfo(h, 4, &value), CM_E_INVALID_ARGUMENT);  // 4: not a selector
  EXPECT_EQ(Table().MacGetInfo(h, CM_MAC_INFO_FAMILY, nullptr), CM_E_INVALID_ARGUMENT);
}

TEST_F(MacTest, ForeignAndDeadHandles) {
  // 212 bytes holds a SHA-256 digest object, a handle of another kind that the MAC entry points
  // must reject.
  std::vector<uint8_t> buffer(212);
  uint32_t size = 212;
  CM_HANDLE digest = nullptr;
  ASSERT_EQ(Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, &digest), CM_OK);
  Mac destroyed(CM_DIGEST_FAMILY_SHA1, 160, nullptr, 0);
  ASSERT_EQ(Table().MacDestroy(destroyed.handle()), CM_OK);
  uint8_t out[32];
  uint32_t value;
  // A foreign handle, a destroyed one and null all fail validation in every entry point. PBKDF2
  // reports CM_E_INVALID_ARGUMENT because its first MacGetInfo call fails.
  for (CM_HANDLE h : {digest, destroyed.handle(), static_cast<CM_HANDLE>(nullptr)}) {
    EXPECT_EQ(Table().MacInit(h, nullptr, 0), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().MacUpdate(h, "x", 1), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().MacFinal(h, out, 32), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().MacGetInfo(h, CM_MAC_INFO_FAMILY, &value), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().MacDestroy(h), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, "s", 1, 1, out, 20), CM_E_INVALID_ARGUMENT);
  }
  EXPECT_EQ(Table().DigestDestroy(digest), CM_OK);

  Mac mac(CM_DIGEST_FAMILY_SHA2, 384, nullptr, 0);
  // Once the module is in its error state, the guarded entry points answer CM_E_MODULE_ERROR, but
  // destruction still succeeds.
  core::ModuleEnterErrorState();
  EXPECT_EQ(Table().MacUpdate(mac.handle(), "x", 1), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().MacDerivePbkdf2(mac.handle(), "p", 1, "s", 1, 1, out, 20), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().MacDestroy(mac.handle()), CM_OK);
}

struct Pbkdf2Case {
  const Hmac* hmac;
  Bytes password, salt;
  int32_t iterations;
  Bytes expected;
};

// An empty password or salt is passed as null with length 0, exercising the null-with-zero-length
// path.
Bytes Derive(CM_HANDLE mac, const Bytes& password, const Bytes& salt, int32_t iterations, size_t length,
             CM_RESULT expected = CM_OK) {
  Bytes out(length);
  EXPECT_EQ(Table().MacDerivePbkdf2(mac, password.empty() ? nullptr : reinterpret_cast<const char*>(password.data()),
                            static_cast<int32_t>(password.size()), salt.empty() ? nullptr : salt.data(),
                            static_cast<int32_t>(salt.size()), iterations, out.data(), static_cast<int32_t>(length)),
            expected);
  return out;
}

TEST_F(MacTest, Pbkdf2PublishedVectors) {
  // evpkdf_pbkdf2.txt carries RFC 6070 (HMAC-SHA-1, including a password and salt with zero
  // bytes and a 25-byte output) and SHA-2 cases.
  int tested = 0;
  for (const auto& stanza : ferro_test::ReadEvpVectors("evpkdf_pbkdf2.txt")) {
    if (!stanza.count("KDF") || stanza.at("KDF") != "PBKDF2" || stanza.count("Result")) continue;
    // The digest control reads "digest:NAME". Only the name is kept and looked up.
    const std::string digestName = stanza.at("Ctrl.digest").substr(std::string("digest:").size());
    const Hmac* hmac = ByName(digestName);
    if (hmac == nullptr) continue;
    // Reads a field from its text form when present; otherwise it decodes the hex form, after
    // stripping the given prefix.
    auto field = [&](const char* text, const char* hex, const char* textPrefix, const char* hexPrefix) {
      if (stanza.count(text)) {
        const std::string v = stanza.at(text).substr(std::string(textPrefix).size());
        return Bytes(v.begin(), v.end());
      }
      return Hex(stanza.at(hex).substr(std::string(hexPrefix).size()));
    };
    const Bytes password = field("Ctrl.pass", "Ctrl.hexpass", "pass:", "hexpass:");
    const Bytes salt = field("Ctrl.salt", "Ctrl.hexsalt", "salt:", "hexsalt:");
    // substr(5) drops the "iter:" prefix.
    const int32_t iterations = std::stoi(stanza.at("Ctrl.iter").substr(5));
    const Bytes expected = Hex(stanza.at("Output"));
    SCOPED_TRACE(digestName + " iter " + std::to_string(iterations) + " " + stanza.at("Output").substr(0, 16));
    Mac mac(hmac->family, hmac->bits, Bytes{9, 9, 9});  // its own key plays no part
    EXPECT_EQ(Derive(mac.handle(), password, salt, iterations, expected.size()), expected);
    ++tested;
  }
  EXPECT_GE(tested, 20) << "vector file " << ferro_test::EvpVectorPath("evpkdf_pbkdf2.txt") << " not read";
}

TEST_F(MacTest, Pbkdf2Arguments) {
  Mac keyed(CM_DIGEST_FAMILY_SHA1, 160, Bytes{'o', 'l', 'd'});
  Mac keyless(CM_DIGEST_FAMILY_SHA1, 160, nullptr, 0);
  CM_HANDLE h = keyed.handle();
  uint8_t out[20];

  // Absent and empty password and salt are accepted; absent equals empty, whatever key the
  // object held before.
  const Bytes emptyPassword = Derive(keyless.handle(), {}, {'s'}, 3, 20);
  // The object keyed with "old" must give the same output, since the derivation always re-keys
  // with the password, or with an empty key when the password is null.
  EXPECT_EQ(Derive(h, {}, {'s'}, 3, 20), emptyPassword);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "", 0, "s", 1, 3, out, 20), CM_OK);
  EXPECT_EQ(Bytes(out, out + 20), emptyPassword);
  // An empty salt is accepted; the salt update is then skipped for each block.
  EXPECT_EQ(Derive(h, {'p'}, {}, 2, 20).size(), 20u);

  // Zero iterations, zero output, null output, null password or salt with a nonzero length, and
  // each negative length are all refused with CM_E_INVALID_ARGUMENT.
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, "s", 1, 0, out, 20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, "s", 1, 1, out, 0), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, "s", 1, 1, nullptr, 20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, nullptr, 1, "s", 1, 1, out, 20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, nullptr, 1, 1, out, 20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", -1, "s", 1, 1, out, 20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, "s", -1, 1, out, 20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, "s", 1, -1, out, 20), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().MacDerivePbkdf2(h, "p", 1, "s", 1, 1, out, -1), CM_E_INVALID_ARGUMENT);

  // Afterwards the object holds the password as key and is finished.
  ASSERT_EQ(Table().MacDerivePbkdf2(h, "pw", 2, "s", 1, 1, out, 20), CM_OK);
  EXPECT_EQ(Table().MacUpdate(h, "x", 1), CM_E_INVALID_STATE);
  ASSERT_EQ(Table().MacInit(h, nullptr, 0), CM_OK);
  Mac withPassword(CM_DIGEST_FAMILY_SHA1, 160, Bytes{'p', 'w'});
  EXPECT_EQ(keyed.Compute({'x'}), withPassword.Compute({'x'}));
}

// The output may overlap the password: the object is keyed before any output is written, as
// OpenSSL's PBKDF2 reads the password once. Two blocks, so later PRF calls follow output.
TEST_F(MacTest, Pbkdf2OutputOverlappingThePassword) {
  const std::string password = "a password that the derived key overwrites";
  const Bytes salt = {'s', 'a', 'l', 't'};
  // The output starts at the password's first byte and then 5 bytes into it. Both cases overwrite
  // password bytes that later blocks would reread if the key were not already installed.
  for (const size_t at : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(at);
    Bytes expected(40);
    // OpenSSL's PBKDF2 gives the reference: 3 iterations and 40 bytes of SHA-256 output, which is
    // two blocks of 32 and 8 bytes.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 3, EVP_sha256(), 40, expected.data()),
              1);
    Bytes buffer(password.begin(), password.end());
    // 64 bytes leave room for 40 bytes of output written from offset 5 (ending at byte 45).
    buffer.resize(64);
    Mac mac(CM_DIGEST_FAMILY_SHA2, 256, nullptr, 0);
    ASSERT_EQ(Table().MacDerivePbkdf2(mac.handle(), reinterpret_cast<const char*>(buffer.data()),
                              static_cast<int32_t>(password.size()), salt.data(), 4, 3, buffer.data() + at, 40),
              CM_OK);
    EXPECT_EQ(Bytes(buffer.begin() + at, buffer.begin() + at + 40), expected);
  }
}

}  // namespace
}  // namespace cm::digest
