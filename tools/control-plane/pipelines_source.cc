#include "pipelines_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "log_text.h"

namespace velkor::controlplane {
namespace {

constexpr std::string_view kMask = "********";

// Null counts as absent everywhere: the agent leaves the field empty.
Status Expect(const json::Value& holder, std::string_view key, json::Type type,
              const std::string& where) {
  const json::Value* v = holder.Get(key);
  if (!v || v->IsNull() || v->type() == type) return Status::Ok();
  const char* wanted = type == json::Type::kString   ? "a string"
                       : type == json::Type::kArray  ? "an array"
                       : type == json::Type::kObject ? "an object"
                                                     : "a number";
  return Error(where + std::string(key) + ": expected " + wanted + ", got " + json::TypePhrase(*v));
}

Status CheckSink(const json::Value& sink, const std::string& where) {
  if (!sink.IsObject()) return Error(where + ": expected an object, got " + json::TypePhrase(sink));
  if (Status s = Expect(sink, "type", json::Type::kString, where + "."); !s.ok()) return s;
  return Expect(sink, "config", json::Type::kObject, where + ".");
}

Status CheckPipeline(const json::Value& p, const std::string& where) {
  if (!p.IsObject()) return Error(where + ": expected an object, got " + json::TypePhrase(p));
  std::string prefix = where + ".";
  for (std::string_view key :
       {"id", "parser", "ingest_path", "auth_enabled", "auth_token", "previous_auth_token"}) {
    if (Status s = Expect(p, key, json::Type::kString, prefix); !s.ok()) return s;
  }
  if (const json::Value* rate = p.Get("rate_limit_req_sec"); rate && !rate->IsNull()) {
    if (!rate->IsNumber() || std::trunc(rate->AsNumber()) != rate->AsNumber()) {
      return Error(prefix + "rate_limit_req_sec: expected an integer, got " +
                   json::TypePhrase(*rate));
    }
  }
  for (std::string_view key : {"sink", "secondary_sink"}) {
    if (const json::Value* sink = p.Get(key); sink && !sink->IsNull()) {
      if (Status s = CheckSink(*sink, prefix + std::string(key)); !s.ok()) return s;
    }
  }
  if (Status s = Expect(p, "processors", json::Type::kArray, prefix); !s.ok()) return s;
  if (const json::Value* list = p.Get("processors"); list && list->IsArray()) {
    for (size_t i = 0; i < list->AsArray().size(); ++i) {
      std::string at = prefix + "processors[" + std::to_string(i) + "]";
      if (Status s = CheckSink(list->AsArray()[i], at); !s.ok()) return s;
    }
  }
  return Status::Ok();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSecretName(std::string_view name) {
  std::string lower = Lower(name);
  for (std::string_view part : {"token", "secret", "password", "passwd", "key", "authorization",
                                "credential", "serviceaccount"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

// "scheme://user:pass@host/..." -> "scheme://********@host/...".
std::string WithoutUserInfo(const std::string& s) {
  size_t scheme_end = s.find("://");
  if (scheme_end == std::string::npos) return s;
  size_t authority = scheme_end + 3;
  size_t authority_end = s.find_first_of("/?#", authority);
  size_t at = s.rfind('@', authority_end == std::string::npos ? s.size() : authority_end);
  if (at == std::string::npos || at < authority) return s;
  return s.substr(0, authority) + std::string(kMask) + s.substr(at);
}

void MaskConfig(json::Value& v) {
  if (v.IsString()) {
    v = WithoutUserInfo(v.AsString());
  } else if (v.IsArray()) {
    for (json::Value& item : v.AsArray()) MaskConfig(item);
  } else if (v.IsObject()) {
    for (auto& [name, member] : v.AsObject()) {
      bool blank = member.IsNull() || (member.IsString() && member.AsString().empty());
      if (IsSecretName(name) && !blank) {
        member = kMask;
      } else {
        MaskConfig(member);
      }
    }
  }
}

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

Status CheckAnswer(const json::Value& answer) {
  if (!answer.IsObject())
    return Error(std::string("expected a JSON object, got ") + json::TypePhrase(answer));
  for (std::string_view key :
       {"status", "accountStatus", "agentStatus", "agentName", "environmentName"}) {
    if (Status s = Expect(answer, key, json::Type::kString, ""); !s.ok()) return s;
  }
  if (Status s = Expect(answer, "pipelines", json::Type::kArray, ""); !s.ok()) return s;
  if (const json::Value* list = answer.Get("pipelines"); list && list->IsArray()) {
    for (size_t i = 0; i < list->AsArray().size(); ++i) {
      if (Status s = CheckPipeline(list->AsArray()[i], "pipelines[" + std::to_string(i) + "]");
          !s.ok()) {
        return s;
      }
    }
  }
  if (Status s = Expect(answer, "active_taps", json::Type::kArray, ""); !s.ok()) return s;
  if (const json::Value* taps = answer.Get("active_taps"); taps && taps->IsArray()) {
    for (size_t i = 0; i < taps->AsArray().size(); ++i) {
      const json::Value& tap = taps->AsArray()[i];
      if (!tap.IsString()) {
        return Error("active_taps[" + std::to_string(i) + "]: expected a string, got " +
                     json::TypePhrase(tap));
      }
    }
  }
  return Status::Ok();
}

json::Value MaskSecrets(const json::Value& answer) {
  json::Value out = answer;
  json::Value* list = out.IsObject() ? out.AsObject().Find("pipelines") : nullptr;
  if (!list || !list->IsArray()) return out;
  for (json::Value& p : list->AsArray()) {
    if (!p.IsObject()) continue;
    for (std::string_view key : {"auth_token", "previous_auth_token"}) {
      json::Value* token = p.AsObject().Find(key);
      if (token && token->IsString() && !token->AsString().empty()) *token = kMask;
    }
    for (std::string_view key : {"sink", "secondary_sink"}) {
      json::Value* sink = p.AsObject().Find(key);
      if (!sink || !sink->IsObject()) continue;
      if (json::Value* config = sink->AsObject().Find("config")) MaskConfig(*config);
    }
  }
  return out;
}

void PipelinesSource::Refresh(int64_t now_ms) {
  struct stat st {};
  std::string problem;
  if (::stat(path_.c_str(), &st) != 0) {
    problem = "cannot read pipelines file " + path_ + ": " + std::strerror(errno);
    mtime_nanos_ = size_ = -1;
  } else if (MtimeNanos(st) == mtime_nanos_ && st.st_size == size_) {
    return;
  } else {
    mtime_nanos_ = MtimeNanos(st);
    size_ = st.st_size;
    Result<std::string> content = ReadWholeFile(path_);
    if (!content.ok()) {
      problem = "cannot read pipelines file " + path_ + ": " + content.error().message;
    } else if (Result<json::Value> parsed = json::Parse(*content); !parsed.ok()) {
      problem = parsed.error().message;
    } else if (Status bad = CheckAnswer(*parsed); !bad.ok()) {
      problem = bad.message();
    } else {
      good_text_ = std::move(content).value();
      good_ = std::move(parsed).value();
      good_loaded_ms_ = now_ms;
      error_.clear();
      error_since_ms_ = 0;
      Logf("loaded pipelines from %s", LogSafe(path_).c_str());
      return;
    }
  }
  if (problem == error_) return;
  error_ = std::move(problem);
  error_since_ms_ = now_ms;
  Logf("pipelines file %s rejected: %s; %s", LogSafe(path_).c_str(), LogSafe(error_).c_str(),
       has_good() ? "the last good version stays in use" : "no version to serve yet");
}

std::vector<std::string> PipelinesSource::ActiveTaps(const TapOverrides& overrides) const {
  std::vector<std::string> taps;
  if (const json::Value* listed = good_.Get("active_taps"); listed && listed->IsArray()) {
    for (const json::Value& id : listed->AsArray()) {
      auto o = overrides.find(id.AsString());
      if (o == overrides.end() || o->second) taps.push_back(id.AsString());
    }
  }
  for (const auto& [id, wanted] : overrides) {
    if (wanted && std::find(taps.begin(), taps.end(), id) == taps.end()) taps.push_back(id);
  }
  return taps;
}

json::Value PipelinesSource::WithTaps(const TapOverrides& overrides) const {
  json::Value answer = good_;
  json::Array taps;
  for (std::string& id : ActiveTaps(overrides)) taps.emplace_back(std::move(id));
  answer.AsObject().Set("active_taps", json::Value(std::move(taps)));
  return answer;
}

Result<std::string> PipelinesSource::Answer(const TapOverrides& overrides) const {
  if (!has_good()) return Error(error_);
  json::Value answer = WithTaps(overrides);
  const json::Value* listed = good_.Get("active_taps");
  bool unchanged =
      listed ? *listed == *answer.Get("active_taps") : answer.Get("active_taps")->AsArray().empty();
  if (unchanged) return good_text_;
  return json::Write(answer);
}

std::string PipelinesSource::AgentName() const {
  const std::string* name = good_.GetString("agentName");
  return name ? *name : std::string();
}

bool PipelinesSource::HasPipeline(std::string_view id) const {
  const json::Value* list = good_.Get("pipelines");
  if (!list || !list->IsArray()) return false;
  return std::any_of(list->AsArray().begin(), list->AsArray().end(), [&](const json::Value& p) {
    const std::string* pid = p.GetString("id");
    return pid && *pid == id;
  });
}

std::string PipelinesSource::ConsoleView(const TapOverrides& overrides) const {
  json::Object view;
  view.Set("path", path_);
  view.Set("loaded_at_ms", has_good() ? json::Value(good_loaded_ms_) : json::Value());
  view.Set("error", error_.empty() ? json::Value() : json::Value(error_));
  view.Set("error_since_ms", error_.empty() ? json::Value() : json::Value(error_since_ms_));
  view.Set("answer", has_good() ? MaskSecrets(WithTaps(overrides)) : json::Value());
  std::string out;
  json::Write(view, &out);
  return out;
}

}  // namespace velkor::controlplane
