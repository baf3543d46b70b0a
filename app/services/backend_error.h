#pragma once
// One error type for everything the hosted backend can answer: auth errors in
// their three body shapes, REST errors, transport failures and failures found
// on the client side before any request was made.
#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>
#include <variant>

namespace tonvik {

struct BackendError {
  enum class Kind {
    auth,       // the auth service refused (bad credentials, expired flow, weak password ...)
    rest,       // the REST service refused
    network,    // no answer: connection refused, time-out, TLS failure
    client,     // refused before sending (empty fields, no client, no session)
  };
  Kind kind = Kind::client;
  int status = 0;  // HTTP status, 0 when there was no answer
  QString code;    // "invalid_credentials", "PGRST116", ...
  QString message;

  // 5xx and missing answers: the request may succeed later, so nothing the
  // client holds (a stored session above all) is dropped because of them.
  bool isTransient() const { return kind == Kind::network || status >= 500; }

  // The text form shown to the user where a screen shows "{error}". Auth
  // errors show the backend's own message; everything else is prefixed with
  // what kind of failure it was.
  QString toString() const;

  static BackendError clientError(const QString& message) { return {Kind::client, 0, {}, message}; }
  static BackendError networkError(const QString& message) { return {Kind::network, 0, {}, message}; }
};

// Reads an error answer. Message from "msg", then "message",
// "error_description", "error"; code from "error_code", then a textual "code",
// then "error". A body that is not JSON keeps its text (or the status line).
BackendError parseBackendError(BackendError::Kind kind, int status, const QByteArray& body);

// A value or a BackendError.
template <typename T>
class BackendResult {
 public:
  BackendResult(T value) : v_(std::move(value)) {}
  BackendResult(BackendError e) : v_(std::move(e)) {}
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  const BackendError& error() const { return std::get<BackendError>(v_); }

 private:
  std::variant<T, BackendError> v_;
};

template <>
class BackendResult<void> {
 public:
  BackendResult() = default;
  BackendResult(BackendError e) : error_(std::move(e)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const BackendError& error() const { return *error_; }

 private:
  std::optional<BackendError> error_;
};

}  // namespace tonvik
