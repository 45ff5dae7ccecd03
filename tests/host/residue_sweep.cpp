// No secret left behind: every operation on a secret runs on a painted stack of its own with
// every block it frees kept (residue.h), and afterwards neither holds the secret in any form
// the module works with: key bytes, AES round keys, HMAC pads and chaining states, generator
// seeds and states, RSA numbers (bytes and limbs) with the prime sieve's table, the EC scalar,
// derived keys and shared secrets. Whatever OpenSSL leaves where the module cannot reach is
// listed in kLibraryResidue with its reason (README.md, Security) and still reported.
#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/module_memory.h"
#include "ossl/cm_ossl_memory.h"
#include "random/drbg.h"
#include "random/random_object.h"
#include "selftest/kat_runners.h"
#include "selftest/kat_tables.h"
#include "tests/common/module_objects.h"
#include "tests/common/rsa_key_shapes.h"
#include "tests/common/test_inputs.h"
#include "tests/common/user_mode_table.h"
#include "tests/host/residue.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // OpenSSL's low-level AES and SHA

namespace ferro_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(cm::core::ByteSpan span) { return Bytes(span.begin(), span.end()); }
template <typename T>
Bytes Raw(const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  return Bytes(bytes, bytes + sizeof value);
}

// Runs `call` swept and expects none of `secrets()` (built after the call, which may produce
// them) in what it left.
void ExpectNoResidue(const std::string& operation, const std::function<void()>& call,
                     const std::function<void(Secrets&)>& secrets) {
  const Residue residue = RunSwept(call);
  Secrets s;
  secrets(s);
  for (const std::string& found : s.FindIn(residue)) ADD_FAILURE() << operation << ": " << found;
}

// Both AES schedules of `key`, in the byte order of the AES-NI routines (round keys as bytes)
// and of the portable ones (round keys as 32-bit words).
void AddAesSchedules(Secrets& s, const std::string& name, const Bytes& key) {
  if (key.size() == 64) {  // an XTS pair: data key and tweak key
    AddAesSchedules(s, name + " (data)", Bytes(key.begin(), key.begin() + 32));
    AddAesSchedules(s, name + " (tweak)", Bytes(key.begin() + 32, key.end()));
    return;
  }
  AES_KEY schedules[2];
  AES_set_encrypt_key(key.data(), static_cast<int>(key.size() * 8), &schedules[0]);
  AES_set_decrypt_key(key.data(), static_cast<int>(key.size() * 8), &schedules[1]);
  for (const AES_KEY& schedule : schedules) {
    const Bytes words(reinterpret_cast<const uint8_t*>(schedule.rd_key),
                      reinterpret_cast<const uint8_t*>(schedule.rd_key + 4 * (schedule.rounds + 1)));
    Bytes bytes(words.size());
    for (size_t i = 0; i < words.size(); i += 4) {
      for (size_t j = 0; j < 4; ++j) bytes[i + j] = words[i + 3 - j];
    }
    // The first round key is the key itself: the search starts past it, so that a finding
    // names the schedule only when a schedule is there.
    s.Add(name + " schedule", Bytes(words.begin() + 16, words.end()));
    s.Add(name + " schedule (bytes)", Bytes(bytes.begin() + 16, bytes.end()));
  }
  s.Add(name, key);
}

// HMAC-SHA-256's pads and the chaining states after each.
void AddHmacSha256(Secrets& s, const std::string& name, const Bytes& key) {
  Bytes k0(64, 0);
  if (key.size() > 64) {
    SHA256(key.data(), key.size(), k0.data());
  } else {
    std::copy(key.begin(), key.end(), k0.begin());
  }
  s.Add(name, key);
  s.Add(name + " K0", Bytes(k0.begin(), k0.begin() + 32));
  for (uint8_t pad : {0x36, 0x5c}) {
    Bytes block = k0;
    for (uint8_t& b : block) b ^= pad;
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, block.data(), block.size());
    const std::string which = pad == 0x36 ? " inner" : " outer";
    s.Add(name + which + " pad", block);
    s.Add(name + which + " state", Raw(context.h));
    Bytes bigEndian;
    for (uint32_t word : context.h) {
      for (int shift = 24; shift >= 0; shift -= 8) bigEndian.push_back(static_cast<uint8_t>(word >> shift));
    }
    s.Add(name + which + " state (bytes)", bigEndian);
  }
}

// The eight numbers of a key blob (empty when absent).
std::vector<Bytes> BlobComponents(const Bytes& blob) {
  std::vector<Bytes> components(8);
  size_t at = 56;
  for (size_t i = 0; i < 8; ++i) {
    uint32_t length;
    std::memcpy(&length, blob.data() + 24 + 4 * i, 4);
    components[i].assign(blob.begin() + static_cast<ptrdiff_t>(at), blob.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
  }
  return components;
}

Bytes BigEndian(const BIGNUM* number) {
  Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  return bytes;
}

// What the module computes from p and q and holds for a while, each of which factors n as p
// does: lambda = lcm(p - 1, q - 1) of the import's derivation, the private exponent d mod lambda
// a key without d runs on, R^2 mod p and mod q (R = 2^64 to the prime's limb count) of the
// Montgomery contexts every CRT operation caches in the key, and the odd parts of p - 1 and
// q - 1 that key generation tests the primes with. (phi = n - p - q + 1 is no form to
// look for: its upper half is n's.)
void AddRsaDerived(Secrets& s, const std::vector<Bytes>& c) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_bin2bn(c[3].data(), static_cast<int>(c[3].size()), nullptr);
  BIGNUM* q = BN_bin2bn(c[4].data(), static_cast<int>(c[4].size()), nullptr);
  BIGNUM* d = BN_bin2bn(c[1].data(), static_cast<int>(c[1].size()), nullptr);
  BIGNUM *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *g = BN_new(), *lambda = BN_new(), *x = BN_new();
  ASSERT_TRUE(ctx && p && q && d && x && BN_sub(p1, p, BN_value_one()) && BN_sub(q1, q, BN_value_one()) &&
              BN_mul(phi, p1, q1, ctx) && BN_gcd(g, p1, q1, ctx) && BN_div(lambda, nullptr, phi, g, ctx));
  s.AddNumber("RSA lambda", BigEndian(lambda));
  ASSERT_TRUE(BN_nnmod(x, d, lambda, ctx));
  s.AddNumber("RSA d mod lambda", BigEndian(x));
  for (const BIGNUM* prime : {p, q}) {
    const std::string which = prime == p ? "p" : "q";
    ASSERT_TRUE(BN_set_word(x, 1) && BN_lshift(x, x, 2 * 64 * ((BN_num_bits(prime) + 63) / 64)) &&
                BN_nnmod(x, x, prime, ctx));
    s.AddNumber("Montgomery R^2 mod " + which, BigEndian(x));
    // The odd part of prime - 1, the exponent of the generation's Miller-Rabin rounds: a shift of
    // prime - 1 by other than whole bytes, which the windows of the prime do not find.
    ASSERT_TRUE(BN_sub(x, prime, BN_value_one()));
    int twos = 0;
    while (!BN_is_bit_set(x, twos)) ++twos;
    ASSERT_TRUE(BN_rshift(x, x, twos));
    s.AddNumber("odd part of " + which + " - 1", BigEndian(x));
  }
  for (BIGNUM* number : {p, q, d, p1, q1, phi, g, lambda, x}) BN_free(number);
  BN_CTX_free(ctx);
}

void AddRsaPrivate(Secrets& s, const Bytes& blob, bool sieves) {
  static const char* const kNames[] = {"e", "d", "n", "p", "q", "dP", "dQ", "qInv"};
  const std::vector<Bytes> c = BlobComponents(blob);
  for (int i : {1, 3, 4, 5, 6, 7}) {
    if (!c[i].empty()) s.AddNumber(std::string("RSA ") + kNames[i], c[i]);
  }
  AddRsaDerived(s, c);
  if (sieves) {
    s.AddSieveOf("sieve table of p", c[3]);
    s.AddSieveOf("sieve table of q", c[4]);
  }
}

class ResidueSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Table().ModuleInitialize(), CM_OK);
    ASSERT_EQ(Table().ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  }
  const ExportTable& t = Table();
};

TEST_F(ResidueSweep, CipherKeys) {
  for (uint32_t bits : {128u, 256u}) {  // the module's AES key sizes
    const Bytes key = Pattern(bits / 8, 0x11), next = Pattern(bits / 8, 0x77), data = Pattern(64, 3);
    Bytes blob;
    CM_RESULT made = CM_E_UNEXPECTED;
    ExpectNoResidue("AES-" + std::to_string(bits) + " key set, use, export, import",
        [&] {
          Cipher cipher(t, CM_CIPHER_MODE_CBC, bits, key);
          made = cipher.result();
          Bytes out(64), iv(16, 1);
          uint32_t length = 64;
          t.CipherEncrypt(cipher.handle(), data.data(), 64, iv.data(), 16, out.data(), &length);
          t.CipherSetKey(cipher.handle(), next.data(), static_cast<uint32_t>(next.size()));
          t.CipherDecrypt(cipher.handle(), data.data(), 64, iv.data(), 16, out.data(), &length);
          uint32_t blobLength = 0;
          t.CipherExportKey(cipher.handle(), nullptr, &blobLength);
          blob.resize(blobLength);
          t.CipherExportKey(cipher.handle(), blob.data(), &blobLength);
          uint32_t size = 0;
          t.CipherImportKey(blob.data(), blobLength, nullptr, &size, nullptr);
          Bytes buffer(size);
          CM_HANDLE imported = nullptr;
          t.CipherImportKey(blob.data(), blobLength, buffer.data(), &size, &imported);
          t.CipherEncrypt(imported, data.data(), 64, iv.data(), 16, out.data(), &length);
          t.CipherDestroy(imported);
          t.CipherClearKey(cipher.handle());
        },
        [&](Secrets& s) {
          AddAesSchedules(s, "first key", key);
          AddAesSchedules(s, "second key", next);
        });
    EXPECT_EQ(made, CM_OK);
    EXPECT_FALSE(blob.empty()) << "the key was exported";
  }
  Bytes generated(32);
  ExpectNoResidue("AES-256 key generation",
      [&] {
        uint32_t length = 32;
        t.CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 256, FixedKeyGenerator(), generated.data(), &length);
      },
      [&](Secrets& s) { AddAesSchedules(s, "generated key", generated); });
  const Bytes xtsKey = Pattern(64, 0x29);
  ExpectNoResidue("AES-256-XTS",
      [&] {
        Cipher cipher(t, CM_CIPHER_MODE_XTS, 256, xtsKey);
        Bytes data(4096, 5), out(4096), tweak(16, 9);
        uint32_t length = 4096;
        t.CipherEncrypt(cipher.handle(), data.data(), 4096, tweak.data(), 16, out.data(), &length);
        t.CipherDecrypt(cipher.handle(), out.data(), 4096, tweak.data(), 16, data.data(), &length);
      },
      [&](Secrets& s) {
        AddAesSchedules(s, "XTS key", xtsKey);
      });
}

TEST_F(ResidueSweep, HmacAndPbkdf2) {
  const Bytes longKey = Pattern(100, 0x31), shortKey = Pattern(32, 0x45), password = Pattern(24, 0x61);
  Bytes derived(80);
  ExpectNoResidue("HMAC-SHA-256 keys and PBKDF2",
      [&] {
        Mac mac(t, CM_DIGEST_FAMILY_SHA2, 256, longKey);
        Bytes tag(32);
        t.MacUpdate(mac.handle(), "message", 7);
        t.MacFinal(mac.handle(), tag.data(), 32);
        t.MacInit(mac.handle(), shortKey.data(), static_cast<int32_t>(shortKey.size()));
        t.MacUpdate(mac.handle(), "message", 7);
        t.MacFinal(mac.handle(), tag.data(), 32);
        t.MacDerivePbkdf2(mac.handle(), reinterpret_cast<const char*>(password.data()),
                          static_cast<int32_t>(password.size()), "salt", 4, 50, derived.data(), 80);
      },
      [&](Secrets& s) {
        AddHmacSha256(s, "long key", longKey);
        AddHmacSha256(s, "short key", shortKey);
        AddHmacSha256(s, "password", password);
        s.Add("derived key", derived);
      });
}

// Every generator variant: the seed material and every state the generator passes through.
TEST_F(ResidueSweep, Generators) {
  for (const GeneratorVariant& variant : kGeneratorVariants) {
    DrbgParameters limits{};
    ASSERT_EQ(t.RandomGetParameters(variant.type, variant.size, &limits), CM_OK);
    const size_t entropyLength = std::min<size_t>(limits.MaxEntropyLength, 64);
    const Bytes entropy = Pattern(entropyLength, 0x21), reseed = Pattern(entropyLength, 0x23);
    const Bytes nonce = Pattern(std::min<size_t>(limits.MaxNonceLength, 32), 0x22);
    std::vector<Bytes> states;
    Bytes output(300);
    auto snapshot = [&](CM_HANDLE handle) {
      const cm::random::DrbgState& state = *cm::random::testing::StateOf(handle);
      const size_t seed = state.seedLength, block = state.blockLength;
      const auto& m = state.mech;
      for (const uint8_t* part : {m.hash.v, m.hash.c}) states.emplace_back(part, part + seed);
      for (const uint8_t* part : {m.hmac.k, m.hmac.v}) states.emplace_back(part, part + block);
      states.emplace_back(m.ctr.key, m.ctr.key + 32);
      states.push_back(Raw(m.ctr.schedule));
    };
    ExpectNoResidue("generator " + std::to_string(variant.type) + "/" + std::to_string(variant.size),
        [&] {
          Generator generator(t, variant.type, variant.size, entropy, nonce);
          if (!generator.ok()) return;
          snapshot(generator.handle());
          uint32_t remaining = 0;
          t.RandomGenerate(generator.handle(), nullptr, 0, 300, output.data(), &remaining);
          snapshot(generator.handle());
          t.RandomReseed(generator.handle(), reseed.data(), static_cast<uint32_t>(reseed.size()), nullptr, 0);
          snapshot(generator.handle());
          t.RandomGenerate(generator.handle(), nullptr, 0, 300, output.data(), &remaining);
          snapshot(generator.handle());
        },
        [&](Secrets& s) {
          EXPECT_EQ(states.size(), 24u) << "the generator was made and ran";
          s.Add("entropy", entropy);
          s.Add("reseed entropy", reseed);
          for (size_t i = 0; i < states.size(); ++i) {
            // Parts of the union another mechanism does not use are zero: nothing to find.
            if (std::count(states[i].begin(), states[i].end(), 0) * 2 < static_cast<ptrdiff_t>(states[i].size())) {
              s.Add("state " + std::to_string(i), states[i]);
            }
          }
        });
  }
}

TEST_F(ResidueSweep, RsaKeys) {
  const Bytes& blob = RsaKeyPairBlob(2048);
  ASSERT_FALSE(blob.empty());
  ExpectNoResidue("RSA import, export, sign, decrypt",
      [&] {
        RsaKey key(t, blob);
        const Digest digest(t, CM_DIGEST_FAMILY_SHA2, 256);
        Bytes hash(32, 7), signature(256), salt(32, 8), out(256), plain(256);
        const ByteBlob hashBlob{hash.data(), 32}, signatureBlob{signature.data(), 256}, saltBlob{salt.data(), 32};
        uint32_t length = 256;
        t.RsaSign(key.handle(), CM_RSA_PAD_PSS, &saltBlob, digest.handle(), nullptr, &hashBlob, &signatureBlob, &length);
        t.RsaSign(key.handle(), CM_RSA_PAD_PKCS1, nullptr, digest.handle(), nullptr, &hashBlob, &signatureBlob, &length);
        uint32_t randomLength = 256;
        Bytes random(256, 3);
        t.RsaEncrypt(key.handle(), CM_RSA_PAD_OAEP, hash.data(), 32, random.data(), &randomLength, out.data(), &length);
        length = 256;
        t.RsaDecrypt(key.handle(), CM_RSA_PAD_OAEP, out.data(), 256, plain.data(), &length);
        for (uint32_t type : {CM_RSA_EXPORT_CRT, CM_RSA_EXPORT_PAIR}) {
          Bytes exported(2048), container(2048);
          length = 2048;
          t.RsaKeyExport(key.handle(), type, exported.data(), &length);
          length = 2048;
          t.RsaKeyExportContainer(key.handle(), type, container.data(), &length);
          uint32_t size = 0;
          t.RsaKeyImportContainer(container.data(), length, nullptr, &size, nullptr);
          Bytes buffer(size);
          CM_HANDLE imported = nullptr;
          t.RsaKeyImportContainer(container.data(), length, buffer.data(), &size, &imported);
          t.RsaKeyDestroy(imported);
        }
      },
      [&](Secrets& s) { AddRsaPrivate(s, blob, false); });

  // Keys with the CRT numbers but without e, d or both: what is derived at import is secret too.
  for (const auto& [without, exponents] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"e and d", {}}, {"d", {CM_RSA_COMPONENT_E}}, {"e", {CM_RSA_COMPONENT_D}}}) {
    std::vector<int> keep = {CM_RSA_COMPONENT_N,  CM_RSA_COMPONENT_P,  CM_RSA_COMPONENT_Q,
                             CM_RSA_COMPONENT_DP, CM_RSA_COMPONENT_DQ, CM_RSA_COMPONENT_QINV};
    keep.insert(keep.end(), exponents.begin(), exponents.end());
    const Bytes shape = RsaBlobOf(t, blob, keep);
    ExpectNoResidue("RSA import and decryption of a key without " + without, [&] { RsaAnswersOf(t, shape); },
                    [&](Secrets& s) { AddRsaPrivate(s, blob, false); });
  }

  Bytes generated;
  CM_RESULT made = CM_E_UNEXPECTED;
  ExpectNoResidue("RSA key generation",
      [&] {
        uint32_t length = 0;
        t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, FixedKeyGenerator(), nullptr, &length);
        generated.resize(length);
        made = t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, FixedKeyGenerator(), generated.data(), &length);
        generated.resize(length);
      },
      [&](Secrets& s) { AddRsaPrivate(s, generated, true); });
  EXPECT_EQ(made, CM_OK);
}

TEST_F(ResidueSweep, EcKeys) {
  for (uint32_t curve : {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1}) {
    const Bytes& container = EcPairContainer(curve);
    ASSERT_FALSE(container.empty());
    const EcParams params(t, curve);
    const EcKey peer(t, params.handle(), FixedKeyGenerator());
    Bytes peerPoint(200);
    uint32_t peerLength = 200;
    ASSERT_EQ(t.EcKeyGetPublicKey(peer.handle(), peerPoint.data(), &peerLength), CM_OK);
    peerPoint.resize(peerLength);
    Bytes scalar(64), generatedScalar(64), shared(64);
    CM_RESULT derived = CM_E_UNEXPECTED;
    ExpectNoResidue("EC import, export, ECDH, generation on curve " + std::to_string(curve),
        [&] {
          EcKey key(t, container);
          uint32_t length = 64;
          t.EcKeyGetPrivateKey(key.handle(), scalar.data(), &length);
          scalar.resize(length);
          Bytes exported(512);
          length = 512;
          t.EcKeyExport(key.handle(), CM_EC_EXPORT_PAIR, exported.data(), &length);
          // A derivation leaves the caller's length as it was: the secret's own comes from the
          // size query (the 64 bytes given would hold zeros past it, whose edge bytes could
          // match any small word on the stack).
          length = 0;
          t.EcdhDerive(key.handle(), peerPoint.data(), peerLength, nullptr, &length);
          shared.resize(length);
          derived = t.EcdhDerive(key.handle(), peerPoint.data(), peerLength, shared.data(), &length);
          EcKey generated(t, params.handle(), FixedKeyGenerator());
          length = 64;
          t.EcKeyGetPrivateKey(generated.handle(), generatedScalar.data(), &length);
          generatedScalar.resize(length);
        },
        [&](Secrets& s) {
          s.AddNumber("scalar", scalar);
          s.AddNumber("generated scalar", generatedScalar);
          s.Add("shared secret", shared);
        });
    EXPECT_EQ(derived, CM_OK);
  }
}

// The known-answer tests' keys are constants of the module, but the tests run them through the
// same paths as any key: what those leave, they would leave of a caller's key.
TEST_F(ResidueSweep, PowerUpKnownAnswers) {
  ExpectNoResidue("power-up known answers",
      [&] {
        for (const cm::selftest::KnownAnswerTest& test : cm::selftest::kKnownAnswerTests) test.run(t);
      },
      [&](Secrets& s) {
        for (const auto& config : cm::selftest::kCipherKats) {
          for (const auto& vector : config.vectors) AddAesSchedules(s, "cipher test key", Of(vector.key));
        }
        for (const auto& config : cm::selftest::kHmacKats) {
          for (const auto& vector : config.vectors) s.Add("HMAC test key", Of(vector.key));
        }
        AddHmacSha256(s, "PBKDF2 test password", Of(cm::selftest::kPbkdf2Kat.password));
        for (const auto& config : cm::selftest::kRsaKats) {
          for (const auto& vector : config.vectors) s.AddNumber("RSA test key d", Of(vector.privateExponent));
        }
      });
}

bool IsPrime(uint32_t m) {
  for (uint32_t d = 2; d * d <= m; ++d) {
    if (m % d == 0) return false;
  }
  return m >= 2;
}

[[gnu::noinline]] void LeaveOnStack(const Bytes& secret, bool wipe) {
  uint8_t copy[48];
  std::memcpy(copy, secret.data(), sizeof copy);
  if (wipe) cm::core::SecureZero(copy, sizeof copy);
  asm volatile("" : : "r"(copy) : "memory");
}

bool Mentions(const std::vector<std::string>& found, const std::string& what) {
  return std::any_of(found.begin(), found.end(), [&](const std::string& f) { return f.find(what) != std::string::npos; });
}

// The working forms searched for are the forms the module holds: a live cipher object carries
// both schedules, a live HMAC object both chaining states.
TEST(ResidueSearch, FormsAreTheModulesOwn) {
  const ExportTable& t = Table();
  ASSERT_EQ(t.ModuleInitialize(), CM_OK);
  const Bytes key = Pattern(32, 0x11);
  const Cipher cipher(t, CM_CIPHER_MODE_CBC, 256, key);
  const Mac mac(t, CM_DIGEST_FAMILY_SHA2, 256, key);
  ASSERT_TRUE(cipher.ok() && mac.ok());
  Secrets s;
  AddAesSchedules(s, "key", key);
  AddHmacSha256(s, "key", key);
  Residue objects;
  objects.freedBlocks = {Bytes(cipher.buffer(), cipher.buffer() + cipher.size()),
                         Bytes(mac.buffer(), mac.buffer() + mac.size())};
  const std::vector<std::string> found = s.FindIn(objects);
  EXPECT_TRUE(Mentions(found, "key schedule")) << "encryption or decryption schedule";
  EXPECT_TRUE(Mentions(found, "key inner state")) << "HMAC inner state";
  EXPECT_TRUE(Mentions(found, "key outer state")) << "HMAC outer state";
  t.ModuleDeinitialize();
}

// The search finds what it is given: a block freed uncleared and a stack array left behind.
TEST(ResidueSearch, FindsWhatIsLeft) {
  const Bytes secret = Pattern(48, 0x42);
  Secrets s;
  s.Add("secret", secret);
  const Residue freed = RunSwept([&] {
    void* block = cm::core::AllocateModuleMemory(100);
    std::memcpy(static_cast<uint8_t*>(block) + 30, secret.data() + 20, 8);  // one limb's worth
    cm::core::FreeModuleMemory(block);
  });
  EXPECT_EQ(s.FindIn(freed).size(), 1u);
  const Residue stack = RunSwept([&] { LeaveOnStack(secret, false); });
  EXPECT_EQ(s.FindIn(stack).size(), 1u);
  const Residue clean = RunSwept([&] { LeaveOnStack(secret, true); });
  EXPECT_TRUE(s.FindIn(clean).empty());

  // A sieve table of r = p - 1234 for the RSA test key's p, as the sieve keeps it.
  const std::vector<Bytes> c = BlobComponents(RsaKeyPairBlob(2048));
  Secrets sieve;
  sieve.AddSieveOf("sieve table", c[3]);
  const Residue table = RunSwept([&] {
    auto* words = static_cast<uint16_t*>(cm::core::AllocateModuleMemory(4096));
    uint16_t m = 2;
    for (size_t i = 0; i < 2048; ++i) {
      uint32_t r = 0;
      for (uint8_t b : c[3]) r = (r * 256 + b) % m;
      words[i] = static_cast<uint16_t>((r + 1234u * (m - 1)) % m);  // (p - 1234) mod m
      do ++m; while (!IsPrime(m));
    }
    cm::core::FreeModuleMemory(words);
  });
  EXPECT_EQ(sieve.FindIn(table).size(), 1u);
  EXPECT_TRUE(sieve.FindIn(clean).empty());
}

}  // namespace
}  // namespace ferro_test

int main(int argc, char** argv) {
  if (!cm::ossl::ModuleRouteLibraryMemory()) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
