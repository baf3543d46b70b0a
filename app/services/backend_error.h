#pragma once
// One error type for everything the hosted backend can answer: auth errors in
// their three body shapes, REST errors, transport failures and failures found
// on the client side before any request was made.
#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>
#include <variant>

#include "core/result.h"

namespace tonvik {

struct BackendError {
  enum class Kind {
    auth,     // the auth service refused (bad credentials, expired flow, weak password ...)
    rest,     // the REST service refused
    network,  // no answer: connection refused, time-out, TLS failure
    client,   // refused before sending (empty fields, no client, no session)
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
using BackendResult = Result<T, BackendError>;

}  // namespace tonvik
