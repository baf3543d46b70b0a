#pragma once
// The small report dialogs of the forensic tools: the two-take chooser
// ("Compare Stems"), the match summary of an alignment, the performance
// scorecard of one stem and the dossier sheet that shows a report as
// Markdown. Each reads what it is given and changes nothing in the workstation.
#include <QDialog>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "core/json.h"
#include "models/audio_channel.h"
#include "models/performance_scorecard.h"

class QComboBox;
class QPushButton;
class QTextBrowser;

namespace tonvik::forensics {

// "Compare Stems": a source and a target track; "Compare Contours" only for
// two different tracks.
class DualXRayComparatorDialog : public QDialog {
  Q_OBJECT
 public:
  DualXRayComparatorDialog(std::vector<AudioChannel> channels, QWidget* parent);
  // The chosen pair once "Compare Contours" closed the dialog.
  std::optional<std::pair<AudioChannel, AudioChannel>> chosenPair() const { return chosen_; }
  QPushButton* compareButton() const { return compare_; }

 private:
  void refresh();

  std::vector<AudioChannel> channels_;
  QComboBox* source_ = nullptr;
  QComboBox* target_ = nullptr;
  QPushButton* compare_ = nullptr;
  std::optional<std::pair<AudioChannel, AudioChannel>> chosen_;
};

struct MatchVerdict {
  QColor colour;
  QString text;
};
MatchVerdict matchVerdictFor(double confidence);

// "FORENSIC MATCH SUMMARY" of an alignment; opened non-modal, deletes itself.
QDialog* showMatchSummaryModal(QWidget* parent, int matchedSegments, const QString& masterLabel,
                               const QString& takeLabel, double confidence, double offsetSec);

// The scorecard of one stem's notes ("No note data available to score for
// this stem." with fewer than two scored notes).
class PerformanceScorecardDialog : public QDialog {
  Q_OBJECT
 public:
  PerformanceScorecardDialog(const Json& notes, const QString& stem, QWidget* parent);
  const PerformanceScore& score() const { return score_; }

 private:
  QWidget* buildAccuracyBar(const QColor& colour, int count, const QString& label, double percent);
  QWidget* buildStatItem(const QString& label, const QString& value, const QColor& colour);

  PerformanceScore score_;
};

// The dossier sheet: a panel over the bottom of `host` at 85 % of its height,
// dragged by its header between 40 % and 95 %, showing `markdown`.
class DossierSheet : public QWidget {
  Q_OBJECT
 public:
  DossierSheet(const QString& markdown, const QString& stem, QWidget* host);
  double heightFraction() const { return fraction_; }
  void setHeightFraction(double fraction);
  QTextBrowser* view() const { return view_; }
  QWidget* panel() const { return panel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  QWidget* panel_ = nullptr;
  QWidget* header_ = nullptr;
  QTextBrowser* view_ = nullptr;
  double fraction_ = 0.85;
  std::optional<double> dragStartY_;
  double dragStartFraction_ = 0.85;
};
DossierSheet* showDossierModal(QWidget* host, const QString& markdown, const QString& stem);

// "Export Cantrix™": whole song or the visible region, then "SVG Vector".
// The choice (true: whole song) once "SVG Vector" closed it.
class CantrixOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CantrixOptionsDialog(QWidget* parent);
  std::optional<bool> chosenFullSong() const { return chosen_; }

 private:
  std::optional<bool> chosen_;
};

}  // namespace tonvik::forensics
