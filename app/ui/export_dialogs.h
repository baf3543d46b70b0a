#pragma once
// The export dialogs: "Export Format" (the master mix as WAV, FLAC or MP3),
// "Advanced Downloads" (the master, the synth layer, the reports and the
// marked stem) and the choice of a stem for a stem's export or report. Each
// entry closes its dialog before its flow starts.
#include <QCoroTask>
#include <QString>
#include <optional>
#include <vector>

class QWidget;

namespace tonvik {

class TonvikDAWState;

struct DialogChoice {
  QString title;
  QString subtitle;
  bool enabled = true;
  QString icon;  // a symbol before the title; the entry's name stays the title
};

// A modal list of entries and "Cancel": the chosen entry's index, or none.
QCoro::Task<std::optional<int>> chooseFromDialog(QWidget* parent, QString title, std::vector<DialogChoice> choices,
                                                 QString objectName);

QCoro::Task<> showExportDialog(QWidget* parent, TonvikDAWState& state);
QCoro::Task<> showAdvancedDownloadsDialog(QWidget* parent, TonvikDAWState& state);
// One of `stems` for a report: none for none, the only one without asking,
// otherwise the user's choice in "Select Track for {purpose}" (or none).
QCoro::Task<std::optional<QString>> promptForReportStem(QWidget* parent, std::vector<QString> stems, QString purpose);
// The same among the stems with X-Ray data; with none, `noneNotice` and none.
QCoro::Task<std::optional<QString>> chooseXrayReportStem(QWidget* parent, TonvikDAWState& state, QString noneNotice,
                                                         QString purpose);

}  // namespace tonvik
