// speed: the module's services beside OpenSSL's EVP in this process, with the cases, inputs and
// ratio of ./ferro bench (tools/compare/cases.h; module rate / OpenSSL rate, median of
// interleaved rounds). A case whose module call fails or disagrees with OpenSSL is reported as
// skipped, not timed.
#include <windows.h>

#include <algorithm>
#include <functional>

#include "cli.h"
#include "tools/compare/cases.h"

namespace ferrocli {
namespace {

using ferro_compare::Case;
using ferro_compare::Pair;

// Reads the performance counter's frequency once, in the static initialiser on the first call.
// Each call then divides the current count by that frequency, so the difference of two calls is
// elapsed seconds.
double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / frequency;
}

// Operations per second over about `seconds`, in batches that grow until a batch is long
// enough for the clock.
double Rate(const std::function<void()>& operation, double seconds) {
  // The batch doubles after each pass while total time is under a sixteenth of `seconds`, so fast
  // operations stop paying for a clock read each time. For example, with seconds 0.2 the doubling
  // stops after about 12.5 ms. The do-while runs at least one batch. The rate counts every
  // operation run, including the last batch that overran `seconds`.
  uint64_t count = 0, batch = 1;
  const double start = Now();
  double elapsed = 0;
  do {
    for (uint64_t i = 0; i < batch; ++i) operation();
    count += batch;
    elapsed = Now() - start;
    if (elapsed < seconds / 16) batch *= 2;
  } while (elapsed < seconds);
  return static_cast<double>(count) / elapsed;
}

// With no filters, every case not marked slow is chosen. A filter, lowered, picks a case when it
// equals the family or is part of the lowered name. A slow case is reached only through its name
// and only by a filter containing "keygen", never by family.
bool Selected(const Case& c, const std::vector<std::string>& filters) {
  if (filters.empty()) return !c.slow;
  const std::string name = Lower(c.name);
  for (const std::string& f : filters) {
    const std::string filter = Lower(f);
    if (filter == c.family && !c.slow) return true;
    if (name.find(filter) != std::string::npos && (!c.slow || filter.find("keygen") != std::string::npos)) return true;
  }
  return false;
}

int Speed(Context& context) {
  const Args& args = context.args;
  // If stod throws, seconds stays 0, so bad text fails the range check below instead of leaving as
  // an exception.
  double seconds = 0;
  try {
    seconds = std::stod(args.Get("seconds", "0.6"));
  } catch (const std::exception&) {
  }
  // At least one round, so seconds / rounds and the medians below always have a divisor and a
  // value.
  const uint32_t rounds = std::max<uint32_t>(1, ParseCount(args.Get("rounds", "3"), "-rounds", 1000));
  // Written as a negation so that NaN, for which both comparisons are false, fails too.
  if (!(seconds > 0 && seconds < 3600)) Fail("-seconds: a time in seconds, e.g. 0.5");
  std::vector<size_t> sizes;
  // start may equal size() so that the item after the last comma is parsed too. For example,
  // "16,1024" (size 7) gives "16", then "1024" with comma clamped to 7; start becomes 8 and the
  // loop ends. "16," hands an empty last item to ParseCount.
  if (const auto list = args.Get("bytes")) {
    size_t start = 0;
    while (start <= list->size()) {
      const size_t comma = std::min(list->find(',', start), list->size());
      sizes.push_back(ParseCount(list->substr(start, comma - start), "-bytes", 1u << 24));
      start = comma + 1;
    }
  }
  const std::vector<Case> all = ferro_compare::Cases(sizes);
  if (args.Has("list")) {
    for (const Case& c : all) std::printf("%-32s %s%s\n", c.name.c_str(), c.family.c_str(), c.slow ? " (by name only)" : "");
    return 0;
  }
  // Pointers into `all`, which outlives every use of them below.
  std::vector<const Case*> chosen;
  for (const Case& c : all) {
    if (Selected(c, args.operands())) chosen.push_back(&c);
  }
  if (chosen.empty()) Fail("no case matches; ferrocli speed -list shows them", CM_E_NOT_FOUND);
  ferro_compare::Session session(context.t());

  std::vector<ferro_compare::Rates> rows;
  for (const Case* c : chosen) {
    const Pair pair = c->make(session);
    // A skipped case never reaches rows, which makes the exit code 1 at the end.
    if (!pair.check.empty()) {
      std::fprintf(stderr, "%-32s skipped: %s\n", c->name.c_str(), pair.check.c_str());
      continue;
    }
    // Both sides take turns over the same stretch of time; shared machines drift.
    std::vector<double> ferro, openssl;
    // Even rounds time the module first and odd rounds OpenSSL first. Each side gets seconds /
    // rounds per round: 0.6 s over 3 rounds is 0.2 s a side, about 1.2 s a case.
    for (uint32_t round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        ferro.push_back(Rate(pair.ferro, seconds / rounds));
        openssl.push_back(Rate(pair.openssl, seconds / rounds));
      } else {
        openssl.push_back(Rate(pair.openssl, seconds / rounds));
        ferro.push_back(Rate(pair.ferro, seconds / rounds));
      }
    }
    // The ratio is module over OpenSSL, so above 1 means the module was faster.
    const ferro_compare::Rates row{c->name, ferro_compare::Median(ferro), ferro_compare::Median(openssl)};
    std::fprintf(stderr, "%-32s ferro %12.0f ops/s   openssl %12.0f ops/s   %6.2fx\n", row.name.c_str(), row.ferro,
                 row.openssl, row.ferro / row.openssl);
    rows.push_back(row);
  }
  ferro_compare::PrintRatioTable(rows);
  // 1 when any chosen case was skipped.
  return rows.size() == chosen.size() ? 0 : 1;
}

}  // namespace

std::vector<Command> SpeedCommands() {
  return {{"speed",
           "[case...]",
           "the module beside OpenSSL in this process: a progress line per case, then rates and ratios (ferro/openssl) "
           "as ./ferro bench prints them. A case is chosen by family (sha, hmac, pbkdf2, aes, drbg, rsa, ec) or by part "
           "of its name; RSA key generation only by name (keygen)",
           {{"seconds", "s", "time per case and side (default 0.6), split over the rounds"},
            {"rounds", "n", "interleaved rounds per case; the rate is their median (default 3)"},
            {"bytes", "n,...", "message sizes for the digest and AES cases (default: those of ./ferro bench)"},
            {"list", nullptr, "list the cases"}},
           Speed}};
}

}  // namespace ferrocli
