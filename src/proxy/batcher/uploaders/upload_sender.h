#pragma once
// The shape every destination shares. A Destination only says how a batch
// becomes its request (BuildRequest) and what the answer means (Interpret);
// the UploadSender does the rest the same way for all of them: the body's
// encoding and compression, the ".gz" name, the deadline, the redirect rule,
// the HTTP client and the prefix of failure texts.
#include <mutex>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/result.h"
#include "proxy/batcher/uploaders/uploader.h"

namespace velkor::proxy::batcher {

class Destination;

// Owns the one HTTP client all uploads and the token exchanges before them go
// through, so the connections to a destination stay open from one flush to the
// next. Thread-safe: uploads run one at a time (the batch sweeper is their only
// caller, one flush after another).
class UploadSender {
 public:
  UploadSender() = default;
  UploadSender(const UploadSender&) = delete;
  UploadSender& operator=(const UploadSender&) = delete;

  // Prepare, then the data encoded and (when asked) gzip-compressed, then one
  // request within `deadline`, then Interpret. Failures of the request's
  // building, the compression and the transport carry the destination's
  // error prefix; Prepare and Interpret word their own.
  Status Send(Destination& destination, Deadline deadline, std::string_view data,
              const std::string& object_name);

 private:
  std::mutex mu_;
  HttpClient client_;
};

// How the sender treats one destination's requests.
struct SendOptions {
  std::string error_prefix;  // "PutObject: ", "storage: ", or none
  // "compression": "gzip": the body is sent compressed and object names get
  // ".gz" (log services ignore the name).
  bool gzip = false;
  // Log services follow redirects (credentials only to the first origin);
  // object stores sign or authorise one exact URL and never do.
  bool follow_redirects = true;
};

// A destination: the request a batch becomes and the verdict on its answer.
// Not thread-safe; the sender calls it under its lock.
class Destination : public Uploader {
 public:
  Status Upload(Deadline deadline, std::string_view data, const std::string& object_name) final {
    return sender_.Send(*this, deadline, data, object_name);
  }
  const SendOptions& send_options() const { return options_; }

  // Runs first, for what the request needs from elsewhere (an access token).
  // An error ends the upload as it is worded.
  virtual Status Prepare(HttpClient& /*client*/, Deadline /*deadline*/) { return Status::Ok(); }
  // The body the destination takes for `data`, before compression: `data`
  // itself unless the destination reshapes it (into *storage).
  virtual std::string_view Encode(std::string_view data, std::string* /*storage*/) const {
    return data;
  }
  // The request for an encoded (and maybe compressed) body; the sender sets
  // its body, deadline and redirect rule. `object_name` carries ".gz" when
  // the body is compressed.
  virtual Result<HttpRequest> BuildRequest(std::string_view body,
                                           const std::string& object_name) const = 0;
  // The upload's outcome from the answer to that request.
  virtual Status Interpret(const HttpResponse& response) = 0;

 protected:
  Destination(UploadSender& sender, SendOptions options)
      : sender_(sender), options_(std::move(options)) {}

 private:
  UploadSender& sender_;
  SendOptions options_;
};

}  // namespace velkor::proxy::batcher
