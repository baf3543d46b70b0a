#pragma once
// The AI forensics report: the probability that a vocal is machine-made, the
// file facts, a waveform strip with the flagged events, a local playhead, a
// filter by kind of evidence and the event list. Read-only: its playhead
// moves only the highlight inside the dialog, never the workstation.
#include <QDialog>
#include <QPainter>
#include <QSize>
#include <optional>
#include <vector>

#include "core/json.h"

class QLabel;
class QSlider;
class QVBoxLayout;
class QPushButton;

namespace tonvik::forensics {

// The strip: the amplitude envelope, a line and dot per event and the playhead.
struct WaveformPainter {
  std::vector<double> waveform;
  Json events = Json::array();  // the filtered events
  double duration = 0.0;
  double playheadTime = 0.0;

  void paint(QPainter& painter, QSize size) const;
};

// A value of the report as the dialog prints it: text as it is, numbers in
// their JSON form, anything missing as "—".
QString reportValueText(const Json& map, const char* key);

class AiForensicsDialog : public QDialog {
  Q_OBJECT
 public:
  // `report`: the decoded answer of the inspection. Sized to 95 % × 90 % of
  // the parent's window.
  AiForensicsDialog(const Json& report, QWidget* parent);

  double reportPlayhead() const { return reportPlayhead_; }
  const std::optional<QString>& metricFilter() const { return metricFilter_; }
  // The events shown: those of the filter's kind, or all.
  Json filteredEvents() const;
  double duration() const { return duration_; }
  double score() const { return score_; }

  void setReportPlayhead(double seconds);
  void setMetricFilter(std::optional<QString> metricKey);

 private:
  class Strip;
  void refresh();
  QWidget* eventRow(const Json& event, int index, QWidget* parent);

  Json events_;
  std::vector<double> waveform_;
  double duration_ = 10.0;
  double score_ = 0.0;
  double reportPlayhead_ = 0.0;
  std::optional<QString> metricFilter_;

  QLabel* playheadLabel_ = nullptr;
  QLabel* eventsHeading_ = nullptr;
  QSlider* slider_ = nullptr;
  Strip* strip_ = nullptr;
  QWidget* eventList_ = nullptr;
  QVBoxLayout* eventRows_ = nullptr;
  std::vector<std::pair<std::optional<QString>, QPushButton*>> chips_;
};

}  // namespace tonvik::forensics
