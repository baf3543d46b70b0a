/*
 * Builds a window-modal list from the hidden channels as they are at the moment of opening, one
 * row each. The list is not refreshed: a click on a row's button closes the dialog and then
 * restores that one channel. With no hidden channels only the title and "Close" appear.
 */
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/restore_stems_dialog.h"

#include <QPointer>

#include "main/tonvik_daw_state.h"

namespace tonvik {

void showRestoreStemsDialog(TonvikDAWState& state, QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("restoreStemsDialog"));
  dialog->setWindowTitle(QStringLiteral("Restore Hidden Stems"));
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(QStringLiteral("↺ Restore Hidden Stems"), dialog);
  layout->addWidget(title);
  for (const AudioChannel& channel : state.hiddenChannels) {
    auto* row = new QWidget(dialog);
    auto* rl = new QHBoxLayout(row);
    // Both values go into one arg() call, so a label that itself contains "%2" is left as it is.
    auto* text = new QLabel(QStringLiteral("%1\nType: %2").arg(channel.label, channel.baseType), row);
    auto* restore = new QPushButton(QStringLiteral("Restore"), row);
    restore->setObjectName(QStringLiteral("restore_") + channel.id);
    rl->addWidget(text, 1);
    rl->addWidget(restore);
    layout->addWidget(row);
    // Copied, because the click comes after this loop and restoring may change the list that
    // `channel` refers to.
    const QString id = channel.id;
    const QString label = channel.label;
    QPointer<TonvikDAWState> guard(&state);
    QObject::connect(restore, &QPushButton::clicked, dialog, [guard, dialog, id, label] {
      // WA_DeleteOnClose deletes through the event loop, so this handler can finish.
      dialog->close();
      if (!guard) return;
      guard->restoreChannel(id);
      guard->showSaveConfirmation(QStringLiteral("Restored %1!").arg(label));
    });
  }
  auto* box = new QDialogButtonBox(dialog);
  box->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(box);
  dialog->open();
}

}  // namespace tonvik
