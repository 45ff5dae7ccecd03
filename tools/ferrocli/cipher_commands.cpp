// enc and rand: AES in the module's five modes over files of any size, and generator output.
#include <algorithm>
#include <cstring>

#include "cli.h"

namespace ferrocli {
namespace {

// `name` is both the command-line flag and the value -cipher takes; `bits` is the key size handed
// to CipherCreate.
struct CipherKind {
  const char* name;
  uint32_t mode, bits;
};

// When several cipher flags are given, Which picks the one that comes later in this table.
constexpr CipherKind kCiphers[] = {
    {"aes-128-ecb", CM_CIPHER_MODE_ECB, 128},     {"aes-256-ecb", CM_CIPHER_MODE_ECB, 256},
    {"aes-128-cbc", CM_CIPHER_MODE_CBC, 128},     {"aes-256-cbc", CM_CIPHER_MODE_CBC, 256},
    {"aes-128-cfb", CM_CIPHER_MODE_CFB128, 128},  {"aes-256-cfb", CM_CIPHER_MODE_CFB128, 256},
    {"aes-128-cfb8", CM_CIPHER_MODE_CFB8, 128},   {"aes-256-cfb8", CM_CIPHER_MODE_CFB8, 256},
    {"aes-128-xts", CM_CIPHER_MODE_XTS, 128},     {"aes-256-xts", CM_CIPHER_MODE_XTS, 256},
};

// Pieces handed to the module; a multiple of the block so that chaining carries over.
constexpr size_t kChunk = 1 << 16;
// The AES block size, also used as the PKCS #7 pad unit and the XTS tweak length.
constexpr size_t kBlock = 16;

class Cipher {
 public:
  Cipher(const ExportTable& t, const CipherKind& kind, const Bytes& key) : t_(t) {
    uint32_t size = 0;
    const CM_RESULT query = t.CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, nullptr, 0, nullptr, &size, nullptr);
    // Asking with no buffer should answer CM_E_BUFFER_TOO_SMALL and set `size`; any other failure
    // throws here.
    if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "CipherCreate");
    // ObjectBuffer rounds the size up to whole 8-byte words.
    buffer_.Resize(size);
    Check(t.CipherCreate(CM_CIPHER_ALG_AES, kind.mode, kind.bits, key.data(), static_cast<uint32_t>(key.size()),
                         buffer_.data(), &size, &handle_),
          "CipherCreate");
  }
  ~Cipher() {
    if (handle_ != nullptr) t_.CipherDestroy(handle_);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // One call: `out` becomes as long as `in`.
  void Process(bool encrypt, const uint8_t* in, size_t length, const Bytes& iv, Bytes& out) {
    // `out` always takes the input's length, and `outLength` is not read back. A zero-length piece
    // skips the module, so unpadded empty input writes nothing.
    out.resize(length);
    if (length == 0) return;
    uint32_t outLength = static_cast<uint32_t>(length);
    const auto crypt = encrypt ? t_.CipherEncrypt : t_.CipherDecrypt;
    Check(crypt(handle_, in, static_cast<uint32_t>(length), iv.empty() ? nullptr : iv.data(),
                static_cast<uint32_t>(iv.size()), out.data(), &outLength),
          encrypt ? "CipherEncrypt" : "CipherDecrypt");
  }

 private:
  const ExportTable& t_;
  ObjectBuffer buffer_;
  CM_HANDLE handle_ = nullptr;
};

// The next data unit's tweak: the tweak read as a 128-bit little-endian number, plus one, as
// IEEE 1619 numbers data units.
void NextTweak(Bytes& tweak) {
  // Adds one with carry from byte 0 upward; for example ff 00 ... becomes 00 01 ....
  for (uint8_t& byte : tweak) {
    if (++byte != 0) break;
  }
}

// Reads ahead one piece, so that the last piece (where padding is added or removed) is known.
class Pieces {
 public:
  // The first piece is read at construction, so Next always knows whether another one follows.
  Pieces(Input& in, size_t size) : in_(in), size_(size), next_(size) { nextLength_ = in_.Read(next_.data(), size_); }
  // The next piece into `piece`; false when the input is exhausted.
  bool Next(Bytes& piece, bool& last) {
    // `started_` lets an empty input yield exactly one empty piece before Next reports the end.
    if (nextLength_ == 0 && started_) return false;
    started_ = true;
    piece.assign(next_.begin(), next_.begin() + static_cast<std::ptrdiff_t>(nextLength_));
    // A short read means the input ended, so no further read is made. For example, 65536 bytes in
    // 65536-byte pieces give one piece marked last.
    nextLength_ = nextLength_ == size_ ? in_.Read(next_.data(), size_) : 0;
    last = nextLength_ == 0;
    return true;
  }

 private:
  Input& in_;
  size_t size_;
  Bytes next_;
  size_t nextLength_ = 0;
  bool started_ = false;
};

int Enc(Context& context) {
  const Args& args = context.args;
  std::vector<std::string> names;
  for (const CipherKind& c : kCiphers) names.push_back(c.name);
  // A cipher flag wins over -cipher, whose value is lowercased; flag names must match exactly.
  std::string name = args.Which(names);
  if (name.empty()) name = Lower(args.Get("cipher", ""));
  if (name.empty()) Fail("no cipher: give one of -aes-128-cbc, -aes-256-xts, ... (see -help)");
  const CipherKind* kind = nullptr;
  for (const CipherKind& c : kCiphers) {
    // Also accepts "aes-128-cfb128" and "aes-256-cfb128" for the CFB-128 entries.
    if (name == c.name || (std::string(c.name).ends_with("-cfb") && name == std::string(c.name) + "128")) kind = &c;
  }
  if (kind == nullptr) Fail("unknown cipher " + name, CM_E_NOT_SUPPORTED);
  const bool encrypt = !args.Has("d");
  const bool xts = kind->mode == CM_CIPHER_MODE_XTS;
  const bool blockMode = kind->mode == CM_CIPHER_MODE_ECB || kind->mode == CM_CIPHER_MODE_CBC;
  const bool pad = blockMode && !args.Has("nopad");
  // CBC and both CFB modes carry state from piece to piece; ECB does not, and XTS uses its tweak
  // instead.
  const bool chained = kind->mode != CM_CIPHER_MODE_ECB && !xts;

  const auto keyHex = args.Get("K");
  if (!keyHex) Fail("no key: give -K HEX (password-based keys are not offered)");
  const Bytes key = ParseHex(*keyHex, "-K");
  Bytes iv;
  if (const auto ivHex = args.Get("iv")) iv = ParseHex(*ivHex, "-iv");
  // ECB ignores any -iv given; every other mode needs one.
  if (kind->mode == CM_CIPHER_MODE_ECB) {
    iv.clear();
  } else if (iv.empty()) {
    Fail(std::string("no -iv: ") + kind->name + " needs one");
  }
  // A short tweak is filled with zeros at its high end, since the counter is little-endian.
  if (xts) {
    if (iv.size() > kBlock) Fail("-iv: an XTS tweak has at most 16 bytes");
    iv.resize(kBlock, 0);  // the module reads a short tweak the same way
  }
  // In XTS each piece is one data unit of 16 bytes to 2^24; other modes read 64 KiB pieces.
  const size_t unit = xts ? ParseCount(args.Get("unit", "512"), "-unit", 1u << 24) : kChunk;
  if (xts && unit < kBlock) Fail("-unit: an XTS data unit has at least 16 bytes");

  // The cipher is created before the output opens, so a key the module rejects fails before any
  // output file is created.
  Cipher cipher(context.t(), *kind, key);
  Input in(args.Get("in", ""));
  Output out(args.Get("out", ""));
  Pieces pieces(in, unit);
  Bytes piece, result;
  bool last = false;
  // An empty input is one empty piece: padded, it still gives one block.
  while (pieces.Next(piece, last)) {
    if (last && pad && encrypt) {
      // A 20-byte final piece gets 12 bytes of value 12, making 32; a 32-byte one gets a full
      // block of 16s.
      const size_t padLength = kBlock - piece.size() % kBlock;
      piece.insert(piece.end(), padLength, static_cast<uint8_t>(padLength));
    }
    cipher.Process(encrypt, piece.data(), piece.size(), iv, result);
    // Each data unit takes the next tweak.
    if (xts) {
      NextTweak(iv);
    } else if (chained && result.size() >= kBlock) {
      // No chaining state survives a call: the next piece continues from the last ciphertext block.
      const Bytes& ciphertext = encrypt ? result : piece;
      iv.assign(ciphertext.end() - kBlock, ciphertext.end());
    }
    if (last && pad && !encrypt) {
      // The last byte gives the pad length, which must be 1 to 16, no longer than the data, and
      // match every pad byte. An empty result gives 0 and fails.
      const size_t padLength = result.empty() ? 0 : result.back();
      bool good = padLength >= 1 && padLength <= kBlock && padLength <= result.size();
      for (size_t i = 0; good && i < padLength; ++i) good = result[result.size() - 1 - i] == padLength;
      if (!good) Fail("bad decrypt: the padding is not PKCS #7", CM_E_FAILED);
      result.resize(result.size() - padLength);
    }
    out.Write(result);
  }
  out.Close();
  return 0;
}

int Rand(Context& context) {
  const Args& args = context.args;
  if (args.operands().size() != 1) Fail("give the number of bytes");
  // Zero is allowed; it writes nothing, or just the newline with -hex.
  const uint32_t count = ParseCount(args.operands()[0], "number of bytes", 0x7fffffff);
  Generator generator(context.module(), FindDrbg(args.Get("drbg", kDefaultDrbg)));
  Output out(args.Get("out", ""));
  Bytes chunk;
  for (uint32_t done = 0; done < count;) {
    // done + n never passes count, so the 32-bit counter cannot wrap.
    const size_t n = std::min<size_t>(count - done, kChunk);
    chunk = generator.Generate(n);
    // With -hex, each chunk is written as lowercase hex text with no separators.
    out.Write(args.Has("hex") ? [&] {
      const std::string text = Hex(chunk);
      return Bytes(text.begin(), text.end());
    }()
                              : chunk);
    done += static_cast<uint32_t>(n);
  }
  if (args.Has("hex")) out.Write("\n");
  out.Close();
  return 0;
}

std::vector<OptionDef> EncOptions() {
  std::vector<OptionDef> options = {
      {"e", nullptr, "encrypt (the default)"},
      {"d", nullptr, "decrypt"},
      {"in", "file", "input (default: standard input)"},
      {"out", "file", "output (default: standard output)"},
      {"K", "hex", "the key in hex: 16 or 32 bytes, 32 or 64 for XTS (data key, then tweak key)"},
      {"iv", "hex", "the IV in hex (16 bytes); for XTS the first data unit's tweak"},
      {"nopad", nullptr, "ECB and CBC without PKCS #7 padding (input a multiple of 16 bytes)"},
      {"unit", "n", "XTS data unit in bytes (default 512); the tweak counts up by one per unit"},
      {"cipher", "name", "cipher by name, as one of the flags below"},
  };
  // Adds one flag per cipher, in table order.
  for (const CipherKind& c : kCiphers) options.push_back({c.name, nullptr, "use this cipher"});
  return options;
}

std::string DrbgNames() {
  std::string names;
  for (const DrbgKind& kind : DrbgKinds()) names += (names.empty() ? "" : ", ") + std::string(kind.name);
  return names;
}

}  // namespace

std::vector<Command> CipherCommands() {
  // Static so the pointer from c_str() stays valid in the returned option table.
  static const std::string drbgHelp = "the generator: " + DrbgNames() + " (default " + kDefaultDrbg + ")";
  return {
      {"enc", "", "AES encryption and decryption in ECB, CBC, CFB-128, CFB-8 and XTS, streamed in pieces", EncOptions(), Enc},
      {"rand",
       "num",
       "num random bytes from an operational generator seeded from the system's generator",
       {{"out", "file", "output (default: standard output)"},
        {"hex", nullptr, "print in hex"},
        {"drbg", "name", drbgHelp.c_str()}},
       Rand},
  };
}

}  // namespace ferrocli
