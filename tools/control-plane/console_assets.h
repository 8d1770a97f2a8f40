#pragma once
// The console's page, script, styles and charting library, embedded at build
// time (embed_assets.cmake writes console_assets.cc from tools/control-plane/
// console and the pinned uPlot under its node_modules), so the page loads
// nothing from the network and the binary needs no files beside it.
#include <cstddef>
#include <string_view>

namespace velkor::controlplane {

struct ConsoleAsset {
  std::string_view path;  // "/" or "/console/<file>"
  std::string_view content_type;
  std::string_view body;
};

// nullptr when no asset is served at this path.
const ConsoleAsset* FindConsoleAsset(std::string_view path);

}  // namespace velkor::controlplane
