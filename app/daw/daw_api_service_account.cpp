// Account deletion: the service deletes the account and its data, then the
// user is signed out here.
#include <QPointer>

#include "core/timings.h"
#include "daw/daw_api_service.h"
#include "main/tonvik_daw_state.h"
#include "services/backend_service.h"

namespace tonvik {

// Posts the session's access token to the deletion endpoint and signs out only when the service
// answers 200. Outcomes collect in two strings: a failure is logged and then shown as one general
// notice, while a refusal with a "detail" is shown in the service's own words and not logged. The
// guard is tested after each await, before the state is touched. Success leaves both strings
// empty, so no notice appears, and the busy flag falls at the common end.
QCoro::Task<> DawApiService::deleteAccount() {
  QPointer<TonvikDAWState> guard(&state_);
  state_.update([&] {
    state_.isProcessing = true;
    state_.statusMessage = QStringLiteral("Deleting account and wiping data...");
  });
  QString failure;  // why, for the log; the user sees one text for all of these
  QString notice;
  const auto token = signedInToken();
  if (!token) {
    failure = QStringLiteral("No active session found.");
  } else {
    RequestLimit limit;
    limit.timeout = timings().backendRequestTimeout;
    QList<QPair<QString, QString>> fields;
    fields.append({QStringLiteral("access_token"), *token});
    const auto answer = co_await http_->postUrlEncoded(endpoint(QStringLiteral("/api/account/delete")), fields, limit);
    if (!guard) co_return;
    if (!answer) {
      failure = answer.error();
    } else if (answer->status == 200) {
      const auto signedOut = co_await BackendService::signOut();
      if (!signedOut) failure = signedOut.error().toString();
    } else {
      const auto body = answer->json();
      if (body && body->contains("detail")) {
        // The detail can be plain text or a structured value; a structured one is shown as its
        // JSON text.
        const Json& detail = (*body)["detail"];
        notice = QStringLiteral("Deletion failed: %1")
                     .arg(detail.is_string() ? toQ(detail.get<std::string>()) : toQ(detail.dump()));
      } else {
        failure = QStringLiteral("unreadable answer (HTTP %1)").arg(answer->status);
      }
    }
  }
  // Covers the sign-out await above, after which only locals were written.
  if (!guard) co_return;
  if (!failure.isEmpty()) {
    state_.logToSupabase(QStringLiteral("Account deletion failed: %1").arg(failure), QStringLiteral("ERROR"));
    notice = QStringLiteral("Network Error: Could not delete account.");
  }
  if (!notice.isEmpty()) state_.showSaveConfirmation(notice);
  state_.update([&] {
    state_.isProcessing = false;
    state_.statusMessage.clear();
  });
}

}  // namespace tonvik
