/*
 * Implements the shared helpers that every ferrocli command relies on: result words and Failure
 * throwing, option lookup, hex and count parsing, UTF-8 and UTF-16 conversion, files and the
 * binary standard streams, system randomness, and the loaded module with its digest and generator
 * objects. Every error becomes a thrown Failure carrying a CM_RESULT, whether the module reported
 * it or the tool found it first. Module loads a library, checks its export table, initialises it
 * and switches allocation to pageable memory. Digest and Generator then take their object size
 * from a create call with no buffer, size an ObjectBuffer to it, and call create again.
 * Context::module keeps one Module per path in a static map until ReleaseModules clears it.
 */
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli.h"

namespace ferrocli {

namespace {

// Pairs a result value with the text ResultName prints for it.
struct ResultWord {
  CM_RESULT value;
  const char* name;
};

// A value missing from this table still prints, but only as its hex code.
constexpr ResultWord kResultWords[] = {
    {CM_OK, "CM_OK"},
    {CM_S_FALSE, "CM_S_FALSE"},
    {CM_E_UNEXPECTED, "CM_E_UNEXPECTED"},
    {CM_E_OUT_OF_MEMORY, "CM_E_OUT_OF_MEMORY"},
    {CM_E_NOT_SUPPORTED, "CM_E_NOT_SUPPORTED"},
    {CM_E_NOT_IMPLEMENTED, "CM_E_NOT_IMPLEMENTED"},
    {CM_E_BUFFER_TOO_SMALL, "CM_E_BUFFER_TOO_SMALL"},
    {CM_E_ACCESS_DENIED, "CM_E_ACCESS_DENIED"},
    {CM_E_INVALID_ARGUMENT, "CM_E_INVALID_ARGUMENT"},
    {CM_E_MISMATCH, "CM_E_MISMATCH"},
    {CM_E_FAILED, "CM_E_FAILED"},
    {CM_E_NOT_FOUND, "CM_E_NOT_FOUND"},
    {CM_E_INVALID_SIGNATURE, "CM_E_INVALID_SIGNATURE"},
    {CM_E_OVERFLOW, "CM_E_OVERFLOW"},
    {CM_E_DATA_TOO_LONG, "CM_E_DATA_TOO_LONG"},
    {CM_E_INVALID_STATE, "CM_E_INVALID_STATE"},
    {CM_E_NOT_INITIALIZED, "CM_E_NOT_INITIALIZED"},
    {CM_E_RESOURCES_RESTRICTED, "CM_E_RESOURCES_RESTRICTED"},
    {CM_E_MODULE_ERROR, "CM_E_MODULE_ERROR"},
    {CM_E_ENTROPY_REPEATED, "CM_E_ENTROPY_REPEATED"},
    {CM_E_REQUEST_TOO_LARGE, "CM_E_REQUEST_TOO_LARGE"},
    {CM_E_ENTROPY_TOO_SHORT, "CM_E_ENTROPY_TOO_SHORT"},
    {CM_E_ENTROPY_TOO_LONG, "CM_E_ENTROPY_TOO_LONG"},
    {CM_E_NONCE_TOO_SHORT, "CM_E_NONCE_TOO_SHORT"},
    {CM_E_NONCE_TOO_LONG, "CM_E_NONCE_TOO_LONG"},
    {CM_E_PERSONALIZATION_TOO_LONG, "CM_E_PERSONALIZATION_TOO_LONG"},
    {CM_E_ADDITIONAL_INPUT_TOO_LONG, "CM_E_ADDITIONAL_INPUT_TOO_LONG"},
    {CM_E_RESEED_REQUIRED, "CM_E_RESEED_REQUIRED"},
};

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer through
// the cast argument, which is why it is released with LocalFree. Trailing newlines, spaces and a
// final period are stripped so the text fits after a colon on one line. An unknown code gives
// "error N".
std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length != 0 ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : Utf8(message);
}

// A path that cannot be opened: a missing file is CM_E_NOT_FOUND, anything else access denied.
[[noreturn]] void FailOpen(const std::string& path, int error) {
  // errno comes from the _wfopen that just failed; only ENOENT maps to CM_E_NOT_FOUND.
  Fail("cannot open " + path + ": " + std::strerror(error), error == ENOENT ? CM_E_NOT_FOUND : CM_E_ACCESS_DENIED);
}

}  // namespace

// The code is formatted as "0x" plus eight lowercase hex digits, which with its terminator fits
// the 16 bytes. A known value gives "NAME (0x........)", any other gives "result 0x........".
std::string ResultName(CM_RESULT result) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08x", static_cast<unsigned>(result));
  for (const ResultWord& word : kResultWords) {
    if (word.value == result) return std::string(word.name) + " (" + code + ")";
  }
  return std::string("result ") + code;
}

void Check(CM_RESULT result, const char* call) {
  // Only results that CM_FAILED flags throw, so a success code other than CM_OK passes.
  if (CM_FAILED(result)) throw Failure(call, result);
}

void Fail(const std::string& what, CM_RESULT result) { throw Failure(what, result); }

// --- options ---------------------------------------------------------------------------------

std::optional<std::string> Args::Get(const std::string& name) const {
  // When an option was given more than once, this returns the last value; All returns every value.
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second.back();
}

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  return Get(name).value_or(fallback);
}

const std::vector<std::string>& Args::All(const std::string& name) const {
  // A static empty vector gives an absent name a reference that outlives the call.
  static const std::vector<std::string> none;
  const auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

// The names are walked in the caller's order, so among several that were given, the one latest in
// `names` wins, whatever their order on the command line.
std::string Args::Which(const std::vector<std::string>& names) const {
  std::string found;
  for (const std::string& name : names) {
    if (Has(name)) found = name;
  }
  return found;
}

// --- text and numbers ----------------------------------------------------------------------

std::string Lower(std::string_view text) {
  std::string out(text);
  // Only ASCII A to Z change; every other byte, including UTF-8, is kept as it is.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string Hex(const uint8_t* data, size_t length, bool upper, char separator) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // Three characters per byte cover the separator case. For example {0xab, 0x01} with ':' gives
  // "ab:01".
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    if (separator != 0 && i != 0) out += separator;
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Accepts only an even number of hex digits, with no prefix or spaces. For example "0aFF" gives
// {0x0a, 0xff}, and an empty text gives no bytes.
Bytes ParseHex(std::string_view text, const char* what) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) Fail(std::string(what) + ": odd number of hex digits");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) Fail(std::string(what) + ": not a hex string");
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

uint32_t ParseCount(const std::string& text, const char* what, uint64_t max) {
  uint64_t value = 0;
  // At most 12 digits keeps the value below 10^12, so the uint64 arithmetic cannot wrap before the
  // max check. Signs are rejected and leading zeros are accepted, so "0512" gives 512.
  if (text.empty() || text.size() > 12) Fail(std::string(what) + ": not a number: " + text);
  for (char c : text) {
    if (c < '0' || c > '9') Fail(std::string(what) + ": not a number: " + text);
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Every max passed here fits in 32 bits, so the cast after this check is exact.
  if (value > max) Fail(std::string(what) + ": too large: " + text);
  return static_cast<uint32_t>(value);
}

// --- files and standard streams ------------------------------------------------------------

std::wstring Wide(std::string_view utf8) {
  // An empty text returns early. Otherwise the first call measures the result and the second fills
  // the buffer.
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // The same measure-then-convert pattern as Wide.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

Input::Input(const std::string& path) : name_(path.empty() ? "stdin" : path) {
  if (path.empty()) {
    // Binary mode stops the C runtime from turning CRLF into LF and from treating 0x1A as the end
    // of the input.
    _setmode(_fileno(stdin), _O_BINARY);
    file_ = stdin;
    return;
  }
  file_ = _wfopen(Wide(path).c_str(), L"rb");
  if (file_ == nullptr) FailOpen(path, errno);
  owned_ = true;
}

Input::~Input() {
  if (owned_) std::fclose(file_);
}

// Loops because fread may return fewer bytes than asked. A short count therefore means end of
// input, which Pieces in enc relies on, and a stream error throws instead.
size_t Input::Read(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const size_t n = std::fread(out + done, 1, length - done, file_);
    if (n == 0) {
      if (std::ferror(file_)) Fail("cannot read " + name_, CM_E_FAILED);
      break;
    }
    done += n;
  }
  return done;
}

Bytes Input::ReadAll(size_t limit) {
  Bytes out;
  uint8_t chunk[16384];
  size_t n;
  while ((n = Read(chunk, sizeof(chunk))) != 0) {
    out.insert(out.end(), chunk, chunk + n);
    // The size is checked after each append, so an input of exactly `limit` bytes passes.
    if (out.size() > limit) Fail(name_ + " is too large", CM_E_DATA_TOO_LONG);
  }
  return out;
}

Output::Output(const std::string& path) : name_(path.empty() ? "stdout" : path) {
  if (path.empty()) {
    // Standard output is made binary so that ciphertext and random bytes are written byte for
    // byte.
    _setmode(_fileno(stdout), _O_BINARY);
    file_ = stdout;
    return;
  }
  file_ = _wfopen(Wide(path).c_str(), L"wb");
  if (file_ == nullptr) FailOpen(path, errno);
  owned_ = true;
}

// Closes an owned file only if Close did not already. Standard output is flushed but stays open
// for later commands of a batch, and errors here are ignored.
Output::~Output() {
  if (owned_ && file_ != nullptr) std::fclose(file_);
  if (!owned_) std::fflush(file_);
}

void Output::Write(const uint8_t* data, size_t length) {
  // After Close, an owned Output has a null file, so a late write fails instead of using a closed
  // FILE.
  if (file_ == nullptr) Fail("write after close: " + name_, CM_E_UNEXPECTED);
  if (length != 0 && std::fwrite(data, 1, length, file_) != length) Fail("cannot write " + name_, CM_E_FAILED);
}

void Output::Close() {
  if (file_ == nullptr) return;
  // Flushes first so a buffered write error is reported. Only an owned file is closed, and
  // clearing file_ keeps the destructor from closing it twice.
  const bool ok = std::fflush(file_) == 0 && (!owned_ || std::fclose(file_) == 0);
  if (owned_) file_ = nullptr;
  if (!ok) Fail("cannot write " + name_, CM_E_FAILED);
}

Bytes ReadFile(const std::string& path, size_t limit) { return Input(path).ReadAll(limit); }

void WriteFile(const std::string& path, const Bytes& bytes) {
  Output out(path);
  // Calling Close explicitly reports a write failure as a Failure instead of losing it in the
  // destructor.
  out.Write(bytes);
  out.Close();
}

Bytes SystemRandom(size_t length) {
  Bytes out(length);
  // Zero bytes need no call; BCRYPT_USE_SYSTEM_PREFERRED_RNG requires the null algorithm handle.
  if (length != 0 && !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(length),
                                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    Fail("the system's random generator failed", CM_E_FAILED);
  }
  return out;
}

// --- the module ------------------------------------------------------------------------------

Module::Module(const std::wstring& path) {
  // Only the LoadLibraryExW call is timed, and that call includes the library's start-up.
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  // With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH searches the library's own directory for
  // its dependencies.
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  QueryPerformanceCounter(&end);
  // A library whose start-up (integrity or known-answer tests) fails refuses to load.
  if (library == nullptr) Fail("cannot load " + Utf8(path) + ": " + SystemMessage(GetLastError()), CM_E_NOT_FOUND);
  library_ = library;
  loadMilliseconds_ = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  // The cast goes through void* to turn the FARPROC into the table getter's pointer type.
  auto get = reinterpret_cast<PFN_CryptoGetExportTable>(
      reinterpret_cast<void*>(GetProcAddress(library, CM_EXPORT_TABLE_EXPORT_NAME)));
  if (get == nullptr) Fail(Utf8(path) + " is not a Ferro module: it has no " CM_EXPORT_TABLE_EXPORT_NAME " export", CM_E_NOT_SUPPORTED);
  table_ = get();
  if (table_ == nullptr) Fail(Utf8(path) + ": " CM_EXPORT_TABLE_EXPORT_NAME " returned no table", CM_E_NOT_SUPPORTED);
  // A larger table is accepted, but the version must match exactly.
  if (table_->Size < CM_EXPORT_TABLE_SIZE || table_->Version != CM_EXPORT_TABLE_VERSION) {
    Fail(Utf8(path) + ": unsupported table (size " + std::to_string(table_->Size) + ", version " +
             std::to_string(table_->Version) + ")",
         CM_E_NOT_SUPPORTED);
  }
  Check(table_->ModuleInitialize(), "ModuleInitialize");
  // Set only after initialisation succeeded, so the destructor deinitialises only a library that
  // was initialised.
  initialized_ = true;
  // The operating mode is read before the allocation mode is changed.
  Check(table_->ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &operatingModeAtLoad_), "ModuleGetAttribute");
  Check(table_->ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), "ModuleSetAttribute");
}

Module::~Module() {
  // Deinitialises through the table before FreeLibrary, because the table lives in the library.
  if (initialized_) table_->ModuleDeinitialize();
  if (library_ != nullptr) FreeLibrary(static_cast<HMODULE>(library_));
}

const std::vector<DigestKind>& DigestKinds() {
  static const std::vector<DigestKind> kinds = {
      {"sha1", "SHA1", CM_DIGEST_FAMILY_SHA1, 160, "SHA1"},
      {"sha224", "SHA2-224", CM_DIGEST_FAMILY_SHA2, 224, "SHA224"},
      {"sha256", "SHA2-256", CM_DIGEST_FAMILY_SHA2, 256, "SHA256"},
      {"sha384", "SHA2-384", CM_DIGEST_FAMILY_SHA2, 384, "SHA384"},
      {"sha512", "SHA2-512", CM_DIGEST_FAMILY_SHA2, 512, "SHA512"},
      {"sha3-224", "SHA3-224", CM_DIGEST_FAMILY_SHA3, 224, "SHA3-224"},
      {"sha3-256", "SHA3-256", CM_DIGEST_FAMILY_SHA3, 256, "SHA3-256"},
      {"sha3-384", "SHA3-384", CM_DIGEST_FAMILY_SHA3, 384, "SHA3-384"},
      {"sha3-512", "SHA3-512", CM_DIGEST_FAMILY_SHA3, 512, "SHA3-512"},
  };
  return kinds;
}

// Lowercases the name and rewrites the OpenSSL spellings, so "SHA2-256" becomes "sha2-256" and
// then "sha256". Prefixes such as "sha3-" match neither rule and stay as they are.
const DigestKind& FindDigest(const std::string& name) {
  std::string wanted = Lower(name);
  // OpenSSL also spells SHA-2 as sha2-256 and sha-256.
  for (const char* prefix : {"sha2-", "sha-"}) {
    if (wanted.rfind(prefix, 0) == 0) wanted = "sha" + wanted.substr(std::strlen(prefix));
  }
  for (const DigestKind& kind : DigestKinds()) {
    if (wanted == kind.name || wanted == Lower(kind.display)) return kind;
  }
  Fail("unknown digest " + name, CM_E_NOT_SUPPORTED);
}

Digest::Digest(const Module& module, const DigestKind& kind) : t_(module.t()), kind_(kind) {
  uint32_t size = 0;
  // Any answer other than CM_E_BUFFER_TOO_SMALL goes through Check, so a real failure throws
  // before the buffer is sized.
  const CM_RESULT query = t_.DigestCreate(kind.family, kind.bits, nullptr, &size, nullptr);
  if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "DigestCreate");
  buffer_.Resize(size);
  Check(t_.DigestCreate(kind.family, kind.bits, buffer_.data(), &size, &handle_), "DigestCreate");
}

Digest::~Digest() {
  if (handle_ != nullptr) t_.DigestDestroy(handle_);
}

void Digest::Update(const uint8_t* data, size_t length) {
  // Lengths are 32-bit at the table; a caller's piece may be longer.
  while (length != 0) {
    // 1 << 30 bytes per call stays within the table's 32-bit length.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length, 1u << 30));
    Check(t_.DigestUpdate(handle_, data, piece), "DigestUpdate");
    data += piece;
    length -= piece;
  }
}

Bytes Digest::Final() {
  // The output length is bits / 8, so sha384 gives 48 bytes.
  Bytes out(size());
  Check(t_.DigestFinal(handle_, out.data(), static_cast<int32_t>(out.size())), "DigestFinal");
  return out;
}

const std::vector<DrbgKind>& DrbgKinds() {
  static const std::vector<DrbgKind> kinds = {
      {"ctr-aes-128", CM_DRBG_CTR_AES, 128},        {"ctr-aes-256", CM_DRBG_CTR_AES, 256},
      {"ctr-aes-128-df", CM_DRBG_CTR_AES_DF, 128},  {"ctr-aes-256-df", CM_DRBG_CTR_AES_DF, 256},
      {"hash-sha1", CM_DRBG_HASH_SHA1, 160},        {"hash-sha224", CM_DRBG_HASH_SHA2, 224},
      {"hash-sha256", CM_DRBG_HASH_SHA2, 256},      {"hash-sha384", CM_DRBG_HASH_SHA2, 384},
      {"hash-sha512", CM_DRBG_HASH_SHA2, 512},      {"hmac-sha1", CM_DRBG_HMAC_SHA1, 160},
      {"hmac-sha224", CM_DRBG_HMAC_SHA2, 224},      {"hmac-sha256", CM_DRBG_HMAC_SHA2, 256},
      {"hmac-sha384", CM_DRBG_HMAC_SHA2, 384},      {"hmac-sha512", CM_DRBG_HMAC_SHA2, 512},
  };
  return kinds;
}

const DrbgKind& FindDrbg(const std::string& name) {
  for (const DrbgKind& kind : DrbgKinds()) {
    // The table names are lowercase, so lowering the request makes the match case-insensitive.
    if (Lower(name) == kind.name) return kind;
  }
  Fail("unknown generator " + name, CM_E_NOT_SUPPORTED);
}

// In normal operation the module creates operational generators, whose entropy input carries
// one extra leading block for the continuous test; RandomGetParameters counts it in.
Generator::Generator(const Module& module, const DrbgKind& kind) : t_(module.t()) {
  Check(t_.RandomGetParameters(kind.type, kind.size, &parameters_), "RandomGetParameters");
  const Bytes entropy = SystemRandom(parameters_.MinEntropyLength);
  const Bytes nonce = SystemRandom(parameters_.MinNonceLength);
  static constexpr char kPersonalization[] = "ferrocli";
  // "ferrocli" is 8 bytes without its terminator, cut to whatever the generator allows.
  const uint32_t persLength = std::min<uint32_t>(parameters_.MaxPersonalizationLength, sizeof(kPersonalization) - 1);
  // One lambda makes the size query and the real creation pass the same entropy, nonce and
  // personalization.
  auto create = [&](void* buffer, uint32_t* size) {
    return t_.RandomCreate(kind.type, kind.size, entropy.data(), static_cast<uint32_t>(entropy.size()),
                           nonce.empty() ? nullptr : nonce.data(), static_cast<uint32_t>(nonce.size()),
                           reinterpret_cast<const uint8_t*>(kPersonalization), persLength, buffer, size, &handle_);
  };
  uint32_t size = 0;
  const CM_RESULT query = create(nullptr, &size);
  if (query != CM_E_BUFFER_TOO_SMALL) Check(query, "RandomCreate");
  buffer_.Resize(size);
  const CM_RESULT created = create(buffer_.data(), &size);
  // After a failed creation no handle is kept for RandomDestroy.
  if (CM_FAILED(created)) handle_ = nullptr;
  Check(created, "RandomCreate");
}

Generator::~Generator() {
  if (handle_ != nullptr) t_.RandomDestroy(handle_);
}

void Generator::Reseed() {
  const Bytes entropy = SystemRandom(parameters_.MinEntropyLength);
  // Entropy is drawn from the system again at the minimum length; no additional input is given.
  Check(t_.RandomReseed(handle_, entropy.data(), static_cast<uint32_t>(entropy.size()), nullptr, 0), "RandomReseed");
}

void Generator::Generate(uint8_t* out, size_t length) {
  constexpr size_t kMaxRequest = 65536;  // the generators' largest request
  while (length != 0) {
    // Requests are cut to 65536 bytes, so 100000 bytes take one request of 65536 and one of 34464.
    const uint32_t piece = static_cast<uint32_t>(std::min(length, kMaxRequest));
    CM_RESULT r = t_.RandomGenerate(handle_, nullptr, 0, piece, out, nullptr);
    // A piece is retried once after a reseed. A second failure, or any other, throws through
    // Check.
    if (r == CM_E_RESEED_REQUIRED) {
      Reseed();
      r = t_.RandomGenerate(handle_, nullptr, 0, piece, out, nullptr);
    }
    Check(r, "RandomGenerate");
    out += piece;
    length -= piece;
  }
}

namespace {
std::map<std::wstring, std::unique_ptr<Module>>& LoadedModules() {
  // A function-local static, keyed by library path and built on first use.
  static std::map<std::wstring, std::unique_ptr<Module>> modules;
  return modules;
}
}  // namespace

const Module& Context::module() {
  // operator[] adds an empty slot on first use. If Module's constructor throws, the slot stays
  // empty, so a later call tries the load again.
  std::unique_ptr<Module>& slot = LoadedModules()[dll];
  if (!slot) slot = std::make_unique<Module>(dll);
  // The reference stays valid until ReleaseModules.
  return *slot;
}

// Clearing the map destroys every Module, each deinitialising and unloading its library.
void ReleaseModules() { LoadedModules().clear(); }

}  // namespace ferrocli
