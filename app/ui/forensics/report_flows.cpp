/*
 * Runs the forensic tools as coroutines that ask for input, await the service and show the result.
 * The screen or the state can be destroyed during any wait, so the flows hold guarded pointers and
 * stop silently when something they still need has gone. An empty optional from a step ends the
 * flow in the same way. Dialogs that return a choice belong to the flow until it has read them,
 * and are then released with deleteLater().
 */
#include "ui/forensics/report_flows.h"

#include <QPointer>
#include <algorithm>
#include <qcorosignal.h>

#include "main/tonvik_daw_state.h"
#include "ui/export_dialogs.h"
#include "ui/forensics/ai_forensics_dialog.h"
#include "ui/forensics/report_dialogs.h"

namespace tonvik::forensics {

namespace {

const QString kNoXrayToRead = QStringLiteral("No X-Ray data to analyze. Please process a stem with X-Ray first.");

// Waits for a dialog the flow owns to close; false when it went with its parent.
QCoro::Task<bool> closed(QPointer<QDialog> dialog) {
  if (!dialog) co_return false;
  dialog->open();
  co_await qCoro(dialog.data(), &QDialog::finished);
  // True only says that the dialog object still exists. A cancelled dialog gives true as well and
  // is recognised by its empty choice.
  co_return static_cast<bool>(dialog);
}

// The tracks as the comparison offers them: sung takes first (a source and a
// target take to propose), then the other pitched stems, the drums last; in
// their own order otherwise.
std::vector<AudioChannel> takesFirst(std::vector<AudioChannel> channels) {
  auto rank = [](const AudioChannel& c) {
    const QString type = AudioChannel::baseTypeOf(c.stemKey);  // "vocals2" is a vocals take
    if (type == QLatin1String("vocals")) return 0;
    if (type == QLatin1String("drums") || TonvikDAWStateBase::isDrumPiece(type)) return 2;
    return 1;
  };
  // Drums, vocals, bass, vocals2 become vocals, vocals2, bass, drums, so the two takes come first
  // and the chooser preselects them. A stable sort is needed to keep equal ranks in their own
  // order.
  std::stable_sort(channels.begin(), channels.end(),
                   [&](const AudioChannel& a, const AudioChannel& b) { return rank(a) < rank(b); });
  return channels;
}

}  // namespace

std::pair<double, double> visibleRegionSec(const TonvikDAWState& state) {
  const ScrollController* scroll = state.timelineScroll.get();
  // The check on zoomX also protects the divisions below from zero.
  if (!scroll || !scroll->hasClients() || state.zoomX <= 0.0) return {0.0, state.songDuration};
  // zoomX is pixels per second: an offset of 500 px in a 1000 px viewport at zoom 50 gives 10 to
  // 30 seconds.
  return {scroll->offsetPx() / state.zoomX, (scroll->offsetPx() + scroll->viewportPx()) / state.zoomX};
}

QCoro::Task<> runAiVocalInspection(QWidget* screen, TonvikDAWState& state) {
  QPointer<QWidget> host(screen);
  auto inspecting = state.api().runAiVocalInspection();
  const std::optional<Json> report = co_await std::move(inspecting);
  // The state is not used after the wait, so only the screen needs a guard.
  if (!report || !host) co_return;
  auto* dialog = new AiForensicsDialog(*report, host);
  dialog->open();
}

QCoro::Task<> showScorecard(QWidget* screen, TonvikDAWState& state) {
  QPointer<QWidget> host(screen);
  QPointer<TonvikDAWState> guard(&state);
  auto choosing = chooseXrayReportStem(screen, state, kNoXrayToRead, QStringLiteral("Scorecard"));
  const std::optional<QString> stem = co_await std::move(choosing);
  if (!stem || !host || !guard) co_return;
  const Json* notes = state.allStemsNotes.get(*stem);
  // A stem without notes is passed as an empty array, so the dialog opens with its no-data text
  // instead of the flow ending without an answer.
  auto* dialog = new PerformanceScorecardDialog(notes ? *notes : Json::array(), *stem, host);
  dialog->open();
}

QCoro::Task<> showDossier(QWidget* screen, TonvikDAWState& state) {
  QPointer<QWidget> host(screen);
  QPointer<TonvikDAWState> guard(&state);
  auto choosing = chooseXrayReportStem(screen, state, kNoXrayToRead, QStringLiteral("Dossier Summary"));
  const std::optional<QString> stem = co_await std::move(choosing);
  if (!stem || !host || !guard) co_return;
  auto fetching = state.api().fetchDossierMarkdown(*stem);
  const std::optional<QString> markdown = co_await std::move(fetching);
  if (!markdown || !host) co_return;
  showDossierModal(host, *markdown, *stem);
}

QCoro::Task<> showCantrixOptions(QWidget* screen, TonvikDAWState& state) {
  QPointer<QWidget> host(screen);
  QPointer<TonvikDAWState> guard(&state);
  auto choosing = chooseXrayReportStem(
      screen, state, QStringLiteral("No X-Ray data available for Cantrix™. Please process a stem first."),
      QStringLiteral("Cantrix™"));
  const std::optional<QString> stem = co_await std::move(choosing);
  if (!stem || !host || !guard) co_return;
  QPointer<QDialog> options = new CantrixOptionsDialog(host);
  const bool answered = co_await closed(options);
  if (!answered || !guard) co_return;
  // The cast holds because options was created as this type above. The value is copied out before
  // the dialog is released.
  const std::optional<bool> fullSong = static_cast<CantrixOptionsDialog*>(options.data())->chosenFullSong();
  options->deleteLater();
  if (!fullSong) co_return;
  const auto [startSec, endSec] = visibleRegionSec(state);
  // The visible region is read after the dialog has closed and is sent for a full song too, with
  // the flag telling the two apart. Mind the order: the end goes before the start.
  co_await state.api().downloadCantrix(*fullSong, *stem, endSec, startSec);
}

QCoro::Task<> runDualComparison(QWidget* screen, TonvikDAWState& state) {
  QPointer<QWidget> host(screen);
  QPointer<TonvikDAWState> guard(&state);
  QPointer<QDialog> chooser = new DualXRayComparatorDialog(takesFirst(state.channels), screen);
  const bool answered = co_await closed(chooser);
  if (!answered || !guard) co_return;
  // Empty after Cancel and also when there were too few tracks, where Cancel is the button left
  // enabled.
  const auto pair = static_cast<DualXRayComparatorDialog*>(chooser.data())->chosenPair();
  chooser->deleteLater();
  if (!pair) co_return;
  auto aligning = state.api().runAnyToAnyForensicAlign(pair->first, pair->second);
  const auto summary = co_await std::move(aligning);
  if (!summary || !host) co_return;
  showMatchSummaryModal(host, summary->matchedSegments, summary->masterLabel, summary->takeLabel, summary->confidence,
                        summary->offsetSec);
}

}  // namespace tonvik::forensics
