#include "sync/answer_decoder.h"

#include <gtest/gtest.h>

namespace velkor::sync {
namespace {

heartbeatResponse MustDecode(std::string_view body) {
  Result<heartbeatResponse> r = DecodeHeartbeatResponse(body);
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : heartbeatResponse{};
}

TEST(AnswerDecoderTest, FullAnswer) {
  heartbeatResponse r = MustDecode(R"({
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
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.AccountStatus, "active");
  EXPECT_EQ(r.AgentStatus, "active");
  EXPECT_EQ(r.AgentName, "edge-1");
  EXPECT_EQ(r.EnvironmentName, "prod");
  ASSERT_TRUE(r.Pipelines && r.Pipelines->size() == 1);
  const pipelineDefinition& p = r.Pipelines->front();
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.Parser, "JSON");
  EXPECT_EQ(p.IngestPath, "/logs/app");
  EXPECT_EQ(p.AuthEnabled, "true");
  EXPECT_EQ(p.AuthToken, "t1");
  EXPECT_EQ(p.PreviousAuthToken, "t0");
  EXPECT_EQ(p.RateLimitReqSec, 250);
  EXPECT_EQ(p.Sink.Type, "http_upstream");
  ASSERT_TRUE(p.Sink.Config);
  EXPECT_EQ(*p.Sink.Config->Find("batchSize"), json::Value(1.5));
  EXPECT_EQ(p.SecondarySink.Type, "blackhole");
  EXPECT_TRUE(p.SecondarySink.Config && p.SecondarySink.Config->empty());
  ASSERT_TRUE(p.Processors && p.Processors->size() == 1);
  EXPECT_EQ((*p.Processors)[0].Type, "sampling");
  EXPECT_EQ(*(*p.Processors)[0].Config->Find("rate"), json::Value(0.5));
  EXPECT_EQ(r.ActiveTaps, std::vector<std::string>{"p1"});
}

TEST(AnswerDecoderTest, NullAndMissingLeaveFieldsEmpty) {
  heartbeatResponse none = MustDecode(" null ");
  EXPECT_TRUE(none.AgentStatus.empty());
  EXPECT_FALSE(none.Pipelines);
  EXPECT_FALSE(none.ActiveTaps);
  EXPECT_FALSE(MustDecode("{}").Pipelines);

  heartbeatResponse r = MustDecode(
      R"({"status": null, "pipelines": [null, {"id": null, "sink": null, "rate_limit_req_sec": null,
          "processors": [null]}, {"processors": []}], "active_taps": [null, "a"]})");
  ASSERT_EQ(r.Pipelines->size(), 3u);
  EXPECT_EQ((*r.Pipelines)[0].ID, "");
  EXPECT_EQ((*r.Pipelines)[1].RateLimitReqSec, 0);
  EXPECT_FALSE((*r.Pipelines)[1].Sink.Config);
  ASSERT_TRUE((*r.Pipelines)[1].Processors);
  EXPECT_EQ((*r.Pipelines)[1].Processors->size(), 1u);
  EXPECT_FALSE((*r.Pipelines)[2].Processors);  // an empty list is no list
  EXPECT_EQ(r.ActiveTaps, (std::vector<std::string>{"", "a"}));
}

TEST(AnswerDecoderTest, NamesMatchRegardlessOfCaseExactFirst) {
  heartbeatResponse r = MustDecode(
      R"({"AGENTSTATUS": "fold", "agentStatus": "exact", "accountstatus": "a",
          "Pipelines": [{"ID": "p", "Ingest_Path": "/x", "RATE_LIMIT_REQ_SEC": 5,
                         "Sink": {"TYPE": "webhook", "Config": {"endpointUrl": "u"}}}],
          "ACTIVE_TAPS": ["p"]})");
  EXPECT_EQ(r.AgentStatus, "exact");
  EXPECT_EQ(r.AccountStatus, "a");
  ASSERT_TRUE(r.Pipelines);
  const pipelineDefinition& p = r.Pipelines->front();
  EXPECT_EQ(p.ID, "p");
  EXPECT_EQ(p.IngestPath, "/x");
  EXPECT_EQ(p.RateLimitReqSec, 5);
  EXPECT_EQ(p.Sink.Type, "webhook");
  ASSERT_TRUE(p.Sink.Config);
  EXPECT_EQ(r.ActiveTaps, std::vector<std::string>{"p"});
  // Within the free-form config, names are kept exactly.
  EXPECT_TRUE(p.Sink.Config->Contains("endpointUrl"));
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
    heartbeatResponse r = MustDecode(body);
    ASSERT_TRUE(r.Pipelines);
    EXPECT_EQ(r.Pipelines->front().RateLimitReqSec, want) << literal;
  }
  // The literal found is the one of the member that was decoded: the last of
  // duplicates, under an escaped name, in the right pipeline.
  heartbeatResponse r = MustDecode(
      R"({"pipelines": [{"rate_limit_req_sec": 1}, {"rate_limit_req_sec": 1.5, "rate_limit_req_sec": 3},
          {"rate\u005flimit_req_sec": 4}, {"sink": {"config": {"rate_limit_req_sec": 2.5}}}]})");
  ASSERT_EQ(r.Pipelines->size(), 4u);
  EXPECT_EQ((*r.Pipelines)[0].RateLimitReqSec, 1);
  EXPECT_EQ((*r.Pipelines)[1].RateLimitReqSec, 3);
  EXPECT_EQ((*r.Pipelines)[2].RateLimitReqSec, 4);
  EXPECT_EQ((*r.Pipelines)[3].RateLimitReqSec, 0);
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
