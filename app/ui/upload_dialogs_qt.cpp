// The upload, acoustic-profile, instrument and import dialogs as modal Qt
// dialogs. A click outside never closes them; only their buttons answer.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ui/upload_dialogs_qt.h"

namespace tonvik {
namespace {

// Adding the radio button to this layout makes the row its parent in place of the dialog, so
// pressing one option no longer clears the others by itself. Callers hand the radio buttons of one
// question to exclusive() afterwards to restore that.
QWidget* choiceRow(QWidget* parent, QRadioButton* radio, const QString& subtitle) {
  auto* row = new QWidget(parent);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->addWidget(radio);
  auto* sub = new QLabel(subtitle, row);
  // The indent moves the subtitle to the right of the radio button's indicator, so it reads as
  // belonging to the option above it.
  sub->setIndent(24);
  sub->setStyleSheet(QStringLiteral("color: #9e9e9e;"));
  layout->addWidget(sub);
  return row;
}

// Each entry shows the key in capitals and carries the key itself as item data, so "vocals"
// appears as "VOCALS" but is read back as "vocals". Callers must take currentData(), not the
// visible text.
QComboBox* stemCombo(QWidget* parent, const QStringList& keys) {
  auto* combo = new QComboBox(parent);
  for (const QString& k : keys) combo->addItem(k.toUpper(), k);
  // indexOf gives -1 when the list has no "vocals", and the maximum turns that into 0, the first
  // entry. For {"drums", "vocals"} it selects 1, for {"drums", "bass"} 0. An empty list leaves
  // nothing selected, and currentData() then converts to an empty string.
  combo->setCurrentIndex(std::max<int>(0, int(keys.indexOf(QStringLiteral("vocals")))));
  return combo;
}

// The choices of one question, each in its own row: a group keeps them
// exclusive (rows are separate parents) and lets the arrow keys move between them.
void exclusive(QDialog* dialog, std::initializer_list<QRadioButton*> choices) {
  // The dialog owns the group, which therefore lasts as long as the buttons it links. The group is
  // never asked for the answer; the dialogs read isChecked() on the radio buttons themselves.
  auto* group = new QButtonGroup(dialog);
  for (QRadioButton* choice : choices) group->addButton(choice);
}

// Two buttons: the rejecting one on the left, the accepting one on the right.
QDialogButtonBox* buttons(QDialog* dialog, const QString& cancel, const QString& accept) {
  auto* box = new QDialogButtonBox(dialog);
  box->addButton(cancel, QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("cancelButton"));
  auto* ok = box->addButton(accept, QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("acceptButton"));
  // The default button answers the Enter key, so Enter accepts the choices as they stand.
  ok->setDefault(true);
  // The box only reports which role was clicked. These two connections turn that into the dialog's
  // result and its finished signal, without which runModal would go on waiting after a click.
  QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return box;
}

// Shows the dialog and suspends the caller until it finishes. open() returns at once, so the event
// loop keeps running during the wait, unlike with a nested exec(). Cancel and Escape both finish
// with Rejected and give false.
QCoro::Task<bool> runModal(QDialog* dialog) {
  dialog->setModal(true);
  dialog->open();
  const int result = co_await qCoro(dialog, &QDialog::finished);
  co_return result == QDialog::Accepted;
}

// Every question follows the same path: build a dialog, wait in runModal, then read the widgets.
// The dialog is held by a local of the coroutine, so closing it only hides it and its widgets can
// still be read after the wait. An empty optional means the user backed out, which callers must
// keep apart from a default choice. The object has no fields, so calls share nothing through it.
class QtUploadDialogs : public UploadDialogs {
 public:
  QCoro::Task<std::optional<UploadChoice>> showUploadTypeDialog(QWidget* context, QStringList catalogue) override {
    auto dialog = std::make_unique<QDialog>(context);
    dialog->setObjectName(QStringLiteral("uploadTypeDialog"));
    dialog->setWindowTitle(QStringLiteral("Audio Upload Type"));
    auto* layout = new QVBoxLayout(dialog.get());
    auto* mix = new QRadioButton(QStringLiteral("Full Mix"), dialog.get());
    auto* stem = new QRadioButton(QStringLiteral("Single Stem"), dialog.get());
    mix->setChecked(true);
    layout->addWidget(choiceRow(dialog.get(), mix, QStringLiteral("Contains multiple instruments.")));
    layout->addWidget(choiceRow(dialog.get(), stem, QStringLiteral("Already isolated instrument.")));
    exclusive(dialog.get(), {mix, stem});
    auto* hint = new QLabel(QStringLiteral("Identify this stem:"), dialog.get());
    auto* combo = stemCombo(dialog.get(), catalogue);
    layout->addWidget(hint);
    layout->addWidget(combo);
    // "Full Mix" starts checked and no toggled signal has reached the handler below yet, so the
    // stem question has to be hidden by hand to match.
    hint->setVisible(false);
    combo->setVisible(false);
    // toggled fires in both directions: choosing "Single Stem" shows the question, and going back
    // to "Full Mix" hides it again. Hiding the combo box does not reset its selection.
    QObject::connect(stem, &QRadioButton::toggled, dialog.get(), [hint, combo](bool on) {
      hint->setVisible(on);
      combo->setVisible(on);
    });
    layout->addWidget(buttons(dialog.get(), QStringLiteral("Cancel"), QStringLiteral("Proceed")));
    QPointer<QDialog> guard(dialog.get());
    const bool accepted = co_await runModal(dialog.get());
    if (!guard || !accepted) co_return std::nullopt;
    // The second value is filled in for a full mix too, because the hidden combo box still has a
    // current entry. It tells something about the upload only when the first value is "stem".
    co_return UploadChoice{stem->isChecked() ? QStringLiteral("stem") : QStringLiteral("mix"),
                           combo->currentData().toString()};
  }

  QCoro::Task<std::optional<QString>> showAcousticProfileDialog(QWidget* context) override {
    auto dialog = std::make_unique<QDialog>(context);
    dialog->setObjectName(QStringLiteral("acousticProfileDialog"));
    dialog->setWindowTitle(QStringLiteral("Select Acoustic Profile"));
    auto* layout = new QVBoxLayout(dialog.get());
    auto* standard = new QRadioButton(QStringLiteral("Standard / Pop / Modern"), dialog.get());
    auto* classical = new QRadioButton(QStringLiteral("Classical / Orchestral"), dialog.get());
    standard->setChecked(true);
    layout->addWidget(
        choiceRow(dialog.get(), standard, QStringLiteral("Optimized for Vocals, Drums, Guitars, Bass, Keys...")));
    layout->addWidget(
        choiceRow(dialog.get(), classical, QStringLiteral("Optimized for Piano WITH Strings, Woodwinds, Brass")));
    exclusive(dialog.get(), {standard, classical});
    layout->addWidget(buttons(dialog.get(), QStringLiteral("Cancel"), QStringLiteral("Process Audio")));
    QPointer<QDialog> guard(dialog.get());
    const bool accepted = co_await runModal(dialog.get());
    if (!guard || !accepted) co_return std::nullopt;
    // One of the two is checked from the start and the group keeps exactly one checked, so testing
    // a single button settles the answer.
    co_return classical->isChecked() ? QStringLiteral("classical") : QStringLiteral("standard");
  }

  // Both boxes start checked, so accepting without a change reports both instruments as present.
  // Unchecking is what excludes one.
  QCoro::Task<std::optional<InstrumentChoice>> showOptimizeMixDialog(QWidget* context) override {
    auto dialog = std::make_unique<QDialog>(context);
    dialog->setObjectName(QStringLiteral("optimizeMixDialog"));
    dialog->setWindowTitle(QStringLiteral("⚡ OPTIMIZE EXTRACTION"));
    auto* layout = new QVBoxLayout(dialog.get());
    auto* title = new QLabel(QStringLiteral("⚡ OPTIMIZE EXTRACTION"), dialog.get());
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    layout->addWidget(title);
    auto* text = new QLabel(
        QStringLiteral("Save GPU time by unchecking instruments you know are missing from this track."), dialog.get());
    text->setWordWrap(true);
    layout->addWidget(text);
    // Builds one tinted panel and returns its check box, which is read after the dialog closes.
    // Capturing by reference works here because the lambda is only called within this function,
    // before it first suspends.
    auto addBox = [&](const QString& label, const QString& subtitle, const QString& tint) {
      auto* panel = new QFrame(dialog.get());
      auto* pl = new QVBoxLayout(panel);
      auto* box = new QCheckBox(label, panel);
      box->setChecked(true);
      pl->addWidget(box);
      auto* sub = new QLabel(subtitle, panel);
      sub->setIndent(24);
      pl->addWidget(sub);
      // This handler outlives the call that creates it, since it stays connected to the check box.
      // It therefore copies the panel pointer and the tint; a reference to the tint would point at
      // a temporary string that is gone by the first click.
      auto paint = [panel, tint](bool on) {
        panel->setStyleSheet(on ? QStringLiteral("QFrame { background: %1; border-radius: 6px; }").arg(tint)
                                : QString());
      };
      // The box was checked before the handler was connected, so the first tint must be applied
      // directly.
      paint(true);
      QObject::connect(box, &QCheckBox::toggled, panel, paint);
      layout->addWidget(panel);
      return box;
    };
    auto* vocals = addBox(QStringLiteral("Contains Vocals"), QStringLiteral("Singing, speech, or choir."),
                          QStringLiteral("rgba(0, 150, 136, 0.25)"));
    auto* guitar = addBox(QStringLiteral("Contains Guitar"), QStringLiteral("Acoustic or electric guitars."),
                          QStringLiteral("rgba(255, 193, 7, 0.25)"));
    layout->addWidget(buttons(dialog.get(), QStringLiteral("CANCEL"), QStringLiteral("START PROCESSING")));
    QPointer<QDialog> guard(dialog.get());
    const bool accepted = co_await runModal(dialog.get());
    if (!guard || !accepted) co_return std::nullopt;
    // The order matters: vocals first, then guitar.
    co_return InstrumentChoice{vocals->isChecked(), guitar->isChecked()};
  }

  // Returns the key as it stood in the given list, not its capitalised label. With an empty list,
  // accepting still yields a value, an empty string, rather than no value.
  QCoro::Task<std::optional<QString>> showIdentifyImportedTrackDialog(QWidget* context, QStringList keys) override {
    auto dialog = std::make_unique<QDialog>(context);
    dialog->setObjectName(QStringLiteral("identifyImportedTrackDialog"));
    dialog->setWindowTitle(QStringLiteral("Identify Imported Track"));
    auto* layout = new QVBoxLayout(dialog.get());
    auto* combo = stemCombo(dialog.get(), keys);
    layout->addWidget(combo);
    layout->addWidget(buttons(dialog.get(), QStringLiteral("Cancel"), QStringLiteral("Import")));
    QPointer<QDialog> guard(dialog.get());
    const bool accepted = co_await runModal(dialog.get());
    if (!guard || !accepted) co_return std::nullopt;
    co_return combo->currentData().toString();
  }
};

}  // namespace

// The class is local to this source file, so other code can obtain the dialogs only through this
// function and sees just the interface.
std::unique_ptr<UploadDialogs> makeQtUploadDialogs() { return std::make_unique<QtUploadDialogs>(); }

}  // namespace tonvik
