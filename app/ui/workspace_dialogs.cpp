/*
 * Asks a yes-or-no question in a message box and runs three workspace changes behind it. Each flow
 * suspends in confirm while the event loop keeps running, so the workspace state may be destroyed
 * before the answer comes. The flows hold it by plain reference, which does not keep it alive, and
 * therefore test a QPointer after the wait before touching it. What the question's text needs from
 * the state is read before the wait.
 */
#include "ui/workspace_dialogs.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <qcorosignal.h>

#include "main/tonvik_daw_state.h"

namespace tonvik {

// The strings are taken by value so that the suspended coroutine has its own copies.
QCoro::Task<bool> confirm(QWidget* parent, QString title, QString text, QString confirmText, QString objectName,
                          QString confirmColour, QString titleColour) {
  // Deleted by this flow after its answer arrived: the awaited signal is
  // delivered later, and a box that deleted itself on closing would take the
  // delivery with it.
  QPointer<QMessageBox> box = new QMessageBox(parent);
  box->setObjectName(objectName);
  box->setWindowTitle(title);
  // The title is placed inside markup, so it is escaped: "a<b" must show as text, not start a tag.
  box->setText(titleColour.isEmpty()
                   ? QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped())
                   : QStringLiteral("<b style=\"color: %1\">%2</b>").arg(titleColour, title.toHtmlEscaped()));
  box->setInformativeText(text);
  QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  QPushButton* ok = box->addButton(confirmText, QMessageBox::AcceptRole);
  ok->setObjectName(QStringLiteral("confirmButton"));
  if (!confirmColour.isEmpty()) {
    ok->setStyleSheet(QStringLiteral("color: %1;").arg(confirmColour));
    box->setIcon(QMessageBox::Warning);
  }
  // Enter and Escape both land on Cancel, so a stray key press never confirms.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  bool confirmed = false;
  // The finished code of a box with custom buttons does not say which was clicked, so the button
  // itself is compared. The flag lives in the coroutine and stays valid while it is suspended;
  // without a click it remains false.
  QObject::connect(box.data(), &QMessageBox::buttonClicked, box.data(),
                   [&confirmed, ok](QAbstractButton* clicked) { confirmed = clicked == ok; });
  box->open();
  co_await qCoro(box.data(), &QDialog::finished);
  if (box) box->deleteLater();
  co_return confirmed;
}

QCoro::Task<> hideChannelWithConfirmation(QWidget* parent, TonvikDAWState& state, QString stemKey) {
  QPointer<TonvikDAWState> guard(&state);
  const bool hide =
      co_await confirm(parent, TonvikDAWState::hideChannelTitle(stemKey), TonvikDAWState::hideChannelText(),
                       QStringLiteral("Hide Track"), QStringLiteral("hideChannelDialog"));
  // Nothing below suspends, so this one test covers both calls.
  if (!hide || !guard) co_return;
  state.deleteChannel(stemKey);
  state.showSaveConfirmation(TonvikDAWState::hiddenChannelNotice(stemKey));
}

QCoro::Task<> newProjectWithConfirmation(QWidget* parent, TonvikDAWState& state) {
  QPointer<TonvikDAWState> guard(&state);
  const bool reset = co_await confirm(parent, QStringLiteral("Create New Project?"),
                                      QStringLiteral("Any unsaved edits across your instrument tracks will be "
                                                     "permanently lost."),
                                      QStringLiteral("Reset Workspace"), QStringLiteral("newProjectDialog"));
  if (!reset || !guard) co_return;
  // The workspace is emptied before the cache wipe is awaited. That second wait is why the guard
  // is tested again before the notice.
  state.resetToNewProject();
  co_await state.api().wipePersistentCache();
  if (guard) state.showSaveConfirmation(QStringLiteral("New empty project loaded. Workspace storage cleared."));
}

QCoro::Task<> reprocessXrayWithConfirmation(QWidget* parent, TonvikDAWState& state) {
  QPointer<TonvikDAWState> guard(&state);
  // Without raw notes the flow ends silently, before any question.
  if (state.rawNotes().empty()) co_return;
  const QString text = QStringLiteral(
                           "This will re-run the heavy X-Ray pitch extraction on the server for the current "
                           "[%1] stem and overwrite your current pitch contours. Proceed?")
                           .arg(state.selectedStem.toUpper());
  const bool proceed = co_await confirm(parent, QStringLiteral("Force Reprocess"), text, QStringLiteral("Proceed"),
                                        QStringLiteral("forceReprocessDialog"), QStringLiteral("#FF9800"));
  if (!proceed || !guard) co_return;
  co_await state.api().forceReprocessXray();
}

}  // namespace tonvik
