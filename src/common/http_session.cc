#include "common/http_session.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <exception>

#include "common/text.h"
#include "common/thread.h"

namespace velkor::http_internal {
namespace http = beast::http;

namespace {

// A connection's read buffer holds at most the header limit plus this: enough
// for any header the parser takes, while a chunk line or trailer section
// longer than that ends the request instead of growing the buffer.
constexpr size_t kReadBufferMargin = 16 << 10;
// What an idle connection keeps of each buffer, so that thousands of them
// after large requests stay small while small requests reuse their storage.
constexpr size_t kIdleReadBuffer = 4 << 10;
constexpr size_t kIdleText = 2 << 10;
constexpr size_t kIdleFields = 32;
// A body is read up to this much at a time: the read buffer would otherwise
// stay at the size the header needed, and a large body would cost a system
// call per 512 bytes.
constexpr size_t kBodyReadSize = 16 << 10;
// A chunked body takes the budget in steps of this, not per chunk.
constexpr uint64_t kBudgetStep = 64 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

void ShrinkIdle(std::string& text, size_t keep) {
  if (text.capacity() > keep) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

// Whether a field's raw line is continued on the next one (obs-fold). The
// parser reports a folded value already joined, so this looks at the raw
// bytes: while fields are reported the whole header lies in one buffer
// (name included), ending with CRLF CRLF, and a value holds no CR.
bool ContinuesOnNextLine(std::string_view name) {
  const char* p = name.data() + name.size();
  while (*p != '\r') ++p;
  return p[2] == ' ' || p[2] == '\t';
}

template <class Stream>
Stream MakeStream(tcp::socket socket, asio::ssl::context* tls) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    (void)tls;
    return socket;
  } else {
    return Stream(std::move(socket), *tls);
  }
}

}  // namespace

std::string_view RequestHead::Find(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name_size == name.size() &&
        beast::iequals(std::string_view(text).substr(f.name_offset, f.name_size), name)) {
      return std::string_view(text).substr(f.value_offset, f.value_size);
    }
  }
  return {};
}

void RequestHead::Clear() {
  ShrinkIdle(text, kIdleText);
  if (fields.capacity() > kIdleFields) std::vector<Field>().swap(fields);
  fields.clear();
  method_size = target_size = 0;
  version = 11;
}

void RequestParser::on_request_impl(beast::http::verb, std::string_view method,
                                    std::string_view target, int version, beast::error_code&) {
  head_.text.append(method).append(target);
  head_.method_size = static_cast<uint32_t>(method.size());
  head_.target_size = static_cast<uint32_t>(target.size());
  head_.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, std::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_method;
}

bool BodyBudget::TryTake(uint64_t bytes) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BodyAccount::Cover(uint64_t bytes, uint64_t ahead) {
  if (bytes <= taken_) return true;
  if (ahead > 0 && budget_.TryTake(bytes + ahead - taken_)) {
    taken_ = bytes + ahead;
    return true;
  }
  if (!budget_.TryTake(bytes - taken_)) return false;
  taken_ = bytes;
  return true;
}

void RequestParser::on_field_impl(http::field kind, std::string_view name, std::string_view value,
                                  beast::error_code&) {
  // Trailer fields: ignored. (Appending them would also move the text that the
  // request's views point into.)
  if (is_header_done()) return;
  if (kind == http::field::host) {
    if (host_fields_ < 2) ++host_fields_;
  } else if (kind == http::field::content_length || kind == http::field::transfer_encoding) {
    folded_framing_ = folded_framing_ || ContinuesOnNextLine(name);
    if (kind == http::field::transfer_encoding) NoteTransferCodings(value);
  }
  auto offset = static_cast<uint32_t>(head_.text.size());
  head_.text.append(name).append(value);
  head_.fields.push_back({offset, static_cast<uint32_t>(name.size()),
                          offset + static_cast<uint32_t>(name.size()),
                          static_cast<uint32_t>(value.size())});
}

void RequestParser::NoteTransferCodings(std::string_view list) {
  transfer_encoding_ = true;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view coding = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (coding.empty()) continue;  // empty list elements do not count
    last_coding_chunked_ = beast::iequals(coding, "chunked");
    if (last_coding_chunked_) {
      if (chunked_codings_ < 2) ++chunked_codings_;
    } else {
      other_coding_ = true;  // the only coding this server decodes is chunked
    }
  }
}

unsigned RequestParser::HeaderFault() const {
  if (host_fields_ > 1 || (head_.version >= 11 && host_fields_ == 0)) return 400;
  if (folded_framing_) return 400;
  if (!transfer_encoding_) return 0;
  // The body's length is known only when chunked is the final coding, applied
  // once; HTTP/1.0 has no transfer codings at all.
  if (head_.version < 11 || !last_coding_chunked_ || chunked_codings_ != 1) return 400;
  return other_coding_ ? 501 : 0;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
  if (length && *length <= reserve_limit_ && !discard_) body_.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(std::string_view data, beast::error_code& ec) {
  return Append(data, ec);
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view data,
                                         beast::error_code& ec) {
  return Append(data, ec);
}

size_t RequestParser::Append(std::string_view data, beast::error_code& ec) {
  if (discard_) return data.size();
  // A declared length was covered before reading; a chunked body is covered as it grows.
  if (!account_.Cover(body_.size() + data.size(), kBudgetStep)) {
    over_budget_ = true;
    ec = http::error::body_limit;
    return 0;
  }
  body_.append(data);
  return data.size();
}

template <class Stream>
Session<Stream>::Session(Worker& worker, tcp::socket socket)
    : SessionBase(worker),
      stream_(MakeStream<Stream>(std::move(socket), worker.tls)),
      buffer_(worker.options.header_limit + kReadBufferMargin),
      account_(worker.body_budget) {}

template <class Stream>
void Session<Stream>::Start() {
  // A new connection's first header is due within the time-out from accept, so
  // one that never sends a byte is dropped like one that stops mid-header. The
  // TLS handshake counts against the same time.
  deadline_ = Clock::now() + worker_.options.header_timeout;
  phase_ = Phase::kFresh;
  try {
    scope_ = worker_.handler.NewScope();
  } catch (const std::exception&) {
    Close();
    return;
  }
  if constexpr (kTls) {
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) return self->Close();
                              self->AwaitRequestBytes();
                            });
  } else {
    AwaitRequestBytes();
  }
}

template <class Stream>
void Session<Stream>::Close() {
  beast::error_code ignored;
  Socket().close(ignored);
}

template <class Stream>
void Session<Stream>::WaitForRequest() {
  if (worker_.stopping) return Close();
  if (buffer_.size() > 0) {  // pipelined request already here
    deadline_ = Clock::now() + worker_.options.header_timeout;
    return ReadHeader();
  }
  // Idle until the next request's first bytes arrive; no timer runs meanwhile.
  phase_ = Phase::kIdle;
  AwaitRequestBytes();
}

template <class Stream>
void Session<Stream>::AwaitRequestBytes() {
  auto on_bytes = [self = this->shared_from_this()](beast::error_code ec) {
    if (ec) return self->Close();
    // A kept-alive connection's header time-out starts now; a new one's ran from accept.
    if (self->phase_ == Phase::kIdle) {
      self->deadline_ = Clock::now() + self->worker_.options.header_timeout;
    }
    self->ReadHeader();
  };
  if constexpr (kTls) {
    // Decrypted bytes may already wait inside the TLS stream, where the socket
    // shows nothing: read the first ones instead of waiting for readability.
    stream_.async_read_some(
        buffer_.prepare(kIdleReadBuffer / 2),
        [self = this->shared_from_this(), on_bytes](beast::error_code ec, size_t n) {
          self->buffer_.commit(n);
          on_bytes(ec);
        });
  } else {
    Socket().async_wait(tcp::socket::wait_read, on_bytes);
  }
}

template <class Stream>
void Session<Stream>::ReadHeader() {
  phase_ = Phase::kHeader;
  head_.Clear();
  body_.clear();
  parser_.emplace(head_, body_, account_, worker_.options.body_limit);
  parser_->header_limit(static_cast<std::uint32_t>(worker_.options.header_limit));
  // The declared length is judged by the handler; the limit applies when reading.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeaderRead(ec); });
}

template <class Stream>
bool Session<Stream>::FillRequest() {
  request_ = ServerRequest{};
  request_.method = head_.method();
  request_.target = head_.target();
  request_.version = head_.version;
  request_.fields = &head_;
  request_.chunked = parser_->chunked();
  if (auto length = parser_->content_length(); length && !request_.chunked) {
    request_.content_length = *length;
  }
  request_.host = head_.Find("Host");

  std::string_view target = request_.target;
  std::string_view raw_path;
  if (!target.empty() && target[0] == '/') {
    raw_path = target.substr(0, target.find('?'));
  } else if (target == "*") {
    raw_path = target;
  } else if (HasPrefixFold(target, "http://") || HasPrefixFold(target, "https://")) {
    std::string_view rest = target.substr(target.find("//") + 2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (!authority.empty()) request_.host = authority;
    if (end != std::string_view::npos && rest[end] == '/') {
      std::string_view path = rest.substr(end);
      raw_path = path.substr(0, path.find('?'));
    }
  } else {
    return false;
  }
  if (raw_path.find('%') == std::string_view::npos) {
    request_.path = raw_path;
    return true;
  }
  if (!PercentDecode(raw_path, &path_buffer_)) return false;
  request_.path = path_buffer_;
  return true;
}

template <class Stream>
void Session<Stream>::OnHeaderRead(beast::error_code ec) {
  if (ec) {
    if (ec == http::error::header_limit) {
      return SendPlainError(431, "431 Request Header Fields Too Large");
    }
    // The client went away (or the header time-out closed the socket).
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        &ec.category() != &http::make_error_code(http::error::bad_target).category()) {
      return Close();
    }
    return SendPlainError(400, "400 Bad Request");
  }
  phase_ = Phase::kBusy;
  if (unsigned fault = parser_->HeaderFault()) {
    return SendPlainError(fault, fault == 501 ? "501 Not Implemented" : "400 Bad Request");
  }
  if (!FillRequest()) return SendPlainError(400, "400 Bad Request");

  std::optional<ServerResponse> early;
  try {
    early = worker_.handler.OnHeader(request_, scope_.get());
  } catch (const std::exception&) {
    return SendPlainError(500, "500 Internal Server Error");
  }
  bool has_body = !parser_->is_done();
  bool expects_continue =
      request_.version >= 11 && beast::iequals(head_.Find("Expect"), "100-continue");

  if (early) {
    bool keep = parser_->keep_alive() && !worker_.stopping;
    if (!has_body) return Send(*early, !keep);
    // The client waits for "100 Continue" before sending, or the body is large:
    // neither is worth reading, so the connection ends with this answer.
    bool skip = keep && !expects_continue &&
                request_.content_length.value_or(0) <= worker_.options.skip_limit;
    return Send(*early, !skip, skip);
  }

  // A declared body is covered whole before any of it is read.
  if (has_body && request_.content_length && !account_.Cover(*request_.content_length)) {
    return SendOverloaded();
  }
  if (has_body && expects_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->OnBodyRead(ec);
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

template <class Stream>
bool Session<Stream>::ParseBuffered(beast::error_code& ec) {
  // Bodies that came with their header are parsed at once, without another
  // trip through the event loop.
  while (!parser_->is_done() && buffer_.size() > 0) {
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return parser_->is_done();
}

template <class Stream>
void Session<Stream>::ReadBody() {
  parser_->body_limit(worker_.options.body_limit);
  beast::error_code ec;
  if (ParseBuffered(ec)) return OnBodyRead(ec);
  phase_ = Phase::kBody;
  // Room for what the body still lacks (a chunked one: the most), released
  // with the connection's other buffers once the request is answered.
  const auto left = parser_->content_length_remaining();
  const size_t room = static_cast<size_t>(std::min<std::uint64_t>(
      {left ? *left : kBodyReadSize, kBodyReadSize, buffer_.max_size() - buffer_.size()}));
  if (buffer_.capacity() - buffer_.size() < room) buffer_.reserve(buffer_.size() + room);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnBodyRead(ec); });
}

template <class Stream>
void Session<Stream>::OnBodyRead(beast::error_code ec) {
  phase_ = Phase::kBusy;
  if (ec && parser_->over_budget()) return SendOverloaded();
  // A chunk line or trailer section longer than the read buffer can hold.
  if (ec == http::error::buffer_overflow) return SendPlainError(400, "400 Bad Request");
  Status read_error;
  if (ec) {
    read_error =
        Error(ec == http::error::body_limit ? std::string("request body too large") : ec.message());
  }
  std::string& body = body_;
  bool close_after = ec || !parser_->keep_alive() || worker_.stopping;
  if (!ec && worker_.offload != nullptr && body.size() >= worker_.options.offload_from) {
    return HandleOffloaded(close_after);
  }
  try {
    ServerResponse response = worker_.handler.OnBody(request_, scope_.get(), body, read_error);
    Send(response, close_after);
  } catch (const std::exception&) {
    SendPlainError(500, "500 Internal Server Error");
  }
}

template <class Stream>
void Session<Stream>::SendOverloaded() {
  // None of the body will be read any more: its share goes back at once.
  account_.Release();
  body_.clear();
  try {
    ServerResponse response = worker_.handler.OnOverloaded(request_, scope_.get());
    Send(response, true);
  } catch (const std::exception&) {
    SendPlainError(500, "500 Internal Server Error");
  }
}

template <class Stream>
void Session<Stream>::HandleOffloaded(bool close_after) {
  // The session does nothing else until the answer comes back: no read is
  // pending and the sweeper leaves busy connections alone, so the handler may
  // use the request and body from the other thread. The guard keeps the loop
  // running (also through a shutdown) until the answer is posted back.
  auto guard = asio::make_work_guard(worker_.ioc);
  worker_.offload->Post([self = this->shared_from_this(), close_after,
                         guard = std::move(guard)]() mutable {
    std::optional<ServerResponse> response;
    try {
      response =
          self->worker_.handler.OnBody(self->request_, self->scope_.get(), self->body_, Status());
    } catch (const std::exception&) {
    }
    asio::io_context& ioc = self->worker_.ioc;
    asio::post(ioc, [self = std::move(self), response = std::move(response), close_after,
                     guard = std::move(guard)]() mutable {
      if (!response) return self->SendPlainError(500, "500 Internal Server Error");
      self->Send(*response, close_after);
    });
  });
}

std::shared_ptr<OffloadPool> OffloadPool::Start(int threads, size_t stack_bytes) {
  auto pool = std::make_shared<OffloadPool>();
  for (int i = 0; i < threads; ++i) {
    StartDetachedThread(
        [pool] {
          pthread_setname_np(pthread_self(), "http-offload");
          pool->Run();
        },
        stack_bytes);
  }
  return pool;
}

void OffloadPool::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void OffloadPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void OffloadPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}
template <class Stream>
void Session<Stream>::SkipBody() {
  parser_->Discard();
  parser_->body_limit(worker_.options.skip_limit);
  beast::error_code ec;
  if (ParseBuffered(ec)) {
    if (ec) return Close();
    ReleaseRequest();
    return WaitForRequest();
  }
  phase_ = Phase::kBody;
  http::async_read(stream_, buffer_, *parser_,
                   [self = this->shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->Close();
                     self->ReleaseRequest();
                     self->WaitForRequest();
                   });
}

template <class Stream>
void Session<Stream>::SendPlainError(unsigned status, std::string_view text) {
  // Malformed requests get a plain-text answer and the connection ends.
  request_ = ServerRequest{};
  Send(ServerResponse::Static(status, "text/plain; charset=utf-8", text), true);
}

template <class Stream>
void Session<Stream>::Serialize(const ServerResponse& response, bool close_after) {
  out_.clear();
  out_.append("HTTP/1.1 ");
  char digits[24];  // any 64-bit value
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.status());
  (void)ec;
  out_.append(digits, end);
  out_.push_back(' ');
  auto reason = http::obsolete_reason(http::int_to_status(response.status()));
  out_.append(reason.data(), reason.size());
  out_.append("\r\nDate: ");
  out_.append(worker_.HttpDate());
  if (!response.content_type().empty()) {
    out_.append("\r\nContent-Type: ");
    out_.append(response.content_type());
  }
  for (const auto& [name, value] : response.headers()) {
    out_.append("\r\n").append(name).append(": ").append(value);
  }
  std::string_view body = response.body();
  out_.append("\r\nContent-Length: ");
  auto [len_end, len_ec] = std::to_chars(digits, digits + sizeof digits, body.size());
  (void)len_ec;
  out_.append(digits, len_end);
  if (close_after) {
    out_.append("\r\nConnection: close");
  } else if (request_.version == 10) {
    out_.append("\r\nConnection: keep-alive");
  }
  out_.append("\r\n\r\n");
  if (request_.method != "HEAD") out_.append(body);
}

template <class Stream>
void Session<Stream>::Send(const ServerResponse& response, bool close_after, bool skip_body_after) {
  phase_ = Phase::kBusy;
  close_after = close_after || worker_.stop_requested.load(std::memory_order_relaxed);
  Serialize(response, close_after);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = this->shared_from_this(), close_after, skip_body_after](
                        beast::error_code ec, size_t) {
                      if (ec) return self->Close();
                      if (skip_body_after && !close_after) return self->SkipBody();
                      self->ReleaseRequest();
                      if (close_after) return self->Linger();
                      self->WaitForRequest();
                    });
}

template <class Stream>
void Session<Stream>::Linger() {
  // Half-close and drain what the client is still sending for a moment, so the
  // answer is not lost to a reset from unread data. The moment is not extended
  // by more data: a client that keeps sending is cut off all the same.
  phase_ = Phase::kLinger;
  deadline_ = Clock::now() + kLingerTime;
  if constexpr (kTls) {
    // close_notify, then whatever the client still sends until its own.
    stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
  } else {
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (out_.capacity() < 16384) out_.reserve(16384);
    out_.resize(out_.capacity());
    Drain();
  }
}

template <class Stream>
void Session<Stream>::Drain() {
  Socket().async_read_some(asio::buffer(out_),
                           [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->Close();
                             self->Drain();
                           });
}

template <class Stream>
void Session<Stream>::ReleaseRequest() {
  parser_.reset();
  account_.Release();
  request_ = ServerRequest{};
  head_.Clear();
  ShrinkIdle(body_, kIdleText);
  ShrinkIdle(out_, kIdleText);
  ShrinkIdle(path_buffer_, kIdleText);
  // A large header may have grown the read buffer; keep only what small
  // requests use (and any pipelined bytes).
  if (buffer_.capacity() > kIdleReadBuffer) buffer_.shrink_to_fit();
}

template class Session<tcp::socket>;
template class Session<asio::ssl::stream<tcp::socket>>;

}  // namespace velkor::http_internal
