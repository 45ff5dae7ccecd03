/*
 * Defines the service families a damage sweep runs: digests, MACs, ciphers, random generators, RSA
 * keys and EC keys. Each family overrides DamageFamily. Variants and VariantName enumerate its
 * kinds. Prepare(variant) records the kind and builds what Create needs. Create and Ready make and
 * prime an object in the caller's buffer. Call(i) runs the i-th name of Calls on a handle, with
 * arguments drawn through an Arguments object. Forged, where overridden, compares an object's
 * bytes with a pristine copy. The factory functions at the end bind each family to an export
 * table, and every call goes through that table's entry points.
 */
#include "tests/common/damage_families.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/context_buffer.h"
#include "rsa/rsa_key.h"
#include "tests/common/leak_check.h"
#include "tests/common/module_objects.h"
#include "tests/common/test_inputs.h"

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A 32-bit length word in a block of its own, so that a write past it is caught too.
std::unique_ptr<uint32_t> LengthWord(size_t length) { return std::make_unique<uint32_t>(static_cast<uint32_t>(length)); }

// An output block of `length` bytes as the entry points take it: the address (maybe null) and
// the length word.
struct Out {
  // The block comes from a.Output(bytes) and a.At; the length word starts at the same byte count,
  // so a well-formed call sees matching address and length. Members initialise in declaration
  // order (size, data, length), and each reads only the constructor's arguments.
  Out(Arguments& a, size_t bytes) : size(bytes), data(a.At(a.Output(bytes), bytes)), length(LengthWord(bytes)) {}
  size_t size;
  uint8_t* data;
  // Owned here so the word lives until the entry point returns, for those entry points that take
  // the length by pointer.
  std::unique_ptr<uint32_t> length;
};

// --- digests and MACs ----------------------------------------------------------------------

struct DigestKind {
  // Passed unchanged to DigestCreate or MacCreate; bits also sets the default output size, bits /
  // 8.
  int32_t family, bits;
};
// Variant v of Digests uses row v; Macs uses only rows 0 to 4, so the SHA-1 and SHA-2 rows must
// stay first.
constexpr DigestKind kDigests[] = {
    {CM_DIGEST_FAMILY_SHA1, 160}, {CM_DIGEST_FAMILY_SHA2, 224}, {CM_DIGEST_FAMILY_SHA2, 256},
    {CM_DIGEST_FAMILY_SHA2, 384}, {CM_DIGEST_FAMILY_SHA2, 512}, {CM_DIGEST_FAMILY_SHA3, 224},
    {CM_DIGEST_FAMILY_SHA3, 256}, {CM_DIGEST_FAMILY_SHA3, 384}, {CM_DIGEST_FAMILY_SHA3, 512},
};
// The count is tied to the row order above: moving a SHA-3 row into the first five would offer
// HMAC over it.
constexpr size_t kMacDigests = 5;  // the SHA-1 and SHA-2 rows: HMAC is not offered over SHA-3

// Builds the variant label: family value f with 256 bits under "digest" gives "digest f/256".
std::string KindName(const char* family, int64_t a, int64_t b) {
  return std::string(family) + " " + std::to_string(a) + "/" + std::to_string(b);
}

// One variant per kDigests row. Create builds a digest of that kind, Ready feeds it three bytes,
// and Call runs the calls named in Calls by index.
class Digests final : public DamageFamily {
 public:
  using DamageFamily::DamageFamily;
  // Nine variants, one per kDigests row.
  size_t Variants() const override { return std::size(kDigests); }
  std::string VariantName(size_t v) const override { return KindName("digest", kDigests[v].family, kDigests[v].bits); }
  // Create reads kind_, so it builds the kind chosen by the last Prepare; before any Prepare kind_
  // is all zeros.
  CM_RESULT Prepare(size_t variant) override {
    kind_ = kDigests[variant];
    return CM_OK;
  }
  // Index i here names case i of Call. The last name falls to the default case, so a new call
  // needs both a name and a case in the same place.
  const std::vector<const char*>& Calls() const override {
    static const std::vector<const char*> names = {"DigestReset", "DigestUpdate", "DigestFinal", "DigestGetInfo",
                                                   "DigestDestroy"};
    return names;
  }
  // The second handle is unused by this family; only Ciphers compares against a peer.
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, Arguments& a) override {
    switch (call) {
      case 0: return t_.DigestReset(handle);
      case 1: {
        // The well-formed input is 300 bytes of pattern 1; Len passes the size of whatever bytes
        // the Arguments object hands back.
        const Bytes data = a.Input(Pattern(300, 1), 300);
        return t_.DigestUpdate(handle, a.At(data), Len(data));
      }
      case 2: {
        // The well-formed output size is the digest length, bits / 8: SHA-256 gives 32 bytes,
        // SHA-512 gives 64, and 72 lies past every row.
        const Out out(a, a.Number(kind_.bits / 8, 0, 72));
        return t_.DigestFinal(handle, out.data, static_cast<int32_t>(out.size));
      }
      case 3: {
        // A heap block of its own, like LengthWord, so a write past the value lands outside the
        // allocation.
        const auto value = std::make_unique<int32_t>();
        return t_.DigestGetInfo(handle, static_cast<int32_t>(a.Number(CM_DIGEST_INFO_BITS, 0, 4)), value.get());
      }
      // The default catches call 4 (DigestDestroy) and any higher index.
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return t_.DigestDestroy(handle); }

 protected:
  // Buffer, size and handle pass straight through; only family and bits come from the prepared
  // kind.
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    return t_.DigestCreate(kind_.family, kind_.bits, buffer, size, handle);
  }
  // Puts three bytes into the new object, so the calls start on a digest that has absorbed input
  // rather than a fresh one.
  CM_RESULT Ready(CM_HANDLE handle) override { return t_.DigestUpdate(handle, "abc", 3); }

 private:
  DigestKind kind_{};
};

// HMAC over the first kMacDigests rows of kDigests. Create keys each object with a 20-byte
// pattern, and Ready feeds five bytes.
class Macs final : public DamageFamily {
 public:
  using DamageFamily::DamageFamily;
  // Five variants: SHA-1 and the four SHA-2 sizes.
  size_t Variants() const override { return kMacDigests; }
  std::string VariantName(size_t v) const override { return KindName("hmac", kDigests[v].family, kDigests[v].bits); }
  CM_RESULT Prepare(size_t variant) override {
    kind_ = kDigests[variant];
    return CM_OK;
  }
  const std::vector<const char*>& Calls() const override {
    // "MacInit restart" is case 1, which re-initialises with a null key of length 0.
    static const std::vector<const char*> names = {"MacInit",    "MacInit restart", "MacUpdate", "MacFinal",
                                                   "MacGetInfo", "MacDerivePbkdf2", "MacDestroy"};
    return names;
  }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, Arguments& a) override {
    switch (call) {
      case 0: {
        // A key longer than a block, which the object hashes first.
        const Bytes key = a.Input(Pattern(200, 4), 200);
        // The key's size is passed as a signed 32-bit length, as the MacInit signature takes it.
        return t_.MacInit(handle, a.At(key), static_cast<int32_t>(key.size()));
      }
      // Null key and zero length, with no other argument drawn from the Arguments object.
      case 1: return t_.MacInit(handle, nullptr, 0);
      case 2: {
        const Bytes data = a.Input(Pattern(300, 2), 300);
        return t_.MacUpdate(handle, a.At(data), Len(data));
      }
      case 3: {
        // Same sizing as DigestFinal: the well-formed output is bits / 8 bytes.
        const Out out(a, a.Number(kind_.bits / 8, 0, 72));
        return t_.MacFinal(handle, out.data, static_cast<int32_t>(out.size));
      }
      case 4: {
        const auto value = std::make_unique<uint32_t>();
        return t_.MacGetInfo(handle, static_cast<int32_t>(a.Number(CM_MAC_INFO_BITS, 0, 4)), value.get());
      }
      case 5: {
        // Password and salt default to 8 and 4 pattern bytes.
        const Bytes password = a.Input(Pattern(8, 5), 80), salt = a.Input(Pattern(4, 6), 40);
        // The well-formed count is 2 iterations; the drawn value may be as low as -1.
        const auto iterations = static_cast<int32_t>(a.Number(2, -1, 3));
        // A negative length is refused; the block then has no bytes at all.
        const auto outLength = static_cast<int32_t>(a.Number(kind_.bits / 8 + 5, -1, 100));
        // Each address is taken in its own statement because function arguments are evaluated in
        // unspecified order; this fixes the order in which the Arguments object is consulted.
        const auto* const passwordAt = reinterpret_cast<const char*>(a.At(password));
        const uint8_t* const saltAt = a.At(salt);
        // With SHA-256 the well-formed request is 32 + 5 = 37 bytes. A drawn -1 gives a 0-byte
        // block, while the raw -1 is still what MacDerivePbkdf2 receives.
        const Out out(a, outLength > 0 ? static_cast<size_t>(outLength) : 0);
        return t_.MacDerivePbkdf2(handle, passwordAt, static_cast<int32_t>(password.size()), saltAt,
                                  static_cast<int32_t>(salt.size()), iterations, out.data, outLength);
      }
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return t_.MacDestroy(handle); }

 protected:
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    const Bytes key = Pattern(20, 3);
    // The key length 20 matches the Pattern(20, 3) built just above.
    return t_.MacCreate(kind_.family, 0, kind_.bits, key.data(), 20, buffer, size, handle);
  }
  // Five bytes absorbed after creation, so the calls start on a keyed MAC with data in it.
  CM_RESULT Ready(CM_HANDLE handle) override { return t_.MacUpdate(handle, "abcde", 5); }

 private:
  DigestKind kind_{};
};

// --- ciphers -------------------------------------------------------------------------------

struct CipherKind {
  // keyLength is bytes of key material: bits / 8, except for XTS, which takes two keys (128 bits
  // gives 32 bytes). ECB rows carry no IV.
  uint32_t mode, bits, keyLength, ivLength;
};
// Ten AES variants: five modes, each at 128 and 256 bits.
constexpr CipherKind kCiphers[] = {
    {CM_CIPHER_MODE_ECB, 128, 16, 0},     {CM_CIPHER_MODE_ECB, 256, 32, 0},     {CM_CIPHER_MODE_CBC, 128, 16, 16},
    {CM_CIPHER_MODE_CBC, 256, 32, 16},    {CM_CIPHER_MODE_CFB128, 128, 16, 16}, {CM_CIPHER_MODE_CFB128, 256, 32, 16},
    {CM_CIPHER_MODE_CFB8, 128, 16, 16},   {CM_CIPHER_MODE_CFB8, 256, 32, 16},   {CM_CIPHER_MODE_XTS, 128, 32, 16},
    {CM_CIPHER_MODE_XTS, 256, 64, 16},
};

// One AES object per kCiphers row. Calls 5 and 6 also use the peer handle, comparing in both
// argument orders.
class Ciphers final : public DamageFamily {
 public:
  using DamageFamily::DamageFamily;
  size_t Variants() const override { return std::size(kCiphers); }
  std::string VariantName(size_t v) const override { return KindName("cipher", kCiphers[v].mode, kCiphers[v].bits); }
  CM_RESULT Prepare(size_t variant) override {
    kind_ = kCiphers[variant];
    return CM_OK;
  }
  const std::vector<const char*>& Calls() const override {
    static const std::vector<const char*> names = {
        "CipherEncrypt", "CipherDecrypt",      "CipherSetKey",  "CipherGetKey",   "CipherExportKey",
        "CipherCompare", "CipherCompare peer", "CipherGetInfo", "CipherClearKey", "CipherDestroy"};
    return names;
  }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE peer, Arguments& a) override {
    switch (call) {
      case 0:
      case 1: {
        // The well-formed data is 64 bytes, a multiple of the AES block; the IV is ivLength bytes,
        // so it is empty for ECB.
        const Bytes data = a.Input(Pattern(64, 5), 80), iv = a.Input(Pattern(kind_.ivLength, 6), 20);
        // The well-formed output size is 64, equal to the input length.
        const size_t outSize = a.Number(64, 0, 96);
        uint8_t* const out = a.Output(outSize);
        const auto outLength = LengthWord(outSize);
        // Calls 0 and 1 share one body; the table member chosen decides the direction.
        const auto crypt = call == 0 ? t_.CipherEncrypt : t_.CipherDecrypt;
        const uint8_t* const in = a.At(data);
        const uint8_t* const ivAt = a.At(iv);
        // a.At(out, outSize) gives the address the cipher writes to, and outLength starts at
        // outSize.
        return crypt(handle, in, Len(data), ivAt, Len(iv), a.At(out, outSize), outLength.get());
      }
      case 2: {
        // The well-formed key is the kind's keyLength bytes of pattern 8.
        const Bytes key = a.Input(Pattern(kind_.keyLength, 8), 70);
        return t_.CipherSetKey(handle, a.At(key), Len(key));
      }
      case 3:
      case 4: {
        // GetKey's well-formed size is keyLength; ExportKey's is keyLength + 44 (AES-128 ECB: 16 +
        // 44 = 60).
        const Out out(a, call == 3 ? a.Number(kind_.keyLength, 0, 70) : a.Number(kind_.keyLength + 44, 0, 120));
        return call == 3 ? t_.CipherGetKey(handle, out.data, out.length.get())
                         : t_.CipherExportKey(handle, out.data, out.length.get());
      }
      // Compares the object under test first, then, in case 6, second.
      case 5: return t_.CipherCompare(handle, peer);
      case 6: return t_.CipherCompare(peer, handle);
      case 7: {
        const auto value = std::make_unique<uint32_t>();
        // The info selector is drawn through a.Number, with CM_CIPHER_INFO_MODE as the first value
        // it is given.
        return t_.CipherGetInfo(handle, static_cast<uint32_t>(a.Number(CM_CIPHER_INFO_MODE, 0, 10)), value.get());
      }
      case 8: return t_.CipherClearKey(handle);
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return t_.CipherDestroy(handle); }

 protected:
  // The key is built from pattern 7 at the kind's keyLength, so XTS rows get their double-length
  // key.
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    const Bytes key = Pattern(kind_.keyLength, 7);
    return t_.CipherCreate(CM_CIPHER_ALG_AES, kind_.mode, kind_.bits, key.data(), kind_.keyLength, buffer, size, handle);
  }

 private:
  CipherKind kind_{};
};

// --- generators ----------------------------------------------------------------------------

constexpr size_t kGeneratorKinds = std::size(kGeneratorVariants);

// The modes CipherGenerateKey may be asked for. Call 3 indexes this array with a drawn number in 0
// to 4.
constexpr uint32_t kKeyModes[] = {CM_CIPHER_MODE_ECB, CM_CIPHER_MODE_CBC, CM_CIPHER_MODE_CFB128, CM_CIPHER_MODE_XTS,
                                  CM_CIPHER_MODE_CFB8};

// Twice the generator rows. Variants below kGeneratorKinds run in test mode, the rest in
// operational mode, over the same row (v % kGeneratorKinds). With k rows, variant k + 1 is row 1
// in operational mode.
class Generators final : public DamageFamily {
 public:
  using DamageFamily::DamageFamily;
  size_t Variants() const override { return 2 * kGeneratorKinds; }
  std::string VariantName(size_t v) const override {
    const GeneratorVariant& kind = kGeneratorVariants[v % kGeneratorKinds];
    return KindName(v < kGeneratorKinds ? "test generator" : "operational generator", kind.type, kind.size);
  }
  // Sets the operating mode first, then fetches the row's parameters into parameters_. The first
  // failure is returned, and Create relies on parameters_ being filled.
  CM_RESULT Prepare(size_t variant) override {
    kind_ = kGeneratorVariants[variant % kGeneratorKinds];
    const CM_RESULT r = t_.ModuleSetAttribute(CM_ATTR_OPERATING_MODE,
                                              variant < kGeneratorKinds ? CM_MODE_TEST : CM_MODE_OPERATIONAL);
    return r != CM_OK ? r : t_.RandomGetParameters(kind_.type, kind_.size, &parameters_);
  }
  // Puts the module back in test mode after an operational variant.
  void Finish() override { t_.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST); }
  const std::vector<const char*>& Calls() const override {
    static const std::vector<const char*> names = {"RandomGenerate", "RandomReseed", "RandomGetInfo",
                                                   "CipherGenerateKey", "RandomDestroy"};
    return names;
  }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, Arguments& a) override {
    // Additional input is at most 16 bytes, or fewer when the generator allows fewer; a maximum of
    // 0 means none.
    const uint32_t adinLength = std::min<uint32_t>(16, parameters_.MaxAdditionalInputLength);
    switch (call) {
      case 0: {
        const Bytes adin = a.Input(Pattern(adinLength, 9), 64);
        // The well-formed request is 100 output bytes.
        const size_t outSize = a.Number(100, 0, 300);
        uint8_t* const out = a.Output(outSize);
        const auto remaining = std::make_unique<uint32_t>();
        const uint8_t* const adinAt = a.At(adin);
        uint8_t* const outAt = a.At(out, outSize);
        // Whether a remaining-count pointer is passed is itself drawn; the flag's default passes
        // null.
        return t_.RandomGenerate(handle, adinAt, Len(adin), static_cast<uint32_t>(outSize), outAt,
                                 a.Flag(false) ? remaining.get() : nullptr);
      }
      case 1: {
        // The well-formed reseed entropy is the generator's minimum entropy length.
        const Bytes entropy = a.Input(Pattern(parameters_.MinEntropyLength, 12), parameters_.MinEntropyLength + 80);
        const Bytes adin = a.Input(Pattern(adinLength, 9), 64);
        const uint8_t* const entropyAt = a.At(entropy);
        return t_.RandomReseed(handle, entropyAt, Len(entropy), a.At(adin), Len(adin));
      }
      case 2: {
        const auto value = std::make_unique<uint32_t>();
        return t_.RandomGetInfo(handle, static_cast<uint32_t>(a.Number(CM_DRBG_INFO_RESEED_COUNTER, 0, 13)),
                                value.get());
      }
      case 3: {
        // The mode is drawn as an index into kKeyModes, with 0 (ECB) as the first value offered.
        const uint32_t mode = kKeyModes[a.Number(0, 0, std::size(kKeyModes) - 1)];
        const size_t keySize = a.Number(32, 0, 70);
        uint8_t* const key = a.Output(keySize);
        const auto length = LengthWord(keySize);
        // Flag false gives 256 bits, and true gives 128.
        const uint32_t bits = a.Flag(false) ? 128 : 256;
        // The generator object under test is passed as the key's random source.
        return t_.CipherGenerateKey(CM_CIPHER_ALG_AES, mode, bits, handle, a.At(key, keySize), length.get());
      }
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return t_.RandomDestroy(handle); }

 protected:
  // From the variant's shortest inputs.
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    // Entropy and nonce are sized from parameters_, which Prepare filled for this row.
    const Bytes entropy = Pattern(parameters_.MinEntropyLength, 10), nonce = Pattern(parameters_.MinNonceLength, 11);
    // No personalisation string: null with length 0.
    return t_.RandomCreate(kind_.type, kind_.size, Ptr(entropy), Len(entropy), Ptr(nonce), Len(nonce), nullptr, 0,
                           buffer, size, handle);
  }
  CM_RESULT Ready(CM_HANDLE handle) override {
    uint8_t first[8];
    // Eight bytes generated once, so the calls start on a generator that has produced output.
    return t_.RandomGenerate(handle, nullptr, 0, sizeof(first), first, nullptr);
  }

 private:

  GeneratorVariant kind_{};
  // Filled by RandomGetParameters in Prepare; Call and Create read its lengths.
  DrbgParameters parameters_{};
};

// --- RSA keys -----------------------------------------------------------------------------

constexpr uint32_t kRsaBits = 1024, kRsaBytes = kRsaBits / 8;
// Variant v imports halves_[v], the fixed key pair exported in type kRsaHalves[v].
constexpr uint32_t kRsaHalves[] = {CM_RSA_EXPORT_CRT, CM_RSA_EXPORT_PUBLIC, CM_RSA_EXPORT_PRIVATE};
// The padding each call passes in the sweep: the key's OAEP default for its information, the
// default (0) for encryption and decryption, PSS for signatures.
constexpr uint32_t kRsaSweepPadding[] = {CM_RSA_PAD_OAEP, 0, 0, 0, 0, CM_RSA_PAD_PSS, CM_RSA_PAD_PSS, 0};

// A 1024-bit RSA key imported per export type. Every call passes a padding drawn per call, and
// signatures use SHA-256 or SHA-1 digest objects held by the family.
class RsaKeys final : public DamageFamily {
 public:
  // Both digest helpers are built with the family; Prepare reports their failure.
  explicit RsaKeys(const ExportTable& t)
      : DamageFamily(t), sha256_(t, CM_DIGEST_FAMILY_SHA2, 256), sha1_(t, CM_DIGEST_FAMILY_SHA1, 160) {}
  size_t Variants() const override { return std::size(kRsaHalves); }
  std::string VariantName(size_t v) const override { return "rsa key, export type " + std::to_string(kRsaHalves[v]); }
  // Pageable allocation comes first: the table's guard test expects RSA entries to answer
  // CM_E_RESOURCES_RESTRICTED until it is set.
  CM_RESULT Prepare(size_t variant) override {
    if (const CM_RESULT r = t_.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE); r != CM_OK) return r;
    // When both helpers failed, the SHA-256 helper's result is the one returned.
    if (!sha256_.ok() || !sha1_.ok()) return sha256_.ok() ? sha1_.result() : sha256_.result();
    if (const CM_RESULT r = MakeMaterial(); r != CM_OK) return r;
    // blob_ points into halves_, a member, so it stays valid for the family's life.
    blob_ = &halves_[variant];
    return CM_OK;
  }
  const std::vector<const char*>& Calls() const override {
    static const std::vector<const char*> names = {"RsaKeyGetInfo", "RsaKeyExport", "RsaKeyExportContainer",
                                                   "RsaEncrypt",    "RsaDecrypt",   "RsaSign",
                                                   "RsaVerify",     "RsaKeyDestroy"};
    return names;
  }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, Arguments& a) override {
    // Drawn for every call, destroy included; kRsaSweepPadding has an entry for each of the eight
    // call indices.
    const auto padding = static_cast<uint32_t>(a.Number(kRsaSweepPadding[call], 0, 7));
    switch (call) {
      case 0: {
        const auto value = std::make_unique<int32_t>();
        // The key's info query passes the drawn padding too; its default is OAEP, from the sweep
        // table.
        return t_.RsaKeyGetInfo(handle, padding, static_cast<uint32_t>(a.Number(CM_RSA_INFO_MAX_INPUT, 0, 5)),
                                value.get());
      }
      case 1:
      case 2: {
        const auto type = static_cast<uint32_t>(a.Number(CM_RSA_EXPORT_CRT, 0, 5));
        // The well-formed size is the variant's blob size, and the container export adds 44.
        const Out out(a, a.Number(call == 1 ? blob_->size() : blob_->size() + 44, 0, 700));
        return call == 1 ? t_.RsaKeyExport(handle, type, out.data, out.length.get())
                         : t_.RsaKeyExportContainer(handle, type, out.data, out.length.get());
      }
      case 3: {
        // The well-formed message is 40 bytes and the random seed 20; the seed's length word takes
        // the size actually handed back.
        const Bytes message = a.Input(message_, kRsaBytes + 8), random = a.Input(seed_, kRsaBytes);
        const size_t outSize = a.Number(kRsaBytes, 0, kRsaBytes + 8);
        uint8_t* const out = a.Output(outSize);
        const auto randomLength = LengthWord(random.size());
        const auto outLength = LengthWord(outSize);
        const uint8_t* const messageAt = a.At(message);
        const uint8_t* const randomAt = a.At(random);
        return t_.RsaEncrypt(handle, padding, messageAt, Len(message), randomAt, randomLength.get(),
                             a.At(out, outSize), outLength.get());
      }
      case 4: {
        const Bytes cipher = a.Input(ciphertext_, kRsaBytes + 8);
        // The well-formed output is kRsaBytes - 42 = 86 bytes.
        const size_t outSize = a.Number(kRsaBytes - 42, 0, kRsaBytes + 8);
        uint8_t* const out = a.Output(outSize);
        const auto outLength = LengthWord(outSize);
        const uint8_t* const cipherAt = a.At(cipher);
        return t_.RsaDecrypt(handle, padding, cipherAt, Len(cipher), a.At(out, outSize), outLength.get());
      }
      case 5:
      case 6: {
        // Flag false, the default, picks the SHA-256 object.
        const CM_HANDLE digest = DigestObject(a.Flag(false));
        // No mask-generation digest unless a flag says so; a second flag then chooses its hash.
        const CM_HANDLE mgf = a.Flag(false) ? DigestObject(a.Flag(false)) : nullptr;
        const Bytes hashValue = a.Input(hash_, 40);
        // The hash blob lives in its own heap block, so a read past the struct is caught.
        const auto hash = std::make_unique<ByteBlob>(ByteBlob{const_cast<uint8_t*>(a.At(hashValue)), Len(hashValue)});
        if (call == 6) {
          const Bytes signatureValue = a.Input(signature_, kRsaBytes + 8);
          const auto signature = std::make_unique<ByteBlob>(
              ByteBlob{const_cast<uint8_t*>(a.At(signatureValue)), Len(signatureValue)});
          // The well-formed salt length is Len(salt_) = 20, and the drawn value may go down to -2.
          const auto saltLength = static_cast<int32_t>(a.Number(Len(salt_), -2, 40));
          return t_.RsaVerify(handle, padding, saltLength, digest, mgf, hash.get(), signature.get());
        }
        const Bytes saltValue = a.Input(salt_, 40);
        const auto salt = std::make_unique<ByteBlob>(ByteBlob{const_cast<uint8_t*>(a.At(saltValue)), Len(saltValue)});
        const size_t outSize = a.Number(kRsaBytes, 0, kRsaBytes + 8);
        uint8_t* const out = a.Output(outSize);
        const auto signature = std::make_unique<ByteBlob>(ByteBlob{a.At(out, outSize), static_cast<uint32_t>(outSize)});
        const auto length = std::make_unique<uint32_t>();
        // By default the salt blob is passed; the flag can make it null.
        const ByteBlob* const saltGiven = a.Flag(true) ? salt.get() : nullptr;
        // The signature-length output pointer is passed only when a flag asks for it.
        return t_.RsaSign(handle, padding, saltGiven, digest, mgf, hash.get(), signature.get(),
                          a.Flag(false) ? length.get() : nullptr);
      }
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return t_.RsaKeyDestroy(handle); }
  // The record lies where the pristine header's inner word says; a material word that
  // changed and still matches its seal there is forged.
  bool Forged(const uint8_t* object, const uint8_t* pristine) const override {
    using cm::rsa::RsaKeyHeader, cm::rsa::RsaKeyRecord;
    const RsaKeyRecord* record;
    // Copied with memcpy, so no pointer is read from a possibly misaligned address.
    std::memcpy(&record, pristine + offsetof(RsaKeyHeader, inner), sizeof(record));
    // The record pointer is an address inside the object, so this is the record's byte offset, and
    // it is used in both copies.
    const size_t at = reinterpret_cast<const uint8_t*>(record) - object;
    const void *material, *original;
    uint64_t seal;
    std::memcpy(&material, object + at + offsetof(RsaKeyRecord, material), sizeof(material));
    std::memcpy(&seal, object + at + offsetof(RsaKeyRecord, seal), sizeof(seal));
    std::memcpy(&original, pristine + at + offsetof(RsaKeyRecord, material), sizeof(original));
    // Forged only when the material word differs from the pristine one and its seal at the same
    // record still matches the new value.
    return material != original && seal == cm::core::SealReference(material, record);
  }

 protected:
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    // Leak checking stays paused for the whole import.
    const LeakCheckPaused pause;
    return t_.RsaKeyImport(CM_RSA_KEY_TYPE, CM_RSA_PAD_OAEP, blob_->data(), Len(*blob_), buffer, size, handle);
  }

 private:
  // Digest objects naming the signature hashes: SHA-256, or SHA-1.
  CM_HANDLE DigestObject(bool sha1) const { return sha1 ? sha1_.handle() : sha256_.handle(); }

  // Once: the halves' blobs, exported from the fixed key pair, and what the sweep's calls pass:
  // a ciphertext the key decrypts and a PSS signature it verifies.
  CM_RESULT MakeMaterial() {
    if (!halves_[0].empty()) return CM_OK;
    const Bytes& pair = RsaKeyPairBlob(kRsaBits);
    // The key is imported from the fixed 1024-bit pair blob with OAEP padding.
    RsaKey key(t_, pair, CM_RSA_PAD_OAEP);
    if (!key.ok()) return key.result();
    for (size_t i = 0; i < std::size(kRsaHalves); ++i) {
      uint32_t length = 0;
      // The first export, with a null buffer, only learns the length; its result is unchecked, and
      // the second call's result is.
      t_.RsaKeyExport(key.handle(), kRsaHalves[i], nullptr, &length);
      halves_[i].resize(length);
      if (const CM_RESULT r = t_.RsaKeyExport(key.handle(), kRsaHalves[i], halves_[i].data(), &length); r != CM_OK) {
        return r;
      }
    }
    // cipherLength starts at the full 128-byte modulus size; seedLength at the 20-byte seed.
    uint32_t cipherLength = kRsaBytes, seedLength = Len(seed_);
    ciphertext_.resize(kRsaBytes);
    signature_.resize(kRsaBytes);
    const ByteBlob hash{const_cast<uint8_t*>(hash_.data()), Len(hash_)}, salt{const_cast<uint8_t*>(salt_.data()), Len(salt_)};
    const ByteBlob signature{signature_.data(), kRsaBytes};
    // Padding 0 is the same default the sweep's RsaDecrypt passes, so case 4 gets a ciphertext
    // made the way it decrypts by default.
    CM_RESULT r = t_.RsaEncrypt(key.handle(), 0, message_.data(), Len(message_), seed_.data(), &seedLength,
                                ciphertext_.data(), &cipherLength);
    // A PSS signature over the 32-byte hash with the 20-byte salt and SHA-256, no MGF digest: the
    // form RsaVerify's defaults check.
    if (r == CM_OK) r = t_.RsaSign(key.handle(), CM_RSA_PAD_PSS, &salt, sha256_.handle(), nullptr, &hash, &signature, nullptr);
    // The temporary key is destroyed through its helper, and that result counts too.
    if (r == CM_OK) r = key.Destroy();
    if (r != CM_OK) halves_[0].clear();
    return r;
  }

  Digest sha256_, sha1_;
  Bytes halves_[std::size(kRsaHalves)];
  const Bytes* blob_ = nullptr;
  // Fixed inputs: a 40-byte message, 20-byte seed, 32-byte hash and 20-byte salt, each a distinct
  // pattern.
  const Bytes message_ = Pattern(40, 3), seed_ = Pattern(20, 4), hash_ = Pattern(32, 5), salt_ = Pattern(20, 6);
  // Filled by MakeMaterial: a 128-byte ciphertext and a 128-byte signature.
  Bytes ciphertext_, signature_;
};

// --- EC keys --------------------------------------------------------------------------------

constexpr uint32_t kCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};
// Three curves, so EcKeys has six variants.
constexpr size_t kCurveCount = std::size(kCurves);

// Reads four bytes at offset at in host order; the caller's offset must leave four bytes in the
// buffer.
uint32_t Word32(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Variants 0 to 2 import each curve's full key pair, and 3 to 5 a public-only container cut from
// it. Every call works from container_ and point_, which Prepare sets.
class EcKeys final : public DamageFamily {
 public:
  using DamageFamily::DamageFamily;
  size_t Variants() const override { return 2 * kCurveCount; }
  std::string VariantName(size_t v) const override {
    return std::string(v < kCurveCount ? "EC key " : "EC public key ") + std::to_string(kCurves[v % kCurveCount]);
  }
  CM_RESULT Prepare(size_t variant) override {
    const Bytes& pair = EcPairContainer(kCurves[variant % kCurveCount]);
    // A missing pair container ends the variant with CM_E_FAILED.
    if (pair.empty()) return CM_E_FAILED;
    // The public point's length, read from the pair's header; it also locates the point right
    // after the header.
    const uint32_t pointLength = Word32(pair, offsetof(EcKeyContainerHeader, PublicLength));
    if (variant < kCurveCount) {
      container_ = pair;
    } else {
      // The pair's container cut to its point: the scalar's length and the lengths follow it.
      container_.assign(pair.begin(), pair.begin() + sizeof(EcKeyContainerHeader) + pointLength);
      // The pair's last 8 bytes go back on after the point, so the result is header + point + 8
      // bytes.
      container_.insert(container_.end(), pair.end() - 8, pair.end());
      // Header words are patched to the new size: total length, payload as total minus
      // CM_EC_CONTAINER_OVERHEAD, and private length 0.
      const uint32_t total = Len(container_);
      const uint32_t words[][2] = {{offsetof(EcKeyContainerHeader, TotalLength), total},
                                   {offsetof(EcKeyContainerHeader, PayloadLength), total - CM_EC_CONTAINER_OVERHEAD},
                                   {offsetof(EcKeyContainerHeader, PrivateLength), 0}};
      for (const auto& [at, value] : words) std::memcpy(container_.data() + at, &value, 4);
    }
    // The point always comes from the full pair, for both halves of the variants.
    point_.assign(pair.begin() + sizeof(EcKeyContainerHeader), pair.begin() + sizeof(EcKeyContainerHeader) + pointLength);
    return CM_OK;
  }
  const std::vector<const char*>& Calls() const override {
    static const std::vector<const char*> names = {"EcKeyGetInfo", "EcKeyGetPublicKey", "EcKeyGetPrivateKey",
                                                   "EcKeyExport",  "EcdhDerive",        "EcKeyDestroy"};
    return names;
  }
  CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE, Arguments& a) override {
    switch (call) {
      case 0: {
        const auto value = std::make_unique<uint32_t>();
        return t_.EcKeyGetInfo(handle, static_cast<uint32_t>(a.Number(CM_EC_INFO_FIELD_BITS, 0, 2)), value.get());
      }
      case 1:
      case 2:
      case 3: {
        const auto type = static_cast<uint32_t>(a.Number(CM_EC_EXPORT_PAIR, 0, 5));
        // The well-formed output sizes: the point's length, the container's private length (0 for
        // public-only variants), or the whole container.
        const size_t exact = call == 1   ? point_.size()
                             : call == 2 ? Word32(container_, offsetof(EcKeyContainerHeader, PrivateLength))
                                         : container_.size();
        const Out out(a, a.Number(exact, 0, call == 3 ? 180 : 60));
        if (call == 1) return t_.EcKeyGetPublicKey(handle, out.data, out.length.get());
        if (call == 2) return t_.EcKeyGetPrivateKey(handle, out.data, out.length.get());
        return t_.EcKeyExport(handle, type, out.data, out.length.get());
      }
      case 4: {
        // The pair's own point, or the input's bytes.
        const Bytes point = a.Flag(true) ? point_ : a.Input(point_, 100);
        // The well-formed secret buffer is one byte shorter than the point.
        const size_t secretSize = a.Number(point_.size() - 1, 0, 60);
        uint8_t* const secret = a.Output(secretSize);
        const auto length = LengthWord(secretSize);
        const uint8_t* const pointAt = a.At(point);
        return t_.EcdhDerive(handle, pointAt, Len(point), a.At(secret, secretSize), length.get());
      }
      default: return Destroy(handle);
    }
  }
  CM_RESULT Destroy(CM_HANDLE handle) override { return t_.EcKeyDestroy(handle); }
  // The key word is a compact reference opened against the live object. Forged means it now opens
  // to a non-null target other than the pristine word's target.
  bool Forged(const uint8_t* object, const uint8_t* pristine) const override {
    uint64_t word, original;
    std::memcpy(&word, object + offsetof(EcKeyObject, Key), sizeof(word));
    std::memcpy(&original, pristine + offsetof(EcKeyObject, Key), sizeof(original));
    const void* opened = cm::core::OpenCompactReference(word, object);
    return opened != nullptr && opened != cm::core::OpenCompactReference(original, object);
  }

 protected:
  // The import is made from container_, with leak checking paused for its duration.
  CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) override {
    const LeakCheckPaused pause;
    return t_.EcKeyImport(container_.data(), Len(container_), buffer, size, handle);
  }

 private:
  // Both are set by Prepare: the container imported by Create, and the pair's public point.
  Bytes container_, point_;
};

}  // namespace

// Each factory returns a new family built over the table t, whose entry points its calls use.
std::unique_ptr<DamageFamily> DigestFamily(const ExportTable& t) { return std::make_unique<Digests>(t); }
std::unique_ptr<DamageFamily> MacFamily(const ExportTable& t) { return std::make_unique<Macs>(t); }
std::unique_ptr<DamageFamily> CipherFamily(const ExportTable& t) { return std::make_unique<Ciphers>(t); }
std::unique_ptr<DamageFamily> GeneratorFamily(const ExportTable& t) { return std::make_unique<Generators>(t); }
std::unique_ptr<DamageFamily> RsaKeyFamily(const ExportTable& t) { return std::make_unique<RsaKeys>(t); }
std::unique_ptr<DamageFamily> EcKeyFamily(const ExportTable& t) { return std::make_unique<EcKeys>(t); }

}  // namespace ferro_test
