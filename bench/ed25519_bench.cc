// Times quarn's Ed25519 verification against libsodium's
// crypto_sign_verify_detached on the same signatures of a 1 KiB and a 4 MiB
// message, then prints the ratio of the two for each size (quarn's time over
// libsodium's; below 1 means quarn is faster).
//
//     build-bench/ed25519_bench [Google Benchmark flags, e.g. --benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "repo/ed25519.h"

namespace {

struct Input {
  std::vector<unsigned char> message;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
};

// One signed message per size, made once with libsodium and checked by both
// verifiers before anything is timed.
const Input &input(size_t size) {
  static std::map<size_t, Input> inputs;
  auto found = inputs.find(size);
  if (found != inputs.end()) return found->second;
  Input &in = inputs[size];
  std::mt19937_64 random(size);
  unsigned char seed[crypto_sign_SEEDBYTES], secret[crypto_sign_SECRETKEYBYTES];
  for (unsigned char &b : seed) b = static_cast<unsigned char>(random());
  crypto_sign_seed_keypair(in.key, secret, seed);
  in.message.resize(size);
  for (unsigned char &b : in.message) b = static_cast<unsigned char>(random());
  crypto_sign_detached(in.signature, nullptr, in.message.data(), size, secret);
  if (ed25519_verify(in.message.data(), size, in.signature, sizeof in.signature, in.key) != 0 ||
      crypto_sign_verify_detached(in.signature, in.message.data(), size, in.key) != 0) {
    fprintf(stderr, "ed25519_bench: a verifier refuses the benchmark signature\n");
    abort();
  }
  return in;
}

void quarn(benchmark::State &state) {
  const Input &in = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int rc = ed25519_verify(in.message.data(), in.message.size(), in.signature, sizeof in.signature,
                            in.key);
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void libsodium(benchmark::State &state) {
  const Input &in = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int rc =
        crypto_sign_verify_detached(in.signature, in.message.data(), in.message.size(), in.key);
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(quarn)->Arg(1024)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(libsodium)->Arg(1024)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

// The console report, plus the best time of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      double time = run.GetAdjustedRealTime();
      auto found = best_.find(name);
      if (found == best_.end() || time < found->second) best_[name] = time;
    }
  }

  void print_ratios() const {
    for (const char *size : {"1024", "4194304"}) {
      auto ours = best_.find(std::string("quarn/") + size);
      auto theirs = best_.find(std::string("libsodium/") + size);
      if (ours == best_.end() || theirs == best_.end()) continue;
      printf("ratio quarn/libsodium for %s bytes: %.2f (%.1f us against %.1f us)\n", size,
             ours->second / theirs->second, ours->second, theirs->second);
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char **argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
