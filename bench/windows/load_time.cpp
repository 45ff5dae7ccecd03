// The time LoadLibraryW takes for each library named on the command line, beside the first
// (the baseline): rounds of load and unload in turn, median and fastest per library, and each
// median's difference to the baseline's. For the user-mode libraries the difference is what
// their start-up costs: reading their own file, the integrity test and the known-answer tests.
//   load_time.exe ROUNDS BASELINE.dll LIBRARY.dll...
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: load_time.exe ROUNDS BASELINE.dll LIBRARY.dll...\n");
    return 2;
  }
  const int rounds = std::max(1, _wtoi(argv[1]));
  const int libraries = argc - 2;
  std::vector<std::vector<double>> times(libraries);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < libraries; ++i) {
      LARGE_INTEGER start, end;
      QueryPerformanceCounter(&start);
      HMODULE library = LoadLibraryW(argv[2 + i]);
      QueryPerformanceCounter(&end);
      if (library == nullptr) {
        std::fprintf(stderr, "%ls: refused (%lu)\n", argv[2 + i], static_cast<unsigned long>(GetLastError()));
        return 1;
      }
      FreeLibrary(library);
      times[i].push_back(Milliseconds(start, end, frequency));
    }
  }
  std::printf("%-24s %10s %10s %12s\n", "library (LoadLibraryW)", "median ms", "fastest ms", "median - base");
  double baseline = 0;
  for (int i = 0; i < libraries; ++i) {
    std::vector<double>& t = times[i];
    std::sort(t.begin(), t.end());
    const double median = t[t.size() / 2];
    if (i == 0) baseline = median;
    const wchar_t* name = std::wcsrchr(argv[2 + i], L'\\');
    std::printf("%-24ls %10.2f %10.2f %12.2f\n", name != nullptr ? name + 1 : argv[2 + i], median, t.front(),
                median - baseline);
  }
  return 0;
}
