// ferrocli: the module's command-line client, shaped like the OpenSSL command line. It loads a
// library by path (ferrolib.dll beside itself, or -dll PATH) and talks to it only through
// CryptoGetExportTable, as any client does. OpenSSL's libcrypto is linked in for what a client
// needs besides the module: key files in the standard encodings and the other side of `speed`.
//
//   ferrocli COMMAND [options] [operands]   run one command (ferrocli help lists them)
//   ferrocli                                read commands from standard input, one per line
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <iostream>

#include "cli.h"

namespace ferrocli {
namespace {

std::wstring BesideThisProgram(const wchar_t* file) {
  std::vector<wchar_t> path(MAX_PATH);
  DWORD length;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size()) {
    path.resize(path.size() * 2);
  }
  std::wstring dir(path.data(), length);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1) + file;
}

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

int Info(Context& context) {
  const Module& module = context.module();
  const ExportTable& t = module.t();
  uint16_t major = 0, minor = 0, patch = 0, build = 0;
  Check(t.ModuleGetVersion(&major, &minor, &patch, &build), "ModuleGetVersion");
  ModuleInfo info{};
  info.Size = sizeof(info);
  Check(t.ModuleGetInfo(&info), "ModuleGetInfo");
  int32_t operating = 0, allocation = 0;
  Check(t.ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &operating), "ModuleGetAttribute");
  Check(t.ModuleGetAttribute(CM_ATTR_ALLOCATION_MODE, &allocation), "ModuleGetAttribute");

  unsigned present = 0;
  const auto* slots = reinterpret_cast<const unsigned char*>(&t) + 8;
  for (unsigned i = 0; i < CM_EXPORT_TABLE_SLOTS; ++i) {
    uint64_t address;
    std::memcpy(&address, slots + 8 * i, sizeof(address));
    present += address != 0;
  }

  // A library whose power-up tests fail refuses to load; one that loaded left the test mode
  // for the operational mode when they passed.
  const bool selfTested = module.operatingModeAtLoad() == CM_MODE_OPERATIONAL;
  std::printf("library     %s\n", Utf8(context.dll).c_str());
  std::printf("version     %u.%u.%u.%u\n", major, minor, patch, build);
  std::printf("module      type %u, name \"%s\", record %u bytes\n", info.ModuleType, info.Name != nullptr ? info.Name : "",
              info.Size);
  std::printf("modes       operating %d (%s), allocation %d (%s, set by ferrocli)\n", operating, ModeName(operating),
              allocation, AllocationName(allocation));
  std::printf("power-up    %s\n", selfTested ? "integrity and known-answer tests ran at load and passed"
                                           : "not confirmed: the module was not operational after load");
  std::printf("table       %u bytes, version %u, %u of %u slots present\n", t.Size, t.Version, present, CM_EXPORT_TABLE_SLOTS);
  std::printf("load time   %.1f ms (load, integrity and known-answer tests)\n", module.loadMilliseconds());
  return 0;
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> all;
    for (auto family : {InfoCommands, HashCommands, CipherCommands, RsaCommands, EcCommands, SpeedCommands}) {
      for (Command& c : family()) all.push_back(std::move(c));
    }
    return all;
  }();
  return commands;
}

const std::vector<OptionDef>& CommonOptions() {
  static const std::vector<OptionDef> options = {
      {"dll", "path", "the module library (default: ferrolib.dll beside ferrocli.exe)"},
      {"help", nullptr, "print this summary"},
  };
  return options;
}

void PrintHelp(const Command& command) {
  std::printf("usage: ferrocli %s [options] %s\n%s\n\noptions:\n", command.name, command.operands, command.summary);
  for (const auto* list : {&command.options, &CommonOptions()}) {
    for (const OptionDef& o : *list) {
      const std::string left = "-" + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
      std::printf("  %-24s %s\n", left.c_str(), o.help);
    }
  }
}

int Usage(FILE* out) {
  std::fprintf(out, "usage: ferrocli COMMAND [options] [operands]   (ferrocli COMMAND -help for its options)\n"
                    "       ferrocli                                (commands from standard input, one per line)\n\n");
  for (const Command& command : Commands()) std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
  return out == stdout ? 0 : 1;
}

const OptionDef* FindOption(const Command& command, const std::string& name) {
  for (const auto* list : {&command.options, &CommonOptions()}) {
    for (const OptionDef& o : *list) {
      if (o.name == name) return &o;
    }
  }
  return nullptr;
}

// Runs one command line (arguments after the program name); failures print one line.
int RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Usage(stderr);
  const std::string& name = argv[0];
  if (name == "help" || name == "-help" || name == "--help" || name == "-h") return Usage(stdout);
  const Command* command = nullptr;
  for (const Command& c : Commands()) {
    if (name == c.name) command = &c;
  }
  try {
    if (command == nullptr) Fail("unknown command " + name + " (ferrocli help lists them)", CM_E_NOT_SUPPORTED);
    Context context;
    context.command = name;
    context.dll = BesideThisProgram(L"ferrolib.dll");
    bool operandsOnly = false;
    for (size_t i = 1; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (operandsOnly || arg.size() < 2 || arg[0] != '-') {
        context.args.AddOperand(arg);
        continue;
      }
      if (arg == "--") {
        operandsOnly = true;
        continue;
      }
      // One dash as OpenSSL spells them; two are accepted as well.
      const std::string option = arg.substr(arg[1] == '-' ? 2 : 1);
      const OptionDef* known = FindOption(*command, option);
      if (known == nullptr) Fail("unknown option " + arg + " (use -help)");
      if (option == "help") {
        PrintHelp(*command);
        return 0;
      }
      if (known->value == nullptr) {
        context.args.Add(option, "");
      } else {
        if (i + 1 >= argv.size()) Fail("option " + arg + " needs a value (" + known->value + ")");
        context.args.Add(option, argv[++i]);
      }
    }
    if (const auto dll = context.args.Get("dll")) context.dll = Wide(*dll);
    const int status = command->run(context);
    std::fflush(stdout);
    return status;
  } catch (const Failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "ferrocli: %s: %s: %s\n", name.c_str(), failure.what(), ResultName(failure.result()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ferrocli: %s: %s: %s\n", name.c_str(), e.what(), ResultName(CM_E_UNEXPECTED).c_str());
    return 1;
  }
}

// Splits a command line at blanks; double or single quotes keep blanks in a word.
std::vector<std::string> SplitLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Commands from standard input, as the OpenSSL command line reads them without arguments: one
// process runs many commands, which also spares Wine a start per command. Exit status 1 when
// any command failed.
int RunBatch() {
  const bool console = GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
  int status = 0;
  std::string line;
  for (;;) {
    if (console) {
      std::printf("ferrocli> ");
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) break;
    const std::vector<std::string> words = SplitLine(line);
    if (words.empty() || words[0][0] == '#') continue;
    if (words[0] == "quit" || words[0] == "exit") break;
    if (RunCommand(words) != 0) status = 1;
  }
  return status;
}

}  // namespace

std::vector<Command> InfoCommands() {
  return {{"info", "", "version, module information, modes, power-up tests, slots and load time of a library", {}, Info}};
}

}  // namespace ferrocli

int wmain(int argc, wchar_t** argv) {
  // Text goes out with bare line feeds, as the OpenSSL command line under comparison writes it.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int status;
  if (argc < 2) {
    status = ferrocli::RunBatch();
  } else {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(ferrocli::Utf8(argv[i]));
    status = ferrocli::RunCommand(args);
  }
  ferrocli::ReleaseModules();
  return status;
}
