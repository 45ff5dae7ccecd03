// ferrocli: the module's command-line client. It loads a library by path and talks to it only
// through CryptoGetExportTable, as any client does.
//
//   ferrocli info [--dll PATH]    version, module information, modes and slots of a library
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ferrolib.h"

namespace {

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length != 0 ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) message.pop_back();
  char code_text[32];
  std::snprintf(code_text, sizeof(code_text), "error %lu", static_cast<unsigned long>(code));
  return message.empty() ? code_text : Utf8(message) + " (" + code_text + ")";
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "ferrocli: %s\n", message.c_str());
  return 1;
}

std::wstring BesideThisProgram(const wchar_t* file) {
  std::vector<wchar_t> path(MAX_PATH);
  DWORD length;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size()) {
    path.resize(path.size() * 2);
  }
  std::wstring dir(path.data(), length);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1) + file;
}

// A library loaded by path whose export passed the table checks a client must make.
class LoadedModule {
 public:
  ~LoadedModule() {
    if (library_ != nullptr) FreeLibrary(library_);
  }

  // Returns an empty string on success, else a one-line reason.
  std::string Load(const std::wstring& path) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    library_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    QueryPerformanceCounter(&end);
    if (library_ == nullptr) return "cannot load " + Utf8(path) + ": " + SystemMessage(GetLastError());
    loadMilliseconds_ = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    auto export_ = reinterpret_cast<PFN_CryptoGetExportTable>(
        reinterpret_cast<void*>(GetProcAddress(library_, CM_EXPORT_TABLE_EXPORT_NAME)));
    if (export_ == nullptr) return Utf8(path) + " is not a Ferro module: it has no " CM_EXPORT_TABLE_EXPORT_NAME " export";
    table_ = export_();
    if (table_ == nullptr) return Utf8(path) + ": " CM_EXPORT_TABLE_EXPORT_NAME " returned no table";
    if (table_->Size < CM_EXPORT_TABLE_SIZE || table_->Version != CM_EXPORT_TABLE_VERSION) {
      char text[96];
      std::snprintf(text, sizeof(text), ": unsupported table (size %u, version %u)", table_->Size, table_->Version);
      return Utf8(path) + text;
    }
    return {};
  }

  const ExportTable& table() const { return *table_; }
  double loadMilliseconds() const { return loadMilliseconds_; }

 private:
  HMODULE library_ = nullptr;
  const ExportTable* table_ = nullptr;
  double loadMilliseconds_ = 0;
};

const char* ModeName(int32_t mode) {
  switch (mode) {
    case CM_MODE_TEST: return "test";
    case CM_MODE_OPERATIONAL: return "operational";
    default: return "unknown";
  }
}

const char* AllocationName(int32_t mode) {
  switch (mode) {
    case CM_ALLOC_RESTRICTED: return "restricted";
    case CM_ALLOC_PAGEABLE: return "pageable";
    case CM_ALLOC_NONPAGED: return "non-paged";
    default: return "unknown";
  }
}

std::string ResultText(CM_RESULT result) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(result));
  return text;
}

// Options shared by the subcommands.
struct Options {
  std::wstring dll;
};

int Info(const Options& options) {
  LoadedModule module;
  if (std::string error = module.Load(options.dll); !error.empty()) return Fail(error);
  const ExportTable& t = module.table();

  uint16_t major = 0, minor = 0, patch = 0, build = 0;
  t.ModuleGetVersion(&major, &minor, &patch, &build);
  ModuleInfo info{};
  info.Size = sizeof(info);
  if (const CM_RESULT r = t.ModuleGetInfo(&info); r != CM_OK) return Fail("ModuleGetInfo failed: " + ResultText(r));

  if (const CM_RESULT r = t.ModuleInitialize(); r != CM_OK) return Fail("ModuleInitialize failed: " + ResultText(r));
  int32_t operating = 0, allocation = 0;
  const CM_RESULT r1 = t.ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &operating);
  const CM_RESULT r2 = t.ModuleGetAttribute(CM_ATTR_ALLOCATION_MODE, &allocation);
  t.ModuleDeinitialize();
  if (r1 != CM_OK || r2 != CM_OK) return Fail("ModuleGetAttribute failed: " + ResultText(r1 != CM_OK ? r1 : r2));

  unsigned present = 0;
  const auto* slots = reinterpret_cast<const unsigned char*>(&t) + 8;
  for (unsigned i = 0; i < CM_EXPORT_TABLE_SLOTS; ++i) {
    uint64_t address;
    std::memcpy(&address, slots + 8 * i, sizeof(address));
    present += address != 0;
  }

  std::printf("library     %s\n", Utf8(options.dll).c_str());
  std::printf("version     %u.%u.%u.%u\n", major, minor, patch, build);
  std::printf("module      type %u, name \"%s\", record %u bytes\n", info.ModuleType, info.Name != nullptr ? info.Name : "",
              info.Size);
  std::printf("modes       operating %d (%s), allocation %d (%s)\n", operating, ModeName(operating), allocation,
              AllocationName(allocation));
  std::printf("table       %u bytes, version %u, %u of %u slots present\n", t.Size, t.Version, present, CM_EXPORT_TABLE_SLOTS);
  std::printf("load time   %.1f ms\n", module.loadMilliseconds());
  return 0;
}

struct Command {
  const wchar_t* name;
  const char* usage;
  int (*run)(const Options&);
};

constexpr Command kCommands[] = {
    {L"info", "info [--dll PATH]    version, module information, modes and slots of a library", Info},
};

int Usage(FILE* out) {
  std::fprintf(out, "usage: ferrocli COMMAND [options]\n");
  for (const Command& command : kCommands) std::fprintf(out, "  ferrocli %s\n", command.usage);
  return out == stdout ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return Usage(stderr);
  const std::wstring_view name = argv[1];
  if (name == L"help" || name == L"--help" || name == L"-h") return Usage(stdout);

  Options options{BesideThisProgram(L"ferrolib.dll")};
  for (int i = 2; i < argc; ++i) {
    const std::wstring_view arg = argv[i];
    if (arg == L"--dll" && i + 1 < argc) {
      options.dll = argv[++i];
    } else {
      std::fprintf(stderr, "ferrocli: unknown option %s\n", Utf8(arg).c_str());
      return Usage(stderr);
    }
  }
  for (const Command& command : kCommands) {
    if (name == command.name) return command.run(options);
  }
  std::fprintf(stderr, "ferrocli: unknown command %s\n", Utf8(name).c_str());
  return Usage(stderr);
}
