/*
 * Runs the account deletion question and builds the about box. The deletion flow is a coroutine
 * that suspends on a confirmation dialog and calls the service only after a yes, and only while
 * the state object still exists. The about box prefers the platform's package details and falls
 * back on values fixed at build time.
 */
#include "ui/account_dialogs.h"

#include <QMessageBox>
#include <QPointer>

#include "build_config.h"
#include "core/app_context.h"
#include "main/tonvik_daw_state.h"
#include "platform/interfaces.h"
#include "ui/workspace_dialogs.h"

namespace tonvik {

QCoro::Task<> showDeleteAccountConfirmation(QWidget* parent, TonvikDAWState& state) {
  // The user may leave the dialog open while the state object is destroyed. The reference would
  // then dangle, whereas this pointer turns null and is tested after the wait.
  QPointer<TonvikDAWState> guard(&state);
  const QString text = QStringLiteral(
      "Are you sure you want to delete your tonVIK account? This action is permanent and cannot be undone.\n\n"
      "Your profile and all of your saved forensic data will be deleted immediately.\n\n"
      "You will immediately lose access to tonVIK.");
  const bool proceed =
      co_await confirm(parent, QStringLiteral("Delete Account"), text, QStringLiteral("Delete My Account"),
                       QStringLiteral("deleteAccountDialog"), QStringLiteral("#FF5252"), QStringLiteral("#FF5252"));
  if (!proceed || !guard) co_return;
  co_await state.api().deleteAccount();
}

QString buildVersionLine() {
  QString version = QStringLiteral(TONVIK_APP_VERSION);
  QString build = QStringLiteral(TONVIK_APP_BUILD_NUMBER);
  // Each field falls back by itself: details with version 2.0 and an empty build number give 2.0
  // with the compiled-in build number.
  if (auto* package = appContext().platform<platform::PackageInfo>()) {
    const platform::PackageDetails details = package->details();
    if (!details.version.isEmpty()) version = details.version;
    if (!details.buildNumber.isEmpty()) build = details.buildNumber;
  }
  return QStringLiteral("Version %1 (Build %2)").arg(version, build);
}

void showAboutApp(QWidget* parent) {
  if (!parent) return;
  QString name = QStringLiteral(TONVIK_APP_NAME);
  if (auto* package = appContext().platform<platform::PackageInfo>(); package && !package->details().appName.isEmpty())
    name = package->details().appName;
  auto* box = new QMessageBox(parent);
  box->setObjectName(QStringLiteral("buildInfoDialog"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("About %1").arg(name));
  box->setIconPixmap(QPixmap(QStringLiteral(":/assets/images/tonVIK_logo_transparent_crop.png"))
                         .scaledToHeight(48, Qt::SmoothTransformation));
  // The text is rich text, so both values are escaped to keep a stray < or & from being read as
  // markup.
  box->setText(QStringLiteral("<b>%1</b><br>%2").arg(name.toHtmlEscaped(), buildVersionLine().toHtmlEscaped()));
  box->setInformativeText(
      QStringLiteral("Enterprise DSP, forensic pitch analysis, and polyphonic mixed pitch editor."));
  box->setStandardButtons(QMessageBox::Ok);
  // open() returns at once, which is why the box lives on the heap and deletes itself when closed.
  box->open();
}

}  // namespace tonvik
