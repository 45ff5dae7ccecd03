// The cipher entry points: creation and size negotiation, the key container, comparison,
// information selectors and handle validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "random/random_object.h"
#include "symmetric/cipher.h"
#include "symmetric/cipher_entry.h"
#include "tests/common/evp_vectors.h"
#include "tests/common/module_fixture.h"
#include "tests/common/module_objects.h"
#include "tests/common/user_mode_table.h"

namespace cm::symmetric {
namespace {

using ferro_test::Table;  // the entry points as a client calls them, behind their guards


using Bytes = std::vector<uint8_t>;

// Fills bytes seed, seed + 1, and so on, wrapping past 255 through the cast; Key(16) is 1 to 16.
Bytes Key(size_t length, uint8_t seed = 1) {
  Bytes key(length);
  for (size_t i = 0; i < length; ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

// Creates an AES context in two steps, a size query with null buffer and handle and then the real
// call, and destroys it on leaving scope; an empty key makes a context without a key.
class Context {
 public:
  Context(uint32_t mode, uint32_t bits, const Bytes& key) {
    uint32_t size = 0;
    EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, mode, bits, nullptr, 0, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    buffer_.resize(size);
    EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, mode, bits, key.empty() ? nullptr : key.data(),
                           static_cast<uint32_t>(key.size()), buffer_.data(), &size, &handle_),
              CM_OK);
  }
  ~Context() {
    // The result is ignored, so a test may already have destroyed the handle.
    if (handle_ != nullptr) Table().CipherDestroy(handle_);
  }
  CM_HANDLE handle() const { return handle_; }
  Bytes& buffer() { return buffer_; }

 private:
  Bytes buffer_;
  CM_HANDLE handle_ = nullptr;
};

class CipherEntryTest : public ferro_test::InitializedModule {};

TEST_F(CipherEntryTest, Create) {
  // 9 is a sentinel that every refused call below must leave in place.
  uint32_t size = 9;
  // Algorithm 1 and mode 4 are deliberately not valid ones.
  EXPECT_EQ(Table().CipherCreate(1, CM_CIPHER_MODE_CBC, 128, nullptr, 0, nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, 4, 128, nullptr, 0, nullptr, &size, nullptr), CM_E_INVALID_ARGUMENT);
  // The 192-bit CBC variant fails the lookup just like the unknown algorithm and mode.
  EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 192, nullptr, 0, nullptr, &size, nullptr),
            CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(size, 9u);  // no size reported for an unknown variant
  EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 0, nullptr, nullptr, nullptr),
            CM_E_INVALID_ARGUMENT);
  // From here on, size holds the required context size.
  ASSERT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 0, nullptr, &size, nullptr),
            CM_E_BUFFER_TOO_SMALL);

  // Eight spare bytes filled with 0xEE show any write past the context or before a failed argument
  // check.
  Bytes buffer(size + 8, 0xEE);
  CM_HANDLE handle = nullptr;
  // One byte short: refused, with the required size written back.
  uint32_t shortSize = size - 1;
  EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 0, buffer.data(), &shortSize, &handle),
            CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortSize, size);
  // A buffer but no handle pointer is refused before the buffer is touched, which the next line
  // checks.
  EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 0, buffer.data(), &size, nullptr),
            CM_E_INVALID_ARGUMENT);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));

  const Bytes key16 = Key(16);
  EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 16, buffer.data(), &size, &handle),
            CM_E_INVALID_ARGUMENT);
  // A 16-byte key for the 256-bit variant is refused, and handle stays null.
  uint32_t size256 = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(
      Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 256, key16.data(), 16, buffer.data(), &size256, &handle),
      CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Table().CipherClearKey(buffer.data()), CM_E_INVALID_ARGUMENT);  // no context was left behind

  // A larger buffer is accepted, and the reported size drops to the bytes actually used.
  uint32_t large = static_cast<uint32_t>(buffer.size());
  ASSERT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, key16.data(), 16, buffer.data(), &large, &handle),
            CM_OK);
  EXPECT_EQ(large, size);
  EXPECT_EQ(handle, buffer.data());
  EXPECT_TRUE(std::all_of(buffer.begin() + size, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(Table().CipherDestroy(handle), CM_OK);
  // Destroy zeroes exactly the context's bytes and leaves the spare ones alone.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + size, [](uint8_t b) { return b == 0; }));
  // A wiped buffer no longer validates.
  EXPECT_EQ(Table().CipherDestroy(handle), CM_E_INVALID_ARGUMENT);
}

TEST_F(CipherEntryTest, EncryptDecryptAndKeylessContexts) {
  // NIST SP 800-38A F.2.1, CBC-AES128 first block.
  Context cbc(CM_CIPHER_MODE_CBC, 128, ferro_test::Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  const Bytes iv = ferro_test::Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plaintext = ferro_test::Hex("6bc1bee22e409f96e93d7e117393172a");
  Bytes out(16);
  // One byte short of the 16-byte block.
  uint32_t length = 15;
  EXPECT_EQ(Table().CipherEncrypt(cbc.handle(), plaintext.data(), 16, iv.data(), 16, out.data(), &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(Table().CipherEncrypt(cbc.handle(), plaintext.data(), 16, iv.data(), 16, out.data(), nullptr), CM_E_INVALID_ARGUMENT);
  ASSERT_EQ(Table().CipherEncrypt(cbc.handle(), plaintext.data(), 16, iv.data(), 16, out.data(), &length), CM_OK);
  EXPECT_EQ(out, ferro_test::Hex("7649abac8119b246cee98e9b12e9197d"));
  // Decrypts in place, with out as both input and output.
  ASSERT_EQ(Table().CipherDecrypt(cbc.handle(), out.data(), 16, iv.data(), 16, out.data(), &length), CM_OK);
  EXPECT_EQ(out, plaintext);

  Context keyless(CM_CIPHER_MODE_CBC, 128, {});
  // 200 serves as both the capacity and a sentinel for the failed export.
  uint32_t blobLength = 200, value = 0;
  Bytes blob(200);
  EXPECT_EQ(Table().CipherEncrypt(keyless.handle(), plaintext.data(), 16, iv.data(), 16, out.data(), &length), CM_E_INVALID_STATE);
  // Export without a key fails before the capacity is rewritten.
  EXPECT_EQ(Table().CipherExportKey(keyless.handle(), blob.data(), &blobLength), CM_E_INVALID_STATE);
  EXPECT_EQ(blobLength, 200u);
  // Information queries need no key.
  EXPECT_EQ(Table().CipherGetInfo(keyless.handle(), CM_CIPHER_INFO_MODE, &value), CM_OK);
  EXPECT_EQ(value, uint32_t{CM_CIPHER_MODE_CBC});
  const Bytes key = Key(16);
  EXPECT_EQ(Table().CipherSetKey(keyless.handle(), key.data(), 15), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().CipherSetKey(keyless.handle(), nullptr, 16), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().CipherSetKey(keyless.handle(), key.data(), 16), CM_OK);
  Bytes readBack(16);
  uint32_t keyLength = 16;
  EXPECT_EQ(Table().CipherGetKey(keyless.handle(), readBack.data(), &keyLength), CM_OK);
  EXPECT_EQ(readBack, key);
  EXPECT_EQ(Table().CipherClearKey(keyless.handle()), CM_OK);
  EXPECT_EQ(Table().CipherGetKey(keyless.handle(), readBack.data(), &keyLength), CM_E_INVALID_STATE);
  keyLength = 3;
  // Capacity 3 is checked ahead of the key state: the needed 16 is reported even though no key is
  // set.
  EXPECT_EQ(Table().CipherGetKey(keyless.handle(), readBack.data(), &keyLength), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(keyLength, 16u);
  EXPECT_EQ(Table().CipherGetKey(keyless.handle(), readBack.data(), nullptr), CM_E_INVALID_ARGUMENT);
}

TEST_F(CipherEntryTest, KeyContainer) {
  const struct {
    // blobLength is keyLength plus 44 in each row; XTS keys are twice as long as the bit count
    // alone needs, 32 bytes for 128 bits.
    uint32_t mode, bits, keyLength, blobLength;
  } variants[] = {{CM_CIPHER_MODE_CBC, 128, 16, 60},
                  {CM_CIPHER_MODE_CBC, 256, 32, 76},
                  {CM_CIPHER_MODE_XTS, 128, 32, 76},
                  {CM_CIPHER_MODE_XTS, 256, 64, 108},
                  {CM_CIPHER_MODE_CFB8, 128, 16, 60}};
  for (const auto& v : variants) {
    // Labels failures with mode times 1000 plus bits.
    SCOPED_TRACE(v.mode * 1000 + v.bits);
    Context original(v.mode, v.bits, Key(v.keyLength, 40));
    uint32_t blobLength = 0;
    // A size query with a null blob.
    EXPECT_EQ(Table().CipherExportKey(original.handle(), nullptr, &blobLength), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(blobLength, v.blobLength);
    Bytes blob(blobLength);
    ASSERT_EQ(Table().CipherExportKey(original.handle(), blob.data(), &blobLength), CM_OK);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), Bytes({'Q', 'X', 'C', 'M', 'S', 'M', 'C', 'H'}));
    EXPECT_EQ(Bytes(blob.end() - 8, blob.end()), Bytes({'Q', 'X', 'C', 'M', 'S', 'M', 'C', 'F'}));
    // The low bytes of the header-length word 36 and the version word 2.
    EXPECT_EQ(blob[11], 36);  // big-endian words
    EXPECT_EQ(blob[15], 2);

    uint32_t algorithm = 0, mode = 0, bits = 0, keyLength = 0;
    ASSERT_EQ(Table().CipherKeyBlobGetInfo(blob.data(), blobLength, &algorithm, &mode, &bits, &keyLength), CM_OK);
    EXPECT_EQ(algorithm, uint32_t{CM_CIPHER_ALG_AES});
    EXPECT_EQ(mode, v.mode);
    EXPECT_EQ(bits, v.bits);
    EXPECT_EQ(keyLength, v.keyLength);
    // At least one output pointer is required.
    EXPECT_EQ(Table().CipherKeyBlobGetInfo(blob.data(), blobLength, nullptr, nullptr, nullptr, nullptr), CM_E_INVALID_ARGUMENT);

    uint32_t size = 0;
    EXPECT_EQ(Table().CipherImportKey(blob.data(), blobLength, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    Bytes buffer(size);
    CM_HANDLE imported = nullptr;
    Bytes padded = blob;
    padded.push_back(0x77);  // bytes beyond the total length are ignored
    ASSERT_EQ(Table().CipherImportKey(padded.data(), blobLength + 1, buffer.data(), &size, &imported), CM_OK);
    // The imported context compares equal to the one that exported it.
    EXPECT_EQ(Table().CipherCompare(original.handle(), imported), 0);
    EXPECT_EQ(Table().CipherDestroy(imported), CM_OK);
  }

  Context cbc(CM_CIPHER_MODE_CBC, 128, Key(16));
  uint32_t blobLength = 60;
  Bytes blob(60);
  ASSERT_EQ(Table().CipherExportKey(cbc.handle(), blob.data(), &blobLength), CM_OK);
  // Each damaged container must fail both parsing and import.
  auto rejected = [&](Bytes damaged, uint32_t length) {
    uint32_t algorithm = 0, size = 1000;
    Bytes buffer(1000);
    CM_HANDLE h = nullptr;
    EXPECT_EQ(Table().CipherKeyBlobGetInfo(damaged.data(), length, &algorithm, nullptr, nullptr, nullptr), CM_E_INVALID_ARGUMENT);
    EXPECT_EQ(Table().CipherImportKey(damaged.data(), length, buffer.data(), &size, &h), CM_E_INVALID_ARGUMENT);
  };
  rejected(blob, 59);  // one byte short
  Bytes damaged = blob;
  damaged[15] = 1;  // version 1
  rejected(damaged, 60);
  damaged = blob;
  damaged[11] = 35;  // header length 35
  rejected(damaged, 60);
  damaged = blob;
  damaged[59] ^= 1;  // trailer magic
  rejected(damaged, 60);
  damaged = blob;
  damaged[0] = 'X';  // magic
  rejected(damaged, 60);
  damaged = blob;
  // The low key-length byte 0xFF makes 255, and 255 + 44 exceeds the total of 60.
  damaged[35] = 0xFF;  // key length beyond the container
  rejected(damaged, 60);
  damaged = blob;
  // 0xFFFFFFE4 plus 44 is 4294967312 in the parser's 64-bit sums, so it cannot match the total of
  // 60.
  damaged[32] = 0xFF;  // a key length that wraps around in 32 bits
  damaged[33] = 0xFF;
  damaged[34] = 0xFF;
  damaged[35] = 0xE4;
  rejected(damaged, 60);
  damaged = blob;
  damaged[31] = 24;  // a key length the variant does not take: valid container, failed import
  damaged[35] = 24;
  uint32_t size = 1000;
  Bytes buffer(1000);
  CM_HANDLE h = nullptr;
  EXPECT_EQ(Table().CipherImportKey(damaged.data(), 60, buffer.data(), &size, &h), CM_E_INVALID_ARGUMENT);
}

// An XTS key whose data key equals its tweak key is refused wherever a key enters. A key that
// differs in one bit of one half is taken; a refused CipherSetKey leaves the context keyless.
TEST_F(CipherEntryTest, XtsKeysWithEqualHalvesAreRefused) {
  for (const uint32_t bits : {128u, 256u}) {
    SCOPED_TRACE(bits);
    // An XTS key is two halves of bits/8 bytes each: 32 bytes for 128 bits, 64 for 256.
    const uint32_t length = bits / 4;
    Bytes equal = Key(length / 2, 60);
    // Appending the first half to itself gives a key with two equal halves.
    equal.insert(equal.end(), equal.begin(), equal.end());
    Bytes nearlyEqual = equal;
    // Flips one bit in the last byte, which lies in the second half.
    nearlyEqual[length - 1] ^= 0x01;

    uint32_t size = 0;
    ASSERT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, bits, nullptr, 0, nullptr, &size, nullptr),
              CM_E_BUFFER_TOO_SMALL);
    Bytes buffer(size, 0xAB);
    CM_HANDLE h = nullptr;
    EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, bits, equal.data(), length, buffer.data(), &size, &h),
              CM_E_INVALID_ARGUMENT);
    // size still holds the required size, and the failed creation has zeroed that whole buffer
    // over its 0xAB fill.
    EXPECT_EQ(buffer, Bytes(size, 0));  // no context, no key left behind

    // The container itself is well formed; the key inside it is what import refuses.
    Context exporter(CM_CIPHER_MODE_XTS, bits, nearlyEqual);
    // The key length plus the 44-byte container overhead.
    uint32_t blobLength = length + 44;
    Bytes blob(blobLength);
    ASSERT_EQ(Table().CipherExportKey(exporter.handle(), blob.data(), &blobLength), CM_OK);
    // Offset 36 + length - 1 is the key's last byte inside the container; flipping it back turns
    // the exported key into the equal-halves key.
    blob[36 + length - 1] ^= 0x01;
    uint32_t mode = 0;
    // The container still parses.
    EXPECT_EQ(Table().CipherKeyBlobGetInfo(blob.data(), blobLength, nullptr, &mode, nullptr, nullptr), CM_OK);
    EXPECT_EQ(Table().CipherImportKey(blob.data(), blobLength, buffer.data(), &size, &h), CM_E_INVALID_ARGUMENT);

    // Starts with a key, so the missing key after the refused set below comes from that refusal.
    Context keyed(CM_CIPHER_MODE_XTS, bits, Key(length, 3));
    EXPECT_EQ(Table().CipherSetKey(keyed.handle(), equal.data(), length), CM_E_INVALID_ARGUMENT);
    Bytes readBack(length);
    uint32_t keyLength = length;
    EXPECT_EQ(Table().CipherGetKey(keyed.handle(), readBack.data(), &keyLength), CM_E_INVALID_STATE);
    EXPECT_EQ(Table().CipherSetKey(keyed.handle(), nearlyEqual.data(), length), CM_OK);
    EXPECT_EQ(Table().CipherGetKey(keyed.handle(), readBack.data(), &keyLength), CM_OK);
    EXPECT_EQ(readBack, nearlyEqual);
  }
}

// CipherGenerateKey hands out no key the module would refuse: a drawn XTS key with equal
// halves is wiped and answered with CM_E_FAILED (the caller calls again for a new draw).
TEST_F(CipherEntryTest, GeneratedXtsKeysWithEqualHalvesAreWithheld) {
  const struct {
    uint32_t mode, bits;
    bool equalHalves;
    CM_RESULT expected;
  } cases[] = {
      {CM_CIPHER_MODE_XTS, 128, true, CM_E_FAILED}, {CM_CIPHER_MODE_XTS, 256, true, CM_E_FAILED},
      {CM_CIPHER_MODE_XTS, 128, false, CM_OK},      {CM_CIPHER_MODE_ECB, 256, true, CM_OK},
      {CM_CIPHER_MODE_CBC, 256, true, CM_OK},
  };
  // Only the XTS rows with equal halves expect refusal; ECB and CBC take 256-bit keys with equal
  // halves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode * 1000 + c.bits + (c.equalHalves ? 1 : 0));
    // Calls the check directly on a chosen key instead of a key drawn from a generator.
    const CipherFactory* factory = FindCipherFactory(CM_CIPHER_ALG_AES, c.mode, c.bits);
    ASSERT_NE(factory, nullptr);
    const uint32_t length = factory->traits.keyLength;
    Bytes key = Key(length, 70);
    // Copies the first half over the second.
    if (c.equalHalves) std::copy(key.begin(), key.begin() + length / 2, key.begin() + length / 2);
    const Bytes drawn = key;
    EXPECT_EQ(CheckGeneratedKey(factory->traits, {key.data(), key.size()}), c.expected);
    // A refused key is zeroed in place; an accepted one is left exactly as drawn.
    EXPECT_EQ(key, c.expected == CM_OK ? drawn : Bytes(length, 0));
  }
}

TEST_F(CipherEntryTest, CompareAndInfo) {
  Context ecb(CM_CIPHER_MODE_ECB, 128, Key(16)), cbc(CM_CIPHER_MODE_CBC, 128, Key(16)),
      cbc2(CM_CIPHER_MODE_CBC, 128, Key(16)), xts(CM_CIPHER_MODE_XTS, 256, Key(64));
  // Same key but different modes: unequal.
  EXPECT_EQ(Table().CipherCompare(ecb.handle(), cbc.handle()), 1);
  // Same mode, bits and key: equal.
  EXPECT_EQ(Table().CipherCompare(cbc.handle(), cbc2.handle()), 0);
  EXPECT_EQ(Table().CipherCompare(cbc.handle(), nullptr), CM_E_INVALID_ARGUMENT);

  uint32_t value = 0;
  const struct {
    uint32_t selector, cbcValue, xtsValue;
  } selectors[] = {{CM_CIPHER_INFO_DATA_MIN_LENGTH, 16, 16},
                   {CM_CIPHER_INFO_DATA_GRANULARITY, 16, 1},
                   {CM_CIPHER_INFO_IV_MAX_LENGTH, 16, 16},
                   {CM_CIPHER_INFO_ALGORITHM, CM_CIPHER_ALG_AES, CM_CIPHER_ALG_AES},
                   {CM_CIPHER_INFO_MODE, CM_CIPHER_MODE_CBC, CM_CIPHER_MODE_XTS},
                   {CM_CIPHER_INFO_KEY_BITS, 128, 256},
                   {CM_CIPHER_INFO_DATA_MAX_LENGTH, 0, 16777216},
                   {CM_CIPHER_INFO_IV_MIN_LENGTH, 16, 1}};
  // Each selector is read from a CBC-128 and an XTS-256 context; XTS-256 reports 256 key bits
  // although its key is 64 bytes.
  for (const auto& s : selectors) {
    ASSERT_EQ(Table().CipherGetInfo(cbc.handle(), s.selector, &value), CM_OK);
    EXPECT_EQ(value, s.cbcValue) << s.selector;
    ASSERT_EQ(Table().CipherGetInfo(xts.handle(), s.selector, &value), CM_OK);
    EXPECT_EQ(value, s.xtsValue) << s.selector;
  }
  EXPECT_EQ(Table().CipherGetInfo(cbc.handle(), 0, &value), CM_E_INVALID_ARGUMENT);  // 0 and 4: not selectors
  EXPECT_EQ(Table().CipherGetInfo(cbc.handle(), 4, &value), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().CipherGetInfo(cbc.handle(), CM_CIPHER_INFO_DATA_MIN_LENGTH, nullptr), CM_E_INVALID_ARGUMENT);
}

TEST_F(CipherEntryTest, HandlesThatAreNotLiveContexts) {
  Context cbc(CM_CIPHER_MODE_CBC, 128, Key(16));
  // A byte-for-byte copy at another address is refused by every call below, so a context validates
  // only where it was sealed.
  Bytes moved = cbc.buffer();
  uint32_t value = 0, length = 16;
  Bytes data(16);
  EXPECT_EQ(Table().CipherGetInfo(moved.data(), CM_CIPHER_INFO_DATA_MIN_LENGTH, &value), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().CipherEncrypt(moved.data(), data.data(), 16, data.data(), 16, data.data(), &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().CipherDestroy(moved.data()), CM_E_INVALID_ARGUMENT);
  // Header words, the object's dispatch word and the trailing tag.
  for (size_t offset : {size_t{0}, size_t{4}, size_t{8}, size_t{16}, size_t{24}, size_t{32}, cbc.buffer().size() - 1}) {
    // Flips one bit at each offset and restores it before the next. In the 32-byte header layout,
    // 16 is the object pointer, 24 the trailer pointer and 32 the object's first byte.
    cbc.buffer()[offset] ^= 0x40;
    EXPECT_EQ(Table().CipherGetInfo(cbc.handle(), CM_CIPHER_INFO_DATA_MIN_LENGTH, &value), CM_E_INVALID_ARGUMENT) << offset;
    cbc.buffer()[offset] ^= 0x40;
  }
  // The restores leave the context valid again.
  EXPECT_EQ(Table().CipherGetInfo(cbc.handle(), CM_CIPHER_INFO_DATA_MIN_LENGTH, &value), CM_OK);
}

TEST_F(CipherEntryTest, ErrorStateLeavesOnlyDestroy) {
  Context cbc(CM_CIPHER_MODE_CBC, 128, Key(16));
  // From here only Destroy still succeeds through Table; the other calls, even a size query,
  // answer CM_E_MODULE_ERROR.
  core::ModuleEnterErrorState();
  uint32_t value = 0, size = 0;
  EXPECT_EQ(Table().CipherGetInfo(cbc.handle(), CM_CIPHER_INFO_DATA_MIN_LENGTH, &value), CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 0, nullptr, &size, nullptr),
            CM_E_MODULE_ERROR);
  EXPECT_EQ(Table().CipherClearKey(cbc.handle()), CM_E_MODULE_ERROR);
  // The Context destructor then calls Destroy again and ignores its result.
  EXPECT_EQ(Table().CipherDestroy(cbc.handle()), CM_OK);
}

// Keys drawn from a generator: CTR_DRBG with AES-128 in test form (the module's mode at start).
TEST_F(CipherEntryTest, GenerateKey) {
  ferro_test::Generator generator(random::RandomCreate, random::RandomDestroy, CM_DRBG_CTR_AES, 128, Key(32, 9));
  ASSERT_EQ(generator.query(), CM_E_BUFFER_TOO_SMALL);
  ASSERT_EQ(generator.result(), CM_OK);
  const CM_HANDLE drbg = generator.handle();

  // keyLength 0 turns the first call into a size query: 64 bytes for XTS with 256 bits.
  Bytes key(64, 0);
  uint32_t keyLength = 0;
  EXPECT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, drbg, key.data(), &keyLength),
            CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(keyLength, 64u);
  EXPECT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, drbg, key.data(), nullptr),
            CM_E_INVALID_ARGUMENT);
  // Mode 4 is deliberately not a valid one.
  EXPECT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, 4, 256, drbg, key.data(), &keyLength), CM_E_INVALID_ARGUMENT);
  // keyLength now holds 64, so the size check passes and the null generator is what fails.
  EXPECT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, nullptr, key.data(), &keyLength),
            CM_E_INVALID_ARGUMENT);
  ASSERT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, drbg, key.data(), &keyLength), CM_OK);
  EXPECT_EQ(keyLength, 64u);
  EXPECT_NE(key, Bytes(64, 0));
  Bytes second(64);
  ASSERT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, drbg, second.data(), &keyLength), CM_OK);
  // Two draws from the same generator differ.
  EXPECT_NE(second, key);
  // A context accepts the generated XTS key.
  Context xts(CM_CIPHER_MODE_XTS, 256, key);
  EXPECT_NE(xts.handle(), nullptr);

  // A generator that needs a reseed passes its answer on.
  random::DrbgState* state = random::testing::StateOf(drbg);
  ASSERT_NE(state, nullptr);
  // Sets the counter one below the interval, so the next draw succeeds and the one after is
  // refused.
  state->reseedCounter = random::kDrbgReseedInterval - 1;
  keyLength = 16;
  // The last draw before a reseed.
  EXPECT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, drbg, key.data(), &keyLength), CM_OK);
  EXPECT_EQ(Table().CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, drbg, key.data(), &keyLength),
            CM_E_RESEED_REQUIRED);
  EXPECT_EQ(generator.Destroy(), CM_OK);
}

}  // namespace
}  // namespace cm::symmetric
