// Errors travel as values: an operation returns a Status or a Result<T>
// whose error text is what a caller logs or wraps ("init db: " + text).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tunnel {

class Status {
public:
  Status() = default;
  static Status Error(std::string message) {
    Status s;
    s.error_ = std::move(message);
    return s;
  }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Empty for a success.
  const std::string& error() const {
    static const std::string kNone;
    return error_ ? *error_ : kNone;
  }

private:
  std::optional<std::string> error_;
};

template <class T>
class Result {
public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT
  static Result Error(std::string message) { return Result(Status::Error(std::move(message))); }

  bool ok() const { return status_.ok(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return status_.error(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace tunnel
