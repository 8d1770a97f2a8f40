#pragma once
// Errors are values: a failing operation returns an Error (its text is what the
// log messages show for "%v"), never throws across a component boundary.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velkor {

struct Error {
  std::string message;
  explicit Error(std::string m) : message(std::move(m)) {}
};

// Either a value or an Error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::variant<T, Error> v_;
};

// For operations with no value: empty means success.
using Status = std::optional<Error>;

}  // namespace velkor
