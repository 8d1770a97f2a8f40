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

constexpr size_t kKeepBodyCapacity = 64 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string* out) {
  out->clear();
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out->push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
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
  if (text.capacity() > kKeepBodyCapacity) std::string().swap(text);
  text.clear();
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

void RequestParser::on_field_impl(beast::http::field, std::string_view name, std::string_view value,
                                  beast::error_code&) {
  auto offset = static_cast<uint32_t>(head_.text.size());
  head_.text.append(name).append(value);
  head_.fields.push_back({offset, static_cast<uint32_t>(name.size()),
                          offset + static_cast<uint32_t>(name.size()),
                          static_cast<uint32_t>(value.size())});
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
  if (length && *length <= reserve_limit_) body_.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(std::string_view data, beast::error_code&) {
  body_.append(data);
  return data.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view data, beast::error_code&) {
  body_.append(data);
  return data.size();
}

Session::Session(Worker& worker, tcp::socket socket) : worker_(worker), socket_(std::move(socket)) {
  worker_.Link(this);
}

Session::~Session() { worker_.Unlink(this); }

void Session::Start() {
  try {
    scope_ = worker_.handler.NewScope();
  } catch (const std::exception&) {
    Close();
    return;
  }
  WaitForRequest();
}

void Session::Close() {
  beast::error_code ignored;
  socket_.close(ignored);
}

void Session::WaitForRequest() {
  if (worker_.stopping) return Close();
  if (buffer_.size() > 0) return ReadHeader();  // pipelined request already here
  // Idle until the next request's first bytes arrive; no timer runs meanwhile.
  phase_ = Phase::kIdle;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->Close();
    self->ReadHeader();
  });
}

void Session::ReadHeader() {
  phase_ = Phase::kHeader;
  deadline_ = Clock::now() + worker_.options.header_timeout;
  head_.Clear();
  body_.clear();
  parser_.emplace(head_, body_, worker_.options.body_limit);
  parser_->header_limit(static_cast<std::uint32_t>(worker_.options.header_limit));
  // The declared length is judged by the handler; the limit applies when reading.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeaderRead(ec); });
}

bool Session::FillRequest() {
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
  if (!DecodePath(raw_path, &path_buffer_)) return false;
  request_.path = path_buffer_;
  return true;
}

void Session::OnHeaderRead(beast::error_code ec) {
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

  if (has_body && expects_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->OnBodyRead(ec);
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

bool Session::ParseBuffered(beast::error_code& ec) {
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

void Session::ReadBody() {
  parser_->body_limit(worker_.options.body_limit);
  beast::error_code ec;
  if (ParseBuffered(ec)) return OnBodyRead(ec);
  phase_ = Phase::kBody;
  http::async_read(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBodyRead(ec); });
}

void Session::OnBodyRead(beast::error_code ec) {
  phase_ = Phase::kBusy;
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

void Session::HandleOffloaded(bool close_after) {
  // The session does nothing else until the answer comes back: no read is
  // pending and the sweeper leaves busy connections alone, so the handler may
  // use the request and body from the other thread. The guard keeps the loop
  // running (also through a shutdown) until the answer is posted back.
  auto guard = asio::make_work_guard(worker_.ioc);
  worker_.offload->Post([self = shared_from_this(), close_after,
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

void Session::SkipBody() {
  parser_->body_limit(worker_.options.skip_limit);
  beast::error_code ec;
  if (ParseBuffered(ec)) {
    if (ec) return Close();
    RecycleBody();
    return WaitForRequest();
  }
  phase_ = Phase::kBody;
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->Close();
                     self->RecycleBody();
                     self->WaitForRequest();
                   });
}

void Session::SendPlainError(unsigned status, std::string_view text) {
  // Malformed requests get a plain-text answer and the connection ends.
  request_ = ServerRequest{};
  Send(ServerResponse::Static(status, "text/plain; charset=utf-8", text), true);
}

void Session::Serialize(const ServerResponse& response, bool close_after) {
  out_.clear();
  out_.append("HTTP/1.1 ");
  char digits[8];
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

void Session::Send(const ServerResponse& response, bool close_after, bool skip_body_after) {
  phase_ = Phase::kBusy;
  close_after = close_after || worker_.stop_requested.load(std::memory_order_relaxed);
  Serialize(response, close_after);
  asio::async_write(
      socket_, asio::buffer(out_),
      [self = shared_from_this(), close_after, skip_body_after](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        if (close_after) return self->Linger();
        if (skip_body_after) return self->SkipBody();
        self->RecycleBody();
        self->WaitForRequest();
      });
}

void Session::Linger() {
  // Half-close and drain what the client is still sending for a moment, so the
  // answer is not lost to a reset from unread data.
  phase_ = Phase::kLinger;
  deadline_ = Clock::now() + kLingerTime;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (out_.capacity() < 16384) out_.reserve(16384);
  out_.resize(out_.capacity());
  socket_.async_read_some(asio::buffer(out_),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->Close();
                            self->Linger();
                          });
}

void Session::RecycleBody() {
  parser_.reset();
  if (body_.capacity() > kKeepBodyCapacity) std::string().swap(body_);
  // A large header or body may have grown the read buffer; do not keep that.
  if (buffer_.capacity() > kKeepBodyCapacity && buffer_.size() == 0) buffer_ = beast::flat_buffer();
}

}  // namespace velkor::http_internal
