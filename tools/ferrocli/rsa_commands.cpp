// genrsa, rsa and pkeyutl: RSA keys made by the module, moved between its blob and container and
// the standard encodings, and used to sign, verify, encrypt and decrypt.
#include <algorithm>
#include <cstring>

#include "cli.h"
#include "key_codec.h"
#include "rsa_key.h"

namespace ferrocli {
namespace {

// Big-endian bytes without the sign byte OpenSSL's text form puts before a high bit.
void PrintNumber(Output& out, const char* label, const Bytes& value, const char* indent = "    ") {
  Bytes shown = value;
  // The added zero keeps the layout of OpenSSL's text output: a modulus beginning c3 10 prints as
  // 00:c3:10:...
  if (!shown.empty() && (shown[0] & 0x80) != 0) shown.insert(shown.begin(), 0);
  // Values of up to 8 bytes after padding fit in a uint64_t and print on one line: e = 65537 gives
  // "publicExponent: 65537 (0x10001)". An 8-byte value with its top bit set becomes 9 bytes and
  // goes to the hex form.
  if (shown.size() <= 8) {
    uint64_t small = 0;
    for (uint8_t b : shown) small = small << 8 | b;
    char text[64];
    std::snprintf(text, sizeof(text), "%s %llu (0x%llx)\n", label, static_cast<unsigned long long>(small),
                  static_cast<unsigned long long>(small));
    out.Write(text);
    return;
  }
  out.Write(std::string(label) + "\n");
  // Prints 15 bytes per line, each line but the last ending in a colon. A padded 2048-bit modulus
  // of 257 bytes gives 17 full lines and one line of 2 bytes.
  for (size_t i = 0; i < shown.size(); i += 15) {
    const size_t n = std::min<size_t>(15, shown.size() - i);
    out.Write(indent + Hex(shown.data() + i, n, false, ':') + (i + n < shown.size() ? ":" : "") + "\n");
  }
}

// A private key prints in OpenSSL's order n, e, d, p, q, dP, dQ, qInv rather than the module's
// storage order, skipping absent numbers. A public key prints only n and e. The bit count comes
// from the caller, and "2 primes" is fixed text.
void PrintRsa(Output& out, const codec::RsaNumbers& key, uint32_t bits) {
  static constexpr const char* kLabels[CM_RSA_COMPONENT_COUNT] = {
      "publicExponent:", "privateExponent:", "modulus:", "prime1:", "prime2:", "exponent1:", "exponent2:", "coefficient:"};
  if (key.isPrivate()) {
    out.Write("Private-Key: (" + std::to_string(bits) + " bit, 2 primes)\n");
    for (int i : {CM_RSA_COMPONENT_N, CM_RSA_COMPONENT_E, CM_RSA_COMPONENT_D, CM_RSA_COMPONENT_P, CM_RSA_COMPONENT_Q,
                  CM_RSA_COMPONENT_DP, CM_RSA_COMPONENT_DQ, CM_RSA_COMPONENT_QINV}) {
      if (!key.component[i].empty()) PrintNumber(out, kLabels[i], key.component[i]);
    }
  } else {
    out.Write("Public-Key: (" + std::to_string(bits) + " bit)\n");
    PrintNumber(out, "Modulus:", key.component[CM_RSA_COMPONENT_N]);
    PrintNumber(out, "Exponent:", key.component[CM_RSA_COMPONENT_E]);
  }
}

// -3 is applied before -e, so -e wins when both are given; -f4 needs no code since it names the
// default. A blob is written as generated. Every other form imports the blob into an RsaKey first
// so its container, PEM or DER can be exported.
int GenRsa(Context& context) {
  const Args& args = context.args;
  if (args.operands().size() > 1) Fail("give one key size");
  const uint32_t bits = ParseCount(args.operands().empty() ? "2048" : args.operands()[0], "key size");
  uint32_t exponent = 65537;
  if (args.Has("3")) exponent = 3;
  if (const auto e = args.Get("e")) exponent = ParseCount(*e, "-e");
  Generator generator(context.module(), FindDrbg(args.Get("drbg", kDefaultDrbg)));
  const Bytes blob = GenerateRsaBlob(context.t(), generator, bits, exponent);
  const KeyForm form = ParseKeyForm(args.Get("outform", "container"), false);
  if (form == KeyForm::Blob) {
    WriteFile(args.Get("out", ""), blob);
    return 0;
  }
  // -pad becomes the default padding recorded at import.
  const RsaKey key(context.t(), blob, ParsePadding(args.Get("pad", "pkcs1")));
  WriteFile(args.Get("out", ""), EncodeRsaKey(context.t(), key, form, false, args));
  return 0;
}

int Rsa(Context& context) {
  const Args& args = context.args;
  const auto key = LoadRsa(context.t(), args.Get("in", ""), ParseKeyForm(args.Get("inform", "auto"), true),
                           ParsePadding(args.Get("pad", "pkcs1")));
  if (args.Has("pubin") && key->isPrivate()) Fail("-pubin: the key holds a private part");
  // A public key always gives public output, and -RSAPublicKey_out implies it too. EncodeRsaKey
  // then writes PKCS #1 for that flag and SubjectPublicKeyInfo otherwise.
  const bool pubout = args.Has("pubout") || args.Has("RSAPublicKey_out") || !key->isPrivate();
  Output out(args.Get("out", ""));
  // -text prints the numbers about to be written, so with -pubout the private parts are left out
  // of the text as well.
  if (args.Has("text")) PrintRsa(out, key->Numbers(pubout), key->bits());
  // -modulus reads n from the public export, whatever the key holds.
  if (args.Has("modulus")) out.Write("Modulus=" + Hex(key->Numbers(true).component[CM_RSA_COMPONENT_N], true) + "\n");
  // Output defaults to PEM here, where genrsa defaults to the container.
  if (!args.Has("noout")) out.Write(EncodeRsaKey(context.t(), *key, ParseKeyForm(args.Get("outform", "pem"), false), pubout, args));
  out.Close();
  return 0;
}

// -pkeyopt name:value, as OpenSSL's pkeyutl takes them.
std::map<std::string, std::string> PkeyOptions(const Args& args) {
  // Names are lower-cased and checked against the five known options. Values keep their case and
  // everything after the first colon, so digest:a:b gives a:b. A repeated name keeps its last
  // value.
  std::map<std::string, std::string> out;
  for (const std::string& option : args.All("pkeyopt")) {
    const size_t colon = option.find(':');
    if (colon == std::string::npos) Fail("-pkeyopt " + option + ": expected name:value");
    const std::string name = Lower(option.substr(0, colon));
    static const char* const kKnown[] = {"rsa_padding_mode", "digest", "rsa_pss_saltlen", "rsa_mgf1_md", "rsa_oaep_md"};
    if (std::find(std::begin(kKnown), std::end(kKnown), std::string_view(name)) == std::end(kKnown)) {
      Fail("unknown -pkeyopt " + name, CM_E_NOT_SUPPORTED);
    }
    out[name] = option.substr(colon + 1);
  }
  return out;
}

int Pkeyutl(Context& context) {
  const Args& args = context.args;
  const std::string operation = args.Which({"sign", "verify", "encrypt", "decrypt", "derive"});
  if (operation.empty()) Fail("give one of -sign, -verify, -encrypt, -decrypt, -derive");
  // -derive is handed over before any -pkeyopt parsing.
  if (operation == "derive") return RunDerive(context);
  const auto options = PkeyOptions(args);
  auto option = [&](const char* name, const std::string& fallback) {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  };
  const auto inkey = args.Get("inkey");
  if (!inkey) Fail("no key: give -inkey FILE");
  const ExportTable& t = context.t();
  const auto keyObject = LoadRsa(t, *inkey, ParseKeyForm(args.Get("keyform", "auto"), true));
  const RsaKey& key = *keyObject;
  const bool sign = operation == "sign", verify = operation == "verify";
  const uint32_t padding = ParsePadding(option("rsa_padding_mode", "pkcs1"));
  // k is the modulus length in bytes and the size of every output buffer: 2047 bits gives (2047 +
  // 7) / 8 = 256.
  const uint32_t k = (key.bits() + 7) / 8;

  if (!sign && !verify) {
    // OAEP is fixed to SHA-1 with MGF1-SHA-1 in the module.
    for (const char* name : {"rsa_oaep_md", "rsa_mgf1_md"}) {
      // Naming either option for encryption or decryption fails unless FindDigest gives a SHA-1
      // family digest.
      if (options.count(name) != 0 && FindDigest(options.at(name)).family != CM_DIGEST_FAMILY_SHA1) {
        Fail(std::string(name) + ": OAEP here uses SHA-1 only", CM_E_NOT_SUPPORTED);
      }
    }
    // The input is read with a 64 KiB limit.
    const Bytes in = Input(args.Get("in", "")).ReadAll(1u << 16);
    Bytes out(k);
    uint32_t outLength = k;
    if (operation == "encrypt") {
      Generator generator(context.module(), FindDrbg(args.Get("drbg", kDefaultDrbg)));
      uint32_t randomLength = 0;
      // A query with null random and output buffers learns how many random bytes the padding
      // needs. CM_E_BUFFER_TOO_SMALL is the expected answer, and any other failure stops here.
      const CM_RESULT query = t.RsaEncrypt(key.handle(), padding, in.data(), static_cast<uint32_t>(in.size()), nullptr,
                                           &randomLength, nullptr, &outLength);
      if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "RsaEncrypt");
      // The random bytes come from the chosen DRBG. outLength is reset to k since the query may
      // have changed it, and null is passed when no random bytes are needed.
      const Bytes random = generator.Generate(randomLength);
      outLength = k;
      Check(t.RsaEncrypt(key.handle(), padding, in.data(), static_cast<uint32_t>(in.size()),
                         random.empty() ? nullptr : random.data(), &randomLength, out.data(), &outLength),
            "RsaEncrypt");
    } else {
      if (!key.isPrivate()) Fail("decryption needs a private key");
      Check(t.RsaDecrypt(key.handle(), padding, in.data(), static_cast<uint32_t>(in.size()), out.data(), &outLength),
            "RsaDecrypt");
    }
    // Trimmed to the length the module reports, which for decryption is usually below k.
    out.resize(outLength);
    WriteFile(args.Get("out", ""), out);
    return 0;
  }

  // Signatures are over a hash; with -rawin the module hashes the input first.
  const DigestKind& kind = FindDigest(option("digest", args.Get("digest", "sha256")));
  // -pkeyopt digest wins over -digest. The digest's handle names the hash to the module, and mgf
  // stays null unless rsa_mgf1_md is given.
  Digest digest(context.module(), kind);
  std::unique_ptr<Digest> mgf;
  if (options.count("rsa_mgf1_md") != 0) mgf = std::make_unique<Digest>(context.module(), FindDigest(options.at("rsa_mgf1_md")));
  Bytes hash;
  {
    Input in(args.Get("in", ""));
    // -rawin hashes the whole input in 64 KiB chunks with its own Digest. Otherwise the input is
    // taken as a hash already made, read up to 1024 bytes.
    if (args.Has("rawin")) {
      Digest message(context.module(), kind);
      Bytes chunk(1 << 16);
      size_t n;
      while ((n = in.Read(chunk.data(), chunk.size())) != 0) message.Update(chunk.data(), n);
      hash = message.Final();
    } else {
      hash = in.ReadAll(1024);
    }
  }
  const ByteBlob hashBlob{hash.data(), static_cast<uint32_t>(hash.size())};
  // The salt option defaults to digest when signing and to auto when verifying.
  const std::string saltOption = Lower(option("rsa_pss_saltlen", sign ? "digest" : "auto"));

  if (sign) {
    if (!key.isPrivate()) Fail("signing needs a private key");
    Bytes salt;
    // digest, max, auto and -1 all give a salt as long as the hash, such as 32 bytes for sha256.
    // Any other value is parsed as a count.
    if (padding == CM_RSA_PAD_PSS) {
      // The module takes the salt from its caller, at most the hash's length.
      const uint32_t length = saltOption == "digest" || saltOption == "max" || saltOption == "auto" || saltOption == "-1"
                                  ? static_cast<uint32_t>(digest.size())
                                  : ParseCount(saltOption, "rsa_pss_saltlen", 1024);
      Generator generator(context.module(), FindDrbg(args.Get("drbg", kDefaultDrbg)));
      salt = generator.Generate(length);
    }
    const ByteBlob saltBlob{salt.data(), static_cast<uint32_t>(salt.size())};
    Bytes signature(k);
    const ByteBlob signatureBlob{signature.data(), k};
    uint32_t signatureLength = k;
    // Only PSS gets the salt blob. signatureLength starts at k and comes back as the length
    // written.
    Check(t.RsaSign(key.handle(), padding, padding == CM_RSA_PAD_PSS ? &saltBlob : nullptr, digest.handle(),
                    mgf ? mgf->handle() : nullptr, &hashBlob, &signatureBlob, &signatureLength),
          "RsaSign");
    signature.resize(signatureLength);
    WriteFile(args.Get("out", ""), signature);
    return 0;
  }

  const auto sigfile = args.Get("sigfile");
  if (!sigfile) Fail("no signature: give -sigfile FILE");
  // The signature file is read with a 64 KiB limit.
  Bytes signature = ReadFile(*sigfile, 1u << 16);
  int32_t saltLength = 0;
  if (padding == CM_RSA_PAD_PSS) {
    // Maps the option to the module's codes: digest or -1 gives -1, auto, max or -2 gives -2, and
    // anything else gives the parsed count. Non-PSS paddings pass 0.
    saltLength = saltOption == "digest" || saltOption == "-1" ? -1
                 : saltOption == "auto" || saltOption == "max" || saltOption == "-2"
                     ? -2
                     : static_cast<int32_t>(ParseCount(saltOption, "rsa_pss_saltlen", 1024));
  }
  const ByteBlob signatureBlob{signature.data(), static_cast<uint32_t>(signature.size())};
  // A rejected signature ends in Check, so the success line is written only after the module
  // accepts it.
  Check(t.RsaVerify(key.handle(), padding, saltLength, digest.handle(), mgf ? mgf->handle() : nullptr, &hashBlob,
                    &signatureBlob),
        "RsaVerify");
  Output out(args.Get("out", ""));
  out.Write("Signature Verified Successfully\n");
  out.Close();
  return 0;
}

// Shared by the genrsa and pkeyutl option tables.
const OptionDef kDrbgOption{"drbg", "name", "the generator the random bytes come from (default ctr-aes-256-df)"};

}  // namespace

// Each entry gives the name, operand text, summary, option table and handler. The defaults named
// in the help text are applied in the handlers' code, so a changed default must be changed in both
// places.
std::vector<Command> RsaCommands() {
  return {
      {"genrsa",
       "[bits]",
       "an RSA key made by the module (default 2048 bits, e = 65537), as its key container by default",
       {{"out", "file", "output (default: standard output)"},
        {"outform", "form", "container (default), blob, pem or der"},
        {"traditional", nullptr, "pem and der as PKCS #1 rather than PKCS #8"},
        {"e", "n", "the public exponent"},
        {"3", nullptr, "public exponent 3"},
        {"f4", nullptr, "public exponent 65537 (the default)"},
        {"pad", "name", "default padding recorded in the container: pkcs1 (default), oaep, pss, x931, none"},
        kDrbgOption},
       GenRsa},
      {"rsa",
       "",
       "print an RSA key and convert it between the module's container and blob and PEM or DER",
       {{"in", "file", "the key (default: standard input)"},
        {"inform", "form", "auto (default), container, blob, pem or der"},
        {"pubin", nullptr, "the input is a public key"},
        {"out", "file", "output (default: standard output)"},
        {"outform", "form", "pem (default), der, container or blob"},
        {"pubout", nullptr, "write the public key only (SubjectPublicKeyInfo)"},
        {"RSAPublicKey_out", nullptr, "write the public key only, as PKCS #1 RSAPublicKey"},
        {"traditional", nullptr, "write a private key as PKCS #1 rather than PKCS #8"},
        {"pad", "name", "default padding recorded in a container written: pkcs1 (default), oaep, pss, x931, none"},
        {"text", nullptr, "print the key's components"},
        {"modulus", nullptr, "print the modulus"},
        {"noout", nullptr, "write no key"}},
       Rsa},
      {"pkeyutl",
       "",
       "RSA signatures over a hash or a file's digest, RSA encryption; -derive as ferrocli derive",
       {{"sign", nullptr, "sign the input (a hash; with -rawin, data to hash)"},
        {"verify", nullptr, "verify -sigfile over the input"},
        {"encrypt", nullptr, "encrypt the input with the public key"},
        {"decrypt", nullptr, "decrypt the input with the private key"},
        {"derive", nullptr, "ECDH with -peerkey (see ferrocli derive -help)"},
        {"inkey", "file", "the key, in any form rsa reads"},
        {"keyform", "form", "auto (default), container, blob, pem or der"},
        {"pubin", nullptr, "the key is a public key"},
        {"peerkey", "file", "-derive: the peer's key"},
        {"peerform", "form", "-derive: auto (default), container, pem, der or point"},
        {"in", "file", "input (default: standard input)"},
        {"out", "file", "output (default: standard output)"},
        {"sigfile", "file", "the signature to verify"},
        {"rawin", nullptr, "the input is data: the module hashes it with -digest"},
        {"digest", "name", "the hash: sha1, sha224, sha256 (default), sha384, sha512"},
        {"pkeyopt", "name:value",
         "rsa_padding_mode:pkcs1|pss|x931|oaep|none, digest:NAME, rsa_pss_saltlen:N|digest|auto, rsa_mgf1_md:NAME"},
        {"hex", nullptr, "-derive: print the secret in hex"},
        kDrbgOption},
       Pkeyutl},
  };
}

}  // namespace ferrocli
