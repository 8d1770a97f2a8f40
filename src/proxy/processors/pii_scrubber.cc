#include "proxy/processors/pii_scrubber.h"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/built_in_pattern.h"
#include "common/small_stack.h"
#include "proxy/processors/value_text.h"

namespace velkor::proxy::processors {
namespace {

constexpr std::string_view kMask = "***";

// Indexes into ScrubPatterns::by_index and bits of ScrubTargets::pattern_set.
enum PatternIndex {
  kEmailPattern,
  kIpPattern,
  kSsnPattern,
  kSinPattern,
  kCardPattern,
  kPatternCount
};

RE2::Options PatternOptions(bool latin1) {
  RE2::Options options;
  // The digit patterns run on raw bytes (stray non-UTF-8 bytes are ordinary
  // characters); the e-mail pattern needs UTF-8 for its case folding.
  if (latin1) options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

constexpr std::array<const char*, kPatternCount> kPatternTexts{
    R"re((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)re",
    R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re",
    R"re(\b\d{3}[-]?\d{2}[-]?\d{4}\b)re",
    R"re(\b\d{3}[- ]?\d{3}[- ]?\d{3}\b)re",
    R"re(\b(?:\d[ -]*?){13,16}\b)re",
};

struct ScrubPatterns {
  std::array<std::unique_ptr<RE2>, kPatternCount> by_index;
  // For each set of patterns (bit i = pattern i), one alternation of them:
  // a string in which it finds nothing is left unchanged by every pattern of
  // the set, so one scan settles the common case of a string without PII.
  std::array<std::unique_ptr<RE2>, 1 << kPatternCount> any_of;

  ScrubPatterns() {
    for (int i = 0; i < kPatternCount; ++i) {
      by_index[i] = CompileBuiltInPattern(kPatternTexts[i], PatternOptions(i != kEmailPattern));
    }
    // UTF-8 as the e-mail pattern needs; the others only match ASCII bytes,
    // and an unanchored search steps over any byte, so their matches are the
    // same as in Latin-1.
    RE2::Options any_options = PatternOptions(false);
    any_options.set_never_capture(true);
    for (unsigned set = 1; set < any_of.size(); ++set) {
      std::string alternation;
      for (int i = 0; i < kPatternCount; ++i) {
        if ((set & (1u << i)) == 0) continue;
        if (!alternation.empty()) alternation.push_back('|');
        alternation.append("(?:").append(kPatternTexts[i]).append(")");
      }
      any_of[set] = CompileBuiltInPattern(alternation, any_options);
    }
  }
};

const ScrubPatterns& Patterns() {
  static const ScrubPatterns patterns;
  return patterns;
}

struct TargetName {
  std::string_view name;
  uint16_t flag;
  int pattern;  // -1: key rule only
};

constexpr std::array<TargetName, 9> kTargetNames{{
    {"credit_card", ScrubTargets::kCreditCard, kCardPattern},
    {"ssn", ScrubTargets::kSsn, kSsnPattern},
    {"sin", ScrubTargets::kSin, kSinPattern},
    {"email", ScrubTargets::kEmail, kEmailPattern},
    {"ip", ScrubTargets::kIp, kIpPattern},
    {"name", ScrubTargets::kName, -1},
    {"phone", ScrubTargets::kPhone, -1},
    {"address", ScrubTargets::kAddress, -1},
    {"dob", ScrubTargets::kDob, -1},
}};

struct KeyRule {
  uint16_t flag;
  bool whole_key;  // equals rather than contains
  std::string_view word;
};

// At most 32 rules: they are indexed by the bits of a uint32_t.
constexpr KeyRule kKeyRules[] = {
    {ScrubTargets::kCreditCard, false, "cvv"},  {ScrubTargets::kCreditCard, false, "cvc"},
    {ScrubTargets::kCreditCard, false, "exp"},  {ScrubTargets::kCreditCard, false, "credit"},
    {ScrubTargets::kCreditCard, false, "card"}, {ScrubTargets::kCreditCard, false, "cc"},
    {ScrubTargets::kSsn, false, "ssn"},         {ScrubTargets::kSsn, false, "social"},
    {ScrubTargets::kSin, true, "sin"},          {ScrubTargets::kSin, false, "social_insurance"},
    {ScrubTargets::kEmail, false, "email"},     {ScrubTargets::kIp, true, "ip"},
    {ScrubTargets::kIp, false, "ip_address"},   {ScrubTargets::kName, false, "name"},
    {ScrubTargets::kName, false, "first"},      {ScrubTargets::kName, false, "last"},
    {ScrubTargets::kPhone, false, "phone"},     {ScrubTargets::kPhone, false, "mobile"},
    {ScrubTargets::kPhone, false, "cell"},      {ScrubTargets::kPhone, false, "tel"},
    {ScrubTargets::kAddress, false, "address"}, {ScrubTargets::kAddress, false, "street"},
    {ScrubTargets::kAddress, false, "city"},    {ScrubTargets::kAddress, false, "zip"},
    {ScrubTargets::kAddress, false, "postal"},  {ScrubTargets::kDob, false, "dob"},
    {ScrubTargets::kDob, false, "birth"},
};
static_assert(std::size(kKeyRules) <= 32);

// Rule words are a few bytes long: a plain loop beats a call to memcmp.
bool HasWordAt(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t j = 0; j < word.size(); ++j) {
    if (text[at + j] != word[j]) return false;
  }
  return true;
}

// The key as Unicode simple lowercasing would give it, as far as the ASCII
// rule words can tell: ASCII letters, plus the two non-ASCII capitals whose
// lowercase is ASCII (U+0130 -> "i", U+212A KELVIN SIGN -> "k"). Other
// characters stay non-ASCII either way, so they are copied as they are.
std::string_view LowercaseKey(std::string_view key, std::string* buffer) {
  size_t i = 0;
  while (i < key.size()) {
    const unsigned char c = key[i];
    if ((c >= 'A' && c <= 'Z') || c == 0xC4 || c == 0xE2) break;
    ++i;
  }
  if (i == key.size()) return key;
  buffer->assign(key.data(), i);
  for (; i < key.size(); ++i) {
    const unsigned char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      buffer->push_back(static_cast<char>(c + ('a' - 'A')));
    } else if (c == 0xC4 && key.substr(i, 2) == "\xC4\xB0") {
      buffer->push_back('i');
      i += 1;
    } else if (c == 0xE2 && key.substr(i, 3) == "\xE2\x84\xAA") {
      buffer->push_back('k');
      i += 2;
    } else {
      buffer->push_back(static_cast<char>(c));
    }
  }
  return *buffer;
}

// What every match of a pattern holds, so a string without it is left alone
// without running the pattern: ASCII digits ("\d" is ASCII only), the literal
// dots of the address patterns, the e-mail's "@". A replacement ("***") only
// removes such characters, so a pattern ruled out stays ruled out.
struct TextFacts {
  size_t digits = 0;
  size_t dots = 0;
  bool at_sign = false;

  explicit TextFacts(std::string_view text) {
    size_t i = 0;
#if defined(__SSE2__)
    // Every string of every record passes here: 16 bytes at a time.
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i dot = _mm_set1_epi8('.');
    const __m128i at = _mm_set1_epi8('@');
    const __m128i one = _mm_set1_epi8(1);
    // Per block, matching bytes become 1 and are summed into the two 64-bit
    // lanes (psadbw): no popcount instruction needed.
    __m128i digit_sums = _mm_setzero_si128();
    __m128i dot_sums = _mm_setzero_si128();
    unsigned at_mask = 0;
    for (; text.size() - i >= 16; i += 16) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      // c - '0' <= 9, unsigned.
      const __m128i offset = _mm_sub_epi8(s, zero);
      const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
      digit_sums =
          _mm_add_epi64(digit_sums, _mm_sad_epu8(_mm_and_si128(digit, one), _mm_setzero_si128()));
      dot_sums = _mm_add_epi64(
          dot_sums, _mm_sad_epu8(_mm_and_si128(_mm_cmpeq_epi8(s, dot), one), _mm_setzero_si128()));
      at_mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(s, at)));
    }
    auto lanes = [](__m128i v) {
      return static_cast<size_t>(_mm_cvtsi128_si64(v)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    };
    digits = lanes(digit_sums);
    dots = lanes(dot_sums);
    at_sign = at_mask != 0;
#endif
    for (const char c : text.substr(i)) {
      digits += (c >= '0' && c <= '9');
      dots += (c == '.');
      at_sign |= (c == '@');
    }
  }

  // Bit per pattern that may match.
  uint8_t Possible() const {
    unsigned possible = 0;
    if (at_sign && dots >= 1) possible |= 1u << kEmailPattern;
    if (digits >= 4 && dots >= 3) possible |= 1u << kIpPattern;
    if (digits >= 9) possible |= (1u << kSsnPattern) | (1u << kSinPattern);
    if (digits >= 13) possible |= 1u << kCardPattern;
    return static_cast<uint8_t>(possible);
  }
};

bool IsScalar(const json::Value& v) { return v.IsString() || v.IsNumber() || v.IsBool(); }

// The records of a body repeat the same keys, so the key rules' verdict for a
// key is remembered per thread, for the set of enabled rules it was found
// under. Direct-mapped: a slot holds the last key that hashed to it; a miss
// only costs the rules' own check.
class KeyVerdicts {
 public:
  // Identity of the enabled rules: every rule sits in exactly one of the
  // first-letter sets, so the union of those and the whole-key set name them.
  static uint64_t RulesOf(const ScrubTargets& targets) {
    uint32_t contains = 0;
    for (uint32_t rules : targets.rules_by_first_letter) contains |= rules;
    return (uint64_t{targets.whole_key_rules} << 32) | contains;
  }

  // 1 sensitive, 0 not, -1 not remembered.
  int Find(uint64_t rules, std::string_view key) const {
    if (key.size() > kMaxKey) return -1;
    const Slot& slot = slots_[SlotOf(key)];
    if (slot.verdict < 0 || slot.rules != rules || slot.size != key.size() ||
        std::memcmp(slot.key, key.data(), key.size()) != 0) {
      return -1;
    }
    return slot.verdict;
  }

  void Store(uint64_t rules, std::string_view key, bool sensitive) {
    if (key.size() > kMaxKey) return;
    Slot& slot = slots_[SlotOf(key)];
    slot.rules = rules;
    slot.size = static_cast<uint8_t>(key.size());
    std::memcpy(slot.key, key.data(), key.size());
    slot.verdict = sensitive ? 1 : 0;
  }

 private:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxKey = 32;
  struct Slot {
    uint64_t rules = 0;
    uint8_t size = 0;
    int8_t verdict = -1;
    char key[kMaxKey];
  };
  static size_t SlotOf(std::string_view key) {
    uint32_t h = 2166136261u;  // FNV-1a: keys are short
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return (h ^ (h >> 16)) % kSlots;
  }
  std::array<Slot, kSlots> slots_{};
};

thread_local KeyVerdicts key_verdicts;

// Work shared by every node: key rule, then strings. Returns true when the
// value is a container still to be walked.
class Walker {
 public:
  explicit Walker(const ScrubTargets& targets)
      : targets_(targets), rules_(KeyVerdicts::RulesOf(targets)) {}

  bool Visit(std::string_view key, json::Value& value) {
    if (!key.empty() && IsScalar(value) && IsSensitiveKey(key)) {
      value = json::Value(kMask);
      return false;
    }
    if (value.IsString()) {
      ScrubString(value.AsString());
      return false;
    }
    return value.IsObject() || value.IsArray();
  }

  // Depth-first over containers with an explicit stack, so nesting depth
  // costs heap, not call stack.
  void Walk(json::Value& root) {
    stack_.push({&root, 0});
    while (!stack_.empty()) {
      Frame& frame = stack_.top();
      json::Value* child;
      std::string_view key;
      if (frame.container->IsObject()) {
        json::Object& object = frame.container->AsObject();
        if (frame.next == object.size()) {
          stack_.pop();
          continue;
        }
        auto& member = *(object.begin() + frame.next++);
        key = member.first;
        child = &member.second;
      } else {
        json::Array& array = frame.container->AsArray();
        if (frame.next == array.size()) {
          stack_.pop();
          continue;
        }
        child = &array[frame.next++];
      }
      if (Visit(key, *child)) stack_.push({child, 0});
    }
  }

 private:
  struct Frame {
    json::Value* container = nullptr;
    size_t next = 0;
  };
  // Most strings hold no PII: a count of characters rules out the patterns
  // that cannot match, and where several remain, one scan for any of them
  // settles a string that holds none, before they run one by one.
  void ScrubString(std::string& text) {
    const uint8_t possible = TextFacts(text).Possible() & targets_.pattern_set;
    if (possible == 0) return;
    if (!std::has_single_bit(possible) && !RE2::PartialMatch(text, *Patterns().any_of[possible])) {
      return;
    }
    for (const ScrubTargets::Pattern& pattern : targets_.patterns) {
      if (possible & pattern.bit) RE2::GlobalReplace(&text, *pattern.re, kMask);
    }
  }

  bool IsSensitiveKey(std::string_view key) {
    const int known = key_verdicts.Find(rules_, key);
    if (known >= 0) return known == 1;
    const bool sensitive = targets_.IsSensitiveKey(key, &lowered_);
    key_verdicts.Store(rules_, key, sensitive);
    return sensitive;
  }

  const ScrubTargets& targets_;
  const uint64_t rules_;
  std::string lowered_;
  SmallStack<Frame, 32> stack_;
};

}  // namespace

void CompileScrubPatterns() { Patterns(); }

ScrubTargets ScrubTargets::FromConfig(const json::Object& config,
                                      std::vector<std::string>* problems) {
  ScrubTargets targets;
  const json::Value* list = config.Find("targets");
  if (list == nullptr || !list->IsArray()) {
    if (problems != nullptr) problems->push_back("\"targets\" is not an array");
    return targets;
  }
  const ScrubPatterns& patterns = Patterns();
  for (const json::Value& entry : list->AsArray()) {
    if (!entry.IsString()) {
      if (problems != nullptr) problems->push_back("a target that is not a string is ignored");
      continue;
    }
    const auto target =
        std::find_if(kTargetNames.begin(), kTargetNames.end(),
                     [&](const TargetName& t) { return entry.AsString() == t.name; });
    if (target == kTargetNames.end()) {
      if (problems != nullptr) {
        problems->push_back("target " + QuoteForReport(entry.AsString()) +
                            " is not known, ignored");
      }
      continue;
    }
    targets.flags |= target->flag;
    if (target->pattern >= 0) {
      targets.patterns.push_back(
          {patterns.by_index[target->pattern].get(), static_cast<uint8_t>(1u << target->pattern)});
      targets.pattern_set |= static_cast<uint8_t>(1u << target->pattern);
    }
  }
  for (size_t i = 0; i < std::size(kKeyRules); ++i) {
    const KeyRule& rule = kKeyRules[i];
    if ((targets.flags & rule.flag) == 0) continue;
    if (rule.whole_key) {
      targets.whole_key_rules |= 1u << i;
    } else {
      targets.rules_by_first_letter[rule.word[0] - 'a'] |= 1u << i;
    }
  }
  if (targets.flags == 0 && problems != nullptr) problems->push_back("no known target");
  return targets;
}

bool ScrubTargets::IsSensitiveKey(std::string_view key, std::string* lowered_buffer) const {
  const std::string_view lowered = LowercaseKey(key, lowered_buffer);
  for (uint32_t rules = whole_key_rules; rules != 0; rules &= rules - 1) {
    if (lowered == kKeyRules[std::countr_zero(rules)].word) return true;
  }
  // One pass over the key, trying only the words that start at each letter.
  for (size_t i = 0; i < lowered.size(); ++i) {
    const unsigned letter = static_cast<unsigned char>(lowered[i]) - 'a';
    if (letter >= 26) continue;
    for (uint32_t rules = rules_by_first_letter[letter]; rules != 0; rules &= rules - 1) {
      if (HasWordAt(lowered, i, kKeyRules[std::countr_zero(rules)].word)) return true;
    }
  }
  return false;
}

void ScrubNode(std::string_view key, json::Value& value, const ScrubTargets& targets) {
  Walker walker(targets);
  if (walker.Visit(key, value)) walker.Walk(value);
}

void ApplyPiiScrubber(json::Object& record, const ScrubTargets& targets) {
  if (targets.flags == 0) return;
  Walker walker(targets);
  for (auto& [key, value] : record) {
    if (walker.Visit(key, value)) walker.Walk(value);
  }
}

void ApplyPiiScrubber(json::Object& record, const json::Object& config) {
  ApplyPiiScrubber(record, ScrubTargets::FromConfig(config));
}

}  // namespace velkor::proxy::processors
