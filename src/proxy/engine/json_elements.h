#pragma once
#include <string_view>
#include <vector>

namespace velkor::proxy {

// The text of each item of a valid JSON array, exactly as it stands in the
// source (without the white space around it). The input must be valid JSON.
std::vector<std::string_view> SplitArrayElements(std::string_view array_text);

}  // namespace velkor::proxy
