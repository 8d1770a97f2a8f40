#include "proxy/wal/delivery_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/scripted_peer.h"

namespace velkor::proxy::wal {
namespace {

using velkor::testing::PeerConnection;
using velkor::testing::ScriptedPeer;

// An answer whose status is the request's body ("404" is answered 404).
std::string AnswerTo(const std::string& body, std::string_view extra = "") {
  std::string answer = "HTTP/1.1 " + body + " X\r\nContent-Length: 2\r\n";
  if (body == "503") answer += "Retry-After: 7\r\n";
  return answer.append(extra).append("\r\nok");
}

// What the peer saw: the bodies by connection, and the most requests that
// arrived together on one connection before any of them was answered.
struct Seen {
  std::mutex mu;
  std::map<int, std::vector<std::string>> bodies;
  std::map<int, size_t> largest_group;
  void Add(int connection, const std::string& body, size_t group) {
    std::lock_guard<std::mutex> lock(mu);
    bodies[connection].push_back(body);
    largest_group[connection] = std::max(largest_group[connection], group);
  }
  size_t LargestGroup() {
    std::lock_guard<std::mutex> lock(mu);
    size_t largest = 0;
    for (const auto& [connection, group] : largest_group) largest = std::max(largest, group);
    return largest;
  }
};

// Answers every request by its body, all of those that arrived together in
// one write, until the client closes the connection.
void AnswerInGroups(PeerConnection& c, Seen& seen) {
  std::string body, answers;
  size_t group = 0;
  while (c.Next(&body)) {
    if (group == 0) group = c.Buffered() + 1;
    seen.Add(c.index(), body, group);
    answers += AnswerTo(body);
    if (c.Buffered() == 0) {
      if (!c.Write(answers)) return;
      answers.clear();
      group = 0;
    }
  }
}

// One delivery loop's client on this thread.
class Client {
 public:
  explicit Client(std::chrono::milliseconds time_limit = std::chrono::seconds(5))
      : client_(io_, 8, time_limit,
                [this](int slot, const DeliveryOutcome& o) { outcomes_[slot] = o; }) {}

  // Posts bodies[i] on slot i, sends them in one turn and runs the loop until
  // each has its outcome, by slot.
  std::map<int, DeliveryOutcome> Deliver(const std::string& url,
                                         const std::vector<std::string>& bodies) {
    outcomes_.clear();
    for (size_t i = 0; i < bodies.size(); ++i) {
      client_.Post(static_cast<int>(i), url, "", bodies_.emplace_back(bodies[i]));
    }
    client_.Flush();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outcomes_.size() < bodies.size() && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(outcomes_.size(), bodies.size());
    return outcomes_;
  }

 private:
  boost::asio::io_context io_;
  std::deque<std::string> bodies_;  // stay put until the client ends
  std::map<int, DeliveryOutcome> outcomes_;
  DeliveryClient client_;
};

TEST(DeliveryClientTest, PipelinedRequestsShareOneWriteAndTheirAnswersArriveInOrder) {
  Seen seen;
  ScriptedPeer peer([&](PeerConnection& c) { AnswerInGroups(c, seen); });
  Client client;
  // The first answer shows that the peer keeps HTTP/1.1 connections alive.
  ASSERT_EQ(client.Deliver(peer.url(), {"200"})[0].status, 200);
  const std::vector<std::string> statuses = {"201", "404", "503", "200", "500", "204"};
  std::map<int, DeliveryOutcome> outcomes = client.Deliver(peer.url(), statuses);
  for (int i = 0; i < static_cast<int>(statuses.size()); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(outcomes[i].answered);
    EXPECT_EQ(std::to_string(outcomes[i].status), statuses[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(outcomes[2].retry_after_seconds, 7);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(seen.LargestGroup(), statuses.size());  // all in one write
}

TEST(DeliveryClientTest, AConnectionBrokenMidPipelineReportsNoAnswerItDidNotRead) {
  struct Case {
    const char* name;
    int answered;                   // answers written to the pipelined requests before the cut
    bool partial;                   // and the head of the next one
    bool fresh_connections_answer;  // or close at once
    std::vector<long> statuses;     // by slot, 0 for no answer
  };
  const Case cases[] = {
      // The requests written behind the last answer go again on new connections.
      {"after two answers", 2, false, true, {200, 200, 202, 202}},
      // A request whose answer had begun is not sent again.
      {"inside an answer", 1, true, true, {200, 0, 202, 202}},
      // Sent again once only: a second failure is no answer.
      {"and again", 2, false, false, {200, 200, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    ScriptedPeer peer([&](PeerConnection& connection) {
      std::string body;
      if (connection.index() > 0) {
        if (!c.fresh_connections_answer) {
          if (connection.Next(&body)) seen.Add(connection.index(), body, 1);
          return;  // closed without an answer
        }
        while (connection.Next(&body)) {
          seen.Add(connection.index(), body, connection.Buffered() + 1);
          connection.Write(AnswerTo("202"));
        }
        return;
      }
      ASSERT_TRUE(connection.Next(&body));
      connection.Write(AnswerTo("200"));
      std::string answers;
      for (int i = 0; i < 4 && connection.Next(&body); ++i) {
        seen.Add(0, body, connection.Buffered() + 1);
        if (i < c.answered) answers += AnswerTo("200");
      }
      if (c.partial) answers += "HTTP/1.1 200 X\r\nContent-Le";
      connection.Write(answers);
    });
    Client client;
    ASSERT_EQ(client.Deliver(peer.url(), {"prime"})[0].status, 200);
    std::map<int, DeliveryOutcome> outcomes = client.Deliver(peer.url(), {"a", "b", "c", "d"});
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(outcomes[i].answered, c.statuses[static_cast<size_t>(i)] != 0);
      EXPECT_EQ(outcomes[i].status, c.statuses[static_cast<size_t>(i)]);
    }
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.bodies[0], (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(seen.largest_group[0], 4u);
    // Only the requests without an answer went again, each on a connection of its own.
    std::multiset<std::string> again;
    for (const auto& [connection, bodies] : seen.bodies) {
      if (connection == 0) continue;
      EXPECT_EQ(bodies.size(), 1u);
      again.insert(bodies.begin(), bodies.end());
    }
    EXPECT_EQ(again, (std::multiset<std::string>{"c", "d"}));
  }
}

TEST(DeliveryClientTest, APeerThatDoesNotKeepUpGetsOneRequestPerConnection) {
  struct Case {
    const char* name;
    std::string answer;  // to every request
    bool closes;         // the peer closes the connection after it
  };
  const Case cases[] = {
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
      {"closing after one answer",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"answers ending with the connection", "HTTP/1.1 200 OK\r\n\r\nok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    ScriptedPeer peer([&](PeerConnection& connection) {
      std::string body;
      while (connection.Next(&body)) {
        seen.Add(connection.index(), body, connection.Buffered() + 1);
        connection.Write(c.answer);
        if (c.closes) return;
      }
    });
    Client client;
    ASSERT_EQ(client.Deliver(peer.url(), {"a", "b"})[0].status, 200);
    for (const auto& [slot, outcome] : client.Deliver(peer.url(), {"c", "d", "e"})) {
      EXPECT_EQ(outcome.status, 200) << slot;
    }
    EXPECT_EQ(seen.LargestGroup(), 1u);
  }
}

TEST(DeliveryClientTest, APeerEndingAKeptAliveConnectionWithNoticeStillGetsPipelines) {
  // A peer that ends a connection after so many answers says so in the last
  // one; the requests behind it go again, and pipelining goes on.
  Seen seen;
  ScriptedPeer peer([&](PeerConnection& connection) {
    if (connection.index() != 0) return AnswerInGroups(connection, seen);
    std::string body;
    ASSERT_TRUE(connection.Next(&body));
    connection.Write(AnswerTo("200"));
    for (int i = 0; i < 3 && connection.Next(&body); ++i)
      seen.Add(0, body, connection.Buffered() + 1);
    connection.Write(AnswerTo("201", "Connection: close\r\n"));
  });
  Client client;
  ASSERT_EQ(client.Deliver(peer.url(), {"prime"})[0].status, 200);
  std::map<int, DeliveryOutcome> outcomes = client.Deliver(peer.url(), {"a", "202", "202"});
  EXPECT_EQ(outcomes[0].status, 201);
  EXPECT_EQ(outcomes[1].status, 202);
  EXPECT_EQ(outcomes[2].status, 202);
  outcomes = client.Deliver(peer.url(), {"203", "204"});
  EXPECT_EQ(outcomes[0].status, 203);
  EXPECT_EQ(outcomes[1].status, 204);
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.largest_group[0], 3u);
  size_t largest_later = 0;
  for (const auto& [connection, group] : seen.largest_group) {
    if (connection > 0) largest_later = std::max(largest_later, group);
  }
  EXPECT_EQ(largest_later, 2u);  // the last two went out together
}

TEST(DeliveryClientTest, APipelinedExchangeAtItsTimeLimitEndsThoseBehindItAndTheNextGoSingly) {
  Seen seen;
  std::atomic<bool> stalled{false};
  ScriptedPeer peer([&](PeerConnection& c) {
    std::string body;
    while (c.Next(&body)) {
      const size_t group = c.Buffered() + 1;
      seen.Add(c.index(), body, group);
      if (group > 1 && !stalled.exchange(true)) {
        // The first pipelined write gets no answer at all.
        while (c.Next(&body, std::chrono::milliseconds(2000))) {
        }
        return;
      }
      c.Write(AnswerTo(body == "stall" ? "202" : body));
    }
  });
  Client client(std::chrono::milliseconds(300));
  // Two kept-alive connections: the pool is not pipelined before its first answer.
  for (const auto& [slot, outcome] : client.Deliver(peer.url(), {"200", "200"})) {
    ASSERT_EQ(outcome.status, 200) << slot;
  }
  ASSERT_EQ(peer.connections(), 2);
  // Those behind the first go again on fresh connections, within the same limit:
  // they may be answered there, or not at all, and never by the stalled one.
  for (const auto& [slot, outcome] : client.Deliver(peer.url(), {"stall", "stall", "stall"})) {
    EXPECT_TRUE(!outcome.answered || outcome.status == 202) << slot;
  }
  ASSERT_TRUE(stalled.load());
  // The pool now sends one request per connection.
  for (const auto& [slot, outcome] : client.Deliver(peer.url(), {"201", "201"})) {
    EXPECT_EQ(outcome.status, 201) << slot;
  }
  std::lock_guard<std::mutex> lock(seen.mu);
  for (const auto& [connection, bodies] : seen.bodies) {
    if (bodies.back() == "201") {
      EXPECT_EQ(seen.largest_group[connection], 1u) << connection;
    }
  }
}

}  // namespace
}  // namespace velkor::proxy::wal
