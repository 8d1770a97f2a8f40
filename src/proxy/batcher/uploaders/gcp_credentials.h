#pragma once
// Google service-account credentials: the key file's identity, the RS256-signed
// JWT assertion, and its exchange for an OAuth access token.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/result.h"
#include "proxy/batcher/uploaders/uploader.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace velkor::proxy::batcher {

inline constexpr std::string_view kDefaultGoogleTokenUri = "https://oauth2.googleapis.com/token";

class ServiceAccountKey {
 public:
  // Reads "client_email", "private_key" (PEM), "private_key_id" and "token_uri"
  // (Google's endpoint when missing). Errors never quote the key material.
  static Result<ServiceAccountKey> Parse(std::string_view json_text);

  const std::string& client_email() const { return client_email_; }
  const std::string& token_uri() const { return token_uri_; }

  // A JWT for `scope`, issued at now_seconds and valid for one hour.
  Result<std::string> SignedAssertion(std::string_view scope, int64_t now_seconds) const;

 private:
  std::string client_email_;
  std::string private_key_id_;
  std::string token_uri_;
  std::shared_ptr<EVP_PKEY> key_;
};

struct AccessToken {
  std::string token;
  int64_t expires_in_seconds = 0;  // "expires_in"; 0 when the answer has none
};

// Exchanges a signed assertion at the key's token_uri for an access token.
Result<AccessToken> FetchAccessToken(HttpClient& client, const ServiceAccountKey& key,
                                     std::string_view scope, int64_t now_seconds,
                                     Deadline deadline);

// Access tokens by service account, kept until shortly before they expire, so
// that a flush does not sign and exchange a new assertion each time. A token
// whose answer gave no lifetime, or one shorter than the margin, is not kept.
// Thread-safe.
class AccessTokenCache {
 public:
  // A token is given out only while it has at least this long to live: an
  // upload's whole deadline, with room to spare.
  static constexpr int64_t kMarginSeconds = 300;
  static constexpr size_t kMaxAccounts = 64;

  explicit AccessTokenCache(const Clock& clock) : clock_(clock) {}

  // The kept token of `account` (any text that names the credentials, such
  // as the key file), else the one `fetch` gets, kept for next time.
  Result<std::string> Get(const std::string& account,
                          const std::function<Result<AccessToken>()>& fetch);
  // Drops the account's token, when the destination refused it.
  void Forget(const std::string& account);

 private:
  struct Kept {
    std::string token;
    int64_t usable_until_nanos;  // monotonic
  };
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Kept> tokens_;  // by the SHA-256 of the account text
};

}  // namespace velkor::proxy::batcher
