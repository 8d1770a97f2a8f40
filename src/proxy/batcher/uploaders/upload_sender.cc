/*
 * Runs one upload for any Destination under a single mutex. It calls Prepare, then Encode, then
 * compresses when asked, then BuildRequest. It sets the body, deadline and redirect rule itself,
 * sends through the shared client and hands the answer to Interpret.
 */
#include "proxy/batcher/uploaders/upload_sender.h"

#include "proxy/batcher/uploaders/compression.h"

namespace velkor::proxy::batcher {

Status UploadSender::Send(Destination& destination, Deadline deadline, std::string_view data,
                          const std::string& object_name) {
  std::lock_guard<std::mutex> lock(mu_);
  const SendOptions& options = destination.send_options();
  auto failed = [&](const Error& error) { return Error(options.error_prefix + error.message); };

  // Prepare's error is returned as is, without the prefix.
  if (Status prepared = destination.Prepare(client_, deadline); !prepared.ok()) return prepared;
  std::string encoded_storage;
  std::string_view encoded = destination.Encode(data, &encoded_storage);
  std::string compressed;
  Result<std::string_view> body = EncodeBody(options.gzip, encoded, &compressed);
  if (!body.ok()) return failed(body.error());
  Result<HttpRequest> request = destination.BuildRequest(
      body.value(), options.gzip ? object_name + std::string(kGzipObjectSuffix) : object_name);
  if (!request.ok()) return failed(request.error());
  // Set after BuildRequest, so the body sent is always the encoded, possibly compressed one,
  // whatever BuildRequest set.
  request->body = body.value();
  request->deadline = deadline;
  request->follow_redirects = options.follow_redirects;
  Result<HttpResponse> response = client_.Do(request.value());
  if (!response.ok()) return failed(response.error());
  return destination.Interpret(response.value());
}

}  // namespace velkor::proxy::batcher
