/*
 * Builds Qt dialogs and one overlay sheet out of data passed in by the caller. Small helpers give
 * the dialogs a common name, title, dark style and delete-on-close, and make their labels, close
 * button and proportion bars. Two of the dialogs collect a choice; they turn delete-on-close off
 * again, since the caller reads the choice after they have finished. The others only display
 * something and delete themselves when closed. The sheet is no dialog but a child widget laid over
 * its host: it tracks the host's size through an event filter and stores its own height as a
 * fraction, so that resizing and dragging meet in one placement routine.
 */
#include "ui/forensics/report_dialogs.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>
#include <QShortcut>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/timeline/palette.h"

namespace tonvik::forensics {

namespace {

const QColor kDossierAccent{0x00, 0xE5, 0xFF};
const QColor kPinkAccent{0xFF, 0x40, 0x81};
const QColor kLightGreenAccent{0xB2, 0xFF, 0x59};

// Writes #AARRGGBB, which style sheets accept, so a translucent colour keeps its alpha; the
// default name format would drop it.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// An empty style or name is left unset, so an unstyled label still takes its colour from the
// QLabel rule of the dialog around it.
QLabel* label(const QString& text, QWidget* parent, const QString& style = {}, const QString& name = {}) {
  auto* l = new QLabel(text, parent);
  if (!style.isEmpty()) l->setStyleSheet(style);
  if (!name.isEmpty()) l->setObjectName(name);
  return l;
}

// accept() hides the dialog and emits finished; with delete-on-close set it also disposes of the
// dialog.
QPushButton* closeButton(QDialog* dialog) {
  auto* close = new QPushButton(QStringLiteral("Close"), dialog);
  close->setObjectName(QStringLiteral("Close"));
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  return close;
}

// Sets delete-on-close, so a dialog whose result is read after closing must clear that attribute
// after this call. The style sheet set here replaces any earlier one, so extra rules have to be
// appended afterwards.
void darkDialog(QDialog* dialog, const QString& name, const QString& title) {
  dialog->setObjectName(name);
  dialog->setWindowTitle(title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setStyleSheet(QStringLiteral("QDialog { background: #212121; } QLabel { color: white; }"));
}

// Segments side by side, each as wide as its share of the weights; a
// zero-weight segment takes no room.
class ShareBar : public QWidget {
 public:
  // The weights need no common scale: counts, fractions or percentages all work, since only their
  // ratio to the sum counts.
  ShareBar(std::vector<std::pair<QColor, double>> segments, QColor track, int heightPx, QWidget* parent)
      : QWidget(parent), segments_(std::move(segments)), track_(track) {
    setFixedHeight(heightPx);
  }
  const std::vector<std::pair<QColor, double>>& segments() const { return segments_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), track_);
    double total = 0.0;
    // Negative weights add nothing here and are skipped in the loop below, so the drawn spans
    // still sum to the full width.
    for (const auto& [c, w] : segments_) total += std::max(0.0, w);
    // With nothing to share out, the bare track stays visible and the division below is never
    // reached.
    if (total <= 0.0) return;
    double x = 0.0;
    for (const auto& [c, w] : segments_) {
      if (w <= 0.0) continue;
      // At 300 px with weights 6, 3 and 1 the spans are 180, 90 and 30 px, starting at 0, 180 and
      // 270. They stay fractional so that rounding does not pile up from one segment to the next.
      const double span = width() * w / total;
      p.fillRect(QRectF(x, 0, span, height()), c);
      x += span;
    }
  }

 private:
  std::vector<std::pair<QColor, double>> segments_;
  QColor track_;
};

}  // namespace

// ---- Compare Stems

DualXRayComparatorDialog::DualXRayComparatorDialog(std::vector<AudioChannel> channels, QWidget* parent)
    : QDialog(parent), channels_(std::move(channels)) {
  darkDialog(this, QStringLiteral("compareStemsDialog"), QStringLiteral("Compare Stems"));
  setAttribute(Qt::WA_DeleteOnClose, false);  // the flow reads the choice after it closed
  auto* column = new QVBoxLayout(this);
  column->addWidget(
      label(QStringLiteral("Compare Stems"), this, QStringLiteral("font-size: 18px; font-weight: bold;")));
  // In this branch source_ and target_ stay null. refresh() takes that as "nothing chosen" and
  // keeps the compare button disabled, so its handler cannot reach the missing boxes.
  if (channels_.size() < 2) {
    column->addWidget(label(QStringLiteral("You need at least two tracks in your workspace."), this, {},
                            QStringLiteral("tooFewTracks")));
  } else {
    column->addWidget(
        label(QStringLiteral("Source Track:"), this, QStringLiteral("color: %1;").arg(css(palette::kAmberAccent))));
    source_ = new QComboBox(this);
    source_->setObjectName(QStringLiteral("sourceTrack"));
    column->addWidget(source_);
    column->addWidget(label(QStringLiteral("Target Track:"), this, QStringLiteral("color: %1;").arg(css(kPinkAccent))));
    target_ = new QComboBox(this);
    target_->setObjectName(QStringLiteral("targetTrack"));
    column->addWidget(target_);
    // Both boxes are filled in the order of channels_, so a box's index is also an index into that
    // vector. The id goes along as item data for the check in refresh().
    for (const AudioChannel& c : channels_) {
      source_->addItem(c.label, c.id);
      target_->addItem(c.label, c.id);
    }
    // The first two channels are proposed, so the order the caller passes in decides the default
    // pair.
    source_->setCurrentIndex(0);
    target_->setCurrentIndex(1);
    // Connected only after filling and preselecting: those steps already emit currentIndexChanged,
    // and refresh() uses compare_, which is created further down.
    connect(source_, &QComboBox::currentIndexChanged, this, &DualXRayComparatorDialog::refresh);
    connect(target_, &QComboBox::currentIndexChanged, this, &DualXRayComparatorDialog::refresh);
  }
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("Cancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  compare_ = new QPushButton(QStringLiteral("Compare Contours"), this);
  compare_->setObjectName(QStringLiteral("Compare Contours"));
  // Runs only while the button is enabled, which refresh() allows only with a valid index in both
  // boxes. The pair is copied before accept() so that whoever waits for the dialog to finish finds
  // it; Cancel leaves chosen_ empty.
  connect(compare_, &QPushButton::clicked, this, [this] {
    chosen_ = std::pair{channels_[static_cast<size_t>(source_->currentIndex())],
                        channels_[static_cast<size_t>(target_->currentIndex())]};
    accept();
  });
  actions->addWidget(cancel);
  actions->addWidget(compare_);
  column->addLayout(actions);
  // Sets the button's first state, as the preselection above happened before the signals were
  // connected.
  refresh();
}

void DualXRayComparatorDialog::refresh() {
  const bool chosen = source_ && target_ && source_->currentIndex() >= 0 && target_->currentIndex() >= 0;
  // Compares the ids rather than the indexes, so two entries carrying the same id count as one
  // track and cannot be compared.
  compare_->setEnabled(chosen && source_->currentData() != target_->currentData());
}

// ---- Match summary

MatchVerdict matchVerdictFor(double c) {
  // The confidence is a fraction and each bound belongs to the better verdict: 0.85 is
  // exceptional, 0.84 and 0.7 are moderate, 0.69 is low. A NaN fails both tests and ends as low.
  if (c >= 0.85)
    return {palette::kTealAccent,
            QStringLiteral("VERDICT: Exceptional alignment. Highly probable double-track or exact take match.")};
  if (c >= 0.7)
    return {palette::kAmberAccent,
            QStringLiteral("VERDICT: Moderate correlation. Consistent performance with minor timing variance.")};
  return {palette::kRedAccent,
          QStringLiteral("VERDICT: Low correlation. Distinct performances or divergent phrasing detected.")};
}

namespace {
// The row carries the caption as its object name and the value label is named "value" in each row,
// so a value is found through its row first.
QWidget* summaryRow(const QString& name, const QString& value, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 2, 0, 2);
  line->addWidget(label(name, row, QStringLiteral("color: #BDBDBD;")));
  line->addStretch(1);
  line->addWidget(label(value, row, QStringLiteral("font-weight: bold;"), QStringLiteral("value")));
  return row;
}
}  // namespace

QDialog* showMatchSummaryModal(QWidget* parent, int matchedSegments, const QString& masterLabel,
                               const QString& takeLabel, double confidence, double offsetSec) {
  auto* dialog = new QDialog(parent);
  darkDialog(dialog, QStringLiteral("matchSummaryDialog"), QStringLiteral("FORENSIC MATCH SUMMARY"));
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(label(QStringLiteral("▥  FORENSIC MATCH SUMMARY"), dialog,
                          QStringLiteral("font-size: 16px; font-weight: bold;")));
  // Both labels go in through one arg() call, so a track name that itself contains "%1" or "%2" is
  // not substituted again.
  auto* comparing = label(QStringLiteral("Comparing \"%1\" against master \"%2\"").arg(takeLabel, masterLabel), dialog,
                          {}, QStringLiteral("comparing"));
  comparing->setWordWrap(true);
  column->addWidget(comparing);
  auto* divider = new QFrame(dialog);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);
  // The offset comes in seconds: 0.0234 is shown as "23.4 ms", and a negative shift keeps its
  // minus sign.
  column->addWidget(summaryRow(QStringLiteral("Time Shift Offset"),
                               QStringLiteral("%1 ms").arg(offsetSec * 1000.0, 0, 'f', 1), dialog));
  // A fraction of 0.873 is shown as "87.3%". The verdict below is picked from the unrounded
  // fraction, not from this text.
  column->addWidget(
      summaryRow(QStringLiteral("Confidence Score"), QStringLiteral("%1%").arg(confidence * 100.0, 0, 'f', 1), dialog));
  column->addWidget(summaryRow(QStringLiteral("Identical Regions"),
                               QStringLiteral("%1 matched segments").arg(matchedSegments), dialog));
  const MatchVerdict verdict = matchVerdictFor(confidence);
  auto* box = label(verdict.text, dialog,
                    QStringLiteral("background: %1; border: 1px solid %2; color: %3; border-radius: 6px; padding: 8px;")
                        .arg(css(palette::withOpacity(verdict.colour, 12)),
                             css(palette::withOpacity(verdict.colour, 40)), css(verdict.colour)),
                    QStringLiteral("verdict"));
  box->setWordWrap(true);
  column->addWidget(box);
  column->addWidget(closeButton(dialog), 0, Qt::AlignRight);
  // open() makes the dialog modal to its parent window and returns at once. The returned pointer
  // therefore goes stale when the user closes the dialog; a caller that keeps it needs a guarded
  // pointer.
  dialog->open();
  return dialog;
}

// ---- Scorecard

namespace {
// Any grade not listed, an empty one included, falls through to red.
QColor gradeColour(const QString& grade) {
  if (grade == QLatin1String("A+") || grade == QLatin1String("A")) return palette::kTealAccent;
  if (grade == QLatin1String("B")) return kLightGreenAccent;
  if (grade == QLatin1String("C")) return palette::kAmberAccent;
  if (grade == QLatin1String("D")) return palette::kOrangeAccent;
  return palette::kRedAccent;
}
}  // namespace

PerformanceScorecardDialog::PerformanceScorecardDialog(const Json& notes, const QString& stem, QWidget* parent)
    : QDialog(parent), score_(scorePerformance(notes)) {
  darkDialog(this, QStringLiteral("scorecardDialog"), QStringLiteral("Performance Scorecard"));
  auto* column = new QVBoxLayout(this);
  // Without a gradable score the dialog stops at a short notice, and the averages and bands are
  // never read. The members are still valid, so score() can be asked in either case.
  if (!score_.isGradable()) {
    column->addWidget(
        label(QStringLiteral("Performance Scorecard"), this, QStringLiteral("font-size: 16px; font-weight: bold;")));
    column->addWidget(
        label(QStringLiteral("No note data available to score for this stem."), this, {}, QStringLiteral("noData")));
    // Notes there were, but the analysis doubts them: say so rather than pretend there was nothing.
    if (score_.doubtCount() > 0)
      column->addWidget(label(basedOnText(score_), this, QStringLiteral("color: #9E9E9E; font-size: 11px;"),
                              QStringLiteral("basedOn")));
    column->addWidget(closeButton(this), 0, Qt::AlignRight);
    return;
  }
  setFixedWidth(360);
  const QString grade = gradeFor(score_.averageAbsoluteCents);
  const QColor colour = gradeColour(grade);

  auto* title = new QHBoxLayout;
  title->addWidget(label(QStringLiteral("▤  SCORECARD: %1").arg(stem.toUpper()), this,
                         QStringLiteral("font-weight: bold;"), QStringLiteral("title")),
                   1);
  // "%1" occurs twice in the style, so one argument colours both the text and the border; "%2" is
  // the background.
  auto* badge = label(getForensicPitchDescription(grade), this,
                      QStringLiteral("color: %1; background: %2; border: 1.5px solid %1; border-radius: 6px; "
                                     "padding: 3px; font-size: 10px;")
                          .arg(css(colour), css(palette::withOpacity(colour, 15))),
                      QStringLiteral("gradeBadge"));
  badge->setMaximumWidth(130);
  badge->setWordWrap(true);
  title->addWidget(badge);
  column->addLayout(title);

  auto* stats = new QHBoxLayout;
  // The signed average keeps its direction and feeds the tendency, while sharp and flat notes can
  // cancel out in it. The grade and "Avg Error" use the absolute average for that reason.
  const double s = score_.averageSignedCents;
  stats->addWidget(buildStatItem(QStringLiteral("Analyzed Notes"), QString::number(score_.noteCount), palette::kWhite));
  stats->addWidget(buildStatItem(QStringLiteral("Avg Error"),
                                 QStringLiteral("%1¢").arg(score_.averageAbsoluteCents, 0, 'f', 1),
                                 palette::kAmberAccent));
  stats->addWidget(buildStatItem(QStringLiteral("Tendency"), tendencyText(s),
                                 isOffCentre(s) ? palette::kOrangeAccent : palette::kTealAccent));
  column->addLayout(stats);
  auto* basedOn =
      label(basedOnText(score_), this, QStringLiteral("color: #9E9E9E; font-size: 11px;"), QStringLiteral("basedOn"));
  basedOn->setWordWrap(true);
  column->addWidget(basedOn);

  column->addWidget(label(QStringLiteral("INTONATION ACCURACY BREAKDOWN"), this,
                          QStringLiteral("color: #9E9E9E; font-size: 11px; font-weight: bold;")));
  // The order here is the order of the rows and also of the segments in the stacked bar, left to
  // right. Each caption doubles as the object name of its row.
  const std::tuple<QColor, AccuracyBand, QString> bands[] = {
      {palette::kTealAccent, AccuracyBand::studio, QStringLiteral("Studio Precision (≤10¢)")},
      {palette::kAmberAccent, AccuracyBand::broadcast, QStringLiteral("Broadcast Acceptable (11–25¢)")},
      {palette::kRedAccent, AccuracyBand::off, QStringLiteral("Off-Pitch (>25¢)")}};
  std::vector<std::pair<QColor, double>> stacked;
  for (const auto& [c, band, text] : bands) {
    // The enum value is used directly as the index, so AccuracyBand and bandCounts must be changed
    // together.
    const int count = score_.bandCounts[static_cast<size_t>(band)];
    column->addWidget(buildAccuracyBar(c, count, text, score_.bandPercent(band)));
    // The raw counts serve as weights: 6, 3 and 1 notes fill 60, 30 and 10 % of the bar, and a
    // band without notes takes no width.
    stacked.emplace_back(c, count);
  }
  auto* share = new ShareBar(stacked, palette::withOpacity(palette::kWhite, 10), 10, this);
  share->setObjectName(QStringLiteral("stackedBar"));
  column->addWidget(share);
  column->addWidget(closeButton(this), 0, Qt::AlignRight);
}

QWidget* PerformanceScorecardDialog::buildAccuracyBar(const QColor& colour, int count, const QString& text,
                                                      double percent) {
  auto* bar = new QWidget(this);
  bar->setObjectName(text);
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 2, 0, 2);
  auto* line = new QHBoxLayout;
  line->addWidget(label(text, bar, QStringLiteral("font-size: 12px;")), 1);
  // The percentage fills "%1" and the count "%2": 62.5 and 5 give "62.5% (5)".
  line->addWidget(label(QStringLiteral("%1% (%2)").arg(percent, 0, 'f', 1).arg(count), bar,
                        QStringLiteral("color: %1; font-size: 12px;").arg(css(colour)), QStringLiteral("value")));
  column->addLayout(line);
  // The clamp keeps both weights below within 0 to 1. They sum to 1, so the coloured part gets
  // exactly its share: 62.5 % becomes 0.625 against 0.375, and the transparent rest lets the track
  // show through.
  const double filled = std::clamp(percent / 100.0, 0.0, 1.0);
  column->addWidget(new ShareBar({{colour, filled}, {Qt::transparent, 1.0 - filled}},
                                 palette::withOpacity(palette::kWhite, 10), 5, bar));
  return bar;
}

QWidget* PerformanceScorecardDialog::buildStatItem(const QString& text, const QString& value, const QColor& colour) {
  auto* item = new QWidget(this);
  item->setObjectName(text);
  auto* column = new QVBoxLayout(item);
  column->setContentsMargins(0, 0, 0, 0);
  auto* v = label(value, item, QStringLiteral("color: %1; font-size: 15px; font-weight: bold;").arg(css(colour)),
                  QStringLiteral("value"));
  v->setAlignment(Qt::AlignCenter);
  auto* l = label(text, item, QStringLiteral("color: #9E9E9E; font-size: 10px;"));
  l->setAlignment(Qt::AlignCenter);
  column->addWidget(v);
  column->addWidget(l);
  return item;
}

// ---- Dossier sheet

namespace {
// Goes through the document block by block and merges formats instead of setting them, so
// properties not named here, such as italics or bold words from the Markdown, survive.
void styleDossier(QTextDocument* doc) {
  QTextCursor cursor(doc);
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    cursor.setPosition(block.position());
    // A block's length includes its separator, hence the minus one: a block at position 10 with
    // length 6 is selected from 10 to 15. Without it the selection would reach into the next
    // block, or past the end of the document at the last one.
    cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    QTextCharFormat text;
    // The level is 0 for ordinary paragraphs. Only levels 1 and 2 get the accent; deeper headings
    // take the colour and size of body text.
    const int level = block.blockFormat().headingLevel();
    if (level == 1 || level == 2) {
      text.setForeground(kDossierAccent);
      text.setProperty(QTextFormat::FontPixelSize, level == 1 ? 20 : 16);
      text.setFontWeight(QFont::Bold);
    } else {
      text.setForeground(palette::withOpacity(palette::kWhite, 70));
      text.setProperty(QTextFormat::FontPixelSize, 14);
    }
    cursor.mergeCharFormat(text);
    QTextBlockFormat spacing;
    // Proportional height is a percentage, so lines are set at one and a half times their natural
    // height whatever the font size of the block.
    spacing.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(spacing);
    // A list item's bullet is drawn in its block's character colour.
    if (block.textList()) {
      QTextCharFormat bullet;
      bullet.setForeground(kDossierAccent);
      cursor.mergeBlockCharFormat(bullet);
    }
  }
}
}  // namespace

// The host must not be null, as it is used at once. It becomes the parent and so owns the sheet,
// which also ends itself through the close button or Esc.
DossierSheet::DossierSheet(const QString& markdown, const QString& stem, QWidget* host) : QWidget(host) {
  setObjectName(QStringLiteral("dossierSheet"));
  setGeometry(host->rect());
  // The sheet sits in no layout, so watching the host's resize events is how it learns that it has
  // to be placed again.
  host->installEventFilter(this);
  panel_ = new QWidget(this);
  panel_->setObjectName(QStringLiteral("dossierPanel"));
  panel_->setAttribute(Qt::WA_StyledBackground);
  panel_->setStyleSheet(
      QStringLiteral("#dossierPanel { background: #16161C; border-top-left-radius: 16px; "
                     "border-top-right-radius: 16px; } QLabel { color: white; }"));
  auto* column = new QVBoxLayout(panel_);
  header_ = new QWidget(panel_);
  header_->setObjectName(QStringLiteral("dossierHeader"));
  header_->setCursor(Qt::SizeVerCursor);
  // The header's labels ignore mouse presses, which then reach the header and start a drag; the
  // close button takes its own press and does not.
  header_->installEventFilter(this);
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->addWidget(
      label(QStringLiteral("🛡"), header_, QStringLiteral("color: %1; font-size: 18px;").arg(css(kDossierAccent))));
  auto* title = label({}, header_, QStringLiteral("font-weight: bold; color: %1;").arg(css(kDossierAccent)),
                      QStringLiteral("dossierTitle"));
  const QString full = QStringLiteral("FORENSIC INTEGRITY DOSSIER: %1").arg(stem.toUpper());
  title->setToolTip(full);
  // place() overwrites the label's text with a shortened one. Keeping the full title here lets it
  // grow back when the panel gets wider.
  title->setProperty("fullText", full);
  title->setMinimumWidth(40);
  // Ignoring the width hint lets a long title give way instead of forcing the whole header wider.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title->setText(full);
  headerRow->addWidget(title, 1);
  auto* close = new QToolButton(header_);
  close->setObjectName(QStringLiteral("closeDossier"));
  close->setText(QStringLiteral("✕"));
  // Deletion is deferred because the button emitting this signal is itself a child of the sheet.
  connect(close, &QToolButton::clicked, this, &QObject::deleteLater);
  headerRow->addWidget(close);
  column->addWidget(header_);
  auto* divider = new QFrame(panel_);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);
  view_ = new QTextBrowser(panel_);
  view_->setObjectName(QStringLiteral("dossierView"));
  view_->setFrameShape(QFrame::NoFrame);
  // Clicking a link in the report neither navigates the view nor opens a browser.
  view_->setOpenLinks(false);
  view_->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
  // The Markdown goes in first: setMarkdown() replaces the whole content, and the styling works on
  // the blocks it creates.
  view_->document()->setMarkdown(markdown);
  styleDossier(view_->document());
  column->addWidget(view_, 1);
  // A report is read from its title down; the cursor left at the end by the styling scrolled it to the bottom.
  view_->moveCursor(QTextCursor::Start);
  // Esc closes the sheet as it closes every other one, wherever in it the keyboard is.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // The default context would react to Esc anywhere in the window; this one asks for the focus to
  // be within the sheet.
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  connect(escape, &QShortcut::activated, this, &QObject::deleteLater);
  place();
  // A child created after its parent became visible stays hidden until shown, and raising puts it
  // above its siblings.
  raise();
  show();
  // Puts the focus inside the sheet, so Esc and the scrolling keys work without a click first.
  view_->setFocus(Qt::OtherFocusReason);
}

// Both limits are applied here, so the drag code may pass any fraction, even one outside 0 to 1.
void DossierSheet::setHeightFraction(double fraction) {
  fraction_ = std::clamp(fraction, 0.40, 0.95);
  place();
}

void DossierSheet::place() {
  const QWidget* host = parentWidget();
  setGeometry(host->rect());
  // A host 800 px high at 0.85 gives a panel of 680 px whose top edge lies at 120. The sheet
  // itself covers the whole host; only the panel is shorter.
  const int h = static_cast<int>(std::lround(host->height() * fraction_));
  panel_->setGeometry(0, host->height() - h, host->width(), h);
  // The title is cut with an ellipsis when the header is too narrow for it.
  if (auto* title = header_->findChild<QLabel*>(QStringLiteral("dossierTitle"))) {
    const QString full = title->property("fullText").toString();
    // A 500 px panel leaves 390 px for the title; a 120 px one would leave 10, so the floor of 40
    // applies.
    const int room = std::max(40, panel_->width() - 110);
    title->setText(title->fontMetrics().elidedText(full, Qt::ElideRight, room));
  }
}

bool DossierSheet::eventFilter(QObject* watched, QEvent* event) {
  // The resize is only observed and goes on to the host, which still handles it normally.
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  if (watched == header_) {
    auto* mouse = dynamic_cast<QMouseEvent*>(event);
    const QWidget* host = parentWidget();
    if (mouse && event->type() == QEvent::MouseButtonPress) {
      // Global coordinates are needed because the header moves along with the drag; a local
      // position would shift under a resting pointer.
      dragStartY_ = mouse->globalPosition().y();
      dragStartFraction_ = fraction_;
      return true;
    }
    if (mouse && event->type() == QEvent::MouseMove && dragStartY_ && host->height() > 0) {
      // Dragging up lowers y and so raises the fraction. In an 800 px host, going from y 300 to
      // 460 adds (300 - 460) / 800 = -0.2, taking 0.85 to 0.65. Measuring from the press rather
      // than from the last move keeps panel and pointer in step after the drag has run past a
      // limit.
      setHeightFraction(dragStartFraction_ + (*dragStartY_ - mouse->globalPosition().y()) / host->height());
      return true;
    }
    if (mouse && event->type() == QEvent::MouseButtonRelease) {
      // Ends the drag: moves are ignored until the next press sets a start again.
      dragStartY_.reset();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The constructor places and shows the sheet and the host owns it, so the result may be ignored.
// It dangles once the sheet has been closed.
DossierSheet* showDossierModal(QWidget* host, const QString& markdown, const QString& stem) {
  return new DossierSheet(markdown, stem, host);
}

// ---- Cantrix options

CantrixOptionsDialog::CantrixOptionsDialog(QWidget* parent) : QDialog(parent) {
  darkDialog(this, QStringLiteral("cantrixOptionsDialog"), QStringLiteral("Export Cantrix™"));
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Appends to the sheet set by darkDialog(), because setStyleSheet() alone would throw the dialog
  // and label rules away.
  setStyleSheet(styleSheet() + QStringLiteral(" QRadioButton { color: white; }"));
  auto* column = new QVBoxLayout(this);
  column->addWidget(
      label(QStringLiteral("◉  Export Cantrix™"), this, QStringLiteral("font-size: 16px; font-weight: bold;")));
  column->addWidget(label(QStringLiteral("Generate a high-resolution pitch analysis graph."), this));
  // Radio buttons with the same parent exclude each other, so asking this one is enough to know
  // the scope.
  auto* full = new QRadioButton(QStringLiteral("Full Song\nComplete performance analysis"), this);
  full->setObjectName(QStringLiteral("Full Song"));
  full->setChecked(true);
  auto* visible = new QRadioButton(QStringLiteral("Visible Region\nCurrent timeline view only"), this);
  visible->setObjectName(QStringLiteral("Visible Region"));
  column->addWidget(full);
  column->addWidget(visible);
  auto* svg = new QPushButton(QStringLiteral("SVG Vector\nScalable Vector Graphics"), this);
  svg->setObjectName(QStringLiteral("SVG Vector"));
  // The choice is stored before accept() so that it is there when the dialog reports finished.
  // After Cancel chosen_ stays empty, which differs from false, the visible region.
  connect(svg, &QPushButton::clicked, this, [this, full] {
    chosen_ = full->isChecked();
    accept();
  });
  column->addWidget(svg);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("Cancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(cancel, 0, Qt::AlignRight);
}

}  // namespace tonvik::forensics
