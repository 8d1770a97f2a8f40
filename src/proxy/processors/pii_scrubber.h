#pragma once
// The "pii_scrubber" processor: masks the scalar value of fields whose key
// looks sensitive, and every match of the enabled patterns inside the other
// strings, with "***".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace re2 {
class RE2;
}

namespace velkor::proxy::processors {

// What one call scrubs: one flag per target and the enabled patterns in the
// order their targets were listed (a target listed twice runs twice).
struct ScrubTargets {
  enum Target : uint16_t {
    kCreditCard = 1 << 0,
    kSsn = 1 << 1,
    kSin = 1 << 2,
    kEmail = 1 << 3,
    kIp = 1 << 4,
    kName = 1 << 5,
    kPhone = 1 << 6,
    kAddress = 1 << 7,
    kDob = 1 << 8,
  };
  uint16_t flags = 0;
  struct Pattern {
    const re2::RE2* re;
    uint8_t bit;  // its bit in pattern_set
  };
  std::vector<Pattern> patterns;
  // Bit per distinct pattern in `patterns`.
  uint8_t pattern_set = 0;
  // The enabled key rules: whole-key ones, and substring ones by the first
  // letter of their word (bit i is rule i).
  uint32_t whole_key_rules = 0;
  std::array<uint32_t, 26> rules_by_first_letter{};

  // Reads config["targets"]; unknown names and non-strings are ignored, and
  // described in *problems (when given), as is a list without a known target.
  static ScrubTargets FromConfig(const json::Object& config,
                                 std::vector<std::string>* problems = nullptr);
  // Whether the key rule of an enabled target holds for `key` (any case).
  // `lowered_buffer` is scratch space reused across calls.
  bool IsSensitiveKey(std::string_view key, std::string* lowered_buffer) const;
};

// Scrubs `value` (found under `key`, which may be empty) in place. Walks any
// depth without recursion.
void ScrubNode(std::string_view key, json::Value& value, const ScrubTargets& targets);

// Scrubs every field of `record` in place; targets without a flag set leave
// the record untouched.
void ApplyPiiScrubber(json::Object& record, const ScrubTargets& targets);

// Compiles `config` and applies it: for one-off use (tests, fuzzing).
void ApplyPiiScrubber(json::Object& record, const json::Object& config);

// Compiles the scrubber's patterns now rather than on first use; call once at
// start-up. Aborts if a pattern fails to compile.
void CompileScrubPatterns();

}  // namespace velkor::proxy::processors
