/*
 * Converts dead letters to and from one JSON line each. AppendLine writes every field, choosing
 * "payload" or "payload_base64" with IsValidUtf8 and formatting the time with FormatTime.
 * ParseLine reverses this and requires route_id, dest_type and one payload form, decoding with
 * FromBase64 and ParseTime. Optional fields missing from a line keep their defaults.
 */
#include "proxy/deadletter/dead_letter.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>

#include "common/json.h"

namespace velkor::proxy::deadletter {
namespace {

// The lead byte sets n, the number of continuation bytes, and the lead's payload bits. Leads
// 0x80–0xC1 and 0xF5–0xFF are refused outright. For example, C3 A9 gives n=1 and
// cp=(0x03<<6)|0x29=0xE9, which is accepted.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // All n continuation bytes must exist; for example, size 2 with i=0 and n=1 passes because 1 <
    // 2.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The buffer holds 4 characters per 3 input bytes, rounded up (4 bytes become 8). Resizing to
// EVP_EncodeBlock's count drops its terminator.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  // Only padded Base64 whose length is a multiple of 4 is accepted.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Needs all seven fields, including a 1–9 digit fraction. The digits are right-filled with zeros,
// so ".5" gives 500000000 ns. timegm reads the fields as UTC.
int64_t ParseTime(std::string_view text) {
  // The inverse of FormatTime; 0 for anything else.
  int year, month, day, hour, minute, second;
  char fraction[10] = {};
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9[0-9]Z", &year, &month, &day, &hour,
                  &minute, &second, fraction) != 7) {
    return 0;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t nanos = 0;
  for (int i = 0; i < 9; ++i) nanos = nanos * 10 + (fraction[i] ? fraction[i] - '0' : 0);
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000'000 + nanos;
}

}  // namespace

// Always nine fraction digits; for example, 1'500'000'000 ns gives second 1 and fraction
// 500000000.
std::string FormatTime(int64_t wall_nanos) {
  std::time_t seconds = static_cast<std::time_t>(wall_nanos / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(wall_nanos % 1'000'000'000));
  return text;
}

void AppendLine(const DeadLetter& letter, std::string* out) {
  json::Object o;
  o.Set("dest_type", json::Value(letter.dest_type));
  o.Set("key", json::Value(letter.key));
  if (IsValidUtf8(letter.payload)) {
    o.Set("payload", json::Value(letter.payload));
  } else {
    o.Set("payload_base64", json::Value(Base64(letter.payload)));
  }
  o.Set("reason", json::Value(letter.reason));
  o.Set("route_id", json::Value(letter.route_id));
  // Written as a JSON number through double; ParseLine casts it back to int.
  o.Set("status", json::Value(static_cast<double>(letter.status)));
  o.Set("time", json::Value(FormatTime(letter.time_nanos)));
  json::Write(o, out);
  out->push_back('\n');
}

std::optional<DeadLetter> ParseLine(std::string_view line) {
  Result<json::Value> parsed = json::Parse(line);
  if (!parsed.ok() || !parsed->IsObject()) return std::nullopt;
  const json::Value& v = parsed.value();
  DeadLetter letter;
  const std::string* route_id = v.GetString("route_id");
  const std::string* dest_type = v.GetString("dest_type");
  // Only route_id, dest_type and a payload are required. key, reason, time and status are
  // optional.
  if (!route_id || !dest_type) return std::nullopt;
  letter.route_id = *route_id;
  letter.dest_type = *dest_type;
  // "payload" wins when a line carries both forms.
  if (const std::string* payload = v.GetString("payload")) {
    letter.payload = *payload;
  } else if (const std::string* encoded = v.GetString("payload_base64")) {
    std::optional<std::string> decoded = FromBase64(*encoded);
    if (!decoded) return std::nullopt;
    letter.payload = std::move(*decoded);
  } else {
    return std::nullopt;
  }
  if (const std::string* key = v.GetString("key")) letter.key = *key;
  if (const std::string* reason = v.GetString("reason")) letter.reason = *reason;
  // A time in any other format becomes 0.
  if (const std::string* time = v.GetString("time")) letter.time_nanos = ParseTime(*time);
  if (const json::Value* status = v.Get("status"); status && status->IsNumber()) {
    letter.status = static_cast<int>(status->AsNumber());
  }
  return letter;
}

}  // namespace velkor::proxy::deadletter
