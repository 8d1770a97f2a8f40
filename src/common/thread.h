#pragma once
// Long-lived background threads. They get a large stack reservation (only the
// pages touched count toward memory) so that walks over deeply nested records
// (10,000 levels) can recurse safely.
#include <cstddef>
#include <functional>

namespace velkor {

inline constexpr size_t kDeepStackBytes = 64u << 20;

// Starts a detached thread running fn. Aborts if the thread cannot be created.
void StartDetachedThread(std::function<void()> fn, size_t stack_bytes = kDeepStackBytes);

}  // namespace velkor
