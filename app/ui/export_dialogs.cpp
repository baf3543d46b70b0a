/*
 * Asks the user what to export and hands the answer to the service. The flows here are coroutines
 * that share one list dialog, chooseFromDialog, which returns the index of the chosen entry or
 * none. The advanced list leads on to the format question, the stem question or a direct service
 * call. Since the state may be destroyed while a dialog is open, each flow that takes it tests a
 * guard after waiting and before using it again.
 */
#include "ui/export_dialogs.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcorosignal.h>

#include "main/tonvik_daw_state.h"
#include "ui/forensics/report_flows.h"

namespace tonvik {

QCoro::Task<std::optional<int>> chooseFromDialog(QWidget* parent, QString title, std::vector<DialogChoice> choices,
                                                 QString objectName) {
  // Deleted by this flow once answered, like the workspace's confirmations.
  QPointer<QDialog> dialog = new QDialog(parent);
  dialog->setObjectName(objectName);
  dialog->setWindowTitle(title);
  dialog->setStyleSheet(
      QStringLiteral("QDialog { background: #212121; } QLabel { color: white; }"
                     "QPushButton { text-align: left; padding: 6px 10px; }"));
  auto* column = new QVBoxLayout(dialog);
  auto* heading = new QLabel(QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()), dialog);
  column->addWidget(heading);
  // Stays -1 on Cancel, Esc or closing the window, and that becomes an empty result at the end.
  int chosen = -1;
  for (int i = 0; i < static_cast<int>(choices.size()); ++i) {
    const DialogChoice& c = choices[static_cast<size_t>(i)];
    const QString shown = c.icon.isEmpty() ? c.title : c.icon + QStringLiteral("  ") + c.title;
    auto* entry = new QPushButton(c.subtitle.isEmpty() ? shown : shown + QLatin1Char('\n') + c.subtitle, dialog);
    // The name is the bare title, so lookups by name don't depend on the icon or subtitle in the
    // button's text.
    entry->setObjectName(c.title);
    entry->setEnabled(c.enabled);
    // The index is written before accept(), because accept() emits finished and so lets the flow
    // below go on to read it. The reference points into this coroutine's frame, which is kept
    // while the flow is suspended; i is copied because it changes with each turn of the loop.
    QObject::connect(entry, &QPushButton::clicked, dialog.data(), [&chosen, i, d = dialog.data()] {
      chosen = i;
      d->accept();
    });
    column->addWidget(entry);
  }
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
  cancel->setObjectName(QStringLiteral("Cancel"));
  QObject::connect(cancel, &QPushButton::clicked, dialog.data(), &QDialog::reject);
  column->addWidget(cancel, 0, Qt::AlignRight);
  dialog->open();
  // open() does not block, so the flow suspends here and the event loop keeps running. finished is
  // emitted for accept and reject alike.
  co_await qCoro(dialog.data(), &QDialog::finished);
  // The pointer clears itself if the parent has already taken the dialog with it.
  if (dialog) dialog->deleteLater();
  co_return chosen < 0 ? std::nullopt : std::optional<int>(chosen);
}

QCoro::Task<> showExportDialog(QWidget* parent, TonvikDAWState& state) {
  QPointer<TonvikDAWState> guard(&state);
  // The order must match the entries below, as the answer is used as an index: choosing FLAC gives
  // 1, which is "flac".
  static const QStringList formats = {QStringLiteral("wav"), QStringLiteral("flac"), QStringLiteral("mp3")};
  auto asking = chooseFromDialog(parent, QStringLiteral("Export Format"),
                                 {{QStringLiteral("WAV"), QStringLiteral("Lossless / Studio Quality")},
                                  {QStringLiteral("FLAC"), QStringLiteral("Lossless / Compressed Size")},
                                  {QStringLiteral("MP3"), QStringLiteral("Standard / Web Optimized")}},
                                 QStringLiteral("exportFormatDialog"));
  const std::optional<int> chosen = co_await std::move(asking);
  if (!chosen || !guard) co_return;
  co_await state.api().exportFinalMaster(formats[*chosen]);
}

QCoro::Task<std::optional<QString>> promptForReportStem(QWidget* parent, std::vector<QString> stems, QString purpose) {
  if (stems.empty()) co_return std::nullopt;
  if (stems.size() == 1) co_return stems.front();
  std::vector<DialogChoice> choices;
  // Upper case is for display only. The result is taken from stems by index, so choosing "VOCALS"
  // returns "vocals" as it was passed in.
  for (const QString& stem : stems) choices.push_back({stem.toUpper(), {}, true, QStringLiteral("☉")});
  auto asking = chooseFromDialog(parent, QStringLiteral("Select Track for %1").arg(purpose), std::move(choices),
                                 QStringLiteral("reportStemDialog"));
  const std::optional<int> chosen = co_await std::move(asking);
  if (!chosen) co_return std::nullopt;
  co_return stems[static_cast<size_t>(*chosen)];
}

QCoro::Task<std::optional<QString>> chooseXrayReportStem(QWidget* parent, TonvikDAWState& state, QString noneNotice,
                                                         QString purpose) {
  QPointer<TonvikDAWState> guard(&state);
  const std::vector<QString> stems = state.getStemsWithXray();
  if (stems.empty()) {
    state.showSaveConfirmation(noneNotice);
    co_return std::nullopt;
  }
  auto prompting = promptForReportStem(parent, stems, purpose);
  std::optional<QString> stem = co_await std::move(prompting);
  // An answer that arrives after the state has gone counts as no choice, so the caller is not led
  // to act on it.
  if (!guard) co_return std::nullopt;
  co_return stem;
}

QCoro::Task<> showAdvancedDownloadsDialog(QWidget* parent, TonvikDAWState& state) {
  QPointer<TonvikDAWState> guard(&state);
  // Either generated stems or a current task is enough to go on; the notice appears when both are
  // missing.
  if (state.generatedStems.empty() && !state.currentTaskId) {
    state.showSaveConfirmation(QStringLiteral("No active project to export."));
    co_return;
  }
  auto asking =
      chooseFromDialog(parent, QStringLiteral("Advanced Downloads"),
                       {{QStringLiteral("Export Master Mix"), QStringLiteral("WAV / FLAC / MP3")},
                        {QStringLiteral("Export Synth Audio"), QStringLiteral("WAV format")},
                        {QStringLiteral("Forensic Dossier"), QStringLiteral("PDF Report")},
                        {QStringLiteral("Cantrix™ Graph"), QStringLiteral("Vector / High-Res")},
                        {QStringLiteral("Export Marked Stem"), QStringLiteral("WAV w/ Embedded DAW Markers")}},
                       QStringLiteral("advancedDownloadsDialog"));
  const std::optional<int> chosen = co_await std::move(asking);
  if (!chosen || !guard) co_return;
  // The case numbers are positions in the list above. Moving or inserting an entry there means
  // renumbering here, or a title would start another entry's export.
  switch (*chosen) {
    case 0: co_await showExportDialog(parent, state); break;
    case 1: co_await state.api().exportSynthAudio(); break;
    case 2: co_await state.api().downloadDossier(); break;
    case 3: co_await forensics::showCantrixOptions(parent, state); break;
    case 4: {
      auto choosing =
          chooseXrayReportStem(parent, state, QStringLiteral("No X-Ray data to embed. Process a stem first."),
                               QStringLiteral("Marked Stem Export"));
      const std::optional<QString> stem = co_await std::move(choosing);
      // The stem question was a second wait, so the guard tested before the switch has to be
      // tested again.
      if (stem && guard) co_await state.api().exportMarkedStem(*stem);
      break;
    }
    default: break;
  }
}

}  // namespace tonvik
