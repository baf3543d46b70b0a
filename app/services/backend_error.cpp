/*
 * Converts between the backend's raw error answers and BackendError, and from there to display
 * text; the parser accepts any body and still yields a non-empty message.
 */
#include "services/backend_error.h"

#include "core/json.h"

namespace tonvik {

QString BackendError::toString() const {
  switch (kind) {
    case Kind::auth: return message;
    case Kind::rest:
      return code.isEmpty() ? QStringLiteral("RestException: %1").arg(message)
                            : QStringLiteral("RestException: %1 (%2)").arg(message, code);
    case Kind::network: return QStringLiteral("ClientException: %1").arg(message);
    case Kind::client: break;
  }
  return QStringLiteral("Exception: %1").arg(message);
}

BackendError parseBackendError(BackendError::Kind kind, int status, const QByteArray& body) {
  BackendError e{kind, status, {}, {}};
  // With exceptions switched off, malformed input gives a discarded value that is not an object,
  // so both searches are skipped and the text fallback applies.
  const Json doc = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (doc.is_object()) {
    for (const char* key : {"msg", "message", "error_description", "error"}) {
      const auto it = doc.find(key);
      if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
        e.message = toQ(it->get<std::string>());
        break;
      }
    }
    // Only strings count: {"code":400,"msg":"Bad"} leaves the code empty, because 400 is a number.
    for (const char* key : {"error_code", "code", "error"}) {
      const auto it = doc.find(key);
      if (it != doc.end() && it->is_string()) {
        e.code = toQ(it->get<std::string>());
        break;
      }
    }
  }
  if (e.message.isEmpty()) {
    const QString text = QString::fromUtf8(body).trimmed();
    // An object without a usable message gives "HTTP status 502", say, and not its raw JSON.
    e.message = !text.isEmpty() && !doc.is_object() ? text.left(300) : QStringLiteral("HTTP status %1").arg(status);
  }
  return e;
}

}  // namespace tonvik
