// "Restore Hidden Stems": the channels moved to the trash bin, each with a
// button that brings it back.
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "main/tonvik_daw_state.h"

namespace tonvik {

void TonvikDAWState::showRestoreStemsDialog(QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("restoreStemsDialog"));
  dialog->setWindowTitle(QStringLiteral("Restore Hidden Stems"));
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(QStringLiteral("↺ Restore Hidden Stems"), dialog);
  layout->addWidget(title);
  for (const AudioChannel& channel : hiddenChannels) {
    auto* row = new QWidget(dialog);
    auto* rl = new QHBoxLayout(row);
    auto* text = new QLabel(QStringLiteral("%1\nType: %2").arg(channel.label, channel.baseType), row);
    auto* restore = new QPushButton(QStringLiteral("Restore"), row);
    restore->setObjectName(QStringLiteral("restore_") + channel.id);
    rl->addWidget(text, 1);
    rl->addWidget(restore);
    layout->addWidget(row);
    const QString id = channel.id;
    const QString label = channel.label;
    QObject::connect(restore, &QPushButton::clicked, dialog, [this, dialog, id, label] {
      dialog->close();
      restoreChannel(id);
      showSaveConfirmation(QStringLiteral("Restored %1!").arg(label));
    });
  }
  auto* box = new QDialogButtonBox(dialog);
  box->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(box);
  dialog->open();
}

}  // namespace tonvik
