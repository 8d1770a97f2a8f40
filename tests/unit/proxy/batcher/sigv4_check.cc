/*
 * Verifies an AWS Signature Version 4 on a request caught by the test sink by rebuilding the
 * signature from what arrived. CheckSigV4 checks that the signing headers exist and that
 * x-amz-content-sha256 equals the SHA-256 hex of the body. It also checks that the Credential
 * scope and SignedHeaders fit. It then builds the canonical request and the string to sign,
 * derives the signing key through chained HMAC-SHA256 steps and compares the hex result with the
 * Signature field. Any failure returns a message; success returns an empty string.
 */
#include "proxy/batcher/sigv4_check.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "proxy/batcher/uploaders/digest.h"

namespace velkor::testing {
namespace {

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Returns the raw digest bytes, 32 for SHA-256, not hex, because each result is fed back as the
  // next key in the derivation.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, then low nibble: byte 0xa5 becomes "a5".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Value of "Name=value" inside the Authorization header, up to "," or end.
std::string Field(const std::string& auth, const std::string& name) {
  // For "AWS4-HMAC-SHA256 Credential=K/s, SignedHeaders=host;x-amz-date, Signature=ab", the name
  // SignedHeaders gives "host;x-amz-date"; an absent field gives an empty string.
  size_t at = auth.find(name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 1;
  size_t end = auth.find(',', at);
  return auth.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::string CheckSigV4(const SinkRequest& request, const std::string& access_key,
                       const std::string& secret, const std::string& region,
                       const std::string& service) {
  using proxy::batcher::Sha256Hex;
  const std::string* auth = request.Header("Authorization");
  const std::string* amz_date = request.Header("x-amz-date");
  const std::string* payload_hash = request.Header("x-amz-content-sha256");
  if (!auth || !amz_date || !payload_hash) return "missing signature headers";
  if (*payload_hash != Sha256Hex(request.body)) return "x-amz-content-sha256 is not the body's";
  if (auth->rfind("AWS4-HMAC-SHA256 ", 0) != 0) return "not AWS4-HMAC-SHA256: " + *auth;
  // The first eight characters of x-amz-date are the YYYYMMDD date used in both the scope and the
  // key derivation.
  std::string date = amz_date->substr(0, 8);
  std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  if (Field(*auth, "Credential") != access_key + "/" + scope) {
    return "wrong credential scope: " + Field(*auth, "Credential");
  }
  std::string signed_headers = Field(*auth, "SignedHeaders");
  for (const char* required : {"host", "x-amz-content-sha256", "x-amz-date"}) {
    // Wrapping both sides in semicolons matches whole names only, so "host" does not match inside
    // a longer name such as "hosts".
    if ((";" + signed_headers + ";").find(std::string(";") + required + ";") == std::string::npos) {
      return std::string("header not signed: ") + required;
    }
  }

  // Canonical request from what arrived.
  std::string target = request.target;
  size_t q = target.find('?');
  // Path and query go into the canonical request exactly as received, with no re-encoding or
  // sorting.
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : request.headers) {
    std::string name = Lower(k);
    // Repeated headers are joined with commas, in arrival order, under their lower-cased name.
    values[name] = values.count(name) ? values[name] + "," + v : v;
  }
  std::string canonical_headers;
  size_t start = 0;
  // Splits SignedHeaders on semicolons, and <= lets the last name, which ends at size(), be read.
  // For example, "host;x-amz-date" yields "host" and then "x-amz-date", after which start is 16
  // and exceeds 15.
  while (start <= signed_headers.size()) {
    size_t end = signed_headers.find(';', start);
    if (end == std::string::npos) end = signed_headers.size();
    std::string name = signed_headers.substr(start, end - start);
    if (!values.count(name)) return "signed header not sent: " + name;
    canonical_headers += name + ":" + values[name] + "\n";
    start = end + 1;
  }
  // Canonical headers already end in a newline, so the extra "\n" leaves the blank line between
  // the headers and the signed header list.
  std::string canonical_request = request.method + "\n" + path + "\n" + query + "\n" +
                                  canonical_headers + "\n" + signed_headers + "\n" + *payload_hash;
  std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + *amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);
  // The signing key is an HMAC of the date keyed by "AWS4" plus the secret, chained through
  // region, service and the literal aws4_request.
  std::string key = Hmac("AWS4" + secret, date);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  std::string expected = Hex(Hmac(key, string_to_sign));
  std::string got = Field(*auth, "Signature");
  // On a mismatch the canonical request is returned, so a failing test shows what was signed here.
  if (got != expected) return "signature mismatch for canonical request:\n" + canonical_request;
  return {};
}

}  // namespace velkor::testing
