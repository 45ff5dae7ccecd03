// Shared pieces of ferrocli: failures that carry a result word, options in the OpenSSL habit,
// files and standard streams, hex, the loaded module and the objects it builds in our buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ferrolib.h"

namespace ferrocli {

using Bytes = std::vector<uint8_t>;

// Every failure ends a command with one line naming a result word: the module's own, or for
// what ferrocli finds before calling it (a missing file, an unknown name) the word of the
// contract that says the same.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& what, CM_RESULT result) : std::runtime_error(what), result_(result) {}
  CM_RESULT result() const { return result_; }

 private:
  CM_RESULT result_;
};

std::string ResultName(CM_RESULT result);  // "CM_E_INVALID_ARGUMENT (0x80000046)"

// Throws Failure("<call>", result) when a module call failed.
void Check(CM_RESULT result, const char* call);
[[noreturn]] void Fail(const std::string& what, CM_RESULT result = CM_E_INVALID_ARGUMENT);

// --- options ---------------------------------------------------------------------------------

struct OptionDef {
  std::string name;  // without the leading dash
  const char* value;  // placeholder of its value, or nullptr for a flag
  const char* help;
};

// Parsed command line of one subcommand: options as given (repeatable) and the operands.
class Args {
 public:
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::optional<std::string> Get(const std::string& name) const;
  std::string Get(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& All(const std::string& name) const;
  const std::vector<std::string>& operands() const { return operands_; }
  // The one option among `names` that was given (the last wins), or "".
  std::string Which(const std::vector<std::string>& names) const;

  void Add(const std::string& name, std::string value) { values_[name].push_back(std::move(value)); }
  void AddOperand(std::string operand) { operands_.push_back(std::move(operand)); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> operands_;
};

struct Command;
struct Context;

// --- text and numbers ----------------------------------------------------------------------

std::string Lower(std::string_view text);
std::string Hex(const uint8_t* data, size_t length, bool upper = false, char separator = 0);
inline std::string Hex(const Bytes& bytes, bool upper = false, char separator = 0) {
  return Hex(bytes.data(), bytes.size(), upper, separator);
}
Bytes ParseHex(std::string_view text, const char* what);  // Failure on anything but hex digits
uint32_t ParseCount(const std::string& text, const char* what, uint64_t max = 0xffffffffu);

// --- files and standard streams ------------------------------------------------------------

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view text);

// A file read in pieces, or standard input for an empty path.
class Input {
 public:
  explicit Input(const std::string& path);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  size_t Read(uint8_t* out, size_t length);  // fills `length` bytes unless the input ends first
  Bytes ReadAll(size_t limit = 1u << 26);
  const std::string& name() const { return name_; }

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
  std::string name_;
};

// A file written in pieces, or standard output for an empty path.
class Output {
 public:
  explicit Output(const std::string& path);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void Write(const uint8_t* data, size_t length);
  void Write(const Bytes& bytes) { Write(bytes.data(), bytes.size()); }
  void Write(std::string_view text) { Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  void Close();  // flushes; a failed write is a Failure

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
  std::string name_;
};

Bytes ReadFile(const std::string& path, size_t limit = 1u << 26);
void WriteFile(const std::string& path, const Bytes& bytes);

// Bytes from the operating system's generator (BCryptGenRandom).
Bytes SystemRandom(size_t length);

// --- the module ------------------------------------------------------------------------------

// A library loaded by path, its table checked as a client must, initialised through the table
// with RSA allowed (pageable allocation) until the session ends.
class Module {
 public:
  explicit Module(const std::wstring& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  const ExportTable& t() const { return *table_; }
  double loadMilliseconds() const { return loadMilliseconds_; }
  int32_t operatingModeAtLoad() const { return operatingModeAtLoad_; }

 private:
  void* library_ = nullptr;
  const ExportTable* table_ = nullptr;
  bool initialized_ = false;
  double loadMilliseconds_ = 0;
  int32_t operatingModeAtLoad_ = 0;
};

// A caller buffer for one module object, aligned for the records the module writes in it.
class ObjectBuffer {
 public:
  void Resize(uint32_t size) { words_.assign((size + 7) / 8, 0); }
  void* data() { return words_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(words_.size() * 8); }

 private:
  std::vector<uint64_t> words_;
};

// Digest objects by the names the OpenSSL command line uses.
struct DigestKind {
  const char* name;     // "sha256"
  const char* display;  // "SHA2-256", as OpenSSL 3's dgst prints it
  int32_t family, bits;
  const char* evpName;  // for the OpenSSL side of `speed` and for key files
};
const std::vector<DigestKind>& DigestKinds();
const DigestKind& FindDigest(const std::string& name);  // Failure CM_E_NOT_SUPPORTED if unknown

class Digest {
 public:
  Digest(const Module& module, const DigestKind& kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(const uint8_t* data, size_t length);
  Bytes Final();
  CM_HANDLE handle() const { return handle_; }
  size_t size() const { return static_cast<size_t>(kind_.bits / 8); }

 private:
  const ExportTable& t_;
  const DigestKind& kind_;
  ObjectBuffer buffer_;
  CM_HANDLE handle_ = nullptr;
};

// An operational generator seeded from the operating system's generator.
struct DrbgKind {
  const char* name;
  uint32_t type, size;
};
const std::vector<DrbgKind>& DrbgKinds();
const DrbgKind& FindDrbg(const std::string& name);
constexpr const char* kDefaultDrbg = "ctr-aes-256-df";

class Generator {
 public:
  Generator(const Module& module, const DrbgKind& kind);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  void Generate(uint8_t* out, size_t length);  // any length; reseeds when the generator asks
  Bytes Generate(size_t length) {
    Bytes out(length);
    Generate(out.data(), length);
    return out;
  }
  CM_HANDLE handle() const { return handle_; }
  void Reseed();  // with fresh entropy, when a draw answered CM_E_RESEED_REQUIRED

 private:
  const ExportTable& t_;
  DrbgParameters parameters_{};
  ObjectBuffer buffer_;
  CM_HANDLE handle_ = nullptr;
};

// --- subcommands -----------------------------------------------------------------------------

// What a subcommand gets: its options, and the module, loaded when first asked for.
struct Context {
  std::string command;
  std::wstring dll;
  Args args;
  const Module& module();
  const ExportTable& t() { return module().t(); }
};

// Libraries stay loaded and initialised from their first use until ReleaseModules, so that the
// commands of one batch share one load (and one run of the power-up tests).
void ReleaseModules();

struct Command {
  const char* name;
  const char* operands;  // usage text after the options, e.g. "[file...]"
  const char* summary;
  std::vector<OptionDef> options;
  int (*run)(Context&);
};

// Each family's subcommands, in the order `help` lists them.
std::vector<Command> InfoCommands();
std::vector<Command> HashCommands();    // dgst, mac, kdf
std::vector<Command> CipherCommands();  // enc, rand
std::vector<Command> RsaCommands();     // genrsa, rsa, pkeyutl
std::vector<Command> EcCommands();      // genec, ec, derive
std::vector<Command> SpeedCommands();   // speed

// Runs `derive` with the options of `pkeyutl -derive`.
int RunDerive(Context& context);

}  // namespace ferrocli
