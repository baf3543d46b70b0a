#pragma once
// A value or an error text, returned across module boundaries instead of throwing.
#include <QString>
#include <optional>
#include <utility>
#include <variant>

namespace tonvik {

struct Error {
  QString message;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const QString& error() const { return std::get<Error>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.message)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const QString& error() const { return *error_; }

 private:
  std::optional<QString> error_;
};

}  // namespace tonvik
