// dgst, mac and kdf: digests, HMAC and PBKDF2 with the output forms of OpenSSL's commands.
#include <cstring>

#include "cli.h"

namespace ferrocli {
namespace {

// Each read asks for 64 KiB.
constexpr size_t kChunk = 1 << 16;

// Streams a file through `update` in pieces; never holds the whole file.
template <typename Update>
void Stream(Input& in, Update update) {
  // One buffer is reused for every read. The loop stops when Read returns 0.
  Bytes chunk(kChunk);
  size_t n;
  while ((n = in.Read(chunk.data(), chunk.size())) != 0) update(chunk.data(), n);
}

int Dgst(Context& context) {
  const Args& args = context.args;
  std::vector<std::string> names;
  for (const DigestKind& kind : DigestKinds()) names.push_back(kind.name);
  // A digest given as its own flag, such as -sha512, wins over -digest. With neither, sha256 is
  // used.
  const std::string chosen = args.Which(names);
  const DigestKind& kind = FindDigest(chosen.empty() ? args.Get("digest", "sha256") : chosen);
  // -hex wins when both -hex and -binary are given.
  const bool binary = args.Has("binary") && !args.Has("hex");
  const bool coreutils = args.Has("r");

  Output out(args.Get("out", ""));
  std::vector<std::string> files = args.operands();
  // Without operands, one empty name stands for standard input.
  if (files.empty()) files.push_back("");
  int status = 0;
  for (const std::string& file : files) {
    // As OpenSSL's dgst does, a file that cannot be read is reported and the others still done.
    try {
      Input in(file);
      // A fresh digest object for each file, so no state carries over between files.
      Digest digest(context.module(), kind);
      Stream(in, [&](const uint8_t* data, size_t n) { digest.Update(data, n); });
      const Bytes value = digest.Final();
      if (binary) {
        out.Write(value);
      } else if (coreutils) {
        // Coreutils form: the hex digest, a space, an asterisk and the file name.
        out.Write(Hex(value) + " *" + in.name() + "\n");
      } else {
        out.Write(std::string(kind.display) + "(" + in.name() + ")= " + Hex(value) + "\n");
      }
    } catch (const Failure& failure) {
      std::fflush(stdout);  // the digests before it first, when both go to the terminal
      std::fprintf(stderr, "ferrocli: dgst: %s: %s\n", failure.what(), ResultName(failure.result()).c_str());
      // The failure sets the exit status, but the loop goes on to the remaining files.
      status = 1;
    }
  }
  out.Close();
  return status;
}

// An HMAC object keyed once; MacCreate is where a digest the module does not offer for HMAC
// (SHA-3) is refused.
class Hmac {
 public:
  // The MAC length follows from the digest's bits: 256 bits give 32 bytes.
  Hmac(const ExportTable& t, const DigestKind& kind, const Bytes& key) : t_(t), size_(static_cast<size_t>(kind.bits / 8)) {
    uint32_t size = 0;
    // The first call has no key and no buffer. It only learns how large the HMAC object must be.
    const CM_RESULT query = t.MacCreate(kind.family, 0, kind.bits, nullptr, 0, nullptr, &size, nullptr);
    if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "MacCreate");
    // buffer_ holds the module's object. It is declared before handle_, and the destructor
    // destroys the handle before buffer_ is freed.
    buffer_.Resize(size);
    // An empty key is passed as null with length 0, which is how Kdf creates its key-less HMAC.
    Check(t.MacCreate(kind.family, 0, kind.bits, key.empty() ? nullptr : key.data(), static_cast<int32_t>(key.size()),
                      buffer_.data(), &size, &handle_),
          "MacCreate");
  }
  ~Hmac() {
    if (handle_ != nullptr) t_.MacDestroy(handle_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  CM_HANDLE handle() const { return handle_; }
  size_t size() const { return size_; }

 private:
  const ExportTable& t_;
  size_t size_;
  ObjectBuffer buffer_;
  CM_HANDLE handle_ = nullptr;
};

// "name:value" options of OpenSSL's mac and kdf commands.
std::map<std::string, std::string> NamedOptions(const std::vector<std::string>& options, const char* flag) {
  // Splits at the first colon, so "hexkey:00:11" gives the name "hexkey" and the value "00:11".
  // Names are lowercased, and a repeated name keeps its last value.
  std::map<std::string, std::string> out;
  for (const std::string& option : options) {
    const size_t colon = option.find(':');
    if (colon == std::string::npos) Fail(std::string("-") + flag + " " + option + ": expected name:value");
    out[Lower(option.substr(0, colon))] = option.substr(colon + 1);
  }
  return out;
}

// Accepts no operand or one that matches expected in any case. More than one operand fails.
void CheckAlgorithmOperand(const Args& args, const char* expected) {
  if (args.operands().size() > 1) Fail("one algorithm only");
  if (!args.operands().empty() && Lower(args.operands()[0]) != Lower(expected)) {
    Fail("unknown algorithm " + args.operands()[0] + " (only " + expected + ")", CM_E_NOT_SUPPORTED);
  }
}

int Mac(Context& context) {
  const Args& args = context.args;
  CheckAlgorithmOperand(args, "HMAC");
  const auto named = NamedOptions(args.All("macopt"), "macopt");
  std::string digestName = args.Get("digest", "");
  // A digest given in -macopt wins over -digest.
  if (named.count("digest") != 0) digestName = named.at("digest");
  if (digestName.empty()) Fail("no digest: give -digest NAME");
  const DigestKind& kind = FindDigest(digestName);

  std::optional<Bytes> key;
  // The map iterates alphabetically, so key:TEXT is applied after hexkey:HEX and wins when both
  // are given.
  for (const auto& [name, value] : named) {
    if (name == "key") key = Bytes(value.begin(), value.end());
    else if (name == "hexkey") key = ParseHex(value, "hexkey");
    else if (name != "digest") Fail("unknown -macopt " + name, CM_E_NOT_SUPPORTED);
  }
  // -K and then -keyfile override any -macopt key, so -keyfile wins over everything.
  if (const auto hex = args.Get("K")) key = ParseHex(*hex, "-K");
  if (const auto file = args.Get("keyfile")) key = ReadFile(*file);
  if (!key) Fail("no key: give -K HEX, -keyfile FILE or -macopt hexkey:HEX");

  Hmac hmac(context.t(), kind, *key);
  Input in(args.Get("in", ""));
  Stream(in, [&](const uint8_t* data, size_t n) {
    for (size_t done = 0; done < n;) {
      // MacUpdate takes a 32-bit length, so pieces are capped at 2^30 bytes. A 64 KiB chunk always
      // goes in as one piece.
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(n - done, 1u << 30));
      Check(context.t().MacUpdate(hmac.handle(), data + done, piece), "MacUpdate");
      done += piece;
    }
  });
  // The MAC is exactly the digest length.
  Bytes value(hmac.size());
  Check(context.t().MacFinal(hmac.handle(), value.data(), static_cast<int32_t>(value.size())), "MacFinal");
  Output out(args.Get("out", ""));
  out.Write(args.Has("binary") ? value : [&] {
    const std::string text = Hex(value, true) + "\n";
    return Bytes(text.begin(), text.end());
  }());
  out.Close();
  return 0;
}

int Kdf(Context& context) {
  const Args& args = context.args;
  CheckAlgorithmOperand(args, "PBKDF2");
  const auto keylen = args.Get("keylen");
  if (!keylen) Fail("no -keylen");
  // The length is capped at 0x7fffffff because it reaches MacDerivePbkdf2 as an int32_t.
  const uint32_t length = ParseCount(*keylen, "-keylen", 0x7fffffff);
  // Defaults: sha1, an empty password and an empty salt.
  std::string digestName = "sha1", password;
  Bytes salt;
  uint32_t iterations = 2048;  // OpenSSL's PBKDF2 default
  // As in mac, a repeated name keeps its last value.
  for (const auto& [name, value] : NamedOptions(args.All("kdfopt"), "kdfopt")) {
    if (name == "digest") digestName = value;
    else if (name == "pass") password = value;
    else if (name == "hexpass") { const Bytes p = ParseHex(value, "hexpass"); password.assign(p.begin(), p.end()); }
    else if (name == "salt") salt.assign(value.begin(), value.end());
    else if (name == "hexsalt") salt = ParseHex(value, "hexsalt");
    else if (name == "iter") iterations = ParseCount(value, "iter", 0x7fffffff);
    else Fail("unknown -kdfopt " + name, CM_E_NOT_SUPPORTED);
  }
  const DigestKind& kind = FindDigest(digestName);
  // The HMAC is created without a key. It only carries the digest, and PBKDF2 supplies the
  // password as the key.
  Hmac hmac(context.t(), kind, {});
  Bytes key(length);
  Check(context.t().MacDerivePbkdf2(hmac.handle(), password.data(), static_cast<int32_t>(password.size()),
                                    salt.empty() ? nullptr : salt.data(), static_cast<int32_t>(salt.size()),
                                    static_cast<int32_t>(iterations), key.data(), static_cast<int32_t>(length)),
        "MacDerivePbkdf2");
  Output out(args.Get("out", ""));
  if (args.Has("binary")) {
    out.Write(key);
  } else {
    // Each byte is printed in hex, separated by colons.
    out.Write(Hex(key, true, ':') + "\n");
  }
  out.Close();
  return 0;
}

std::vector<OptionDef> DgstOptions() {
  std::vector<OptionDef> options = {
      {"out", "file", "write to file (default: standard output)"},
      {"hex", nullptr, "print the digest in hex (the default)"},
      {"binary", nullptr, "write the digest as raw bytes"},
      {"r", nullptr, "coreutils form: HEX *FILE"},
      {"digest", "name", "digest by name, as one of the flags below"},
  };
  // Each supported digest also becomes a flag of its own, which Dgst finds through args.Which.
  for (const DigestKind& kind : DigestKinds()) options.push_back({kind.name, nullptr, "use this digest"});
  return options;
}

}  // namespace

// The dgst option list is built from DigestKinds, so adding a digest kind adds its flag.
std::vector<Command> HashCommands() {
  return {
      {"dgst", "[file...]", "digest files or standard input with SHA-1, SHA-2 or SHA-3 (default sha256)", DgstOptions(), Dgst},
      {"mac",
       "[HMAC]",
       "HMAC of a file or standard input, printed in hex as OpenSSL's mac does",
       {{"digest", "name", "the hash: sha1, sha224, sha256, sha384, sha512"},
        {"K", "hex", "the key in hex"},
        {"keyfile", "file", "the key: the bytes of a file"},
        {"macopt", "name:value", "OpenSSL's forms: digest:NAME, key:TEXT, hexkey:HEX"},
        {"in", "file", "input (default: standard input)"},
        {"out", "file", "output (default: standard output)"},
        {"binary", nullptr, "write the MAC as raw bytes"}},
       Mac},
      {"kdf",
       "[PBKDF2]",
       "PBKDF2 with HMAC, printed as OpenSSL's kdf does (hex bytes separated by colons)",
       {{"keylen", "n", "bytes of key to derive (required)"},
        {"kdfopt", "name:value", "digest:NAME, pass:TEXT, hexpass:HEX, salt:TEXT, hexsalt:HEX, iter:N (default sha1, 2048)"},
        {"out", "file", "output (default: standard output)"},
        {"binary", nullptr, "write the key as raw bytes"}},
       Kdf},
  };
}

}  // namespace ferrocli
