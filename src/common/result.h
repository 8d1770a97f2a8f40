#pragma once
// Errors are values: a failing operation returns an Error (its text is what the
// log messages show for "%v"), never throws across a component boundary.
// Status and Result are [[nodiscard]]: a caller that means to drop one says so
// with IgnoreError() and a reason.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velkor {

struct Error {
  explicit Error(std::string m, long http_status_line = 0)
      : message(std::move(m)), http_status(http_status_line) {}

  std::string message;
  // The status of an HTTP answer whose exchange failed after its status line
  // arrived (a body cut short by the time limit, a refused redirect); 0 when
  // no answer arrived or the failure is not an HTTP exchange.
  long http_status = 0;
};

// The outcome of an operation with no value: ok(), or the Error that stopped
// it. Deliberately not convertible to bool, so no reader has to remember which
// way round the truth value goes.
class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // Failure; implicit so that `return Error("...")` reads as it does for Result.
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const Error& error() const { return *error_; }
  // Empty when ok().
  const std::string& message() const {
    static const std::string kNone;
    return error_ ? error_->message : kNone;
  }

  // Drops the outcome on purpose; the call site says why.
  void IgnoreError() const {}

 private:
  std::optional<Error> error_;
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  // The failure as a Status, for callers that only pass the error on.
  Status status() const { return ok() ? Status::Ok() : Status(error()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velkor
