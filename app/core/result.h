#pragma once
// A value or an error, returned across module boundaries instead of throwing.
// The App's one result type: `Result<T>` carries an error text, and modules
// whose callers need more than a text (the backend's status and code) name
// their own error type as the second parameter.
#include <QString>
#include <optional>
#include <utility>
#include <variant>

namespace tonvik {

struct Error {
  QString message;
};

namespace detail {
// What error() hands out: the text of a plain Error, any other error whole.
template <typename E>
struct ErrorView {
  static const E& of(const E& e) { return e; }
};
template <>
struct ErrorView<Error> {
  static const QString& of(const Error& e) { return e.message; }
};
}  // namespace detail

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(E e) : v_(std::move(e)) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const auto& error() const { return detail::ErrorView<E>::of(std::get<E>(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E e) : error_(std::move(e)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const auto& error() const { return detail::ErrorView<E>::of(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace tonvik
