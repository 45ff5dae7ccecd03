// The cipher object model on every AES implementation (portable, AES-NI, VAES at both widths,
// each forced in turn): published vectors for every mode, the argument checks of Process, key
// handling and comparison, and the implementations against each other on every length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "symmetric/cipher.h"
#include "tests/common/evp_vectors.h"
#include "tests/common/module_fixture.h"

namespace cm::symmetric {
namespace {

using Bytes = std::vector<uint8_t>;
using ferro_test::Hex;

using ossl::AesPath;

// Gives each path a readable name. The name appears in the skip message and, through the
// instantiation below, as the suffix of every test name; "?" is returned only for a value outside
// the four enumerators.
const char* PathName(AesPath path) {
  switch (path) {
    case AesPath::Portable: return "Portable";
    case AesPath::AesNi: return "AesNi";
    case AesPath::Vaes256: return "Vaes256";
    case AesPath::Vaes512: return "Vaes512";
  }
  return "?";
}
// Every CipherTest test runs once per entry here. The portable entry doubles as the reference in
// the agreement test at the end.
constexpr AesPath kPaths[] = {AesPath::Portable, AesPath::AesNi, AesPath::Vaes256, AesPath::Vaes512};

// A cipher object in a buffer of exactly its size, as the entry points build it.
class Object {
 public:
  // Looks up the AES factory for this mode and key size, then constructs the cipher into buffer_
  // at a 16-byte aligned address. The 15 spare bytes make that fit: a buffer whose address is 9
  // past a multiple of 16 is advanced by (16 - 9) % 16 = 7 bytes, and an aligned one by (16 - 0) %
  // 16 = 0.
  Object(uint32_t mode, uint32_t keyBits) {
    factory_ = FindCipherFactory(CM_CIPHER_ALG_AES, mode, keyBits);
    EXPECT_NE(factory_, nullptr);
    buffer_.resize(factory_->objectSize + 15);
    void* aligned = buffer_.data() + (16 - reinterpret_cast<uintptr_t>(buffer_.data()) % 16) % 16;
    EXPECT_EQ(factory_->construct(aligned, factory_->objectSize, &cipher_), CM_OK);
  }
  // These operators reach the ICipher methods directly, for calls the helpers cannot build:
  // in-place spans, null pointers, short capacities, GetKey and ClearKey.
  ICipher* operator->() { return cipher_; }
  ICipher& operator*() { return *cipher_; }

  // Passes the vector as the span SetKey takes, with the length narrowed to 32 bits.
  CM_RESULT SetKey(const Bytes& key) { return cipher_->SetKey({key.data(), static_cast<uint32_t>(key.size())}); }
  // Sizes out to exactly the input length, so capacity always equals input. The produced length is
  // dropped and only the status is returned, which lets cases that are meant to fail check their
  // code.
  CM_RESULT Run(operation::Type direction, const Bytes& in, const Bytes& iv, Bytes& out) {
    uint32_t length = 0;
    out.resize(in.size());
    return cipher_->Process(direction, {in.data(), static_cast<uint32_t>(in.size())},
                            {iv.data(), static_cast<uint32_t>(iv.size())}, {out.data(), static_cast<uint32_t>(out.size())},
                            &length);
  }
  // Crypt is for calls that must succeed. A non-OK status is recorded as a test failure, but the
  // output vector is still returned.
  Bytes Crypt(operation::Type direction, const Bytes& in, const Bytes& iv) {
    Bytes out;
    EXPECT_EQ(Run(direction, in, iv, out), CM_OK);
    return out;
  }

 private:
  // cipher_ points into buffer_, which is sized once in the constructor, so the cipher lives
  // exactly as long as this Object.
  const CipherFactory* factory_ = nullptr;
  Bytes buffer_;
  ICipher* cipher_ = nullptr;
};

// The fixture initialises the module and forces one AES implementation per parameter.
class CipherTest : public ferro_test::InitializedModule, public ::testing::WithParamInterface<AesPath> {
 protected:
  // Forces the parameter's path after module start-up. A processor that cannot run it skips the
  // test instead of failing it, and the assertion confirms the forced path is really the active
  // one.
  void SetUp() override {
    InitializedModule::SetUp();
    if (!ossl::testing::ForceAesPath(GetParam())) GTEST_SKIP() << "the processor lacks " << PathName(GetParam());
    ASSERT_EQ(ossl::AesActivePath(), GetParam());
  }
  // Clearing the forced path before module teardown leaves later tests with the default selection.
  void TearDown() override {
    ossl::testing::ForceAesPath(std::nullopt);
    InitializedModule::TearDown();
  }
};

struct Mode {
  const char* name;  // OpenSSL's spelling, lower case, without the key size
  uint32_t mode;
};
// A cipher-name suffix that matches none of these five entries leaves mode null, and its stanza is
// skipped.
constexpr Mode kModes[] = {{"ecb", CM_CIPHER_MODE_ECB},
                           {"cbc", CM_CIPHER_MODE_CBC},
                           {"cfb", CM_CIPHER_MODE_CFB128},
                           {"xts", CM_CIPHER_MODE_XTS},
                           {"cfb8", CM_CIPHER_MODE_CFB8}};

// Keeps only AES stanzas that carry a ciphertext and whose Result is empty or KEY_SET_ERROR. It
// then splits the name: for "aes-128-cbc" the dash after position 4 sits at index 7, bits =
// stoul("128") = 128, and the suffix is "cbc".
TEST_P(CipherTest, PublishedVectors) {
  int tested = 0;
  for (const auto& stanza : ferro_test::ReadEvpVectors("evpciph_aes_common.txt")) {
    std::string name = stanza.at("Cipher");
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    const std::string result = stanza.at("Result");
    if (name.rfind("aes-", 0) != 0 || (!result.empty() && result != "KEY_SET_ERROR") || !stanza.count("Ciphertext")) continue;
    const size_t dash = name.find('-', 4);
    const uint32_t bits = static_cast<uint32_t>(std::stoul(name.substr(4, dash - 4)));
    const Mode* mode = nullptr;
    for (const Mode& m : kModes) {
      if (name.substr(dash + 1) == m.name) mode = &m;
    }
    // Only 128- and 256-bit keys get through here, so 192-bit stanzas are skipped.
    if (mode == nullptr || (bits != 128 && bits != 256)) continue;
    // Identifies a failing stanza by its name plus the first 16 hex digits of its key and
    // plaintext.
    SCOPED_TRACE(name + " " + stanza.at("Key").substr(0, 16) + " " + stanza.at("Plaintext").substr(0, 16));
    const Bytes key = Hex(stanza.at("Key")), iv = Hex(stanza.at("IV"));
    const Bytes plaintext = Hex(stanza.at("Plaintext")), ciphertext = Hex(stanza.at("Ciphertext"));
    Object cipher(mode->mode, bits);
    // The module refuses XTS keys with equal halves in both directions, as OpenSSL's FIPS
    // provider does; the stanzas of its default provider's laxer behaviour do not apply.
    if (stanza.at("Availablein") == "default") continue;
    // A KEY_SET_ERROR stanza counts as tested once SetKey rejects the key; no data is processed
    // for it.
    if (result == "KEY_SET_ERROR") {
      EXPECT_EQ(cipher.SetKey(key), CM_E_INVALID_ARGUMENT);
      ++tested;
      continue;
    }
    ASSERT_EQ(cipher.SetKey(key), CM_OK);
    // "ENCRYPT" skips the decryption check and "DECRYPT" skips the encryption check. Any other
    // value runs both.
    const std::string only = stanza.at("Operation");
    if (only != "DECRYPT") {
      EXPECT_EQ(cipher.Crypt(operation::Encrypt, plaintext, iv), ciphertext);
    }
    if (only != "ENCRYPT") {
      EXPECT_EQ(cipher.Crypt(operation::Decrypt, ciphertext, iv), plaintext);
    }
    ++tested;
  }
  // Fewer than 70 tested stanzas means the vector file was missing or unread, which would
  // otherwise leave the loop empty and the test passing.
  EXPECT_GE(tested, 70) << "vector file " << ferro_test::EvpVectorPath("evpciph_aes_common.txt") << " not read";

  // CFB-8: NIST SP 800-38A F.3.7 and F.3.11 (not in OpenSSL's vector files).
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  // Eighteen bytes, so CFB-8 is checked over a length that is not a whole number of blocks.
  const Bytes plaintext = Hex("6bc1bee22e409f96e93d7e117393172aae2d");
  const struct {
    uint32_t bits;
    const char* key;
    const char* ciphertext;
  } cfb8[] = {{128, "2b7e151628aed2a6abf7158809cf4f3c", "3b79424c9c0dd436bace9e0ed4586a4f32b9"},
              {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
               "dc1f1a8520a64db55fcc8ac554844e889700"}};
  // Each key size gets a fresh object and is checked in both directions from the same IV.
  for (const auto& v : cfb8) {
    Object cipher(CM_CIPHER_MODE_CFB8, v.bits);
    ASSERT_EQ(cipher.SetKey(Hex(v.key)), CM_OK);
    EXPECT_EQ(cipher.Crypt(operation::Encrypt, plaintext, iv), Hex(v.ciphertext));
    EXPECT_EQ(cipher.Crypt(operation::Decrypt, Hex(v.ciphertext), iv), plaintext);
  }
}

// keyLength is in bytes. For XTS it is twice bits/8, because the key holds a data key and a tweak
// key; ivLength is 0 only for ECB.
struct Variant {
  uint32_t mode, bits, keyLength, ivLength;
};
constexpr Variant kVariants[] = {
    {CM_CIPHER_MODE_ECB, 128, 16, 0},   {CM_CIPHER_MODE_ECB, 256, 32, 0},     {CM_CIPHER_MODE_CBC, 128, 16, 16},
    {CM_CIPHER_MODE_CBC, 256, 32, 16},  {CM_CIPHER_MODE_CFB128, 128, 16, 16}, {CM_CIPHER_MODE_CFB128, 256, 32, 16},
    {CM_CIPHER_MODE_XTS, 128, 32, 16},  {CM_CIPHER_MODE_XTS, 256, 64, 16},    {CM_CIPHER_MODE_CFB8, 128, 16, 16},
    {CM_CIPHER_MODE_CFB8, 256, 32, 16},
};

// Deterministic bytes that wrap modulo 256. Seed 7 gives 7, 38, 69, …, 255 at i = 8, then 30 at i
// = 9 (286 - 256).
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 31 * i);
  return bytes;
}

// Encrypts twice from the same IV and expects equal output, so Process neither chains nor keeps a
// CFB offset between calls, and never writes the caller's IV. It then runs with in and out over
// one buffer. The 80 bytes (five blocks) are valid for every mode.
TEST_P(CipherTest, InPlaceRoundTripWithoutChaining) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(std::to_string(v.mode) + "/" + std::to_string(v.bits));
    Object cipher(v.mode, v.bits);
    ASSERT_EQ(cipher.SetKey(Pattern(v.keyLength, 1)), CM_OK);
    const Bytes plaintext = Pattern(80, 7), iv = Pattern(v.ivLength, 9);
    const Bytes ivCopy = iv;
    const Bytes first = cipher.Crypt(operation::Encrypt, plaintext, iv);
    EXPECT_EQ(cipher.Crypt(operation::Encrypt, plaintext, iv), first);  // nothing carried over
    EXPECT_EQ(iv, ivCopy);
    EXPECT_NE(first, plaintext);
    Bytes data = plaintext;
    uint32_t length = 0;
    // in and out alias the same 80 bytes, so the second Process call decrypts the ciphertext the
    // first one left there.
    const ByteSpan in{data.data(), 80};
    const MutableByteSpan out{data.data(), 80};
    ASSERT_EQ(cipher->Process(operation::Encrypt, in, {iv.data(), v.ivLength}, out, &length), CM_OK);
    EXPECT_EQ(data, first);
    ASSERT_EQ(cipher->Process(operation::Decrypt, in, {iv.data(), v.ivLength}, out, &length), CM_OK);
    EXPECT_EQ(data, plaintext);
    EXPECT_EQ(length, 80u);
  }
}

TEST_P(CipherTest, LengthAndIvRules) {
  struct Case {
    uint32_t mode, bits, inLength, ivLength;
    CM_RESULT expected;
  };
  // The rules tested: ECB needs a non-zero multiple of 16 and no IV; CBC needs a block multiple
  // and exactly 16 IV bytes; CFB takes any non-zero length with a 16-byte IV; XTS takes at least
  // 16 data bytes with a 1- to 16-byte tweak.
  const Case cases[] = {
      {CM_CIPHER_MODE_ECB, 128, 0, 0, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_ECB, 128, 15, 0, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_ECB, 128, 17, 0, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_ECB, 128, 16, 0, CM_OK},
      {CM_CIPHER_MODE_ECB, 256, 32, 0, CM_OK},
      {CM_CIPHER_MODE_ECB, 128, 16, 1, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_CBC, 128, 16, 15, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_CBC, 128, 16, 17, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_CBC, 128, 17, 16, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_CBC, 256, 48, 16, CM_OK},
      {CM_CIPHER_MODE_CFB128, 128, 1, 16, CM_OK},
      {CM_CIPHER_MODE_CFB8, 256, 1, 16, CM_OK},
      {CM_CIPHER_MODE_CFB128, 128, 0, 16, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_CFB8, 128, 5, 0, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_XTS, 128, 15, 16, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_XTS, 128, 17, 16, CM_OK},
      {CM_CIPHER_MODE_XTS, 256, 16, 1, CM_OK},
      {CM_CIPHER_MODE_XTS, 128, 16, 0, CM_E_INVALID_ARGUMENT},
      {CM_CIPHER_MODE_XTS, 128, 16, 17, CM_E_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.bits) + " in " + std::to_string(c.inLength) + " iv " +
                 std::to_string(c.ivLength));
    Object cipher(c.mode, c.bits);
    // XTS keys are bits/4 bytes, e.g. 128 gives 32, because they hold two AES keys. Other modes
    // use bits/8, e.g. 256 gives 32.
    const uint32_t keyLength = c.mode == CM_CIPHER_MODE_XTS ? c.bits / 4 : c.bits / 8;
    ASSERT_EQ(cipher.SetKey(Pattern(keyLength, 3)), CM_OK);
    Bytes out;
    EXPECT_EQ(cipher.Run(operation::Encrypt, Pattern(c.inLength, 5), Pattern(c.ivLength, 6), out), c.expected);
  }
  // ECB with no IV ignores the IV pointer.
  Object ecb(CM_CIPHER_MODE_ECB, 128);
  ASSERT_EQ(ecb.SetKey(Pattern(16, 3)), CM_OK);
  Bytes in = Pattern(16, 1), out(16);
  uint32_t length = 0;
  EXPECT_EQ(ecb->Process(operation::Encrypt, {in.data(), 16}, {reinterpret_cast<const uint8_t*>(1), 0}, {out.data(), 16},
                         &length),
            CM_OK);
  // CFB-128 over 17 bytes starts like over 16; a short XTS tweak is zero-extended.
  Object cfb(CM_CIPHER_MODE_CFB128, 128);
  ASSERT_EQ(cfb.SetKey(Pattern(16, 3)), CM_OK);
  const Bytes iv = Pattern(16, 4);
  // A 17-byte CFB-128 ciphertext must begin with the 16-byte result, so the trailing partial block
  // leaves earlier output unchanged.
  const Bytes c17 = cfb.Crypt(operation::Encrypt, Pattern(17, 1), iv);
  EXPECT_EQ(Bytes(c17.begin(), c17.begin() + 16), cfb.Crypt(operation::Encrypt, Pattern(16, 1), iv));
  Object xts(CM_CIPHER_MODE_XTS, 128);
  ASSERT_EQ(xts.SetKey(Pattern(32, 3)), CM_OK);
  // 0x9a followed by fifteen zeros: the zero-extension of the one-byte tweak used beside it.
  Bytes longTweak(16, 0);
  longTweak[0] = 0x9a;
  EXPECT_EQ(xts.Crypt(operation::Encrypt, Pattern(32, 1), Bytes{0x9a}), xts.Crypt(operation::Encrypt, Pattern(32, 1), longTweak));
}

// 16777217 = 2^24 + 1 bytes is rejected, while 2^24 bytes (2^20 blocks) is accepted and decrypts
// back to the input.
TEST_P(CipherTest, LargestXtsDataUnit) {
  Object xts(CM_CIPHER_MODE_XTS, 256);
  ASSERT_EQ(xts.SetKey(Pattern(64, 3)), CM_OK);
  Bytes in(16777217, 0x5c), out;
  const Bytes tweak = Pattern(16, 2);
  EXPECT_EQ(xts.Run(operation::Encrypt, in, tweak, out), CM_E_INVALID_ARGUMENT);
  in.pop_back();
  EXPECT_EQ(xts.Run(operation::Encrypt, in, tweak, out), CM_OK);
  EXPECT_EQ(xts.Crypt(operation::Decrypt, out, tweak), in);
}

// The object is never keyed, so the missing key (INVALID_STATE) must be reported after every
// argument error. length starts at 7 so the BUFFER_TOO_SMALL case is seen to write the required
// 32.
TEST_P(CipherTest, OrderOfChecks) {
  Object cipher(CM_CIPHER_MODE_CBC, 128);  // keyless
  Bytes in = Pattern(32, 1), out(32), iv = Pattern(16, 2);
  uint32_t length = 7;
  auto process = [&](int32_t direction, ByteSpan input, ByteSpan ivBlob, MutableByteSpan output) {
    return cipher->Process(static_cast<operation::Type>(direction), input, ivBlob, output, &length);
  };
  const uint8_t* const noData = nullptr;
  uint8_t* const noOut = nullptr;
  const ByteSpan goodIn{in.data(), 32}, goodIv{iv.data(), 16};
  const MutableByteSpan goodOut{out.data(), 32};
  // A direction value of 3, with otherwise valid arguments, is rejected before anything else is
  // checked.
  EXPECT_EQ(process(3, goodIn, goodIv, goodOut), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(process(1, {in.data(), 31}, goodIv, {out.data(), 1}), CM_E_INVALID_ARGUMENT);  // length before capacity
  // A capacity of 31 for 32 input bytes reports BUFFER_TOO_SMALL and, as checked next, the length
  // needed.
  EXPECT_EQ(process(1, goodIn, goodIv, {out.data(), 31}), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 32u);
  // A null output pointer with a non-zero capacity is an argument error, not a missing key.
  EXPECT_EQ(process(1, goodIn, goodIv, {noOut, 32}), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(process(1, {noData, 32}, goodIv, goodOut), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(process(1, goodIn, {iv.data(), 15}, goodOut), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(process(1, goodIn, {noData, 16}, goodOut), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(process(1, goodIn, goodIv, goodOut), CM_E_INVALID_STATE);
}

// For each variant: on a keyless object, GetKey with capacity 0 reports the size, a large enough
// buffer gives INVALID_STATE and a null buffer gives INVALID_ARGUMENT. After keying, rejected keys
// must leave the stored key intact, and ClearKey returns the object to keyless.
TEST_P(CipherTest, Keys) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(std::to_string(v.mode) + "/" + std::to_string(v.bits));
    Object cipher(v.mode, v.bits);
    const Bytes key = Pattern(v.keyLength, 11);
    uint32_t length = 0;
    Bytes out(v.keyLength);
    EXPECT_EQ(cipher->GetKey({out.data(), 0}, &length), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, v.keyLength);
    EXPECT_EQ(cipher->GetKey({out.data(), v.keyLength}, &length), CM_E_INVALID_STATE);
    EXPECT_EQ(cipher->GetKey({static_cast<uint8_t*>(nullptr), v.keyLength}, &length), CM_E_INVALID_ARGUMENT);
    ASSERT_EQ(cipher.SetKey(key), CM_OK);
    // No variant takes 24 bytes, so every variant rejects this key.
    EXPECT_EQ(cipher.SetKey(Pattern(24, 1)), CM_E_INVALID_ARGUMENT);  // keeps the key
    EXPECT_EQ(cipher->SetKey({static_cast<const uint8_t*>(nullptr), v.keyLength}), CM_E_INVALID_ARGUMENT);
    ASSERT_EQ(cipher->GetKey({out.data(), v.keyLength}, &length), CM_OK);
    EXPECT_EQ(out, key);  // for XTS: data key, then tweak key
    EXPECT_EQ(cipher->ClearKey(), CM_OK);
    EXPECT_EQ(cipher->GetKey({out.data(), v.keyLength}, &length), CM_E_INVALID_STATE);
  }
  // The read-back covers 24-byte keys, which only the shared routines take.
  AesSchedule schedule;
  const Bytes key = Pattern(24, 5);
  ASSERT_EQ(AesExpandKey(operation::Encrypt, {key.data(), 24}, schedule), CM_OK);
  Bytes out(24);
  ASSERT_EQ(AesExtractKey(schedule, {out.data(), 24}), CM_OK);
  EXPECT_EQ(out, key);
  // The capacity must equal the key length exactly, so 16 bytes for a 24-byte key is refused.
  EXPECT_EQ(AesExtractKey(schedule, {out.data(), 16}), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(AesExpandKey(3, {key.data(), 24}, schedule), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(AesExpandKey(1, {key.data(), 20}, schedule), CM_E_INVALID_ARGUMENT);
  // Seven rounds (eight when read under AES-NI) matches no key size on either path.
  schedule.rounds = 7;
  EXPECT_EQ(AesExtractKey(schedule, {out.data(), 24}), CM_E_UNEXPECTED);
}

// IsEqual must compare key presence, key bytes and mode: two keyless objects are equal, but
// unequal keys or different modes are not.
TEST_P(CipherTest, Equality) {
  Object a(CM_CIPHER_MODE_CBC, 128), b(CM_CIPHER_MODE_CBC, 128), ecb(CM_CIPHER_MODE_ECB, 128),
      xts1(CM_CIPHER_MODE_XTS, 128), xts2(CM_CIPHER_MODE_XTS, 128);
  EXPECT_TRUE(a->IsEqual(*b));  // both keyless
  ASSERT_EQ(a.SetKey(Pattern(16, 1)), CM_OK);
  EXPECT_FALSE(a->IsEqual(*b));
  ASSERT_EQ(b.SetKey(Pattern(16, 2)), CM_OK);
  EXPECT_FALSE(a->IsEqual(*b));
  ASSERT_EQ(b.SetKey(Pattern(16, 1)), CM_OK);
  EXPECT_TRUE(a->IsEqual(*b));
  ASSERT_EQ(ecb.SetKey(Pattern(16, 1)), CM_OK);
  EXPECT_FALSE(a->IsEqual(*ecb));
  EXPECT_NE(a->GetTypeId(), ecb->GetTypeId());
  ASSERT_EQ(xts1.SetKey(Pattern(32, 1)), CM_OK);
  Bytes swapped = Pattern(32, 1);
  // Rotating by 16 swaps the data-key and tweak-key halves. Pattern(32, 1) has differing halves,
  // so the result is a different key with the same bytes.
  std::rotate(swapped.begin(), swapped.begin() + 16, swapped.end());
  ASSERT_EQ(xts2.SetKey(swapped), CM_OK);
  EXPECT_FALSE(xts1->IsEqual(*xts2));
}

// Bytes without repeating blocks at any length (Pattern repeats every 256 bytes, which would
// hide two ECB blocks swapped 16 blocks apart).
Bytes Noise(size_t length, uint32_t seed) {
  Bytes bytes(length);
  for (uint8_t& byte : bytes) {
    // A 32-bit linear congruential step. The high byte is kept because the low bits of such a
    // generator repeat with short periods.
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

// Every path gives the portable path's bytes for every mode, key size, direction and length:
// lengths of 1 to 41 blocks cover the VAES loops' eight-vector steps, single vectors and the
// blocks left to AES-NI at both widths; CFB also at lengths that end in a partial block. Out of
// place and in place, each from a fresh object keyed on its own path.
TEST_P(CipherTest, AgreesWithThePortablePathOnEveryLength) {
  const AesPath path = GetParam();
  // The portable path is the reference, so comparing it with itself would prove nothing.
  if (path == AesPath::Portable) GTEST_SKIP() << "the reference itself";
  std::vector<size_t> lengths;
  // Whole-block lengths run from 16 to 656 bytes. The extra lengths below include non-multiples of
  // 16, which only CFB-128 uses.
  for (size_t blocks = 1; blocks <= 41; ++blocks) lengths.push_back(16 * blocks);
  for (size_t length : {1, 15, 17, 63, 65, 130, 527, 1000, 4097}) lengths.push_back(length);
  const Bytes iv = Pattern(16, 9);
  for (const Variant& v : kVariants) {
    // Only ECB, CBC and CFB-128 are compared here; the XTS and CFB-8 variants are skipped.
    if (v.mode != CM_CIPHER_MODE_ECB && v.mode != CM_CIPHER_MODE_CBC && v.mode != CM_CIPHER_MODE_CFB128) continue;
    const Bytes key = Pattern(v.keyLength, v.bits);
    // ECB gets an empty IV, since it rejects any IV bytes.
    const Bytes ivOrNone = v.ivLength == 0 ? Bytes() : iv;
    for (const size_t length : lengths) {
      if (length % 16 != 0 && v.mode != CM_CIPHER_MODE_CFB128) continue;
      SCOPED_TRACE(std::to_string(v.mode) + "/" + std::to_string(v.bits) + " " + std::to_string(length) + " bytes");
      // Seeding with the length gives each length its own message.
      const Bytes message = Noise(length, static_cast<uint32_t>(length));
      Bytes expected[2];  // encryption and decryption of `message` on the portable path
      // The reference object is built and discarded inside the block. A schedule's round count
      // follows the path active at SetKey, so each path needs an object keyed under it.
      ASSERT_TRUE(ossl::testing::ForceAesPath(AesPath::Portable));
      {
        Object cipher(v.mode, v.bits);
        ASSERT_EQ(cipher.SetKey(key), CM_OK);
        expected[0] = cipher.Crypt(operation::Encrypt, message, ivOrNone);
        // The message is also decrypted as if it were ciphertext, so the decryption paths are
        // compared on arbitrary input.
        expected[1] = cipher.Crypt(operation::Decrypt, message, ivOrNone);
      }
      ASSERT_TRUE(ossl::testing::ForceAesPath(path));
      Object cipher(v.mode, v.bits);
      ASSERT_EQ(cipher.SetKey(key), CM_OK);
      for (const operation::Type direction : {operation::Encrypt, operation::Decrypt}) {
        const Bytes& want = expected[direction == operation::Encrypt ? 0 : 1];
        EXPECT_EQ(cipher.Crypt(direction, message, ivOrNone), want);
        Bytes inPlace = message;
        uint32_t produced = 0;
        // The same path in place, in and out over one buffer, must give the same bytes as out of
        // place.
        ASSERT_EQ(cipher->Process(direction, {inPlace.data(), length}, {ivOrNone.data(), ivOrNone.size()},
                                  {inPlace.data(), length}, &produced),
                  CM_OK);
        EXPECT_EQ(inPlace, want);
      }
    }
  }
}

// The name generator produces test names such as Paths/CipherTest.Keys/AesNi.
INSTANTIATE_TEST_SUITE_P(Paths, CipherTest, ::testing::ValuesIn(kPaths),
                         [](const auto& param) { return PathName(param.param); });

}  // namespace
}  // namespace cm::symmetric
