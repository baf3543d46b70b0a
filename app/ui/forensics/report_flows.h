#pragma once
// The forensic tools as the workstation's controls start them: each asks
// what it needs (a stem, two takes, an export choice), runs the service flow
// and opens its report while the screen still exists.
#include <QCoroTask>

class QWidget;

namespace tonvik {
class TonvikDAWState;
}

namespace tonvik::forensics {

// The AI tool: inspects the selected stem, then opens the report.
QCoro::Task<> runAiVocalInspection(QWidget* screen, TonvikDAWState& state);
// "Show Scorecard": the scorecard of a stem with X-Ray data.
QCoro::Task<> showScorecard(QWidget* screen, TonvikDAWState& state);
// "Dossier Summary": the dossier of a stem as a Markdown sheet.
QCoro::Task<> showDossier(QWidget* screen, TonvikDAWState& state);
// The Cantrix™ entry of the downloads: stem, scope, then the SVG.
QCoro::Task<> showCantrixOptions(QWidget* screen, TonvikDAWState& state);
// The compare tool without a comparison yet: two takes, the alignment, then
// its match summary.
QCoro::Task<> runDualComparison(QWidget* screen, TonvikDAWState& state);

// The timeline's visible seconds [start, end]: 0 and the song's length while
// the timeline has no scroll position.
std::pair<double, double> visibleRegionSec(const TonvikDAWState& state);

}  // namespace tonvik::forensics
