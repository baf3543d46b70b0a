/*
 * Turns a JSON report into a dialog whose changing parts follow two values, the playhead and the
 * metric filter. The constructor copies what it needs from the report and builds the widgets.
 * After that the strip, the slider and the event rows set the playhead, while the chips set the
 * filter. Both setters lead to refresh(), which rewrites the labels, chips, slider and rows and
 * asks the strip to repaint. The strip reads the dialog's fields at paint time and keeps no copy
 * of its own.
 */
#include "ui/forensics/ai_forensics_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "ui/timeline/palette.h"

namespace tonvik::forensics {

namespace {

const QColor kBlueGrey700{0x45, 0x5A, 0x64};
constexpr int kStripHeightPx = 50;
constexpr int kSliderSteps = 10000;  // the slider is integer; the playhead keeps its decimals

// Anything other than "high" or "medium" gets amber, so an unknown severity still has a visible
// badge.
QColor severityColour(const QString& severity) {
  if (severity == QLatin1String("high")) return palette::kRedAccent;
  if (severity == QLatin1String("medium")) return palette::kOrangeAccent;
  return palette::kAmberAccent;
}

// The form with alpha, #AARRGGBB, is needed because the row highlight is a translucent white.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// The name goes into the style sheet as an ID selector, so the background and rounding apply to
// the card and not to the labels inside it. It must therefore be usable as a selector.
QWidget* card(QWidget* parent, const QString& name) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  w->setAttribute(Qt::WA_StyledBackground);
  w->setStyleSheet(QStringLiteral("#%1 { background: #1E1E24; border-radius: 10px; }").arg(name));
  return w;
}

}  // namespace

QString reportValueText(const Json& map, const char* key) {
  // The key is tested before map[key], because indexing a const JSON object with an absent key is
  // undefined.
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return QStringLiteral("—");
  const Json& v = map[key];
  // Strings are unwrapped here since dump() would print them with their quotes; a number such as
  // 44100 comes out of dump() as 44100.
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

void WaveformPainter::paint(QPainter& painter, QSize size) const {
  // Positions are divided by the duration, so a zero length draws nothing. An empty envelope also
  // leaves out the event marks and the playhead.
  if (waveform.empty() || duration <= 0.0) return;
  const double w = size.width();
  const double h = size.height();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen envelope(kBlueGrey700, 1.5);
  painter.setPen(envelope);
  const double n = static_cast<double>(waveform.size());
  for (size_t i = 0; i < waveform.size(); ++i) {
    const double x = w / n * static_cast<double>(i);
    // The envelope is drawn 1.5 times enlarged around the middle. At height 50 a value of 0.5
    // gives 18.75, a line from 6.25 to 43.75; values above about 0.67 run past the strip's edges
    // and are cut off there.
    const double half = waveform[i] * h * 1.5 / 2.0;
    painter.drawLine(QPointF(x, h / 2.0 - half), QPointF(x, h / 2.0 + half));
  }
  for (const Json& event : events) {
    const double x = json::number(event, "timestamp_sec", 0.0) / duration * w;
    // Two colours only: a medium event is amber on the strip, though its badge in the list is
    // orange.
    const QColor c =
        json::text(event, "severity") == QLatin1String("high") ? palette::kRedAccent : palette::kAmberAccent;
    painter.setPen(QPen(c, 2.0));
    painter.drawLine(QPointF(x, 0), QPointF(x, h));
    painter.setPen(Qt::NoPen);
    painter.setBrush(c);
    painter.drawEllipse(QPointF(x, 10), 4, 4);
  }
  const double px = playheadTime / duration * w;
  painter.setPen(QPen(palette::kCyanAccent, 2.0));
  painter.drawLine(QPointF(px, 0), QPointF(px, h));
  painter.restore();
}

// The strip: paints the envelope and moves the playhead where it is tapped.
class AiForensicsDialog::Strip : public QWidget {
 public:
  explicit Strip(AiForensicsDialog& dialog, QWidget* parent) : QWidget(parent), dialog_(dialog) {
    setObjectName(QStringLiteral("waveformStrip"));
    setFixedHeight(kStripHeightPx);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x10, 0x10, 0x14));
    // Filled anew at each paint with the filtered events, so the marks follow the chips. The
    // braces fill the fields in the order they are declared.
    WaveformPainter{dialog_.waveform_, dialog_.filteredEvents(), dialog_.duration_, dialog_.reportPlayhead_}.paint(
        p, size());
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (width() <= 0) return;
    // A press at x 100 on a strip 400 px wide gives 0.25, which is 5 s in a report of 20 s.
    const double fraction = std::clamp(event->position().x() / width(), 0.0, 1.0);
    dialog_.setReportPlayhead(fraction * dialog_.duration_);
  }

 private:
  AiForensicsDialog& dialog_;
};

AiForensicsDialog::AiForensicsDialog(const Json& report, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("aiForensicsDialog"));
  setWindowTitle(QStringLiteral("AI Forensics Analysis"));
  // The dialog deletes itself when closed, so it has to be created with new and not used
  // afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setStyleSheet(QStringLiteral("QDialog { background: #121216; } QLabel { color: white; }"));
  if (QWidget* w = parent ? parent->window() : nullptr)
    resize(static_cast<int>(w->width() * 0.95), static_cast<int>(w->height() * 0.90));

  // A missing section becomes an empty object, so the reads below meet absent keys and not an
  // absent section.
  const Json fileInfo = report.contains("file_info") ? report["file_info"] : Json::object();
  const Json summary = report.contains("summary") ? report["summary"] : Json::object();
  // Kept as an array whatever the report holds, so that size() and the loops count events.
  events_ = report.contains("events") && report["events"].is_array() ? report["events"] : Json::array();
  // The 10 s fallback serves the position arithmetic. The file facts read the field itself and
  // show "—" when it is missing.
  duration_ = json::number(fileInfo, "duration_sec", 10.0);
  score_ = json::number(summary, "ai_probability_score", 0.0);
  if (report.contains("waveform") && report["waveform"].is_array())
    for (const Json& v : report["waveform"]) waveform_.push_back(json::asNumber(v, 0.0));

  auto* column = new QVBoxLayout(this);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("AI Forensics Analysis"), this);
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("closeReport"));
  close->setText(QStringLiteral("✕"));
  close->setToolTip(QStringLiteral("Close"));
  connect(close, &QToolButton::clicked, this, &QDialog::accept);
  header->addWidget(title, 1);
  header->addWidget(close);
  column->addLayout(header);

  // Summary: file facts on the left, the score and verdict on the right.
  QWidget* summaryCard = card(this, QStringLiteral("summaryCard"));
  auto* summaryRow = new QHBoxLayout(summaryCard);
  auto* facts = new QVBoxLayout;
  auto* fileName = new QLabel(reportValueText(fileInfo, "filename"), summaryCard);
  fileName->setObjectName(QStringLiteral("fileName"));
  fileName->setStyleSheet(QStringLiteral("font-weight: bold;"));
  auto* fileFacts =
      new QLabel(QStringLiteral("Dur: %1s | SR: %2Hz")
                     .arg(reportValueText(fileInfo, "duration_sec"), reportValueText(fileInfo, "sample_rate")),
                 summaryCard);
  fileFacts->setObjectName(QStringLiteral("fileFacts"));
  // Counts the whole report and stays fixed; the heading over the list counts the filtered events.
  auto* flags = new QLabel(QStringLiteral("Flags: %1").arg(events_.size()), summaryCard);
  flags->setObjectName(QStringLiteral("flagCount"));
  flags->setStyleSheet(QStringLiteral("color: %1;").arg(css(palette::kAmberAccent)));
  facts->addWidget(fileName);
  facts->addWidget(fileFacts);
  facts->addWidget(flags);
  // What the verdict stands on, when the service says: notes it did not hear clearly are not evidence.
  if (summary.contains("based_on")) {
    auto* basedOn = new QLabel(reportValueText(summary, "based_on"), summaryCard);
    basedOn->setObjectName(QStringLiteral("basedOn"));
    basedOn->setStyleSheet(QStringLiteral("color: #9E9E9E; font-size: 11px;"));
    facts->addWidget(basedOn);
  }
  summaryRow->addLayout(facts, 1);
  auto* verdictColumn = new QVBoxLayout;
  auto* scoreLabel = new QLabel(QStringLiteral("%1% AI").arg(score_, 0, 'f', 1), summaryCard);
  scoreLabel->setObjectName(QStringLiteral("aiScore"));
  // The colour follows the unrounded score: 49.95 reads "50.0% AI" in green.
  const QColor scoreColour = score_ >= 50.0 ? palette::kRedAccent : palette::kGreenAccent;
  scoreLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 28px; font-weight: bold;").arg(css(scoreColour)));
  scoreLabel->setAlignment(Qt::AlignRight);
  auto* verdict = new QLabel(reportValueText(summary, "verdict"), summaryCard);
  verdict->setObjectName(QStringLiteral("verdict"));
  verdict->setAlignment(Qt::AlignRight);
  verdict->setWordWrap(true);
  verdictColumn->addWidget(scoreLabel);
  verdictColumn->addWidget(verdict);
  summaryRow->addLayout(verdictColumn);
  column->addWidget(summaryCard);

  // Timeline: playhead line, evidence chips, the strip and its slider.
  QWidget* timelineCard = card(this, QStringLiteral("timelineCard"));
  auto* timeline = new QVBoxLayout(timelineCard);
  auto* timelineTop = new QHBoxLayout;
  playheadLabel_ = new QLabel(timelineCard);
  playheadLabel_->setObjectName(QStringLiteral("playheadText"));
  timelineTop->addWidget(playheadLabel_, 1);
  // Each label is paired with the metric_key value it lets through; no value means no filter.
  const std::pair<const char*, std::optional<QString>> chips[] = {{"All", std::nullopt},
                                                                  {"Pitch", QStringLiteral("pitch_slew")},
                                                                  {"Formants", QStringLiteral("formant_decoupling")},
                                                                  {"Grid", QStringLiteral("grid_lock")}};
  for (const auto& [label, key] : chips) {
    auto* chip = new QPushButton(QString::fromLatin1(label), timelineCard);
    chip->setObjectName(QStringLiteral("chip") + QString::fromLatin1(label));
    chip->setCheckable(true);
    chip->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: #2A2A30; border-radius: 10px; padding: 3px 10px; }"
                       "QPushButton:checked { background: %1; color: black; }")
            .arg(css(palette::kCyanAccent)));
    // The key is copied into the handler, because the array it comes from ends with the
    // constructor.
    connect(chip, &QPushButton::clicked, this, [this, k = key] { setMetricFilter(k); });
    timelineTop->addWidget(chip);
    chips_.emplace_back(key, chip);
  }
  timeline->addLayout(timelineTop);
  strip_ = new Strip(*this, timelineCard);
  timeline->addWidget(strip_);
  slider_ = new QSlider(Qt::Horizontal, timelineCard);
  slider_->setObjectName(QStringLiteral("playheadSlider"));
  slider_->setRange(0, kSliderSteps);
  // Step 2500 of 10000 in a 20 s report sets the playhead to 5 s.
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    // Only the user's moves: the refresh below sets the slider without signals.
    setReportPlayhead(duration_ > 0.0 ? duration_ * v / kSliderSteps : 0.0);
  });
  timeline->addWidget(slider_);
  column->addWidget(timelineCard);

  // Events: heading with the filtered count and one row per event.
  QWidget* eventsCard = card(this, QStringLiteral("eventsCard"));
  auto* eventsColumn = new QVBoxLayout(eventsCard);
  eventsHeading_ = new QLabel(eventsCard);
  eventsHeading_->setObjectName(QStringLiteral("eventsHeading"));
  eventsHeading_->setStyleSheet(QStringLiteral("font-weight: bold;"));
  eventsColumn->addWidget(eventsHeading_);
  auto* scroll = new QScrollArea(eventsCard);
  // The list takes the viewport's width, which lets the long detail texts wrap.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  eventList_ = new QWidget(scroll);
  eventList_->setAutoFillBackground(false);
  eventList_->setStyleSheet(QStringLiteral("#eventList { background: transparent; }"));
  eventList_->setObjectName(QStringLiteral("eventList"));
  eventRows_ = new QVBoxLayout(eventList_);
  eventRows_->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(eventList_);
  eventsColumn->addWidget(scroll, 1);
  column->addWidget(eventsCard, 1);

  // Comes last because it fills widgets made above and would meet null pointers any earlier.
  refresh();
}

// Returns a copy in report order. An event whose metric_key matches no chip can be seen under
// "All" but under none of the other chips.
Json AiForensicsDialog::filteredEvents() const {
  if (!metricFilter_) return events_;
  Json out = Json::array();
  for (const Json& e : events_)
    if (json::text(e, "metric_key") == *metricFilter_) out.push_back(e);
  return out;
}

void AiForensicsDialog::setReportPlayhead(double seconds) {
  // An unchanged position is dropped here, which saves rebuilding the rows. The value is not
  // clamped: an event at 25 s in a 20 s report puts 25.00 in the label while the slider stops at
  // its end.
  if (seconds == reportPlayhead_) return;
  reportPlayhead_ = seconds;
  refresh();
}

void AiForensicsDialog::setMetricFilter(std::optional<QString> metricKey) {
  metricFilter_ = std::move(metricKey);
  // Runs even when the filter is unchanged. A click on the active chip has just unchecked it, and
  // refresh() checks it again.
  refresh();
}

QWidget* AiForensicsDialog::eventRow(const Json& event, int index, QWidget* parent) {
  const double timestamp = json::number(event, "timestamp_sec", 0.0);
  auto* row = new QPushButton(parent);
  row->setObjectName(QStringLiteral("eventRow%1").arg(index));
  // Strictly less than a second either way: with the playhead at 5.0, an event at 5.9 is
  // highlighted and one at 6.0 is not.
  const bool near = std::abs(reportPlayhead_ - timestamp) < 1.0;
  row->setProperty("highlighted", near);
  row->setStyleSheet(
      QStringLiteral("QPushButton { text-align: left; border: none; border-radius: 6px; background: %1; }")
          .arg(near ? css(palette::withOpacity(palette::kWhite, 10)) : QStringLiteral("transparent")));
  row->setMinimumHeight(44);
  auto* line = new QHBoxLayout(row);
  auto* badge = new QLabel(reportValueText(event, "timestamp_sec") + QLatin1Char('s'), row);
  badge->setObjectName(QStringLiteral("badge"));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(28, 28);
  badge->setStyleSheet(QStringLiteral("background: %1; color: black; border-radius: 14px; font-size: 8px;")
                           .arg(css(severityColour(json::text(event, "severity")))));
  auto* texts = new QVBoxLayout;
  auto* title = new QLabel(reportValueText(event, "metric_name"), row);
  title->setObjectName(QStringLiteral("title"));
  auto* detail = new QLabel(reportValueText(event, "detail"), row);
  detail->setObjectName(QStringLiteral("detail"));
  detail->setStyleSheet(QStringLiteral("color: #BDBDBD;"));
  detail->setWordWrap(true);
  texts->addWidget(title);
  texts->addWidget(detail);
  line->addWidget(badge);
  line->addLayout(texts, 1);
  // The time is captured by value, since the event belongs to a list that is local to refresh().
  connect(row, &QPushButton::clicked, this, [this, timestamp] { setReportPlayhead(timestamp); });
  return row;
}

void AiForensicsDialog::refresh() {
  const Json shown = filteredEvents();
  playheadLabel_->setText(QStringLiteral("Playhead: %1s").arg(reportPlayhead_, 0, 'f', 2));
  // Two empty optionals compare equal, which is what marks "All" when no filter is set.
  for (auto& [key, chip] : chips_) chip->setChecked(key == metricFilter_);
  {
    // Without the blocker the rounded step would come back as a new playhead: 3.14159 s of 20 s is
    // step 1571, which reads back as 3.142 s and would replace the exact time.
    const QSignalBlocker quiet(slider_);
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow.
    const double clamped = std::clamp(reportPlayhead_, 0.0, std::max(duration_, 0.0));
    slider_->setValue(duration_ > 0.0 ? static_cast<int>(std::lround(clamped / duration_ * kSliderSteps)) : 0);
  }
  eventsHeading_->setText(QStringLiteral("Flagged Forensic Events (%1)").arg(shown.size()));
  // Rows are made anew: the highlight and the filter change which exist and how they look.
  while (QLayoutItem* item = eventRows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Renamed at once: the row that was clicked goes only after its signal.
      w->setObjectName(QString());
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  int index = 0;
  // Rows are numbered by their place in the filtered list, so eventRow0 is the first one shown,
  // not the first in the report.
  for (const Json& event : shown) eventRows_->addWidget(eventRow(event, index++, eventList_));
  // Takes up the spare height so that a few rows stay at the top; the loop above removes it on the
  // next refresh.
  eventRows_->addStretch(1);
  strip_->update();
}

}  // namespace tonvik::forensics
