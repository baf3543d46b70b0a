// The forensic reports as a user sees them: the AI report's strip, chips,
// playhead and rows; the two-take overlay's pixels; the compare chooser; the
// scorecard and match summary; the dossier sheet; and the screen's controls
// that open them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QToolButton>

#include "main/tonvik_daw.h"
#include "screens/notice_bar.h"
#include "support/coroutines.h"
#include "support/local_http_server.h"
#include "support/menus.h"
#include "support/screen_fixture.h"
#include "support/test_audio.h"
#include "ui/export_dialogs.h"
#include "ui/forensics/ai_forensics_dialog.h"
#include "ui/forensics/report_dialogs.h"
#include "ui/forensics/report_flows.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"

using namespace tonvik;
using namespace tonvik::forensics;

namespace {

// Compares channel by channel and ignores alpha. The tolerance allows for antialiasing and for
// translucent colours blended with the background.
bool near(QColor a, QColor b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether any pixel of the widget's picture is close to `colour`.
bool shows(QWidget* w, QColor colour) {
  // Grabs the widget as painted, children included, so the check covers style sheets and not just
  // the palette.
  const QImage image = w->grab().toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (near(image.pixelColor(x, y), colour, 12)) return true;
  return false;
}

// Opaque black makes faint strokes measurable as brightness, and an image nobody painted on
// compares equal to a new one.
QImage blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  return image;
}

// The key doubles as the display name.
Json event(double t, const char* key, const char* severity = "high") {
  return Json{{"timestamp_sec", t}, {"severity", severity}, {"metric_name", key}, {"metric_key", key}, {"detail", 3}};
}

// The default of 20 s fixes the arithmetic of the tests below: a time t lands at t / 20 of the
// strip's width.
Json report(double score, Json events, double duration = 20.0) {
  return Json{{"file_info", {{"filename", "vocals_check.wav"}, {"duration_sec", duration}, {"sample_rate", 44100}}},
              {"summary", {{"ai_probability_score", score}, {"verdict", "Likely synthetic"}}},
              {"waveform", {0.2, 0.9, 0.4, 0.1}},
              {"events", std::move(events)}};
}

// ---- Waveform strip

TEST(WaveformPainter, DrawsEnvelopeEventsAndPlayhead) {
  // 200 px for 20 s makes 10 px per second, so the events fall at x = 60 and 150.
  QImage image = blank(200, 50);
  {
    QPainter p(&image);
    WaveformPainter{
        {0.2, 0.9, 0.4, 0.1}, Json::array({event(6.0, "grid_lock"), event(15.0, "pitch_slew", "low")}), 20.0, 12.0}
        .paint(p, image.size());
  }
  // Envelope lines in blue grey at x = 200 / 4 × i: the second value's
  // reaches past the strip (0.9 × 1.5 > 1); the third's spans ±15 px.
  auto envelopeAt = [&](int x, int y) {
    // Blue must exceed red as well as the black background, so a red or amber event line isn't
    // taken for the envelope.
    const QColor c = image.pixelColor(x, y);
    return c.blue() > 20 && c.blue() > c.red();
  };
  EXPECT_TRUE(envelopeAt(50, 1));
  EXPECT_TRUE(envelopeAt(100, 12));
  // The strip's middle is y = 25, so the third line runs from about 10 to 40: 12 is on it and 5 is
  // above it.
  EXPECT_FALSE(envelopeAt(100, 5));
  // Halfway between two envelope lines the background must stay empty.
  EXPECT_FALSE(envelopeAt(75, 25));
  // Events: high in red, anything else amber, each with a dot at y = 10.
  EXPECT_TRUE(near(image.pixelColor(60, 40), palette::kRedAccent, 60));
  // Three pixels beside the event's line at 150, so it is the dot that is hit and not the line.
  EXPECT_TRUE(near(image.pixelColor(153, 10), palette::kAmberAccent, 40));
  // Playhead at 12 s of 20.
  EXPECT_TRUE(near(image.pixelColor(120, 45), palette::kCyanAccent, 60));

  // An empty waveform or a zero duration leaves the strip blank; not even the event is drawn.
  for (const auto& [waveform, duration] : {std::pair{std::vector<double>{}, 20.0}, {std::vector<double>{0.5}, 0.0}}) {
    QImage empty = blank(100, 50);
    QPainter p(&empty);
    WaveformPainter{waveform, Json::array({event(1, "grid_lock")}), duration, 0.0}.paint(p, empty.size());
    // The painter has to finish before its image is compared.
    p.end();
    EXPECT_EQ(empty, blank(100, 50));
  }
}

// ---- The report dialog

class AiReportTest : public ::testing::Test {
 protected:
  // The report dialog takes its size from this host, so the expected sizes below depend on these
  // numbers.
  void SetUp() override {
    host.resize(1000, 700);
    host.show();
  }
  AiForensicsDialog* open(const Json& r) {
    // The host is the parent and deletes the dialog, so a test may leave it open.
    auto* d = new AiForensicsDialog(r, &host);
    d->show();
    QApplication::processEvents();
    return d;
  }
  // The label must exist; a wrong name would dereference null.
  static QString text(QWidget* d, const char* name) { return d->findChild<QLabel*>(name)->text(); }
  static bool highlighted(QWidget* d, int row) {
    auto* w = d->findChild<QPushButton*>(QStringLiteral("eventRow%1").arg(row));
    // A row that isn't there counts as not highlighted.
    return w && w->property("highlighted").toBool();
  }
  QWidget host;
};

TEST_F(AiReportTest, SummaryTexts) {
  auto* d = open(report(72.44, Json::array({event(1, "grid_lock"), event(2, "pitch_slew")})));
  // 95 % of the host's width of 1000 and 90 % of its height of 700.
  EXPECT_EQ(d->size(), QSize(950, 630));
  EXPECT_EQ(text(d, "aiScore"), "72.4% AI");
  EXPECT_EQ(text(d, "fileFacts"), "Dur: 20.0s | SR: 44100Hz");
  EXPECT_EQ(text(d, "flagCount"), "Flags: 2");
  EXPECT_EQ(text(d, "verdict"), "Likely synthetic");
  EXPECT_EQ(text(d, "playheadText"), "Playhead: 0.00s");
  // A service that does not say what its verdict stands on gets no line for it.
  EXPECT_EQ(d->findChild<QLabel*>("basedOn"), nullptr);

  Json counted = report(30.0, Json::array());
  counted["summary"]["based_on"] = "Based on 41 of 48 notes";
  EXPECT_EQ(text(open(counted), "basedOn"), "Based on 41 of 48 notes");
}

TEST_F(AiReportTest, ScoreColourFollowsTheUnroundedScore) {
  struct Case {
    double score;
    const char* shown;
    QColor colour;
  };
  // 49.95 is shown as 50.0 and still gets the green of a score below 50, because the colour is
  // chosen before rounding.
  for (const Case& c : {Case{50.0, "50.0% AI", palette::kRedAccent}, Case{49.95, "50.0% AI", palette::kGreenAccent},
                        Case{3.0, "3.0% AI", palette::kGreenAccent}}) {
    auto* d = open(report(c.score, Json::array()));
    auto* label = d->findChild<QLabel*>("aiScore");
    EXPECT_EQ(label->text(), c.shown);
    // The colour is looked for in the painted label, where the user would see it.
    EXPECT_TRUE(shows(label, c.colour)) << c.score;
    d->close();
  }
  // A report without a score or a duration: 0.0 % in green on a 10-s axis.
  Json bare{{"events", Json::array()}};
  // Missing sections must not stop the dialog from opening.
  auto* d = open(bare);
  EXPECT_EQ(text(d, "aiScore"), "0.0% AI");
  EXPECT_DOUBLE_EQ(d->duration(), 10.0);
  EXPECT_EQ(text(d, "eventsHeading"), "Flagged Forensic Events (0)");
}

TEST_F(AiReportTest, ChipsFilterTheListButNotTheFlagCount) {
  auto* d = open(report(80, Json::array({event(1, "grid_lock"), event(2, "pitch_slew"), event(3, "grid_lock"),
                                         event(4, "formant_decoupling")})));
  EXPECT_EQ(text(d, "eventsHeading"), "Flagged Forensic Events (4)");
  struct Case {
    const char* chip;
    int count;
  };
  // Two of the four events are grid locks and the other kinds have one each. "All" comes last, to
  // show that it undoes a filter.
  for (const Case& c : {Case{"chipGrid", 2}, Case{"chipPitch", 1}, Case{"chipFormants", 1}, Case{"chipAll", 4}}) {
    auto* chip = d->findChild<QPushButton*>(c.chip);
    QTest::mouseClick(chip, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(chip->isChecked()) << c.chip;
    EXPECT_EQ(text(d, "eventsHeading"), QStringLiteral("Flagged Forensic Events (%1)").arg(c.count)) << c.chip;
    // The flag count describes the whole report, so it stays at 4 whichever chip is on.
    EXPECT_EQ(text(d, "flagCount"), "Flags: 4");
  }
}

TEST_F(AiReportTest, PlayheadFromStripRowsAndSlider) {
  auto* d =
      open(report(80, Json::array({event(5.0, "grid_lock"), event(5.5, "pitch_slew"), event(30.0, "grid_lock")})));
  auto* strip = d->findChild<QWidget*>("waveformStrip");
  auto* slider = d->findChild<QSlider*>("playheadSlider");
  // Tapping between the two close events highlights both.
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(static_cast<int>(strip->width() * 5.25 / 20.0), 20));
  QApplication::processEvents();
  // The tolerance is one pixel's worth of time, since the click position was cut to a whole pixel.
  EXPECT_NEAR(d->reportPlayhead(), 5.25, 20.0 / strip->width());
  // The playhead is 0.25 s from both 5.0 and 5.5, near enough for each; the third event at 30 s is
  // far off.
  EXPECT_TRUE(highlighted(d, 0));
  EXPECT_TRUE(highlighted(d, 1));
  EXPECT_FALSE(highlighted(d, 2));
  // The right end is exactly the duration.
  QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(strip->width(), 20));
  // The press at x = width is one past the last pixel, yet it must give the full 20 s and no more.
  EXPECT_DOUBLE_EQ(d->reportPlayhead(), 20.0);
  EXPECT_EQ(text(d, "playheadText"), "Playhead: 20.00s");
  // A row past the end moves the playhead there; the slider stays at its maximum.
  QTest::mouseClick(d->findChild<QPushButton*>("eventRow2"), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_DOUBLE_EQ(d->reportPlayhead(), 30.0);
  // The slider covers the report's 20 s and can't follow to 30; being pinned there must not pull
  // the playhead back.
  EXPECT_EQ(slider->value(), slider->maximum());
  // The slider sets the playhead.
  slider->setValue(slider->maximum() / 4);
  // A quarter of the slider's range is 5 s of 20, the time of the first event, whose row lights
  // up.
  EXPECT_NEAR(d->reportPlayhead(), 5.0, 1e-9);
  EXPECT_TRUE(highlighted(d, 0));
}

// ---- Two-take overlay

TEST(DualContourPainter, RegionsTracesAndGaps) {
  // Turns (seconds, MIDI) pairs into the JSON point lists that the contour builder reads.
  auto line = [](std::vector<std::pair<double, double>> pts) {
    Json j = Json::array();
    for (auto [t, m] : pts) j.push_back({t, m});
    return timeline::buildContourLine(j);
  };
  timeline::DualXRayContourPainter dual;
  dual.zoomX = 1000.0;  // 1 px per ms
  dual.zoomY = 10.0;
  dual.maxMidi = 70;
  dual.viewportWidth = 400;
  // A: two points 0.05 s apart (joined) at MIDI 68, then a 0.06-s gap.
  dual.dualContourA = line({{0.0, 68.0}, {0.05, 68.0}, {0.2, 68.0}, {0.26, 68.0}});
  // B: a continuous line at MIDI 64 from 0.1 s to 0.3 s.
  std::vector<std::pair<double, double>> steady;
  // Steps of 0.01 s are well below the gap limit, so the 21 points join into one line.
  for (int i = 10; i <= 30; ++i) steady.emplace_back(i / 100.0, 64.0);
  dual.dualContourB = line(steady);
  dual.identicalRegions = timeline::buildMatchRegions(Json::array({{{"start", 0.3}, {"end", 0.35}}}));
  QImage image = blank(400, 100);
  {
    QPainter p(&image);
    dual.paint(p, image.size());
  }
  // Each semitone row is 10 px high and the 5 goes to its middle, so A lies at y = 25 and B at y =
  // 65.
  const int yA = (70 - 68) * 10 + 5;
  const int yB = (70 - 64) * 10 + 5;
  auto lit = [&](int x, int y) { return image.pixelColor(x, y).lightness() > 20; };
  EXPECT_TRUE(lit(25, yA));    // inside the 0.05-s step
  // The gap runs from x = 200 to 260, and 230 is its middle.
  EXPECT_FALSE(lit(230, yA));  // inside the 0.06-s gap
  EXPECT_TRUE(lit(125, yB));
  EXPECT_TRUE(lit(250, yB));
  // Cyan for A and pink for B, both faint.
  EXPECT_GT(image.pixelColor(25, yA).blue(), image.pixelColor(25, yA).red());
  // Faint strokes on black keep their hue, so comparing channels works where an exact colour would
  // not.
  EXPECT_GT(image.pixelColor(125, yB).red(), image.pixelColor(125, yB).green());
  // The matched region is green over the full height.
  for (int y : {0, 50, 99}) {
    // The region from 0.3 to 0.35 s covers x = 300 to 350, clear of both traces.
    const QColor c = image.pixelColor(320, y);
    EXPECT_GT(c.green(), c.red()) << y;
    EXPECT_GT(c.green(), 20) << y;
  }
  // Points beyond the view + 100 px lift the pen: nothing drawn there.
  dual.scrollOffset = 0;
  dual.viewportWidth = 50;  // window ends at 150 px
  // Without the region, any light left in the picture comes from the traces.
  dual.identicalRegions.reset();
  QImage culled = blank(400, 100);
  {
    QPainter p(&culled);
    dual.paint(p, culled.size());
  }
  // B's line runs on in the data but stops at the window's edge.
  EXPECT_TRUE(culled.pixelColor(25, yA).lightness() > 20);
  // x = 125 is outside the 50-px view but inside its 100-px margin, so it is still drawn.
  EXPECT_TRUE(culled.pixelColor(125, yB).lightness() > 20);
  EXPECT_FALSE(culled.pixelColor(250, yB).lightness() > 20);
}

// ---- Compare chooser

TEST(CompareStemsDialog, EnablesOnlyForTwoDifferentTracks) {
  DualXRayComparatorDialog one({AudioChannel{"a", "Lead", "vocals", "vocals"}}, nullptr);
  EXPECT_TRUE(one.findChild<QLabel*>("tooFewTracks"));
  // One track can't be compared with anything: the hint is shown and the button stays off.
  EXPECT_FALSE(one.compareButton()->isEnabled());

  DualXRayComparatorDialog two(
      {AudioChannel{"a", "Lead", "vocals", "vocals"}, AudioChannel{"b", "Double", "vocals2", "vocals"},
       AudioChannel{"c", "Bass", "bass", "bass"}},
      nullptr);
  auto* source = two.findChild<QComboBox*>("sourceTrack");
  auto* target = two.findChild<QComboBox*>("targetTrack");
  // The first two tracks are proposed, so the dialog can be confirmed without touching the boxes.
  EXPECT_EQ(source->currentText(), "Lead");
  EXPECT_EQ(target->currentText(), "Double");
  EXPECT_TRUE(two.compareButton()->isEnabled());
  // Index 0 is "Lead" in this box too; choosing the same track on both sides switches the button
  // off.
  target->setCurrentIndex(0);
  EXPECT_FALSE(two.compareButton()->isEnabled());
  target->setCurrentIndex(2);
  two.show();
  // The dialog is shown, not executed, so the test isn't blocked and can read the pair after the
  // click.
  QTest::mouseClick(two.compareButton(), Qt::LeftButton);
  ASSERT_TRUE(two.chosenPair().has_value());
  EXPECT_EQ(two.chosenPair()->first.label, "Lead");
  EXPECT_EQ(two.chosenPair()->second.label, "Bass");
  EXPECT_EQ(two.result(), QDialog::Accepted);
}

// ---- Scorecard and match summary

QString valueOf(QWidget* dialog, const QString& item) {
  // Each row is a widget named after its caption, with its figure in a child label called "value";
  // both must exist.
  return dialog->findChild<QWidget*>(item)->findChild<QLabel*>("value")->text();
}

TEST(Scorecard, ShowsGradePhraseStatsAndBands) {
  // The notes are 5, 20 and 40 cents sharp: the mean is 65 / 3 = 21.7, and one note falls into
  // each of the three bands.
  const Json notes = Json::array({{{"actual_midi", 60.05}}, {{"actual_midi", 60.2}}, {{"actual_midi", 60.4}}});
  PerformanceScorecardDialog d(notes, "vocals", nullptr);
  EXPECT_EQ(d.findChild<QLabel*>("title")->text(), "▤  SCORECARD: VOCALS");
  // E = 21.7 → "C".
  EXPECT_EQ(d.findChild<QLabel*>("gradeBadge")->text(), "Average Expressive Pitch (Standard Variance)");
  EXPECT_EQ(valueOf(&d, "Analyzed Notes"), "3");
  EXPECT_EQ(valueOf(&d, "Avg Error"), "21.7¢");
  // With no flat note to cancel anything, the signed mean equals the average error.
  EXPECT_EQ(valueOf(&d, "Tendency"), "Tends Sharp (+21.7¢)");
  EXPECT_EQ(valueOf(&d, "Studio Precision (≤10¢)"), "33.3% (1)");
  EXPECT_EQ(valueOf(&d, "Broadcast Acceptable (11–25¢)"), "33.3% (1)");
  EXPECT_EQ(valueOf(&d, "Off-Pitch (>25¢)"), "33.3% (1)");
  EXPECT_EQ(d.width(), 360);

  EXPECT_EQ(d.findChild<QLabel*>("basedOn")->text(), "Based on 3 of 3 notes");

  PerformanceScorecardDialog few(Json::array({{{"actual_midi", 60.1}}, {{"actual_midi", 36.2}}}), "bass", nullptr);
  // These two notes give no score, so a message takes the place of the figures.
  EXPECT_EQ(few.findChild<QLabel*>("noData")->text(), "No note data available to score for this stem.");
  EXPECT_EQ(few.findChild<QLabel*>("basedOn"), nullptr);
}

TEST(Scorecard, SaysWhatItIsBasedOnAndLeavesDetectionDoubtsOut) {
  // Two notes read at a partial (their X-Ray lines +491 cents off) made an in-tune voice "F".
  const Json partial = Json::array({491.0, 488.0, 495.0});
  const Json notes = Json::array({{{"actual_midi", 60.05}, {"pitch_confidence", 0.9}},
                                  {{"actual_midi", 60.02}},
                                  {{"actual_midi", 59.97}, {"pitch_confidence", 0.8}},
                                  {{"actual_midi", 60.0}, {"contour", partial}},
                                  {{"actual_midi", 64.9}, {"pitch_confidence", 0.2}}});
  PerformanceScorecardDialog d(notes, "vocals", nullptr);
  // The first three notes remain: the fourth goes for its contour far from the note, the fifth for
  // its confidence of 0.2. The second has no confidence value, and that alone isn't a doubt.
  EXPECT_EQ(valueOf(&d, "Analyzed Notes"), "3");
  // 5, 2 and 3 cents off, the last one flat: 10 / 3 = 3.3.
  EXPECT_EQ(valueOf(&d, "Avg Error"), "3.3¢");
  EXPECT_EQ(valueOf(&d, "Off-Pitch (>25¢)"), "0.0% (0)");
  EXPECT_EQ(d.findChild<QLabel*>("basedOn")->text(), "Based on 3 of 5 notes (2 detection doubts left out)");

  // Nothing but doubts: no grade, and the reason.
  PerformanceScorecardDialog doubts(Json::array({notes[3], notes[4]}), "vocals", nullptr);
  // The doubtful notes are still counted in the line below, so the user learns why there is no
  // grade.
  EXPECT_NE(doubts.findChild<QLabel*>("noData"), nullptr);
  EXPECT_EQ(doubts.findChild<QLabel*>("basedOn")->text(), "Based on 0 of 2 notes (2 detection doubts left out)");
}

TEST(MatchSummary, RowsAndVerdicts) {
  struct Case {
    double confidence;
    QColor colour;
    const char* verdictStart;
  };
  // Both limits belong to the better verdict: 0.85 is exceptional and 0.7 moderate, while just
  // below them the next lower one applies.
  for (const Case& c :
       {Case{0.85, palette::kTealAccent, "VERDICT: Exceptional"},
        Case{0.849, palette::kAmberAccent, "VERDICT: Moderate"}, Case{0.7, palette::kAmberAccent, "VERDICT: Moderate"},
        Case{0.69, palette::kRedAccent, "VERDICT: Low"}}) {
    const MatchVerdict v = matchVerdictFor(c.confidence);
    EXPECT_EQ(v.colour, c.colour) << c.confidence;
    EXPECT_TRUE(v.text.startsWith(c.verdictStart)) << c.confidence;
  }
  QWidget host;
  // The offset is given in seconds and shown in milliseconds: -0.0375 becomes -37.5. The
  // confidence of 0.912 is above 0.85, hence the verdict checked below.
  QDialog* d = showMatchSummaryModal(&host, 3, "Lead", "Double", 0.912, -0.0375);
  EXPECT_EQ(d->findChild<QLabel*>("comparing")->text(), "Comparing \"Double\" against master \"Lead\"");
  EXPECT_EQ(valueOf(d, "Time Shift Offset"), "-37.5 ms");
  EXPECT_EQ(valueOf(d, "Confidence Score"), "91.2%");
  EXPECT_EQ(valueOf(d, "Identical Regions"), "3 matched segments");
  EXPECT_TRUE(d->findChild<QLabel*>("verdict")->text().startsWith("VERDICT: Exceptional"));
  QTest::mouseClick(d->findChild<QPushButton*>("Close"), Qt::LeftButton);
  EXPECT_FALSE(d->isVisible());
}

// ---- Dossier sheet

TEST(DossierSheet, OpensAt85PercentAndDragsWithinItsLimits) {
  QWidget host;
  host.resize(800, 1000);
  host.show();
  DossierSheet* sheet = showDossierModal(&host, "# Dossier\n\n## Notes\n\n- flat at 12 s\n\nAll fine.", "vocals");
  // 85 % of the host's 1000 px is 850, which leaves 150 above the panel.
  EXPECT_EQ(sheet->panel()->geometry(), QRect(0, 150, 800, 850));
  QWidget* header = sheet->findChild<QWidget*>("dossierHeader");
  QTest::mousePress(header, Qt::LeftButton, {}, QPoint(10, 10));
  // Built by hand so that the move carries the held left button. From y = 10 to -400 is 410 px
  // upwards, which would make the panel taller than the host; it stops at 95 %.
  QMouseEvent up(QEvent::MouseMove, QPointF(10, -400), header->mapToGlobal(QPointF(10, -400)), Qt::NoButton,
                 Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(header, &up);
  EXPECT_DOUBLE_EQ(sheet->heightFraction(), 0.95);
  QMouseEvent down(QEvent::MouseMove, QPointF(10, 900), header->mapToGlobal(QPointF(10, 900)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(header, &down);
  // The long drag down stops at 40 %, which is 400 px of this host.
  EXPECT_DOUBLE_EQ(sheet->heightFraction(), 0.40);
  EXPECT_EQ(sheet->panel()->height(), 400);

  // Headings in the cyan accent at 20 and 16 px, paragraphs white at 70 %.
  QTextDocument* doc = sheet->view()->document();
  QTextBlock h1 = doc->begin();
  EXPECT_EQ(h1.text(), "Dossier");
  QTextCursor inH1(h1);
  // One step in, the cursor reports the format of the heading's first character.
  inH1.movePosition(QTextCursor::NextCharacter);
  EXPECT_EQ(inH1.charFormat().foreground().color(), QColor(0x00, 0xE5, 0xFF));
  EXPECT_EQ(inH1.charFormat().property(QTextFormat::FontPixelSize).toInt(), 20);
  const QTextBlock h2 = h1.next();
  QTextCursor at(h2);
  at.movePosition(QTextCursor::NextCharacter);
  EXPECT_EQ(at.charFormat().property(QTextFormat::FontPixelSize).toInt(), 16);
  QTextBlock last = doc->lastBlock();
  QTextCursor body(last);
  body.movePosition(QTextCursor::NextCharacter);
  // The last block is the plain paragraph, so this checks the body colour against the headings'
  // accent.
  EXPECT_EQ(body.charFormat().foreground().color(), palette::withOpacity(palette::kWhite, 70));
  const QString title = sheet->findChild<QLabel*>("dossierTitle")->text();
  EXPECT_EQ(title, "FORENSIC INTEGRITY DOSSIER: VOCALS");

  // Turns null when the sheet is deleted, which the raw pointer couldn't show.
  QPointer<DossierSheet> alive(sheet);
  QTest::mouseClick(sheet->findChild<QToolButton*>("closeDossier"), Qt::LeftButton);
  // Carries out pending deleteLater() calls at once; the test has no event loop to return to that
  // would do it.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

TEST(DossierSheet, OpensAtItsTitleAndEscClosesIt) {
  // It opened scrolled to the bottom of a long report, and Esc did nothing.
  QWidget host;
  host.resize(800, 600);
  host.show();
  // The sheet can only get keyboard focus inside the active window, and Esc below relies on that.
  QApplication::setActiveWindow(&host);
  QString markdown = QStringLiteral("# Forensic Integrity Dossier: vocals\n\n## Notes\n\n");
  // 200 lines are far more than a 600-px host can show, so the view has to scroll.
  for (int i = 1; i <= 200; ++i) markdown += QStringLiteral("- Note %1 at 0:%2: C4 +4.0 cents\n").arg(i).arg(i % 60);
  DossierSheet* sheet = showDossierModal(&host, markdown, "vocals");
  QApplication::processEvents();
  QScrollBar* scroll = sheet->view()->verticalScrollBar();
  // Unless there is something to scroll, a value of 0 would prove nothing.
  ASSERT_GT(scroll->maximum(), 0);
  EXPECT_EQ(scroll->value(), 0);

  QPointer<DossierSheet> alive(sheet);
  // The key goes where a user's would, to the focused widget; the view stands in when nothing has
  // focus.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet->view(), Qt::Key_Escape);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

// ---- Choosing a stem for a report

TEST(ReportStemPrompt, AsksOnlyWhenThereIsAChoice) {
  auto ask = [](std::vector<QString> stems) {
    // Runs the coroutine to its end, so any dialog has to be answered from inside the event loop.
    return test::awaitTask(promptForReportStem(nullptr, std::move(stems), QStringLiteral("Scorecard")));
  };
  // No stem gives no answer and a single stem is the answer itself; nobody is there to click, so
  // neither may wait for a dialog.
  EXPECT_EQ(ask({}), std::nullopt);
  EXPECT_EQ(ask({"bass"}), QString("bass"));
  // Two stems: the dialog, titled after the purpose; its entry answers.
  QTimer::singleShot(0, [] {
    test::waitUntil([] {
      // The modal widget may be missing for the first few polls, so false means "look again".
      QWidget* d = QApplication::activeModalWidget();
      if (!d || d->objectName() != "reportStemDialog") return false;
      EXPECT_EQ(d->windowTitle(), "Select Track for Scorecard");
      // The button carries the upper-case name, but the answer is the stem's own key.
      QTest::mouseClick(d->findChild<QPushButton*>("GUITAR"), Qt::LeftButton);
      return true;
    });
  });
  EXPECT_EQ(ask({"bass", "guitar"}), QString("guitar"));
}

// ---- The screen's controls

class ForensicScreenTest : public test::WorkstationScreenTest {
 protected:
  void SetUp() override {
    // Must run first: it creates the screen that state() reaches into.
    test::WorkstationScreenTest::SetUp();
    state().serviceBaseUrl = server.baseUrl();
  }
  // Adds a stem with everything a report needs: two notes with contours, audio, a channel and the
  // selection. A second call adds another stem and selects that one.
  void xrayStem(const QString& key) {
    Json n{{"start_time", 0.0}, {"end_time", 1.0}, {"actual_midi", 60.1}, {"contour", {4, 6}}};
    Json m{{"start_time", 1.0}, {"end_time", 2.0}, {"actual_midi", 62.3}, {"contour", {28, 32}}};
    change([&] {
      state().allStemsNotes.insertOrAssign(key, Json::array({n, m}));
      state().stemAudioBuffers.insertOrAssign(key, test::sineWav(1));
      // Channels are appended, so the order of calls is the order in the workspace, and their
      // labels are upper-case.
      state().channels.push_back(AudioChannel{key, key.toUpper(), key, key});
      state().selectedStem = key;
    });
  }
  // The base class's TearDown removes the screen before this server is destroyed.
  test::LocalHttpServer server;
};

TEST_F(ForensicScreenTest, AiButtonOpensTheReport) {
  xrayStem("vocals");
  QToolButton* ai = screen->control("Detect AI Synthetic Vocals (experimental)");
  // Checked first, since a click on a disabled button would do nothing and the wait below would
  // only time out.
  ASSERT_TRUE(ai->isEnabled());
  // Queued before the click; otherwise the request would get the fallback's empty object.
  server.responses.push_back(
      {200, QByteArray::fromStdString(report(64.0, Json::array({event(0.5, "grid_lock")})).dump()), {}, 0});
  QTest::mouseClick(ai, Qt::LeftButton);
  // The wait keeps the event loop running, and the server in this same thread needs that to
  // answer.
  auto* dialog = qobject_cast<AiForensicsDialog*>(test::waitForWindow("aiForensicsDialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->score(), 64.0);
  EXPECT_TRUE(state().aiDetectionResult.has_value());
  dialog->close();
}

TEST_F(ForensicScreenTest, ScorecardFromTheMenuWithoutAStemQuestion) {
  // Emits the signal directly, so the menu's preparation runs without the menu opening and
  // blocking the test.
  QMetaObject::invokeMethod(screen->mainMenu(), "aboutToShow");
  screen->menuEntry("show_scorecard")->trigger();
  EXPECT_EQ(screen->notices()->text(), "No X-Ray data to analyze. Please process a stem with X-Ray first.");
  xrayStem("vocals");
  // With a single analysed stem there is nothing to choose, so the card opens without a question.
  screen->menuEntry("show_scorecard")->trigger();
  auto* card = qobject_cast<PerformanceScorecardDialog*>(test::waitForWindow("scorecardDialog"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->score().noteCount, 2);
  card->close();
}

TEST_F(ForensicScreenTest, CompareToolOpensTheChooserOnlyWithTwoTakes) {
  xrayStem("vocals");
  QToolButton* dual = screen->control("Dual X-Ray Comparison");
  QTest::mouseClick(dual, Qt::LeftButton);
  QApplication::processEvents();
  // One take isn't enough, so no dialog may appear.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  xrayStem("vocals2");
  QTest::mouseClick(dual, Qt::LeftButton);
  // The chooser may open in a later turn of the event loop, so it is polled for.
  ASSERT_TRUE(test::waitUntil([] {
    QWidget* d = QApplication::activeModalWidget();
    return d && d->objectName() == "compareStemsDialog";
  }));
  QTest::mouseClick(QApplication::activeModalWidget()->findChild<QPushButton*>("Cancel"), Qt::LeftButton);
  QApplication::processEvents();
  // Cancelling must not send anything to the service.
  EXPECT_TRUE(server.requests.empty());
}

TEST_F(ForensicScreenTest, CompareToolProposesTheSungTakesBeforeOtherTracksAndDrumsLast) {
  struct Case {
    std::vector<const char*> channels;  // in the workspace's order
    const char* source;
    const char* target;
  };
  // In the first case both sung takes move ahead of the bass and drums. In the second the bass is
  // preferred to the kick, although the kick comes earlier. Without a sung take, the piano keeps
  // its first place and the bass passes the drums.
  const Case cases[] = {
      {{"drums", "bass", "vocals", "vocals2"}, "VOCALS", "VOCALS2"},
      {{"drums", "kick", "vocals", "bass"}, "VOCALS", "BASS"},
      {{"piano", "drums", "bass"}, "PIANO", "BASS"},
  };
  QToolButton* dual = screen->control("Dual X-Ray Comparison");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels.front());
    // Only the channel list is emptied; notes and audio of earlier cases stay in the state until
    // the same key is added again.
    change([&] { state().channels.clear(); });
    for (const char* key : c.channels) xrayStem(QString::fromLatin1(key));
    QTest::mouseClick(dual, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([] {
      QWidget* d = QApplication::activeModalWidget();
      return d && d->objectName() == "compareStemsDialog";
    }));
    QWidget* dialog = QApplication::activeModalWidget();
    EXPECT_EQ(dialog->findChild<QComboBox*>("sourceTrack")->currentText(), c.source);
    EXPECT_EQ(dialog->findChild<QComboBox*>("targetTrack")->currentText(), c.target);
    // The dialog has to be gone before the next case, whose wait would otherwise find this one.
    QTest::mouseClick(dialog->findChild<QPushButton*>("Cancel"), Qt::LeftButton);
    QApplication::processEvents();
  }
}

}  // namespace
