// The driver's services as a kernel-mode client uses them, through both of its tables, against
// the user-mode library on the same inputs: every output byte must be the same, and every call
// must answer the same word (through the status table: that word translated). Digests, HMAC
// and PBKDF2, the AES modes, the generators in their operational form, and RSA from key
// generation on a deterministic generator to signatures and encryption.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/result_mapping.h"
#include "kernel/tests/driver_fixture.h"

namespace ferro_test::driver {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes that differ from block to block: generators refuse repeated entropy blocks.
Bytes Pattern(size_t length, uint8_t step, uint8_t start) {
  // Byte i is start + step × i, kept to eight bits: Pattern(4, 13, 0x21) gives 0x21, 0x2e, 0x3b,
  // 0x48. With an odd step, as every call here uses, the sequence repeats only after 256 bytes.
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(start + step * i);
  return bytes;
}

// An empty vector is passed as a null pointer, so an optional input of length zero
// (personalization or additional input a generator allows none of) reaches the table as null and
// not as whatever data() returns.
const uint8_t* Data(const Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }
// Narrows to the 32-bit lengths the tables take; every input here is at most a few hundred bytes.
uint32_t Length(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

// A client of one table. It checks every call against the word it must answer (a status
// table answers that word translated) and keeps every output it reads, for comparison.
class Client {
 public:
  // Only a reference to the table is kept, so the table must outlive the client. statusCodes
  // selects whether each expected word is translated before it is compared.
  Client(const char* name, const ExportTable& table, bool statusCodes)
      : t(table), name_(name), statusCodes_(statusCodes) {}

  // Public so that each scenario calls the table as c.t.Something.
  const ExportTable& t;

  // True when the call answered `expected`.
  bool Expect(const std::string& what, CM_RESULT answer, CM_RESULT expected = CM_OK) {
    // Scenarios always name the library's own word. For the status table that word is mapped here,
    // so one scenario body serves all three clients.
    const CM_RESULT want = statusCodes_ ? cm::kernel::MapResultToStatus(expected) : expected;
    // Non-fatal, so a wrong answer still lets the scenario go on and record its outputs; the byte
    // comparison after the run can then report too.
    EXPECT_EQ(answer, want) << name_ << ": " << what << std::hex << " answered 0x" << answer << ", not 0x" << want;
    // Callers use the result to skip steps that depend on a handle the call should have produced.
    return answer == want;
  }
  void Output(const std::string& what, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied and appended in call order. Outputs are later compared by position, so
    // every client must record the same sequence of labels.
    outputs_.emplace_back(what, Bytes(bytes, bytes + length));
  }
  void Output(const std::string& what, const Bytes& bytes) { Output(what, bytes.data(), bytes.size()); }
  // Integer outputs are stored as their four native bytes, so sizes and info values are compared
  // like any other output.
  void Output(const std::string& what, uint32_t value) { Output(what, &value, sizeof(value)); }

  const char* name() const { return name_; }
  const std::vector<std::pair<std::string, Bytes>>& outputs() const { return outputs_; }

 private:
  const char* name_;
  bool statusCodes_;
  // An ordered list of pairs of label and bytes; labels can repeat, and only their order
  // identifies them.
  std::vector<std::pair<std::string, Bytes>> outputs_;
};

// --- Digests, HMAC, PBKDF2 --------------------------------------------------------------------

struct DigestKind {
  const char* name;
  int32_t family, bits;
};

// Shared by Digests and Macs; Macs skips the SHA-3 entries.
constexpr DigestKind kDigests[] = {
    {"SHA-1", CM_DIGEST_FAMILY_SHA1, 160},    {"SHA-224", CM_DIGEST_FAMILY_SHA2, 224},
    {"SHA-256", CM_DIGEST_FAMILY_SHA2, 256},  {"SHA-384", CM_DIGEST_FAMILY_SHA2, 384},
    {"SHA-512", CM_DIGEST_FAMILY_SHA2, 512},  {"SHA3-224", CM_DIGEST_FAMILY_SHA3, 224},
    {"SHA3-256", CM_DIGEST_FAMILY_SHA3, 256}, {"SHA3-384", CM_DIGEST_FAMILY_SHA3, 384},
    {"SHA3-512", CM_DIGEST_FAMILY_SHA3, 512},
};

void Digests(Client& c) {
  const Bytes message = Pattern(1000, 7, 1);
  for (const DigestKind& d : kDigests) {
    const std::string name = d.name;
    uint32_t size = 0;
    // A null buffer asks for the object size: the call must answer CM_E_BUFFER_TOO_SMALL and fill
    // in size, and that size is recorded so the tables must agree on it too.
    c.Expect(name + " size", c.t.DigestCreate(d.family, d.bits, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
    c.Output(name + " size", size);
    Bytes buffer(size);
    CM_HANDLE digest = nullptr;
    // A failed create skips the rest of this kind. The client then records fewer outputs, and the
    // count check in ExpectSameOutputs reports it.
    if (!c.Expect(name + " create", c.t.DigestCreate(d.family, d.bits, buffer.data(), &size, &digest))) continue;
    // The digest length in bytes, for example 28 for SHA-224 and 64 for SHA3-512.
    Bytes out(d.bits / 8);
    c.Expect(name + " update", c.t.DigestUpdate(digest, "abc", 3));
    // The pointer is valid and only the length is zero; an empty update must answer CM_S_FALSE,
    // not CM_OK.
    c.Expect(name + " update of nothing", c.t.DigestUpdate(digest, "abc", 0), CM_S_FALSE);
    c.Expect(name + " update", c.t.DigestUpdate(digest, message.data(), Length(message)));
    int32_t bits = 0;
    // Read between the updates and the final, while the object still holds data.
    c.Expect(name + " bits", c.t.DigestGetInfo(digest, CM_DIGEST_INFO_BITS, &bits));
    c.Output(name + " bits", static_cast<uint32_t>(bits));
    c.Expect(name + " final", c.t.DigestFinal(digest, out.data(), static_cast<int32_t>(out.size())));
    c.Output(name + " of abc and the message", out);
    // After the reset only the first 137 bytes are hashed. The second output therefore shows
    // whether the reset cleared the earlier abc and 1000 bytes.
    c.Expect(name + " reset", c.t.DigestReset(digest));
    c.Expect(name + " update", c.t.DigestUpdate(digest, message.data(), 137));
    c.Expect(name + " final", c.t.DigestFinal(digest, out.data(), static_cast<int32_t>(out.size())));
    c.Output(name + " of 137 bytes", out);
    c.Expect(name + " destroy", c.t.DigestDestroy(digest));
  }
}

void Macs(Client& c) {
  const Bytes message = Pattern(300, 11, 2), longKey = Pattern(200, 3, 9), shortKey = Pattern(16, 5, 4);
  const Bytes salt = Pattern(16, 13, 0x40);
  const char password[] = "correct horse battery staple";
  for (const DigestKind& d : kDigests) {
    if (d.family == CM_DIGEST_FAMILY_SHA3) continue;  // HMAC runs over SHA-1 and SHA-2
    const std::string name = std::string("HMAC-") + d.name;
    uint32_t size = 0;
    // The size query passes no key (a null pointer, length 0) and no buffer.
    c.Expect(name + " size", c.t.MacCreate(d.family, 0, d.bits, nullptr, 0, nullptr, &size, nullptr),
             CM_E_BUFFER_TOO_SMALL);
    c.Output(name + " size", size);
    Bytes buffer(size), out(d.bits / 8);
    CM_HANDLE mac = nullptr;
    if (!c.Expect(name + " create",
                  c.t.MacCreate(d.family, 0, d.bits, Data(shortKey), 16, buffer.data(), &size, &mac))) {
      continue;
    }
    // Feeds the whole 300-byte message and finalises. It is called once under each key, so the two
    // outputs differ only by the key.
    const auto final = [&](const std::string& what) {
      c.Expect(name + " update", c.t.MacUpdate(mac, message.data(), Length(message)));
      c.Expect(name + " final", c.t.MacFinal(mac, out.data(), static_cast<int32_t>(out.size())));
      c.Output(name + " " + what, out);
    };
    final("under a short key");
    // At 200 bytes the key is longer than the HMAC block of every hash used here (64 bytes for
    // SHA-1, SHA-224 and SHA-256, 128 for SHA-384 and SHA-512), so the path that hashes an
    // over-long key is exercised.
    c.Expect(name + " rekey", c.t.MacInit(mac, longKey.data(), static_cast<int32_t>(longKey.size())));
    final("under a long key");
    uint32_t bits = 0;
    c.Expect(name + " bits", c.t.MacGetInfo(mac, CM_MAC_INFO_BITS, &bits));
    c.Output(name + " bits", bits);
    // One iteration and a thousand, the same derivation with one inner loop and with many.
    for (const int32_t iterations : {1, 1000}) {
      // For HMAC-SHA-256 (32-byte output) this is 67 bytes: two whole PBKDF2 blocks and 3 bytes of
      // a third.
      Bytes derived(2 * out.size() + 3);  // a last block in part
      c.Expect(name + " PBKDF2",
               c.t.MacDerivePbkdf2(mac, password, sizeof(password) - 1, salt.data(), Length(salt), iterations,
                                   derived.data(), static_cast<int32_t>(derived.size())));
      c.Output(name + " PBKDF2, " + std::to_string(iterations) + " iterations", derived);
    }
    c.Expect(name + " destroy", c.t.MacDestroy(mac));
  }
}

// --- Ciphers ----------------------------------------------------------------------------------

struct CipherKind {
  const char* name;
  uint32_t mode, bits;
  uint32_t ivLength;
};

// ECB takes no IV. For XTS the 16 bytes are the tweak, and the key is twice the bit length (see
// keyLength in Ciphers).
constexpr CipherKind kCiphers[] = {
    {"ECB-128", CM_CIPHER_MODE_ECB, 128, 0},       {"ECB-256", CM_CIPHER_MODE_ECB, 256, 0},
    {"CBC-128", CM_CIPHER_MODE_CBC, 128, 16},      {"CBC-256", CM_CIPHER_MODE_CBC, 256, 16},
    {"CFB128-128", CM_CIPHER_MODE_CFB128, 128, 16}, {"CFB128-256", CM_CIPHER_MODE_CFB128, 256, 16},
    {"CFB8-128", CM_CIPHER_MODE_CFB8, 128, 16},    {"CFB8-256", CM_CIPHER_MODE_CFB8, 256, 16},
    {"XTS-128", CM_CIPHER_MODE_XTS, 128, 16},      {"XTS-256", CM_CIPHER_MODE_XTS, 256, 16},
};

// A cipher object of `kind`, created from `key` or imported from `blob`; null on failure.
CM_HANDLE MakeCipher(Client& c, const CipherKind& kind, const Bytes* key, const Bytes* blob, Bytes& buffer) {
  // The label says create or import, so the outputs of an imported object are recorded under
  // labels of their own.
  const std::string name = std::string(kind.name) + (key != nullptr ? " create" : " import");
  uint32_t size = 0;
  // The same two-step protocol as digests: a size query that must answer CM_E_BUFFER_TOO_SMALL,
  // then the real call into a buffer of that size.
  const CM_RESULT query =
      key != nullptr ? c.t.CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, nullptr, 0, nullptr, &size, nullptr)
                     : c.t.CipherImportKey(blob->data(), Length(*blob), nullptr, &size, nullptr);
  c.Expect(name + " size", query, CM_E_BUFFER_TOO_SMALL);
  c.Output(name + " size", size);
  // The buffer belongs to the caller and must stay alive until the object is destroyed.
  buffer.assign(size, 0);
  CM_HANDLE cipher = nullptr;
  const CM_RESULT made =
      key != nullptr ? c.t.CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, key->data(), Length(*key),
                                        buffer.data(), &size, &cipher)
                     : c.t.CipherImportKey(blob->data(), Length(*blob), buffer.data(), &size, &cipher);
  return c.Expect(name, made) ? cipher : nullptr;
}

void Ciphers(Client& c) {
  // 80 bytes is five AES blocks, so ECB and CBC need no padding and XTS has more than one block.
  const Bytes plain = Pattern(80, 17, 3), iv = Pattern(16, 9, 0xa0);
  for (const CipherKind& kind : kCiphers) {
    const std::string name = kind.name;
    // XTS takes two keys of the stated size: XTS-256 needs 64 bytes, CBC-128 needs 16.
    const uint32_t keyLength = kind.bits / 8 * (kind.mode == CM_CIPHER_MODE_XTS ? 2 : 1);
    // The start byte is bits + mode cut to eight bits, so each kind gets its own key bytes.
    const Bytes key = Pattern(keyLength, 29, static_cast<uint8_t>(kind.bits + kind.mode));
    Bytes buffer, importedBuffer;
    CM_HANDLE cipher = MakeCipher(c, kind, &key, nullptr, buffer);
    if (cipher == nullptr) continue;
    // Modes with no IV (ECB) get a null pointer with length 0.
    const uint8_t* ivData = kind.ivLength != 0 ? iv.data() : nullptr;
    Bytes sealed(plain.size()), opened(plain.size());
    // The length is an in/out value: capacity going in, bytes written coming out. Only the written
    // part is recorded.
    uint32_t length = Length(sealed);
    c.Expect(name + " encrypt", c.t.CipherEncrypt(cipher, plain.data(), Length(plain), ivData, kind.ivLength,
                                                  sealed.data(), &length));
    c.Output(name + " ciphertext", sealed.data(), length);
    length = Length(opened);
    // Decrypts the whole 80-byte ciphertext buffer whatever the encryption reported. The recorded
    // plaintext must then match across tables, and should equal plain.
    c.Expect(name + " decrypt", c.t.CipherDecrypt(cipher, sealed.data(), Length(sealed), ivData, kind.ivLength,
                                                  opened.data(), &length));
    c.Output(name + " plaintext", opened.data(), length);
    for (const uint32_t selector : {CM_CIPHER_INFO_DATA_MIN_LENGTH, CM_CIPHER_INFO_DATA_GRANULARITY,
                                    CM_CIPHER_INFO_IV_MAX_LENGTH, CM_CIPHER_INFO_MODE, CM_CIPHER_INFO_KEY_BITS,
                                    CM_CIPHER_INFO_DATA_MAX_LENGTH, CM_CIPHER_INFO_IV_MIN_LENGTH}) {
      uint32_t value = 0;
      c.Expect(name + " information", c.t.CipherGetInfo(cipher, selector, &value));
      // Each value is labelled with the selector's number, so the seven answers cannot be confused
      // when compared.
      c.Output(name + " information " + std::to_string(selector), value);
    }
    uint32_t blobLength = 0;
    // A null buffer asks for the container length, which sizes the export buffer.
    c.Expect(name + " export size", c.t.CipherExportKey(cipher, nullptr, &blobLength), CM_E_BUFFER_TOO_SMALL);
    Bytes blob(blobLength);
    if (c.Expect(name + " export", c.t.CipherExportKey(cipher, blob.data(), &blobLength))) {
      c.Output(name + " key container", blob);
      // The import goes into a second buffer, so the original and the imported object exist side
      // by side for the comparison.
      if (CM_HANDLE imported = MakeCipher(c, kind, nullptr, &blob, importedBuffer)) {
        c.Expect(name + " compare", c.t.CipherCompare(cipher, imported));
        c.Expect(name + " clear key", c.t.CipherClearKey(imported));
        // After the imported object's key is cleared, the same comparison must answer CM_S_FALSE
        // instead of CM_OK.
        c.Expect(name + " compare", c.t.CipherCompare(cipher, imported), CM_S_FALSE);
        c.Expect(name + " destroy", c.t.CipherDestroy(imported));
      }
    }
    // A buffer of exactly the key length; length comes back as the number of bytes written.
    Bytes readBack(keyLength);
    length = keyLength;
    c.Expect(name + " key", c.t.CipherGetKey(cipher, readBack.data(), &length));
    c.Output(name + " key", readBack.data(), length);
    c.Expect(name + " destroy", c.t.CipherDestroy(cipher));
  }
}

// --- Generators -------------------------------------------------------------------------------

struct GeneratorKind {
  const char* name;
  uint32_t type, size;
};

// Rsa uses kGenerators[2] (Hash_DRBG SHA-256) to generate its key.
constexpr GeneratorKind kGenerators[] = {
    {"Hash_DRBG SHA-1", CM_DRBG_HASH_SHA1, 160},     {"Hash_DRBG SHA-224", CM_DRBG_HASH_SHA2, 224},
    {"Hash_DRBG SHA-256", CM_DRBG_HASH_SHA2, 256},   {"Hash_DRBG SHA-384", CM_DRBG_HASH_SHA2, 384},
    {"Hash_DRBG SHA-512", CM_DRBG_HASH_SHA2, 512},   {"HMAC_DRBG SHA-1", CM_DRBG_HMAC_SHA1, 160},
    {"HMAC_DRBG SHA-224", CM_DRBG_HMAC_SHA2, 224},   {"HMAC_DRBG SHA-256", CM_DRBG_HMAC_SHA2, 256},
    {"HMAC_DRBG SHA-384", CM_DRBG_HMAC_SHA2, 384},   {"HMAC_DRBG SHA-512", CM_DRBG_HMAC_SHA2, 512},
    {"CTR_DRBG AES-128 df", CM_DRBG_CTR_AES_DF, 128}, {"CTR_DRBG AES-256 df", CM_DRBG_CTR_AES_DF, 256},
    {"CTR_DRBG AES-128", CM_DRBG_CTR_AES, 128},       {"CTR_DRBG AES-256", CM_DRBG_CTR_AES, 256},
};

// An operational generator (the module's operating mode after load) seeded from `seed`: the
// full entropy its parameters ask for, block by block different, and the nonce they name.
CM_HANDLE MakeGenerator(Client& c, const GeneratorKind& kind, uint8_t seed, Bytes& buffer,
                        DrbgParameters* parameters = nullptr) {
  const std::string name = kind.name;
  DrbgParameters p{};
  // The parameters come first, because their minimum and maximum lengths size the entropy, nonce
  // and personalization below.
  if (!c.Expect(name + " parameters", c.t.RandomGetParameters(kind.type, kind.size, &p))) return nullptr;
  c.Output(name + " parameters", &p, sizeof(p));
  if (parameters != nullptr) *parameters = p;
  // Exactly the minimum entropy and nonce lengths, with different start bytes derived from seed so
  // the two inputs differ.
  const Bytes entropy = Pattern(p.MinEntropyLength, 13, seed), nonce = Pattern(p.MinNonceLength, 7, seed ^ 0x55);
  // Capped at 24 bytes. If the generator allows none, the vector is empty and Data passes null.
  const Bytes personalization = Pattern(std::min<uint32_t>(p.MaxPersonalizationLength, 24), 3, seed ^ 0x33);
  uint32_t size = 0;
  // The size query passes no inputs at all; only the object size is asked for.
  c.Expect(name + " size",
           c.t.RandomCreate(kind.type, kind.size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &size, nullptr),
           CM_E_BUFFER_TOO_SMALL);
  c.Output(name + " size", size);
  buffer.assign(size, 0);
  CM_HANDLE drbg = nullptr;
  const CM_RESULT made = c.t.RandomCreate(kind.type, kind.size, Data(entropy), Length(entropy), Data(nonce),
                                          Length(nonce), Data(personalization), Length(personalization),
                                          buffer.data(), &size, &drbg);
  // The same seed gives the same inputs on every table, so every client's generator should produce
  // the same bytes.
  return c.Expect(name + " create", made) ? drbg : nullptr;
}

void Generators(Client& c) {
  for (const GeneratorKind& kind : kGenerators) {
    const std::string name = kind.name;
    Bytes buffer;
    DrbgParameters p{};
    CM_HANDLE drbg = MakeGenerator(c, kind, 0x21, buffer, &p);
    if (drbg == nullptr) continue;
    // Additional input capped at 20 bytes, and empty (passed as null) when the generator takes
    // none.
    const Bytes adin = Pattern(std::min<uint32_t>(p.MaxAdditionalInputLength, 20), 5, 0x61);
    Bytes out(100);
    // 64 bytes are asked for out of the 100-byte buffer, and only those 64 are recorded.
    c.Expect(name + " generate", c.t.RandomGenerate(drbg, Data(adin), Length(adin), 64, out.data(), nullptr));
    c.Output(name + " output", out.data(), 64);
    // Reseed entropy of the minimum length, from a different step and start than the seeding
    // entropy.
    const Bytes reseed = Pattern(p.MinEntropyLength, 31, 0x77);
    c.Expect(name + " reseed", c.t.RandomReseed(drbg, Data(reseed), Length(reseed), Data(adin), Length(adin)));
    // The second request takes no additional input and fills all 100 bytes.
    c.Expect(name + " generate", c.t.RandomGenerate(drbg, nullptr, 0, Length(out), out.data(), nullptr));
    c.Output(name + " output after reseeding", out);
    for (const uint32_t selector : {CM_DRBG_INFO_STRENGTH, CM_DRBG_INFO_RESEED_INTERVAL, CM_DRBG_INFO_RESEED_COUNTER,
                                    CM_DRBG_INFO_MIN_ENTROPY, CM_DRBG_INFO_BLOCK_LENGTH}) {
      uint32_t value = 0;
      c.Expect(name + " information", c.t.RandomGetInfo(drbg, selector, &value));
      c.Output(name + " information " + std::to_string(selector), value);
    }
    // Keys drawn from the generator.
    for (const CipherKind& cipher : {kCiphers[3], kCiphers[9]}) {
      Bytes key(64);
      uint32_t length = Length(key);
      c.Expect(name + " key for " + cipher.name,
               c.t.CipherGenerateKey(CM_CIPHER_ALG_AES, cipher.mode, cipher.bits, drbg, key.data(), &length));
      c.Output(name + " key for " + cipher.name, key.data(), length);
    }
    c.Expect(name + " destroy", c.t.RandomDestroy(drbg));
  }
}

// --- RSA --------------------------------------------------------------------------------------

ByteBlob Blob(Bytes& bytes) { return {bytes.data(), Length(bytes)}; }

void RsaKeyUse(Client& c, CM_HANDLE key, CM_HANDLE sha256) {
  const std::string name = "RSA-1024";
  // 32 bytes, the SHA-256 length, are signed directly as the hash value. The salt is used only for
  // PSS.
  Bytes hashValue = Pattern(32, 19, 0x2c), salt = Pattern(32, 23, 0x11);
  // ByteBlob points into the vectors, so later changes to those bytes are seen through the blobs.
  const ByteBlob hash = Blob(hashValue), saltBlob = Blob(salt);
  for (const uint32_t padding : {CM_RSA_PAD_PKCS1, CM_RSA_PAD_X931, CM_RSA_PAD_PSS}) {
    const std::string what = name + " padding " + std::to_string(padding);
    // 128 bytes, the length of a 1024-bit modulus.
    Bytes signatureBytes(128);
    const ByteBlob signature = Blob(signatureBytes);
    uint32_t length = 0;
    const ByteBlob* saltArgument = padding == CM_RSA_PAD_PSS ? &saltBlob : nullptr;
    // length receives the signature's length, which bounds the recorded output.
    const CM_RESULT signed_ = c.t.RsaSign(key, padding, saltArgument, sha256, nullptr, &hash, &signature, &length);
    if (!c.Expect(what + " sign", signed_)) continue;
    c.Output(what + " signature", signatureBytes.data(), length);
    const int32_t saltLength = padding == CM_RSA_PAD_PSS ? 32 : 0;
    // Verification takes only the salt length: 32 for PSS, 0 for the other paddings.
    c.Expect(what + " verify", c.t.RsaVerify(key, padding, saltLength, sha256, nullptr, &hash, &signature));
    // Flips one bit of the signature through the vector that signature points into; verification
    // must then answer CM_E_INVALID_SIGNATURE.
    signatureBytes[40] ^= 0x10;
    c.Expect(what + " verify altered", c.t.RsaVerify(key, padding, saltLength, sha256, nullptr, &hash, &signature),
             CM_E_INVALID_SIGNATURE);
  }
  struct Encryption {
    uint32_t padding;
    uint32_t messageLength;
  };
  // Raw encryption uses a full 128-byte message, PKCS#1 v1.5 a 50-byte one and OAEP a 60-byte one.
  for (const Encryption e : {Encryption{CM_RSA_PAD_NONE, 128}, Encryption{CM_RSA_PAD_PKCS1, 50},
                             Encryption{CM_RSA_PAD_OAEP, 60}}) {
    const std::string what = name + " padding " + std::to_string(e.padding);
    Bytes message = Pattern(e.messageLength, 37, 0x41);
    message[0] = 0;  // below the modulus, for raw encryption
    uint32_t randomLength = 0, length = 0;
    // With null buffers the call reports both how many random bytes the padding consumes and the
    // ciphertext length.
    c.Expect(what + " encrypt size",
             c.t.RsaEncrypt(key, e.padding, message.data(), Length(message), nullptr, &randomLength, nullptr, &length),
             CM_E_BUFFER_TOO_SMALL);
    c.Output(what + " padding randomness length", randomLength);
    Bytes random(randomLength), sealed(length);
    // i % 255 + 1 cycles through 1 to 255, so the same padding randomness goes to every table.
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(1 + i % 255);  // never zero
    if (!c.Expect(what + " encrypt", c.t.RsaEncrypt(key, e.padding, message.data(), Length(message), Data(random),
                                                    &randomLength, sealed.data(), &length))) {
      continue;
    }
    c.Output(what + " ciphertext", sealed.data(), length);
    // 128 bytes holds any plaintext up to the modulus length; length comes back as the recovered
    // message length.
    Bytes opened(128);
    length = Length(opened);
    c.Expect(what + " decrypt", c.t.RsaDecrypt(key, e.padding, sealed.data(), Length(sealed), opened.data(), &length));
    c.Output(what + " plaintext", opened.data(), length);
  }
  // Public key, key pair and CRT form, each sized by a null-buffer query and then exported.
  for (const uint32_t type : {CM_RSA_EXPORT_PUBLIC, CM_RSA_EXPORT_PAIR, CM_RSA_EXPORT_CRT}) {
    uint32_t length = 0;
    c.Expect(name + " export size", c.t.RsaKeyExportContainer(key, type, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes container(length);
    c.Expect(name + " export", c.t.RsaKeyExportContainer(key, type, container.data(), &length));
    c.Output(name + " container " + std::to_string(type), container.data(), length);
  }
  int32_t value = 0;
  c.Expect(name + " modulus bits", c.t.RsaKeyGetInfo(key, 0, CM_RSA_INFO_MODULUS_BITS, &value));
  c.Output(name + " modulus bits", static_cast<uint32_t>(value));
}

void Rsa(Client& c) {
  // RSA runs only in pageable allocation mode. Every later path reaches the restore to restricted
  // at the end, because no step returns early after this one.
  if (!c.Expect("pageable allocation", c.t.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE))) return;
  Bytes generatorBuffer, digestBuffer;
  // A seeded deterministic generator, so all three tables generate the same key pair and their
  // outputs can be compared byte for byte.
  CM_HANDLE drbg = MakeGenerator(c, kGenerators[2], 0x5c, generatorBuffer);
  uint32_t length = 0;
  // The size query runs even without a generator; only the real generation is guarded on drbg.
  c.Expect("RSA-1024 generate size", c.t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 1024, 65537, drbg, nullptr, &length),
           CM_E_BUFFER_TOO_SMALL);
  Bytes blob(length);
  if (drbg != nullptr &&
      c.Expect("RSA-1024 generate", c.t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 1024, 65537, drbg, blob.data(), &length))) {
    // Trimmed to the length the generation reported, which may be less than the size query gave.
    blob.resize(length);
    c.Output("RSA-1024 key blob", blob);
    RsaKeyComponents components{};
    const ByteBlob in = Blob(blob);
    c.Expect("RSA-1024 blob parse", c.t.RsaKeyBlobParse(&in, &components));
    c.Output("RSA-1024 blob modulus bits", components.ModulusBits);
    // The key object lives in this fixed-size, 8-byte-aligned stack array; size tells the import
    // its capacity.
    alignas(8) uint8_t object[CM_RSA_KEY_OBJECT_SIZE];
    uint32_t size = sizeof(object);
    CM_HANDLE key = nullptr;
    uint32_t digestSize = 0;
    // This size query is not checked or recorded; it only sizes the digest buffer.
    c.t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &digestSize, nullptr);
    digestBuffer.assign(digestSize, 0);
    CM_HANDLE sha256 = nullptr;
    // && stops early: the import happens only once SHA-256 exists, and RsaKeyUse runs only when
    // both succeeded.
    if (c.Expect("SHA-256 create",
                 c.t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, digestBuffer.data(), &digestSize, &sha256)) &&
        c.Expect("RSA-1024 import", c.t.RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), Length(blob), object, &size,
                                                     &key))) {
      RsaKeyUse(c, key, sha256);
      c.Expect("RSA-1024 destroy", c.t.RsaKeyDestroy(key));
    }
    // Destroyed whenever it was created, even if the key import failed.
    if (sha256 != nullptr) c.Expect("SHA-256 destroy", c.t.DigestDestroy(sha256));
  }
  if (drbg != nullptr) c.Expect("generator destroy", c.t.RandomDestroy(drbg));
  c.Expect("restricted allocation", c.t.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_RESTRICTED));
}

// --- The comparison ---------------------------------------------------------------------------

struct Scenario {
  const char* name;
  // Runs one family against a client, recording through it.
  void (*run)(Client& client);
};

// ferrolib.dll is loaded once for all scenarios; each scenario initialises and releases it.
class Services : public DriverTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // Loaded once for the suite. If the load or the lookup fails, library_table_ stays null and each
  // test stops at its first assertion.
  static void SetUpTestSuite() {
    library_ = LoadLibraryW(BesideThisProgram(L"ferrolib.dll").c_str());
    if (library_ == nullptr) return;
    // The exported procedure is converted through void* to the table-getter's function-pointer
    // type.
    const auto get = reinterpret_cast<PFN_CryptoGetExportTable>(
        reinterpret_cast<void*>(GetProcAddress(library_, CM_EXPORT_TABLE_EXPORT_NAME)));
    library_table_ = get != nullptr ? get() : nullptr;
  }
  static void TearDownTestSuite() {
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = nullptr;
    library_table_ = nullptr;
  }

  static void Run(Client& client, const Scenario& scenario) {
    // Tags every failure inside with the client's name.
    SCOPED_TRACE(client.name());
    // A failed initialisation skips the scenario, and the client ends up with no outputs, which
    // the comparison reports.
    if (!client.Expect("ModuleInitialize", client.t.ModuleInitialize())) return;
    scenario.run(client);
    client.Expect("ModuleDeinitialize", client.t.ModuleDeinitialize());
  }

  static void ExpectSameOutputs(const Client& reference, const Client& other) {
    // Fatal on count or label mismatch: the outputs are matched by position, so after a skipped
    // step the byte comparisons would pair unrelated outputs.
    ASSERT_EQ(reference.outputs().size(), other.outputs().size()) << other.name();
    for (size_t i = 0; i < reference.outputs().size(); ++i) {
      const auto& [what, bytes] = reference.outputs()[i];
      ASSERT_EQ(other.outputs()[i].first, what) << other.name();
      // Non-fatal, so every differing output is reported with its label.
      EXPECT_EQ(other.outputs()[i].second, bytes) << other.name() << ": " << what;
    }
  }

  // Static so the library is shared across all scenario instances of the suite.
  static inline HMODULE library_ = nullptr;
  static inline const ExportTable* library_table_ = nullptr;
};

TEST_P(Services, GiveTheLibrarysAnswersThroughBothTables) {
  ASSERT_NE(library_table_, nullptr) << "ferrolib.dll did not load";
  Start();
  // direct_ and status_ come from the fixture. The library and direct clients expect the library's
  // words as they are; the status client expects them translated.
  Client library("ferrolib.dll", *library_table_, false), direct("direct table", *direct_, false),
      status("status table", *status_, true);
  // The library client runs first and is the reference. Each client initialises, runs and
  // deinitialises its own module in turn.
  for (Client* client : {&library, &direct, &status}) Run(*client, GetParam());
  // Without any outputs, the comparisons below would pass trivially.
  EXPECT_FALSE(library.outputs().empty());
  // Records the number of compared outputs in the test report.
  RecordProperty("outputs", static_cast<int>(library.outputs().size()));
  ExpectSameOutputs(library, direct);
  ExpectSameOutputs(library, status);
  Finish();
}

// One test instance per family. CaseName gives each instance its name.
INSTANTIATE_TEST_SUITE_P(Families, Services,
                         ::testing::Values(Scenario{"Digests", Digests}, Scenario{"Macs", Macs},
                                           Scenario{"Ciphers", Ciphers}, Scenario{"Generators", Generators},
                                           Scenario{"Rsa", Rsa}),
                         CaseName);

}  // namespace
}  // namespace ferro_test::driver
