// Benchmark driver: every side-by-side case (tools/compare/cases.h) runs twice, as
// "<case>/ferro" through the module's table and as "<case>/openssl" through OpenSSL's EVP
// interfaces, in the same process (compare_bench.cpp). After the usual table the driver prints
// each pair's ratio (module rate / OpenSSL rate): absolute times drift on shared machines,
// ratios measured side by side do not. With --benchmark_repetitions the
// ratio is that of the median rates, and --benchmark_enable_random_interleaving=true spreads
// the repetitions of both sides over the same stretch of time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/common/user_mode_table.h"
#include "tools/compare/cases.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Single runs, or the median of repeated ones (cases whose time varies run by run).
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type != Run::RT_Iteration && !median) || run.real_accumulated_time <= 0) continue;
      const std::string name = run.run_name.function_name;
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      const double rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
      Pair& pair = pairs_[name.substr(0, slash)];
      const std::string side = name.substr(slash + 1);
      if (side == "ferro") pair.ferro.push_back(rate);
      if (side == "openssl") pair.openssl.push_back(rate);
      if (std::find(order_.begin(), order_.end(), name.substr(0, slash)) == order_.end()) order_.push_back(name.substr(0, slash));
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<ferro_compare::Rates> rows;
    for (const std::string& name : order_) {
      const Pair& p = pairs_[name];
      const double ferro = ferro_compare::Median(p.ferro), openssl = ferro_compare::Median(p.openssl);
      if (ferro > 0 && openssl > 0) rows.push_back({name, ferro, openssl});
    }
    std::printf("\n");
    ferro_compare::PrintRatioTable(rows);
  }

 private:
  struct Pair {
    std::vector<double> ferro, openssl;
  };
  std::map<std::string, Pair> pairs_;
  std::vector<std::string> order_;
};

// The module initialised through the table, as a client starts it; RSA needs an allocation
// mode other than the restricted one the module starts in.
bool StartModule() {
  const ExportTable& t = ferro_test::Table();
  return t.ModuleInitialize() == CM_OK && t.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE) == CM_OK;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!StartModule()) {
    std::fprintf(stderr, "module initialisation failed\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
