#include "proxy/processors/sampling.h"

namespace velkor::proxy::processors {
namespace {

// splitmix64: a full-period 64-bit generator whose every seed, nearby clock
// readings included, gives well-mixed output.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

}  // namespace

double SampleDraw(int64_t seed_nanos) {
  SplitMix64 generator(static_cast<uint64_t>(seed_nanos));
  for (;;) {
    // Values near 2^63 round up to exactly 1.0 as a double: draw again.
    const double r = static_cast<double>(generator.Next() >> 1) * 0x1p-63;
    if (r < 1.0) return r;
  }
}

std::optional<double> CompileSampling(const json::Object& config,
                                      std::vector<std::string>* problems) {
  const json::Value* rate = config.Find("sample_rate");
  if (rate != nullptr && rate->IsNumber()) return rate->AsNumber();
  if (problems != nullptr) problems->push_back("\"sample_rate\" is not a number");
  return std::nullopt;
}

bool ApplySampling(double rate, int64_t seed_nanos) { return SampleDraw(seed_nanos) >= rate; }

bool ApplySampling(const json::Object& config, int64_t seed_nanos) {
  const std::optional<double> rate = CompileSampling(config);
  return rate && ApplySampling(*rate, seed_nanos);
}

}  // namespace velkor::proxy::processors
