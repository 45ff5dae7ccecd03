// The cost of creating an operational generator, which runs the health test before it
// instantiates, for each variant of the drbg cases. There is no OpenSSL side to compare.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/common/module_objects.h"
#include "tests/common/user_mode_table.h"
#include "tools/compare/cases.h"

namespace {

using ferro_test::Len;
using ferro_test::Ptr;

void FerroCreate(benchmark::State& state, const ferro_compare::RandomVariant* v) {
  const ExportTable& t = ferro_test::Table();
  t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL);
  const ferro_compare::GeneratorInputs in = ferro_compare::ShortestInputs(t, v->type, v->size);
  ferro_test::Generator generator(t, v->type, v->size, in.entropy, in.nonce);
  if (!generator.ok()) return state.SkipWithError("create failed");
  // The same buffer again each time: the handle stays the buffer's address.
  for (auto _ : state) {
    t.RandomDestroy(generator.handle());
    uint32_t size = generator.size();
    CM_HANDLE handle = nullptr;
    if (t.RandomCreate(v->type, v->size, Ptr(in.entropy), Len(in.entropy), Ptr(in.nonce), Len(in.nonce), nullptr, 0,
                       generator.buffer(), &size, &handle) != CM_OK) {
      state.SkipWithError("create failed");
      break;
    }
  }
}

const bool kRegistered = [] {
  for (const ferro_compare::RandomVariant& v : ferro_compare::kRandomVariants) {
    benchmark::RegisterBenchmark((std::string("RandomCreate-operational/") + v.label).c_str(), FerroCreate, &v)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
