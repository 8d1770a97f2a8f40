#pragma once
// Reading the lists of a processor configuration ("actions", "filters") once,
// telling what is left out.
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace velkor::proxy::processors {

// Adds "<noun> <index> skipped: <why>" to *problems (when given).
inline void ReportSkipped(std::vector<std::string>* problems, std::string_view noun, size_t index,
                          std::string_view why) {
  if (problems == nullptr) return;
  problems->push_back(std::string(noun) + " " + std::to_string(index) +
                      " skipped: " + std::string(why));
}

// Calls each(index, object) for every object in the array config[key], index
// counting from 1. Other entries, and a `key` that is not an array, are told
// in *problems.
template <typename Each>
void ForEachListedObject(const json::Object& config, std::string_view key, std::string_view noun,
                         std::vector<std::string>* problems, Each each) {
  const json::Value* list = config.Find(key);
  if (list == nullptr || !list->IsArray()) {
    if (problems != nullptr) problems->push_back("\"" + std::string(key) + "\" is not an array");
    return;
  }
  size_t index = 0;
  for (const json::Value& entry : list->AsArray()) {
    ++index;
    if (entry.IsObject()) {
      each(index, entry.AsObject());
    } else {
      ReportSkipped(problems, noun, index, "not an object");
    }
  }
}

}  // namespace velkor::proxy::processors
