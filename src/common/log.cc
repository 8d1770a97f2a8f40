/*
 * Turns messages into timestamped lines on stderr or, while a test capture function is set, passes
 * the bare message to it instead. Log and Logf both end in Emit, which checks the capture under a
 * mutex shared with SetLogCaptureForTesting.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velkor {
namespace {

std::mutex& CaptureMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& Capture() {
  static std::function<void(std::string_view)> c;
  return c;
}

void Emit(std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(CaptureMutex());
    if (Capture()) {
      Capture()(message);
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n);
  line.append(message);
  // A newline is added only when missing, so a message already ending in '\n' is not doubled.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // Keeps writing after a partial write; gives up on an error or a zero-byte write.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void Log(std::string_view message) { Emit(message); }

void Logf(const char* format, ...) {
  char stack_buf[512];
  va_list args;
  va_start(args, format);
  // vsnprintf uses up args, so a copy is kept for a second pass when the text exceeds 511 bytes.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stack_buf, sizeof stack_buf, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof stack_buf) {
    va_end(copy);
    Emit(std::string_view(stack_buf, static_cast<size_t>(n)));
    return;
  }
  // n excludes the terminator, so n + 1 bytes are needed; the string is then trimmed back to n.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  big.resize(static_cast<size_t>(n));
  Emit(big);
}

void SetLogCaptureForTesting(std::function<void(std::string_view)> capture) {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  Capture() = std::move(capture);
}

}  // namespace velkor
