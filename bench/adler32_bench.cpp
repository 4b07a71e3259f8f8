// Adler-32 throughput of every kernel this processor runs, of the dispatched entry point, and of zlib and
// libdeflate, at sizes from one cache line to well past the last-level cache. After the usual benchmark
// output comes a markdown table of the median of the repetitions in GB/s, with the dispatched checksum's
// ratio to libdeflate and to zlib. Many short repetitions in random order (31 of 0.01 s by default) keep
// a noisy neighbour from favouring one implementation; arguments go to the benchmark library, e.g.
// --benchmark_filter='/65536$' or --benchmark_repetitions=30.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "checksum/adler32.hpp"

namespace {

struct Size {
  const char* label;
  std::size_t bytes;
};

constexpr Size kSizes[] = {
    {"64 B", 64}, {"1 KiB", 1024}, {"64 KiB", 64 << 10}, {"1 MiB", 1 << 20}, {"64 MiB", 64 << 20}};

struct Impl {
  std::string name;
  std::uint32_t (*fn)(const std::uint8_t*, std::size_t, travix::Adler32Kernel);
  travix::Adler32Kernel kernel;  // for the per-kernel rows
};

std::uint32_t run_kernel(const std::uint8_t* p, std::size_t n, travix::Adler32Kernel k) { return k(1, p, n); }
std::uint32_t run_travix(const std::uint8_t* p, std::size_t n, travix::Adler32Kernel) {
  return travix::adler32(p, n);
}
std::uint32_t run_zlib(const std::uint8_t* p, std::size_t n, travix::Adler32Kernel) {
  return static_cast<std::uint32_t>(adler32_z(1, p, n));
}
std::uint32_t run_libdeflate(const std::uint8_t* p, std::size_t n, travix::Adler32Kernel) {
  return libdeflate_adler32(1, p, n);
}

// Throughput of each repetition per implementation and size, in bytes per second.
std::map<std::string, std::map<std::size_t, std::vector<double>>> g_runs;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.skipped) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // Registered as "<impl>/<bytes>".
      const std::string& name = r.run_name.function_name;
      std::size_t slash = name.rfind('/');
      std::string impl = name.substr(0, slash);
      std::size_t bytes = std::stoull(name.substr(slash + 1));
      g_runs[impl][bytes].push_back(it->second.value);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Flags of our own choosing come first so that the command line overrides them.
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=31", interleave = "--benchmark_enable_random_interleaving=true",
              min_time = "--benchmark_min_time=0.01s";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  args.push_back(min_time.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;

  const std::size_t max_bytes = kSizes[std::size(kSizes) - 1].bytes;
  auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(64, max_bytes));
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < max_bytes; i += 8) {
    std::uint64_t x = rng();
    for (int j = 0; j < 8; ++j) data[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }

  std::vector<Impl> impls;
  for (const auto& k : travix::adler32_kernels())
    if (k.available) impls.push_back({k.name, run_kernel, k.fn});
  impls.push_back({"travix", run_travix, nullptr});
  impls.push_back({"libdeflate", run_libdeflate, nullptr});
  impls.push_back({"zlib", run_zlib, nullptr});

  for (const Size& s : kSizes) {
    for (const Impl& impl : impls) {
      std::string name = impl.name + "/" + std::to_string(s.bytes);
      benchmark::RegisterBenchmark(name, [impl, data, n = s.bytes](benchmark::State& state) {
        for (auto _ : state) {
          const std::uint8_t* p = data;
          benchmark::DoNotOptimize(p);
          std::uint32_t v = impl.fn(p, n, impl.kernel);
          benchmark::DoNotOptimize(v);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
      });
    }
  }

  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::string chosen = "?";
  for (const auto& k : travix::adler32_kernels())
    if (k.fn == travix::adler32_best()) chosen = k.name;
  std::printf("\nAdler-32 throughput, GB/s (median of the repetitions); travix dispatches to %s\n\n",
              chosen.c_str());
  std::printf("| size |");
  for (const Impl& impl : impls) std::printf(" %s |", impl.name.c_str());
  std::printf(" travix / libdeflate | travix / zlib |\n|---|");
  for (std::size_t i = 0; i < impls.size() + 2; ++i) std::printf("---:|");
  std::printf("\n");
  // Sizes or implementations left out by a filter show as "-".
  for (const Size& s : kSizes) {
    std::printf("| %s |", s.label);
    for (const Impl& impl : impls) {
      double v = median(g_runs[impl.name][s.bytes]);
      v > 0 ? std::printf(" %.1f |", v / 1e9) : std::printf(" - |");
    }
    double t = median(g_runs["travix"][s.bytes]), d = median(g_runs["libdeflate"][s.bytes]),
           z = median(g_runs["zlib"][s.bytes]);
    t > 0 && d > 0 ? std::printf(" %.2fx |", t / d) : std::printf(" - |");
    t > 0 && z > 0 ? std::printf(" %.1fx |\n", t / z) : std::printf(" - |\n");
  }
  std::free(data);
  return 0;
}
