#include "sync/answer_decoder.h"

#include <gtest/gtest.h>

namespace velkor::sync {
namespace {

HeartbeatResponse MustDecode(std::string_view body) {
  Result<HeartbeatResponse> r = DecodeHeartbeatResponse(body);
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : HeartbeatResponse{};
}

TEST(AnswerDecoderTest, FullAnswer) {
  HeartbeatResponse r = MustDecode(R"({
    "status": "ok", "accountStatus": "active", "agentStatus": "active",
    "agentName": "edge-1", "environmentName": "prod", "unknown": [1, {"x": null}],
    "pipelines": [{
      "id": "p1", "parser": "JSON", "ingest_path": "/logs/app", "auth_enabled": "true",
      "auth_token": "t1", "previous_auth_token": "t0", "rate_limit_req_sec": 250,
      "sink": {"type": "http_upstream", "config": {"endpointUrl": "http://127.0.0.1:9/x", "batchSize": 1.5}},
      "secondary_sink": {"type": "blackhole", "config": {}},
      "processors": [{"type": "sampling", "config": {"rate": 0.5}}],
      "extra": {"deep": [[[]]]}
    }],
    "active_taps": ["p1"]
  })");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.account_status, "active");
  EXPECT_EQ(r.agent_status, "active");
  EXPECT_EQ(r.agent_name, "edge-1");
  EXPECT_EQ(r.environment_name, "prod");
  ASSERT_TRUE(r.pipelines && r.pipelines->size() == 1);
  const PipelineDefinition& p = r.pipelines->front();
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.parser, "JSON");
  EXPECT_EQ(p.ingest_path, "/logs/app");
  EXPECT_EQ(p.auth_enabled, "true");
  EXPECT_EQ(p.auth_token, "t1");
  EXPECT_EQ(p.previous_auth_token, "t0");
  EXPECT_EQ(p.rate_limit_req_sec, 250);
  EXPECT_EQ(p.sink.type, "http_upstream");
  ASSERT_TRUE(p.sink.config);
  EXPECT_EQ(*p.sink.config->Find("batchSize"), json::Value(1.5));
  EXPECT_EQ(p.secondary_sink.type, "blackhole");
  EXPECT_TRUE(p.secondary_sink.config && p.secondary_sink.config->empty());
  ASSERT_TRUE(p.processors && p.processors->size() == 1);
  EXPECT_EQ((*p.processors)[0].type, "sampling");
  EXPECT_EQ(*(*p.processors)[0].config->Find("rate"), json::Value(0.5));
  EXPECT_EQ(r.active_taps, std::vector<std::string>{"p1"});
}

TEST(AnswerDecoderTest, NullAndMissingLeaveFieldsEmpty) {
  HeartbeatResponse none = MustDecode(" null ");
  EXPECT_TRUE(none.agent_status.empty());
  EXPECT_FALSE(none.pipelines);
  EXPECT_FALSE(none.active_taps);
  EXPECT_FALSE(MustDecode("{}").pipelines);

  HeartbeatResponse r = MustDecode(
      R"({"status": null, "pipelines": [null, {"id": null, "sink": null, "rate_limit_req_sec": null,
          "processors": [null]}, {"processors": []}], "active_taps": [null, "a"]})");
  ASSERT_EQ(r.pipelines->size(), 3u);
  EXPECT_EQ((*r.pipelines)[0].id, "");
  EXPECT_EQ((*r.pipelines)[1].rate_limit_req_sec, 0);
  EXPECT_FALSE((*r.pipelines)[1].sink.config);
  ASSERT_TRUE((*r.pipelines)[1].processors);
  EXPECT_EQ((*r.pipelines)[1].processors->size(), 1u);
  EXPECT_FALSE((*r.pipelines)[2].processors);  // an empty list is no list
  EXPECT_EQ(r.active_taps, (std::vector<std::string>{"", "a"}));
}

TEST(AnswerDecoderTest, NamesMatchRegardlessOfCaseExactFirst) {
  HeartbeatResponse r = MustDecode(
      R"({"AGENTSTATUS": "fold", "agentStatus": "exact", "accountstatus": "a",
          "Pipelines": [{"ID": "p", "Ingest_Path": "/x", "RATE_LIMIT_REQ_SEC": 5,
                         "Sink": {"TYPE": "webhook", "Config": {"endpointUrl": "u"}}}],
          "ACTIVE_TAPS": ["p"]})");
  EXPECT_EQ(r.agent_status, "exact");
  EXPECT_EQ(r.account_status, "a");
  ASSERT_TRUE(r.pipelines);
  const PipelineDefinition& p = r.pipelines->front();
  EXPECT_EQ(p.id, "p");
  EXPECT_EQ(p.ingest_path, "/x");
  EXPECT_EQ(p.rate_limit_req_sec, 5);
  EXPECT_EQ(p.sink.type, "webhook");
  ASSERT_TRUE(p.sink.config);
  EXPECT_EQ(r.active_taps, std::vector<std::string>{"p"});
  // Within the free-form config, names are kept exactly.
  EXPECT_TRUE(p.sink.config->Contains("endpointUrl"));
}

TEST(AnswerDecoderTest, RateIsAnIntegerLiteral) {
  const std::pair<const char*, int64_t> good[] = {{"0", 0},
                                                  {"-0", 0},
                                                  {"-5", -5},
                                                  {"1000", 1000},
                                                  {"9223372036854775807", INT64_MAX},
                                                  {"-9223372036854775808", INT64_MIN}};
  for (const auto& [literal, want] : good) {
    std::string body = std::string(R"({"pipelines": [{"rate_limit_req_sec": )") + literal + "}]}";
    HeartbeatResponse r = MustDecode(body);
    ASSERT_TRUE(r.pipelines);
    EXPECT_EQ(r.pipelines->front().rate_limit_req_sec, want) << literal;
  }
  // The literal found is the one of the member that was decoded: the last of
  // duplicates, under an escaped name, in the right pipeline.
  HeartbeatResponse r = MustDecode(
      R"({"pipelines": [{"rate_limit_req_sec": 1}, {"rate_limit_req_sec": 1.5, "rate_limit_req_sec": 3},
          {"rate\u005flimit_req_sec": 4}, {"sink": {"config": {"rate_limit_req_sec": 2.5}}}]})");
  ASSERT_EQ(r.pipelines->size(), 4u);
  EXPECT_EQ((*r.pipelines)[0].rate_limit_req_sec, 1);
  EXPECT_EQ((*r.pipelines)[1].rate_limit_req_sec, 3);
  EXPECT_EQ((*r.pipelines)[2].rate_limit_req_sec, 4);
  EXPECT_EQ((*r.pipelines)[3].rate_limit_req_sec, 0);
}

TEST(AnswerDecoderTest, AnyWrongTypeInvalidatesTheWholeAnswer) {
  const char* bad[] = {
      "",
      "   ",
      "{",
      "{} {}",
      "[]",
      "\"answer\"",
      "1",
      R"({"status": 1})",
      R"({"accountStatus": true})",
      R"({"agentStatus": ["deleted"]})",
      R"({"agentName": {}})",
      R"({"environmentName": 0})",
      R"({"pipelines": {}})",
      R"({"pipelines": "p1"})",
      R"({"pipelines": [1]})",
      R"({"pipelines": [[]]})",
      R"({"active_taps": "p1"})",
      R"({"active_taps": [1]})",
      R"({"active_taps": [{}]})",
      R"({"pipelines": [{"id": 5}]})",
      R"({"pipelines": [{"parser": false}]})",
      R"({"pipelines": [{"ingest_path": ["/x"]}]})",
      R"({"pipelines": [{"auth_enabled": true}]})",
      R"({"pipelines": [{"Auth_Enabled": true}]})",
      R"({"pipelines": [{"auth_token": 1}]})",
      R"({"pipelines": [{"previous_auth_token": {}}]})",
      R"({"pipelines": [{"rate_limit_req_sec": "5"}]})",
      R"({"pipelines": [{"rate_limit_req_sec": 5.0}]})",
      R"({"pipelines": [{"rate_limit_req_sec": 5e0}]})",
      R"({"pipelines": [{"rate_limit_req_sec": 5E+1}]})",
      R"({"pipelines": [{"rate_limit_req_sec": 1.5}]})",
      R"({"pipelines": [{"rate_limit_req_sec": 9223372036854775808}]})",
      R"({"pipelines": [{"rate_limit_req_sec": true}]})",
      R"({"pipelines": [{"RATE_LIMIT_REQ_SEC": 2.0}]})",
      R"({"pipelines": [{"sink": "http"}]})",
      R"({"pipelines": [{"sink": {"type": 1}}]})",
      R"({"pipelines": [{"sink": {"config": []}}]})",
      R"({"pipelines": [{"secondary_sink": {"config": "x"}}]})",
      R"({"pipelines": [{"secondary_sink": []}]})",
      R"({"pipelines": [{"processors": {}}]})",
      R"({"pipelines": [{"processors": [1]}]})",
      R"({"pipelines": [{"processors": [{"type": 2}]}]})",
      R"({"pipelines": [{"processors": [{"config": [1]}]}]})",
      R"({"pipelines": [{"id": "ok"}, {"id": "ok2", "auth_enabled": false}]})",
  };
  for (const char* body : bad) {
    EXPECT_FALSE(DecodeHeartbeatResponse(body).ok()) << body;
  }
  auto r = DecodeHeartbeatResponse(R"({"pipelines": [{"auth_enabled": true}]})");
  EXPECT_EQ(r.error().message,
            "json: cannot unmarshal bool into pipelines[0].auth_enabled of type string");
  r = DecodeHeartbeatResponse(R"({"pipelines": [{"rate_limit_req_sec": 5.0}]})");
  EXPECT_EQ(r.error().message,
            "json: cannot unmarshal number 5.0 into pipelines[0].rate_limit_req_sec of type int64");
}

}  // namespace
}  // namespace velkor::sync
