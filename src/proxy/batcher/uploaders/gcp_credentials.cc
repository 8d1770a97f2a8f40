/*
 * Turns a service-account key file into a signed JWT assertion, exchanges that assertion for an
 * access token, and caches tokens per account. ServiceAccountKey::Parse checks the JSON and loads
 * the PEM RSA key through ReadPrivateKey. SignedAssertion builds the header and claims and signs
 * them with SignRs256. FetchAccessToken posts the assertion to the key's token_uri and reads
 * access_token and expires_in from the answer. AccessTokenCache::Get keeps that token, under the
 * SHA-256 of the account text, until kMarginSeconds before it expires; Forget drops it early.
 */
#include "proxy/batcher/uploaders/gcp_credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/json.h"
#include "proxy/batcher/uploaders/digest.h"

namespace velkor::proxy::batcher {
namespace {

// Reads the PEM text through an in-memory BIO. The key is held in a shared_ptr with EVP_PKEY_free
// as its deleter, so copies of ServiceAccountKey share one key. Non-RSA keys are refused because
// signing is RS256 only.
Result<std::shared_ptr<EVP_PKEY>> ReadPrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Error("cannot read private_key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return Error("private_key is not a PEM private key");
  // Wrapping the key before the type check means it is also freed on the non-RSA error return.
  std::shared_ptr<EVP_PKEY> owned(key, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Error("private_key is not an RSA key");
  return owned;
}

// Uses the two-call form of EVP_DigestSign. The first call, with null output, gets the largest
// possible signature length. The second call writes into a string of that size, and resize then
// trims it to the length actually written. The raw signature bytes are returned; the caller
// Base64url-encodes them.
Result<std::string> SignRs256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Error("cannot initialise RS256 signing");
  }
  auto* data = reinterpret_cast<const unsigned char*>(input.data());
  size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) {
    return Error("RS256 signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     input.size()) != 1) {
    return Error("RS256 signing failed");
  }
  signature.resize(length);
  return signature;
}

}  // namespace

Result<ServiceAccountKey> ServiceAccountKey::Parse(std::string_view json_text) {
  Result<json::Value> parsed = json::Parse(json_text);
  // The parser's text may quote the input, which holds the private key.
  if (!parsed.ok() || !parsed->IsObject()) return Error("credentials are not a JSON object");
  const json::Value& v = parsed.value();
  std::string type(v.StringOrEmpty("type"));
  // An absent "type" is accepted. Only a present, different value is refused, and only that value
  // is quoted in the error.
  if (!type.empty() && type != "service_account") {
    return Error("unsupported credentials type \"" + type + "\"");
  }
  ServiceAccountKey key;
  key.client_email_ = v.StringOrEmpty("client_email");
  key.private_key_id_ = v.StringOrEmpty("private_key_id");
  key.token_uri_ = v.StringOrEmpty("token_uri");
  if (key.token_uri_.empty()) key.token_uri_ = kDefaultGoogleTokenUri;
  if (key.client_email_.empty()) return Error("credentials have no client_email");
  if (!key.token_uri_.starts_with("https://") && !key.token_uri_.starts_with("http://")) {
    return Error("credentials have an invalid token_uri");
  }
  std::string pem(v.StringOrEmpty("private_key"));
  if (pem.empty()) return Error("credentials have no private_key");
  Result<std::shared_ptr<EVP_PKEY>> private_key = ReadPrivateKey(pem);
  // ReadPrivateKey's errors are fixed texts, so passing them on never exposes the PEM.
  if (!private_key.ok()) return private_key.error();
  key.key_ = std::move(private_key.value());
  return key;
}

// Header and claims are each written as JSON, Base64url-encoded without padding and joined by ".";
// the signature over that text is appended after another ".". "kid" is set only when the file gave
// an id. For example, now_seconds 1000 gives iat 1000 and exp 4600.
Result<std::string> ServiceAccountKey::SignedAssertion(std::string_view scope,
                                                       int64_t now_seconds) const {
  json::Object header;
  header.Set("alg", "RS256");
  header.Set("typ", "JWT");
  if (!private_key_id_.empty()) header.Set("kid", private_key_id_);
  json::Object claims;
  claims.Set("iss", client_email_);
  claims.Set("scope", scope);
  claims.Set("aud", token_uri_);
  claims.Set("iat", now_seconds);
  claims.Set("exp", now_seconds + 3600);
  std::string signing_input = Base64UrlNoPad(json::Write(json::Value(std::move(header)))) + "." +
                              Base64UrlNoPad(json::Write(json::Value(std::move(claims))));
  Result<std::string> signature = SignRs256(key_.get(), signing_input);
  if (!signature.ok()) return signature.error();
  return signing_input + "." + Base64UrlNoPad(signature.value());
}

Result<AccessToken> FetchAccessToken(HttpClient& client, const ServiceAccountKey& key,
                                     std::string_view scope, int64_t now_seconds,
                                     Deadline deadline) {
  Result<std::string> assertion = key.SignedAssertion(scope, now_seconds);
  if (!assertion.ok()) return assertion.error();
  // The assertion is appended without encoding; its Base64url characters and dots need none in a
  // form body.
  std::string body =
      "grant_type=" + PercentEncode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
      "&assertion=" + assertion.value();
  HttpRequest request;
  request.method = "POST";
  request.url = key.token_uri();
  request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  request.body = body;
  request.deadline = deadline;
  Result<HttpResponse> response = client.Do(request);
  if (!response.ok()) return Error("oauth2: cannot fetch token: " + response.error().message);
  // The body is parsed before the status check, so a non-2xx error can carry the OAuth "error"
  // code without quoting the body itself.
  Result<json::Value> answer = json::Parse(response->body);
  if (response->status < 200 || response->status >= 300) {
    std::string text = "oauth2: cannot fetch token: status " + std::to_string(response->status);
    if (answer.ok()) {
      std::string code(answer.value().StringOrEmpty("error"));
      if (!code.empty()) text += ": " + code;
    }
    return Error(text);
  }
  AccessToken token;
  if (answer.ok()) {
    token.token = answer.value().StringOrEmpty("access_token");
    const json::Value* expires_in = answer->Get("expires_in");
    // Only a number strictly between 0 and 1e9 is taken. Anything else leaves expires_in_seconds
    // at 0, which the cache treats as not worth keeping.
    if (expires_in && expires_in->IsNumber() && expires_in->AsNumber() > 0 &&
        expires_in->AsNumber() < 1e9) {
      token.expires_in_seconds = static_cast<int64_t>(expires_in->AsNumber());
    }
  }
  // A 2xx answer that is not JSON, or that has no access_token, is still an error.
  if (token.token.empty()) return Error("oauth2: server response missing access_token");
  return token;
}

Result<std::string> AccessTokenCache::Get(const std::string& account,
                                          const std::function<Result<AccessToken>()>& fetch) {
  // Hashing keeps the key file's text out of the map.
  const std::string id = Sha256Hex(account);
  // The lock is held through fetch, so calls run one at a time. A second caller for the same
  // account finds the first caller's token.
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = clock_.MonoNanos();
  auto kept = tokens_.find(id);
  if (kept != tokens_.end()) {
    if (now < kept->second.usable_until_nanos) return kept->second.token;
    // The expired entry is removed before fetching, so a failed fetch leaves no stale token
    // behind.
    tokens_.erase(kept);
  }
  Result<AccessToken> fetched = fetch();
  if (!fetched.ok()) return fetched.error();
  // With expires_in 3600 and a margin of 300, the token is usable for 3300 s, stored as now +
  // 3'300'000'000'000 ns. An expires_in of 300 or less is still returned but is not kept.
  const int64_t usable_seconds = fetched->expires_in_seconds - kMarginSeconds;
  if (usable_seconds > 0) {
    // At 64 entries, expired ones go first. If the map is still full, everything is cleared, so
    // the map never holds more than 64 entries.
    if (tokens_.size() >= kMaxAccounts) {
      std::erase_if(tokens_,
                    [&](const auto& entry) { return entry.second.usable_until_nanos <= now; });
      if (tokens_.size() >= kMaxAccounts) tokens_.clear();
    }
    tokens_[id] = Kept{fetched->token, now + usable_seconds * 1'000'000'000};
  }
  return std::move(fetched->token);
}

// Hashes the same way as Get, so the same account text finds the entry. An absent entry is a
// no-op.
void AccessTokenCache::Forget(const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.erase(Sha256Hex(account));
}

}  // namespace velkor::proxy::batcher
