#include "proxy/wal/delivery_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/curl_event_loop.h"
#include "common/http_client.h"
#include "common/http_policy.h"

namespace velkor::proxy::wal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// An answer body read to its end and dropped, so the connection stays usable.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool kIsRequest, class Fields>
    reader(http::header<kIsRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};
using AnswerParser = http::response_parser<DiscardBody>;

// libcurl's limit for an answer's headers, so both paths accept the same peers.
constexpr uint32_t kMaxAnswerHeaderBytes = 100 * 1024;
// Names are resolved again after this long; numeric hosts never are.
constexpr auto kResolvedFor = std::chrono::seconds(30);
// Parsed endpoint URLs kept; a routing table has far fewer.
constexpr size_t kMaxDestinations = 256;
// Requests written at once to one connection, their answers awaited in order.
constexpr size_t kMaxPipelineDepth = 8;
// How long a pool whose peer did not keep up with pipelined requests sends
// one request per connection before it tries again.
constexpr auto kSingleFor = std::chrono::minutes(5);
// A kept-alive connection idle at least this long that breaks before its
// first answer was most likely closed by the peer while idle (its keep-alive
// time-out), which says nothing about pipelining.
constexpr auto kIdleClose = std::chrono::seconds(1);

// What the client knows about one URL.
struct Destination {
  UrlParts parts;
  std::string origin;    // OriginOf the URL: credentials go only there
  std::string pool_key;  // host and port: connections are shared by the URLs of one
  bool direct = false;   // sent through Beast; otherwise through libcurl
};

struct Pool;

// A request written to a connection whose answer is awaited.
struct Exchange {
  void* slot = nullptr;  // DeliveryClient::Impl::Slot
  uint64_t generation = 0;
  // Sent again once on a fresh connection when this one breaks before the
  // answer begins: the connection served earlier answers (the peer may have
  // closed it while idle), or a request ahead of this one was written first.
  bool retryable = false;
};

// One connection and what is read from it. The requests written to it are
// answered in order; several may be written at once (pipelined). Shared with
// the handlers of the operations on it, which do nothing once it is closed:
// an exchange that ends early (at its time limit) closes it.
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  Pool* pool = nullptr;
  bool closed = false;
  beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;
  std::string heads;  // the written requests' start lines and headers
  std::vector<asio::const_buffer> pieces;
  std::deque<Exchange> waiting;  // written, in order, answers still to come
  uint64_t answers = 0;          // final answers read from it
  uint64_t answers_at_write = 0;
  bool pipelined = false;  // the last write carried more than one request
  SteadyClock::time_point idle_since;
  // An answer arrived in more than one piece: each later one is acknowledged
  // at once (see ReadSome).
  bool split_answers = false;
};

// The kept-alive connections to one host and port.
struct Pool {
  std::vector<std::shared_ptr<Connection>> idle;
  std::vector<tcp::endpoint> addresses;
  SteadyClock::time_point resolved_at;
  bool numeric = false;  // addresses hold the host itself
  // Requests posted in this turn of the loop, sent by Flush.
  std::vector<Exchange> ready;
  // Pipelining: only once the peer answered HTTP/1.1 with the connection kept
  // alive, and not while a failure of it holds the pool to one request per
  // connection.
  bool kept_alive = false;
  SteadyClock::time_point single_until;
  bool Pipelines(SteadyClock::time_point now) const { return kept_alive && now >= single_until; }
};

}  // namespace

struct DeliveryClient::Impl {
  struct Slot {
    explicit Slot(asio::io_context& io) : resolver(io), timer(io) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
    }

    int index = 0;
    // Bumped when an exchange ends: the handlers of the last one find it changed.
    uint64_t generation = 0;
    SteadyClock::time_point started;
    SteadyClock::time_point due;
    std::shared_ptr<const Destination> endpoint;  // where the request was meant to go
    std::shared_ptr<const Destination> hop;       // where the current hop goes
    std::string url;                              // of the current hop
    std::string authorization;
    std::string_view body;
    int redirects = 0;
    bool in_curl = false;
    // Beast
    std::shared_ptr<Connection> connection;
    bool retried = false;  // a broken connection was replaced once
    Pool* pool = nullptr;
    tcp::resolver resolver;
    std::vector<tcp::endpoint> addresses;  // tried one after another
    asio::steady_timer timer;
    // libcurl
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
  };

  Impl(asio::io_context& io_context, int slot_count, std::chrono::milliseconds time_limit,
       Done on_done)
      : io(io_context),
        timeout(time_limit),
        done(std::move(on_done)),
        max_idle(static_cast<size_t>(std::max(slot_count, 1))),
        curl_events(io_context, curl.fd()) {
    for (int i = 0; i < slot_count; ++i) {
      slots.push_back(std::make_unique<Slot>(io));
      slots.back()->index = i;
    }
  }

  ~Impl() {
    // The epoll set belongs to the curl loop.
    (void)curl_events.release();
  }

  std::shared_ptr<const Destination> Find(const std::string& url);
  void BeginHop(Slot& s, bool batched);
  void Flush(Pool& pool);
  // Takes the most recently idle connection of a pool that has one.
  std::shared_ptr<Connection> TakeIdle(Pool& pool);
  // Sends s's request alone: on an idle connection of its pool, or a new one.
  void SendAlone(Slot& s);
  void Connect(Slot& s);
  void ConnectTo(Slot& s, size_t address);
  void Send(const std::shared_ptr<Connection>& c, const Exchange* exchanges, size_t count);
  void Read(const std::shared_ptr<Connection>& c);
  void ReadSome(const std::shared_ptr<Connection>& c);
  static void Acknowledge(Connection& c);
  void OnAnswer(const std::shared_ptr<Connection>& c);
  void Break(Connection& c, bool announced);
  static void SendSingly(Pool& pool) { pool.single_until = SteadyClock::now() + kSingleFor; }
  static Slot& SlotOf(const Exchange& e) { return *static_cast<Slot*>(e.slot); }
  void Redirect(Slot& s, const std::string& location);
  void StartCurl(Slot& s);
  void OnCurlDone(void* easy, int result);
  void KeepConnection(std::shared_ptr<Connection> c);
  void CloseConnection(Slot& s);
  void Fail(Slot& s);
  void Finish(Slot& s, DeliveryOutcome outcome);
  void WatchCurl();

  // A completion handler for slot s that runs only while the exchange it was
  // made for lasts.
  template <class F>
  auto Bound(Slot& s, F f) {
    return [this, &s, generation = s.generation, f = std::move(f)](auto&&... args) {
      if (s.generation != generation) return;
      f(std::forward<decltype(args)>(args)...);
    };
  }

  asio::io_context& io;
  const std::chrono::milliseconds timeout;
  const Done done;
  const ProxyEnvironment proxies;
  const size_t max_idle;  // kept-alive connections over all pools
  size_t idle_connections = 0;
  std::unordered_map<std::string, std::shared_ptr<const Destination>> destinations;
  std::unordered_map<std::string, Pool> pools;  // nodes stay put: slots point at them
  std::vector<Pool*> flushing;                  // pools with requests ready
  std::vector<std::unique_ptr<Slot>> slots;
  // After the slots, so it ends (removing its transfers) before their handles.
  CurlEventLoop curl;
  asio::posix::stream_descriptor curl_events;
  bool watching_curl = false;
  std::vector<int> unused_ready;
};

std::shared_ptr<const Destination> DeliveryClient::Impl::Find(const std::string& url) {
  auto it = destinations.find(url);
  if (it != destinations.end()) return it->second;
  Result<UrlParts> parts = ParseUrl(url);
  if (!parts.ok()) return nullptr;
  auto destination = std::make_shared<Destination>();
  destination->origin = OriginOf(url);
  destination->pool_key = parts->host + " " + parts->port;
  destination->direct = parts->scheme == "http" && !parts->has_user_info &&
                        !proxies.MayApply(parts->scheme, parts->host);
  destination->parts = std::move(*parts);
  if (destinations.size() >= kMaxDestinations) destinations.clear();
  destinations.emplace(url, destination);
  return destination;
}

void DeliveryClient::Impl::BeginHop(Slot& s, bool batched) {
  s.hop = Find(s.url);
  if (!s.hop) return Fail(s);
  if (!s.hop->direct) return StartCurl(s);
  s.pool = &pools[s.hop->pool_key];
  s.retried = false;
  if (batched) {
    // Sent by Flush with the others of this turn.
    if (s.pool->ready.empty()) flushing.push_back(s.pool);
    s.pool->ready.push_back({&s, s.generation, false});
    return;
  }
  SendAlone(s);
}

std::shared_ptr<Connection> DeliveryClient::Impl::TakeIdle(Pool& pool) {
  std::shared_ptr<Connection> c = std::move(pool.idle.back());
  pool.idle.pop_back();
  --idle_connections;
  return c;
}

void DeliveryClient::Impl::SendAlone(Slot& s) {
  if (s.pool->idle.empty()) return Connect(s);
  const Exchange e{&s, s.generation, false};
  Send(TakeIdle(*s.pool), &e, 1);
}

void DeliveryClient::Impl::Flush(Pool& pool) {
  std::vector<Exchange> ready;
  ready.swap(pool.ready);
  std::erase_if(ready, [](const Exchange& e) { return SlotOf(e).generation != e.generation; });
  size_t next = 0;
  // Runs of requests go out together on kept-alive connections; the rest,
  // and all of a pool that does not pipeline, one per connection.
  if (ready.size() >= 2 && pool.Pipelines(SteadyClock::now())) {
    while (ready.size() - next >= 2 && !pool.idle.empty()) {
      const size_t count = std::min(kMaxPipelineDepth, ready.size() - next);
      Send(TakeIdle(pool), ready.data() + next, count);
      next += count;
    }
  }
  for (; next < ready.size(); ++next) {
    Slot& s = SlotOf(ready[next]);
    if (s.generation == ready[next].generation) SendAlone(s);  // unless ended meanwhile
  }
}

void DeliveryClient::Impl::Connect(Slot& s) {
  Pool& pool = *s.pool;
  if (!pool.addresses.empty() &&
      (pool.numeric || SteadyClock::now() - pool.resolved_at < kResolvedFor)) {
    s.addresses = pool.addresses;
    return ConnectTo(s, 0);
  }
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(s.hop->parts.host, ec);
  if (!ec) {
    pool.addresses.assign(
        {tcp::endpoint(address, static_cast<uint16_t>(std::stoi(s.hop->parts.port)))});
    pool.numeric = true;
    s.addresses = pool.addresses;
    return ConnectTo(s, 0);
  }
  s.resolver.async_resolve(
      s.hop->parts.host, s.hop->parts.port,
      Bound(s, [this, &s](beast::error_code error, const tcp::resolver::results_type& results) {
        if (error || results.empty()) return Fail(s);
        s.pool->addresses.clear();
        for (const auto& entry : results) s.pool->addresses.push_back(entry.endpoint());
        s.pool->resolved_at = SteadyClock::now();
        s.addresses = s.pool->addresses;
        ConnectTo(s, 0);
      }));
}

void DeliveryClient::Impl::ConnectTo(Slot& s, size_t address) {
  CloseConnection(s);
  if (address >= s.addresses.size()) {
    s.pool->addresses.clear();  // resolved again next time
    return Fail(s);
  }
  s.connection = std::make_shared<Connection>(io);
  s.connection->pool = s.pool;
  s.connection->socket.async_connect(
      s.addresses[address],
      Bound(s, [this, &s, address, connection = s.connection](beast::error_code error) {
        if (error) return ConnectTo(s, address + 1);
        beast::error_code ignored;
        connection->socket.set_option(tcp::no_delay(true), ignored);
        const Exchange e{&s, s.generation, false};
        Send(connection, &e, 1);
      }));
}

void DeliveryClient::Impl::Send(const std::shared_ptr<Connection>& c, const Exchange* exchanges,
                                size_t count) {
  // One write for all: the heads go into one string, the bodies are written
  // from the items, which live until their exchanges end.
  c->heads.clear();
  std::array<size_t, kMaxPipelineDepth + 1> ends{};
  for (size_t i = 0; i < count; ++i) {
    Slot& s = SlotOf(exchanges[i]);
    const UrlParts& parts = s.hop->parts;
    std::string& head = c->heads;
    head.append("POST ").append(parts.target).append(" HTTP/1.1\r\nHost: ");
    head.append(parts.host_header);
    head.append("\r\nContent-Type: application/json\r\nContent-Length: ");
    head.append(std::to_string(s.body.size())).append("\r\n");
    if (!s.authorization.empty() && s.hop->origin == s.endpoint->origin) {
      head.append("Authorization: ").append(s.authorization).append("\r\n");
    }
    head.append("\r\n");
    ends[i + 1] = head.size();
  }
  c->pieces.clear();
  const bool reused = c->answers > 0;
  for (size_t i = 0; i < count; ++i) {
    Slot& s = SlotOf(exchanges[i]);
    c->pieces.push_back(asio::buffer(c->heads.data() + ends[i], ends[i + 1] - ends[i]));
    if (!s.body.empty()) c->pieces.push_back(asio::buffer(s.body.data(), s.body.size()));
    s.connection = c;
    c->waiting.push_back({&s, s.generation, reused || i > 0});
  }
  c->pipelined = count > 1;
  c->answers_at_write = c->answers;
  asio::async_write(c->socket, c->pieces, [this, c](beast::error_code error, size_t) {
    if (c->closed) return;
    if (error) return Break(*c, false);
    Read(c);
  });
}

void DeliveryClient::Impl::Read(const std::shared_ptr<Connection>& c) {
  if (c->split_answers) Acknowledge(*c);
  c->parser.emplace();
  c->parser->header_limit(kMaxAnswerHeaderBytes);
  // The body is dropped as it arrives: no length is too long.
  c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  c->parser->eager(true);
  ReadSome(c);
}

void DeliveryClient::Impl::ReadSome(const std::shared_ptr<Connection>& c) {
  // Answers already read (with an earlier one) are parsed before reading more.
  http::async_read_some(c->socket, c->buffer, *c->parser,
                        [this, c](beast::error_code error, size_t) {
                          if (c->closed) return;
                          if (error) return Break(*c, false);
                          if (c->parser->is_done()) return OnAnswer(c);
                          // The answer came in pieces: a peer that writes its
                          // head and body separately with Nagle's algorithm on
                          // holds the body back until the head is acknowledged,
                          // and a delayed acknowledgement (40 ms) would bound the
                          // connection to about 25 deliveries a second.
                          // Acknowledge now, and before each later answer on
                          // this connection.
                          if (!c->split_answers) {
                            c->split_answers = true;
                            Acknowledge(*c);
                          }
                          ReadSome(c);
                        });
}

void DeliveryClient::Impl::Acknowledge(Connection& c) {
  // Sends a pending acknowledgement at once and acknowledges what arrives
  // next without delay; the kernel leaves quick-ack mode by itself.
  const int on = 1;
  (void)::setsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void DeliveryClient::Impl::OnAnswer(const std::shared_ptr<Connection>& c) {
  const Exchange e = c->waiting.front();
  Slot& s = SlotOf(e);
  const auto& answer = c->parser->get();
  const unsigned status = answer.result_int();
  if (status < 200) {
    if (status == 101) return Fail(s);  // no protocol switch was asked for
    return Read(c);                     // an interim answer: the final one follows
  }
  std::string location;
  if (IsFollowedRedirect(status)) location = std::string(answer[http::field::location]);
  int64_t retry_after = 0;
  if (status == 429 || status == 503) {
    retry_after = ParseRetryAfter(answer[http::field::retry_after]);
  }
  // An answer that ends with the connection (no length given) ends it.
  const bool keep = answer.keep_alive() && !c->parser->need_eof();
  Pool& pool = *c->pool;
  if (answer.version() >= 11 && keep) {
    pool.kept_alive = true;
  } else if (answer.version() < 11 || c->answers == 0) {
    // An HTTP/1.0 peer, or one that ends its connections after one answer,
    // gets one request per connection.
    SendSingly(pool);
  }
  ++c->answers;
  c->parser.reset();
  c->waiting.pop_front();
  s.connection.reset();
  if (!keep) {
    // Requests written behind this answer are not answered on it: each goes
    // again once on a fresh connection.
    Break(*c, true);
  } else if (!c->waiting.empty()) {
    Read(c);
  } else if (c->buffer.size() == 0) {
    KeepConnection(c);
  } else {
    Break(*c, true);  // bytes nobody asked for
  }
  if (s.generation != e.generation) return;
  if (!location.empty()) return Redirect(s, location);
  Finish(s, {true, static_cast<long>(status), retry_after, 0});
}

void DeliveryClient::Impl::Break(Connection& c, bool announced) {
  if (c.closed) return;
  c.closed = true;
  beast::error_code ignored;
  c.socket.close(ignored);
  std::deque<Exchange> waiting;
  waiting.swap(c.waiting);
  if (waiting.empty()) return;
  // A pipelined write that breaks off unannounced (an error, the peer
  // closing, a time-out) says the peer does not keep up: its pool sends one
  // request per connection for a while. A kept-alive connection that breaks
  // before its first answer after a long idle time was closed by the peer
  // meanwhile, which happens to any kept-alive connection.
  const bool idle_close = c.answers == c.answers_at_write && c.answers > 0 &&
                          SteadyClock::now() - c.idle_since >= kIdleClose;
  if (!announced && c.pipelined && !idle_close) SendSingly(*c.pool);
  const bool answer_began = c.parser && c.parser->got_some();
  for (size_t i = 0; i < waiting.size(); ++i) {
    Slot& s = SlotOf(waiting[i]);
    if (s.generation != waiting[i].generation) continue;
    s.connection.reset();
    if (waiting[i].retryable && !s.retried && !(i == 0 && answer_began)) {
      s.retried = true;
      s.pool = c.pool;
      Connect(s);
    } else {
      Fail(s);
    }
  }
}

void DeliveryClient::Impl::Redirect(Slot& s, const std::string& location) {
  if (s.redirects == kMaxRedirects) return Fail(s);
  ++s.redirects;
  std::string next = ResolveLocation(s.url, location);
  Result<std::string> scheme = CheckRedirect(s.hop->parts.scheme, next);
  if (!scheme.ok()) return Fail(s);
  s.url = std::move(next);
  BeginHop(s, false);
}

void DeliveryClient::Impl::StartCurl(Slot& s) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(s.due - SteadyClock::now()).count();
  if (left <= 0) return Fail(s);
  if (s.easy == nullptr) {
    s.easy = static_cast<CURL*>(NewCurlEasy());
    curl_easy_setopt(s.easy, CURLOPT_POST, 1L);
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &DiscardCurlBody);
    curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
  }
  // libcurl follows the remaining hops itself, by the same rules, and sends
  // the Authorization header to the first host only.
  SetClientDefaults(s.easy, /*follow_redirects=*/true, s.hop->parts.scheme);
  curl_easy_setopt(s.easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects - s.redirects));
  curl_easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(s.easy, CURLOPT_URL, s.url.c_str());
  curl_slist_free_all(s.headers);
  s.headers = AppendNoExpect(nullptr);
  s.headers = curl_slist_append(s.headers, "Content-Type: application/json");
  if (!s.authorization.empty() && s.hop->origin == s.endpoint->origin) {
    s.headers = curl_slist_append(s.headers, ("Authorization: " + s.authorization).c_str());
  }
  curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers);
  curl_easy_setopt(s.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
  curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, s.body.data());
  s.in_curl = true;
  curl.Add(s.easy);
  WatchCurl();
}

void DeliveryClient::Impl::OnCurlDone(void* easy, int result) {
  Slot* s = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIVATE, &s);
  DeliveryOutcome outcome;
  if (result == CURLE_OK) {
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.answered = true;
    if (outcome.status == 429 || outcome.status == 503) {
      curl_off_t retry_after = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RETRY_AFTER, &retry_after);
      outcome.retry_after_seconds = static_cast<int64_t>(retry_after);
    }
  }
  Finish(*s, outcome);
}

void DeliveryClient::Impl::KeepConnection(std::shared_ptr<Connection> c) {
  if (idle_connections >= max_idle) return Break(*c, true);
  c->idle_since = SteadyClock::now();
  c->pool->idle.push_back(std::move(c));
  ++idle_connections;
}

void DeliveryClient::Impl::CloseConnection(Slot& s) {
  if (!s.connection) return;
  // The slot's exchange ends here (its time limit, or an answer it cannot
  // use); the connection goes with it, and so do the requests written to it
  // after this one.
  std::shared_ptr<Connection> c = std::move(s.connection);
  std::erase_if(c->waiting, [&s](const Exchange& e) { return e.slot == &s; });
  if (c->pipelined && !c->waiting.empty()) SendSingly(*c->pool);
  Break(*c, false);
}

void DeliveryClient::Impl::Fail(Slot& s) {
  CloseConnection(s);
  s.resolver.cancel();
  Finish(s, {});
}

void DeliveryClient::Impl::Finish(Slot& s, DeliveryOutcome outcome) {
  ++s.generation;
  s.in_curl = false;
  s.timer.cancel();
  s.endpoint.reset();
  s.hop.reset();
  outcome.elapsed_micros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - s.started)
          .count());
  done(s.index, outcome);
}

void DeliveryClient::Impl::WatchCurl() {
  if (watching_curl) return;
  watching_curl = true;
  curl_events.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this](beast::error_code) { watching_curl = false; });
}

DeliveryClient::DeliveryClient(asio::io_context& io, int slots, std::chrono::milliseconds timeout,
                               Done done)
    : impl_(std::make_unique<Impl>(io, slots, timeout, std::move(done))) {
  curl_multi_setopt(impl_->curl.multi(), CURLMOPT_MAXCONNECTS, static_cast<long>(slots));
}

DeliveryClient::~DeliveryClient() = default;

void DeliveryClient::Post(int slot, const std::string& url, std::string_view authorization,
                          std::string_view body) {
  Impl::Slot& s = *impl_->slots[static_cast<size_t>(slot)];
  s.started = SteadyClock::now();
  s.due = s.started + impl_->timeout;
  s.url = url;
  s.authorization.assign(authorization);
  s.body = body;
  s.redirects = 0;
  s.endpoint = impl_->Find(url);
  if (!s.endpoint) return impl_->Fail(s);
  s.timer.expires_at(s.due);
  // At the limit a Beast exchange ends at once; libcurl keeps its own limit.
  s.timer.async_wait(impl_->Bound(s, [this, &s](beast::error_code error) {
    if (!error && !s.in_curl) impl_->Fail(s);
  }));
  impl_->BeginHop(s, /*batched=*/true);
}

void DeliveryClient::Flush() {
  Impl& impl = *impl_;
  std::vector<Pool*> pools;
  pools.swap(impl.flushing);
  for (Pool* pool : pools) impl.Flush(*pool);
}

void DeliveryClient::PollCurl() {
  Impl& impl = *impl_;
  if (impl.curl.idle()) return;
  while (impl.curl.Turn(std::chrono::milliseconds(0), &impl.unused_ready) ==
         CurlEventLoop::kMaxEvents) {
  }
  impl.curl.Collect([&impl](void* easy, int result) { impl.OnCurlDone(easy, result); });
  if (!impl.curl.idle()) impl.WatchCurl();
}

std::chrono::milliseconds DeliveryClient::CurlWait(std::chrono::milliseconds limit) const {
  return impl_->curl.idle() ? limit : impl_->curl.TimeToTimer(limit);
}

}  // namespace velkor::proxy::wal
