// ferrokern.exe --all-entry-points: a kernel-mode client that calls every entry point of both
// tables the driver hands out, each at least once with valid arguments, each call run as the
// kernel runs calls into drivers (Kernel::CallDriver: on a kernel stack, measured, with the
// extended state checked). It knows include/ferrolib.h and table_requests.h only.
#include "tools/ferrokern/table_client.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ferrolib.h"
#include "tools/ferrokern/table_requests.h"

namespace ferrokern::tables {
namespace {

using Bytes = std::vector<uint8_t>;

// Codes of the status table. A size query on that table must return the first. The second is
// handed to CallDriver where the direct table gets CM_E_UNEXPECTED.
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);

// The 61 entry points, in slot order.
constexpr const char* kEntryPoints[] = {
    "ModuleGetVersion", "ModuleGetInfo", "ModuleInitialize", "ModuleDeinitialize", "ModuleSetAttribute",
    "ModuleGetAttribute", "CipherCreate", "CipherDestroy", "CipherClearKey", "CipherEncrypt", "CipherDecrypt",
    "CipherSetKey", "CipherKeyBlobGetInfo", "CipherImportKey", "CipherExportKey", "CipherGetKey", "CipherCompare",
    "CipherGenerateKey", "CipherGetInfo", "MacDerivePbkdf2", "MacCreate", "MacInit", "MacDestroy", "MacUpdate",
    "MacFinal", "MacGetInfo", "DigestCreate", "DigestReset", "DigestDestroy", "DigestUpdate", "DigestFinal",
    "DigestGetInfo", "RandomCreate", "RandomGetParameters", "RandomReseed", "RandomDestroy", "RandomGenerate",
    "RandomGetInfo", "RsaKeyGenerate", "RsaKeyImport", "RsaKeyDestroy", "RsaKeyExport", "RsaEncrypt", "RsaDecrypt",
    "RsaKeyExportContainer", "RsaKeyImportContainer", "RsaKeyGetInfo", "RsaSign", "RsaVerify", "RsaKeyBlobBuild",
    "RsaKeyBlobParse", "EcParamsCreate", "EcKeyGenerate", "EcKeyGetInfo", "EcKeyExport", "EcKeyImport",
    "EcKeyGetPublicKey", "EcKeyGetPrivateKey", "EcdhDerive", "EcKeyDestroy", "EcParamsDestroy"};
// Offered reads the table's slot at an entry's position in this list, so the list must have
// exactly one name per slot.
static_assert(std::size(kEntryPoints) == CM_EXPORT_TABLE_SLOTS);

// Deterministic bytes, wrapping modulo 256. For example, seed 1 gives 32, 39, 46, ...; different
// seeds give different inputs.
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return bytes;
}

// One table's round. Every call goes through the kernel and is reported with its result and
// its deepest stack use; the size queries are calls of their own.
class Round {
 public:
  // Holds references only: the kernel, table, name and report must outlive the Round.
  // DriveAllEntryPoints makes it a temporary that runs at once.
  Round(Kernel& kernel, const ExportTable& table, const std::string& name, bool statusTable, const StepReport& report)
      : kernel_(kernel), t_(table), name_(name), statusTable_(statusTable), report_(report) {}

  // Nothing runs without a successful ModuleInitialize. sha256_ and drbg_ are made early and kept
  // to the end: RSA signing needs sha256_, while cipher key generation, RSA and EC need drbg_.
  // They are destroyed last, just before ModuleDeinitialize.
  void Run() {
    Module();
    if (!initialised_) return;
    Digests();
    Macs();
    Generators();
    Ciphers();
    if (drbg_ != nullptr) {
      if (sha256_ != nullptr) Rsa();
      Ec();
      Call("RandomDestroy", "", [&] { return t_.RandomDestroy(drbg_); });
    }
    if (sha256_ != nullptr) Call("DigestDestroy", "", [&] { return t_.DigestDestroy(sha256_); });
    Call("ModuleDeinitialize", "", [&] { return t_.ModuleDeinitialize(); });
    // absent lists null slots. missing lists offered entries that Call never reached, for example
    // because a section returned after an earlier failure. Only an empty missing list passes.
    std::string missing, absent;
    for (const char* entry : kEntryPoints) {
      if (!Offered(entry)) absent += std::string(absent.empty() ? "" : ", ") + entry;
      else if (!called_.count(entry)) missing += std::string(missing.empty() ? "" : ", ") + entry;
    }
    report_(name_ + ": every entry point offered called", std::nullopt, missing.empty(),
            missing.empty() ? std::to_string(called_.size()) + " called" + (absent.empty() ? "" : "; not offered: " + absent)
                            : "not called: " + missing,
            false);
  }

 private:
  enum class Expect { Success, TooSmall };

  // Calls entry through the kernel; success is a result of zero or more (a size query: the
  // table's "buffer too small" answer).
  // Whether the table's slot for entry is set: a null slot is a service this build does not offer.
  bool Offered(const char* entry) const {
    // Finds the entry's index in kEntryPoints and copies the pointer at that index, counting from
    // ModuleGetVersion's offset. This relies on the slots being consecutive pointers in the list's
    // order. memcpy reads a slot without naming its function type. A name not in the list gives
    // false.
    for (size_t i = 0; i < std::size(kEntryPoints); ++i) {
      if (std::string(kEntryPoints[i]) != entry) continue;
      const void* slot = nullptr;
      std::memcpy(&slot, reinterpret_cast<const uint8_t*>(&t_) + offsetof(ExportTable, ModuleGetVersion) + i * sizeof(slot),
                  sizeof(slot));
      return slot != nullptr;
    }
    return false;
  }

  template <typename Entry>
  CM_RESULT Call(const char* entry, const std::string& what, Entry&& call, Expect expect = Expect::Success) {
    // An entry not offered is neither called nor recorded, so it appears under "not offered"
    // rather than "not called". An offered entry counts as called whether or not the call
    // succeeds.
    if (!Offered(entry)) return CM_E_NOT_SUPPORTED;
    called_.insert(entry);
    const std::string label = std::string(entry) + (what.empty() ? "" : " " + what);
    const CM_RESULT r = kernel_.CallDriver(name_ + ": " + label, call, statusTable_ ? kStatusUnsuccessful : CM_E_UNEXPECTED);
    // The stack figure reported is the last entry of StackUses, or 0 when there is none.
    const std::vector<StackUse> uses = kernel_.StackUses();
    const uint32_t bytes = uses.empty() ? 0 : uses.back().bytes;
    // A size query passes only on the exact too-small code of this table's kind; any other call
    // passes on any non-negative result. The return is CM_OK on a pass and keeps a negative
    // failure. A non-negative wrong answer, such as a size query that succeeded, becomes
    // CM_E_UNEXPECTED, so callers comparing with CM_OK stop.
    const bool ok = expect == Expect::TooSmall ? r == (statusTable_ ? kStatusBufferTooSmall : CM_E_BUFFER_TOO_SMALL) : r >= 0;
    // For the direct table the result is flagged as a result word, so the report shows its number
    // only.
    report_(name_ + ": " + label, r, ok, std::to_string(bytes) + " bytes of stack", !statusTable_);
    return ok ? CM_OK : (r < 0 ? r : CM_E_UNEXPECTED);
  }

  // An object made as a client makes it: the size query, then the call with a buffer of that size.
  template <typename Create>
  CM_HANDLE Make(const char* entry, const std::string& what, Bytes& buffer, Create&& create) {
    // The size query passes null for buffer and handle and must answer "too small" with the size
    // set. A zeroed buffer of that size is then passed with the same size. The buffer stays with
    // the caller: sha256_ and drbg_ outlive their functions and use member buffers, while objects
    // destroyed within one function use locals.
    uint32_t size = 0;
    if (Call(entry, what + " (size query)", [&] { return create(nullptr, &size, nullptr); }, Expect::TooSmall) != CM_OK) {
      return nullptr;
    }
    buffer.assign(size, 0);
    CM_HANDLE handle = nullptr;
    return Call(entry, what, [&] { return create(buffer.data(), &size, &handle); }) == CM_OK ? handle : nullptr;
  }

  void Check(const std::string& what, bool ok) {
    report_(name_ + ": " + what, std::nullopt, ok, ok ? "" : "NOT as expected", false);
  }

  void Module() {
    uint16_t major = 0, minor = 0, patch = 0, build = 0;
    Call("ModuleGetVersion", "", [&] { return t_.ModuleGetVersion(&major, &minor, &patch, &build); });
    ModuleInfo info{};
    info.Size = sizeof(info);
    Call("ModuleGetInfo", "", [&] { return t_.ModuleGetInfo(&info); });
    // Run stops when this fails: every later section needs an initialised module.
    initialised_ = Call("ModuleInitialize", "", [&] { return t_.ModuleInitialize(); }) == CM_OK;
    if (!initialised_) return;
    // Both attributes are set right after initialisation, before any object is created.
    Call("ModuleSetAttribute", "allocation mode non-paged",
         [&] { return t_.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_NONPAGED); });
    Call("ModuleSetAttribute", "operating mode test", [&] { return t_.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST); });
    int32_t type = 0;
    if (Call("ModuleGetAttribute", "module type", [&] { return t_.ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &type); }) ==
        CM_OK) {
      Check("module type", type == CM_MODULE_TYPE);
    }
  }

  void Digests() {
    // sha256_ stays open past this function for RSA-PSS signing and verifying.
    sha256_ = Make("DigestCreate", "SHA-256", sha256Buffer_, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, b, s, h);
    });
    if (sha256_ == nullptr) return;
    Call("DigestUpdate", "\"abc\"", [&] { return t_.DigestUpdate(sha256_, "abc", 3); });
    uint8_t out[32] = {};
    if (Call("DigestFinal", "", [&] { return t_.DigestFinal(sha256_, out, sizeof(out)); }) == CM_OK) {
      // Compared only when DigestFinal passed; the digest is then reset for later users.
      Check("SHA-256(\"abc\") is the known digest", std::memcmp(out, kAbcDigest, sizeof(out)) == 0);
    }
    Call("DigestReset", "", [&] { return t_.DigestReset(sha256_); });
    int32_t bits = 0;
    if (Call("DigestGetInfo", "bits", [&] { return t_.DigestGetInfo(sha256_, CM_DIGEST_INFO_BITS, &bits); }) == CM_OK) {
      Check("digest bits", bits == 256);
    }
  }

  void Macs() {
    // The same 20-byte key goes to MacCreate and again to MacInit. Only MacDerivePbkdf2's success
    // is judged, not its output, which reuses `out`.
    const Bytes key = Pattern(20, 1);
    Bytes buffer;
    const CM_HANDLE mac = Make("MacCreate", "HMAC-SHA-256", buffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, key.data(), static_cast<int32_t>(key.size()), b, s, h);
    });
    if (mac == nullptr) return;
    Call("MacInit", "", [&] { return t_.MacInit(mac, key.data(), static_cast<int32_t>(key.size())); });
    Call("MacUpdate", "", [&] { return t_.MacUpdate(mac, "abcde", 5); });
    uint8_t out[32] = {};
    Call("MacFinal", "", [&] { return t_.MacFinal(mac, out, sizeof(out)); });
    uint32_t bits = 0;
    Call("MacGetInfo", "bits", [&] { return t_.MacGetInfo(mac, CM_MAC_INFO_BITS, &bits); });
    const Bytes salt = Pattern(16, 2);
    Call("MacDerivePbkdf2", "2 iterations", [&] {
      return t_.MacDerivePbkdf2(mac, "password", 8, salt.data(), static_cast<int32_t>(salt.size()), 2, out, sizeof(out));
    });
    Call("MacDestroy", "", [&] { return t_.MacDestroy(mac); });
  }

  void Generators() {
    // If the parameters cannot be read, drbg_ stays null, and cipher key generation, RSA and EC
    // are all skipped.
    DrbgParameters parameters{};
    if (Call("RandomGetParameters", "Hash_DRBG SHA-256",
             [&] { return t_.RandomGetParameters(CM_DRBG_HASH_SHA2, 256, &parameters); }) != CM_OK) {
      return;
    }
    // Entropy and nonce are exactly the module's minimum lengths. The reseed below uses the same
    // length with another seed, so every run feeds identical input.
    const Bytes entropy = Pattern(parameters.MinEntropyLength, 3), nonce = Pattern(parameters.MinNonceLength, 4);
    drbg_ = Make("RandomCreate", "Hash_DRBG SHA-256", drbgBuffer_, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.RandomCreate(CM_DRBG_HASH_SHA2, 256, entropy.data(), static_cast<uint32_t>(entropy.size()), nonce.data(),
                             static_cast<uint32_t>(nonce.size()), nullptr, 0, b, s, h);
    });
    if (drbg_ == nullptr) return;
    uint8_t out[64];
    Call("RandomGenerate", "64 bytes", [&] { return t_.RandomGenerate(drbg_, nullptr, 0, sizeof(out), out, nullptr); });
    const Bytes more = Pattern(parameters.MinEntropyLength, 5);
    Call("RandomReseed", "", [&] {
      return t_.RandomReseed(drbg_, more.data(), static_cast<uint32_t>(more.size()), nullptr, 0);
    });
    uint32_t counter = 0;
    Call("RandomGetInfo", "reseed counter", [&] { return t_.RandomGetInfo(drbg_, CM_DRBG_INFO_RESEED_COUNTER, &counter); });
  }

  void Ciphers() {
    Bytes buffer, importedBuffer;
    const Bytes key(kAesKey, kAesKey + sizeof(kAesKey));
    const CM_HANDLE cipher = Make("CipherCreate", "AES-128-ECB", buffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 128, key.data(), 16, b, s, h);
    });
    if (cipher == nullptr) return;
    uint8_t out[16] = {}, back[16] = {};
    // length is in and out for each cipher call, so it is set again before each one.
    uint32_t length = sizeof(out);
    if (Call("CipherEncrypt", "", [&] { return t_.CipherEncrypt(cipher, kAesPlaintext, 16, nullptr, 0, out, &length); }) ==
        CM_OK) {
      Check("AES-128 is FIPS-197's answer", std::memcmp(out, kAesCiphertext, 16) == 0);
    }
    length = sizeof(back);
    if (Call("CipherDecrypt", "", [&] { return t_.CipherDecrypt(cipher, out, 16, nullptr, 0, back, &length); }) == CM_OK) {
      Check("AES-128 decrypts to the plaintext", std::memcmp(back, kAesPlaintext, 16) == 0);
    }
    Call("CipherSetKey", "", [&] { return t_.CipherSetKey(cipher, key.data(), 16); });
    uint8_t got[16] = {};
    length = sizeof(got);
    Call("CipherGetKey", "", [&] { return t_.CipherGetKey(cipher, got, &length); });
    uint8_t blob[256];
    uint32_t blobLength = sizeof(blob);
    const bool exported = Call("CipherExportKey", "", [&] { return t_.CipherExportKey(cipher, blob, &blobLength); }) == CM_OK;
    uint32_t algorithm = 0, mode = 0, keyBits = 0, keyLength = 0;
    // Called at once so imported can be const. Both the blob query and the import are skipped when
    // the export failed.
    const CM_HANDLE imported = !exported ? nullptr : [&] {
      Call("CipherKeyBlobGetInfo", "", [&] {
        return t_.CipherKeyBlobGetInfo(blob, blobLength, &algorithm, &mode, &keyBits, &keyLength);
      });
      return Make("CipherImportKey", "", importedBuffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
        return t_.CipherImportKey(blob, blobLength, b, s, h);
      });
    }();
    if (imported != nullptr) {
      Call("CipherCompare", "with its imported copy", [&] { return t_.CipherCompare(cipher, imported); });
      Call("CipherDestroy", "the imported copy", [&] { return t_.CipherDestroy(imported); });
    }
    uint32_t value = 0;
    Call("CipherGetInfo", "mode", [&] { return t_.CipherGetInfo(cipher, CM_CIPHER_INFO_MODE, &value); });
    uint8_t generated[64];
    // XTS takes two 256-bit keys, hence room for 64 bytes.
    length = sizeof(generated);
    if (drbg_ != nullptr) {
      Call("CipherGenerateKey", "AES-256-XTS", [&] {
        return t_.CipherGenerateKey(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, drbg_, generated, &length);
      });
    }
    // The key is cleared before the object is destroyed, and the destroy comes last.
    Call("CipherClearKey", "", [&] { return t_.CipherClearKey(cipher); });
    Call("CipherDestroy", "", [&] { return t_.CipherDestroy(cipher); });
  }

  void Rsa() {
    uint32_t blobLength = 0;
    // A size query with a null output. The blob is then sized, filled, and shrunk to the length
    // the second call reports.
    if (Call("RsaKeyGenerate", "2048 (size query)", [&] {
          return t_.RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, drbg_, nullptr, &blobLength);
        }, Expect::TooSmall) != CM_OK) {
      return;
    }
    Bytes blob(blobLength);
    if (Call("RsaKeyGenerate", "2048", [&] {
          return t_.RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, drbg_, blob.data(), &blobLength);
        }) != CM_OK) {
      return;
    }
    blob.resize(blobLength);
    Bytes buffer, copyBuffer;
    // Imported with OAEP as its padding. The encrypt and decrypt below pass 0 and are labelled
    // OAEP.
    const CM_HANDLE key = Make("RsaKeyImport", "2048", buffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.RsaKeyImport(CM_RSA_KEY_TYPE, CM_RSA_PAD_OAEP, blob.data(), static_cast<uint32_t>(blob.size()), b, s, h);
    });
    if (key == nullptr) return;
    int32_t bits = 0;
    if (Call("RsaKeyGetInfo", "modulus bits", [&] { return t_.RsaKeyGetInfo(key, 0, CM_RSA_INFO_MODULUS_BITS, &bits); }) ==
        CM_OK) {
      Check("modulus bits", bits == 2048);
    }
    // Fixed 2048-byte buffers, each with its length passed in and out.
    Bytes exported(2048);
    uint32_t exportedLength = static_cast<uint32_t>(exported.size());
    Call("RsaKeyExport", "public", [&] { return t_.RsaKeyExport(key, CM_RSA_EXPORT_PUBLIC, exported.data(), &exportedLength); });
    Bytes container(2048);
    uint32_t containerLength = static_cast<uint32_t>(container.size());
    Call("RsaKeyExportContainer", "pair", [&] {
      return t_.RsaKeyExportContainer(key, CM_RSA_EXPORT_PAIR, container.data(), &containerLength);
    });
    const CM_HANDLE copy = Make("RsaKeyImportContainer", "pair", copyBuffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.RsaKeyImportContainer(container.data(), containerLength, b, s, h);
    });

    const Bytes message = Pattern(40, 6);
    Bytes seed = Pattern(20, 7), ciphertext(256), plaintext(256);
    uint32_t seedLength = static_cast<uint32_t>(seed.size()), cipherLength = 256, plainLength = 256;
    Call("RsaEncrypt", "OAEP", [&] {
      return t_.RsaEncrypt(key, 0, message.data(), static_cast<uint32_t>(message.size()), seed.data(), &seedLength,
                           ciphertext.data(), &cipherLength);
    });
    if (Call("RsaDecrypt", "OAEP", [&] {
          return t_.RsaDecrypt(key, 0, ciphertext.data(), cipherLength, plaintext.data(), &plainLength);
        }) == CM_OK) {
      Check("RSA-OAEP decrypts to the message",
            plainLength == message.size() && std::memcmp(plaintext.data(), message.data(), message.size()) == 0);
    }

    Bytes hashValue = Pattern(32, 8), saltValue = Pattern(32, 9), signatureValue(256);
    // The hash and salt are Pattern bytes, not a real digest. The signature buffer is 256 bytes,
    // the size of a 2048-bit modulus.
    const ByteBlob hash{hashValue.data(), 32}, salt{saltValue.data(), 32}, signature{signatureValue.data(), 256};
    uint32_t signatureLength = 0;
    Call("RsaSign", "PSS SHA-256", [&] {
      return t_.RsaSign(key, CM_RSA_PAD_PSS, &salt, sha256_, nullptr, &hash, &signature, &signatureLength);
    });
    // When the container import worked, a signature made with the key is verified with its copy
    // from the container.
    const CM_HANDLE verifier = copy != nullptr ? copy : key;
    Call("RsaVerify", "PSS SHA-256", [&] { return t_.RsaVerify(verifier, CM_RSA_PAD_PSS, 32, sha256_, nullptr, &hash, &signature); });

    const ByteBlob parsed{blob.data(), static_cast<uint32_t>(blob.size())};
    RsaKeyComponents components{};
    Call("RsaKeyBlobParse", "", [&] { return t_.RsaKeyBlobParse(&parsed, &components); });
    // The generated blob is parsed into components and rebuilt into a buffer 64 bytes larger. The
    // rebuilt bytes are not compared.
    Bytes rebuilt(blob.size() + 64);
    const ByteBlob out{rebuilt.data(), static_cast<uint32_t>(rebuilt.size())};
    uint32_t rebuiltLength = 0;
    Call("RsaKeyBlobBuild", "", [&] { return t_.RsaKeyBlobBuild(&components, &out, &rebuiltLength); });
    // The copy is destroyed before the key it came from.
    if (copy != nullptr) Call("RsaKeyDestroy", "the container's copy", [&] { return t_.RsaKeyDestroy(copy); });
    Call("RsaKeyDestroy", "", [&] { return t_.RsaKeyDestroy(key); });
  }

  void Ec() {
    Bytes paramsBuffer, keyBuffer, copyBuffer;
    // Ec runs only when drbg_ exists, which Run checks, because key generation draws from it.
    const CM_HANDLE params = Make("EcParamsCreate", "secp384r1", paramsBuffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.EcParamsCreate(CM_EC_KEY_TYPE, CM_EC_CURVE_SECP384R1, b, s, h);
    });
    if (params == nullptr) return;
    const CM_HANDLE key = Make("EcKeyGenerate", "secp384r1", keyBuffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
      return t_.EcKeyGenerate(params, drbg_, b, s, h);
    });
    if (key != nullptr) {
      uint32_t bits = 0;
      if (Call("EcKeyGetInfo", "field bits", [&] { return t_.EcKeyGetInfo(key, CM_EC_INFO_FIELD_BITS, &bits); }) == CM_OK) {
        Check("field bits", bits == 384);
      }
      // Fixed buffers for a P-384 point, scalar, secret and pair container, each length passed in
      // and out.
      uint8_t point[200], scalar[100], secret[100], container[400];
      uint32_t pointLength = sizeof(point), scalarLength = sizeof(scalar), secretLength = sizeof(secret),
               containerLength = sizeof(container);
      Call("EcKeyGetPublicKey", "", [&] { return t_.EcKeyGetPublicKey(key, point, &pointLength); });
      Call("EcKeyGetPrivateKey", "", [&] { return t_.EcKeyGetPrivateKey(key, scalar, &scalarLength); });
      Call("EcKeyExport", "pair", [&] { return t_.EcKeyExport(key, CM_EC_EXPORT_PAIR, container, &containerLength); });
      const CM_HANDLE copy = Make("EcKeyImport", "pair", copyBuffer, [&](void* b, uint32_t* s, CM_HANDLE* h) {
        return t_.EcKeyImport(container, containerLength, b, s, h);
      });
      // Derives with the key's own public point: valid input that needs no second key.
      Call("EcdhDerive", "with its own point", [&] { return t_.EcdhDerive(key, point, pointLength, secret, &secretLength); });
      if (copy != nullptr) Call("EcKeyDestroy", "the imported copy", [&] { return t_.EcKeyDestroy(copy); });
      Call("EcKeyDestroy", "", [&] { return t_.EcKeyDestroy(key); });
    }
    // The params are destroyed after every key made from them, and also when key generation
    // failed.
    Call("EcParamsDestroy", "", [&] { return t_.EcParamsDestroy(params); });
  }

  Kernel& kernel_;
  const ExportTable& t_;
  const std::string name_;
  const bool statusTable_;
  const StepReport& report_;
  // Names Call reached, read by Run's final report.
  std::set<std::string> called_;
  bool initialised_ = false;
  Bytes sha256Buffer_, drbgBuffer_;
  CM_HANDLE sha256_ = nullptr, drbg_ = nullptr;
};

}  // namespace

void DriveAllEntryPoints(Kernel& kernel, const ExportTable& table, const std::string& name, bool statusTable,
                         const StepReport& step) {
  // One round per table, run at once on a temporary Round. statusTable picks which table's codes
  // Call expects.
  Round(kernel, table, name, statusTable, step).Run();
}

}  // namespace ferrokern::tables
