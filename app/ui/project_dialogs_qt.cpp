/*
 * Asks for project paths in Qt file dialogs without blocking the event loop, and builds the
 * buttons that start saving and loading. A click launches a persistence flow as a detached
 * coroutine; the flow gets its path through the ProjectDialogs object, whose two methods share one
 * coroutine that opens the dialog and waits for it to finish. An empty result means that no file
 * was chosen. Widgets and state can go away during the wait, so they are held through QPointer.
 */
#include "ui/project_dialogs_qt.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>

#include "core/app_context.h"
#include "core/async.h"
#include "main/tonvik_daw_state.h"
#include "platform/dialog_folder.h"

namespace tonvik {

namespace {

const QString kFilters = QStringLiteral("Tonvik project (*.tvp);;All files (*)");

QCoro::Task<std::optional<QString>> runFileDialog(QWidget* parent, QFileDialog::AcceptMode mode,
                                                  QString suggestedFileName) {
  // Owned here: a parent that goes while the dialog is open takes it along.
  QPointer<QFileDialog> dialog = new QFileDialog(parent);
  // Closing must not delete the dialog, because selectedFiles() is still read after the wait;
  // deleteLater() below disposes of it.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dialog->setObjectName(mode == QFileDialog::AcceptSave ? QStringLiteral("saveProjectDialog")
                                                        : QStringLiteral("loadProjectDialog"));
  dialog->setAcceptMode(mode);
  dialog->setNameFilter(kFilters);
  dialog->setDirectory(platform::dialogStartFolder(appContext().platform<platform::Preferences>()));
  if (mode == QFileDialog::AcceptSave) {
    dialog->setWindowTitle(QStringLiteral("Save Project As..."));
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(suggestedFileName);
  } else {
    dialog->setWindowTitle(QStringLiteral("Load Project"));
    dialog->setFileMode(QFileDialog::ExistingFile);
  }
  dialog->setModal(true);
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  // A dialog that vanished with its parent counts as no choice, just like a cancel.
  if (!dialog) co_return std::nullopt;
  std::optional<QString> chosen;
  if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
    chosen = dialog->selectedFiles().constFirst();
    // A cancelled dialog leaves the remembered folder as it was.
    platform::rememberDialogFolder(appContext().platform<platform::Preferences>(), *chosen);
  }
  dialog->deleteLater();
  co_return chosen;
}

class QtProjectDialogs : public ProjectDialogs {
 public:
  explicit QtProjectDialogs(QWidget* parent) : parent_(parent) {}
  QCoro::Task<std::optional<QString>> chooseSavePath(QString suggestedFileName) override {
    return runFileDialog(parent_, QFileDialog::AcceptSave, suggestedFileName);
  }
  QCoro::Task<std::optional<QString>> chooseProjectToOpen() override {
    return runFileDialog(parent_, QFileDialog::AcceptOpen, {});
  }

 private:
  // Reads null once the widget is gone; a file dialog opened after that simply has no parent.
  QPointer<QWidget> parent_;
};

QPushButton* projectButton(TonvikDAWState& state, QWidget* parent, const QString& text, const QString& name,
                           std::function<QCoro::Task<>(ProjectPersistence&)> flow) {
  // The first button made installs the dialogs with its own parent, and later ones find them in
  // place.
  if (!state.persistence().hasDialogs()) state.persistence().setDialogs(makeQtProjectDialogs(parent));
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  QPointer<TonvikDAWState> guard(&state);
  QObject::connect(button, &QPushButton::clicked, button, [guard, flow] {
    // Busy is asked again at the click, since the enabled state only follows the changed signal.
    if (guard && !guard->isBusy()) launchDetached(flow(guard->persistence()));
  });
  QObject::connect(&state, &TonvikDAWStateBase::changed, button, [guard, button] {
    if (guard) button->setEnabled(!guard->isBusy());
  });
  return button;
}

}  // namespace

std::unique_ptr<ProjectDialogs> makeQtProjectDialogs(QWidget* parent) {
  return std::make_unique<QtProjectDialogs>(parent);
}

QPushButton* makeSaveProjectButton(TonvikDAWState& state, QWidget* parent) {
  auto* button = projectButton(state, parent, QStringLiteral("Save Project"), QStringLiteral("saveProjectButton"),
                               [](ProjectPersistence& p) { return p.saveTonvikProjectAs(); });
  // Set after the text, because a later setText() would clear the shortcut.
  button->setShortcut(QKeySequence::Save);
  button->setToolTip(QStringLiteral("Save Project As... (Ctrl+S)"));
  return button;
}

QPushButton* makeLoadProjectButton(TonvikDAWState& state, QWidget* parent) {
  auto* button = projectButton(state, parent, QStringLiteral("Load Project"), QStringLiteral("loadProjectButton"),
                               [](ProjectPersistence& p) { return p.loadTonvikProject(); });
  button->setToolTip(QStringLiteral("Load a Tonvik (.tvp) project archive"));
  return button;
}

}  // namespace tonvik
