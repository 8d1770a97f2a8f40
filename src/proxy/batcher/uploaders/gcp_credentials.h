#pragma once
// Google service-account credentials: the key file's identity, the RS256-signed
// JWT assertion, and its exchange for an OAuth access token.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// Exchanges a signed assertion at the key's token_uri for an access token.
Result<std::string> FetchAccessToken(HttpClient& client, const ServiceAccountKey& key,
                                     std::string_view scope, int64_t now_seconds,
                                     Deadline deadline);

}  // namespace velkor::proxy::batcher
