// The timeline's painters measured on pictures: each paints into a QImage and
// the tests probe pixels against colours blended by hand.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QFontMetricsF>
#include <QRegion>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <numbers>

#include "ui/timeline/band_painting.h"
#include "ui/timeline/display_notes.h"
#include "ui/timeline/paint_support.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"
#include "ui/timeline/pitch_color_key_dialog.h"
#include "ui/timeline/prefaulted_arena.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

const QColor kCanvas{0x30, 0x40, 0x50};  // opaque, so every probe is an opaque blend

// Source-over of `top` on the opaque `bottom`.
QColor over(const QColor& bottom, const QColor& top) {
  // The bottom's alpha is ignored and the result is opaque. Rounding happens once per channel,
  // after the blend: white at alpha 51 (0.2) over the canvas red of 48 gives 51 + 38.4 = 89.4, so
  // 89.
  const double a = top.alphaF();
  auto mix = [a](int b, int t) { return static_cast<int>(std::lround(t * a + b * (1.0 - a))); };
  return QColor(mix(bottom.red(), top.red()), mix(bottom.green(), top.green()), mix(bottom.blue(), top.blue()));
}

::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 3) {
  // The distance is the largest single channel difference, not the sum, so a tolerance of 3 allows
  // each channel to be off by 3 at the same time.
  const int d = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                          std::abs(actual.blue() - expected.blue())});
  // A pixel that is not fully opaque fails whatever its colour. Painting onto the opaque canvas
  // must leave it opaque, so a lost alpha is reported here as a mismatch.
  if (d <= tolerance && actual.alpha() == 255) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << actual.name(QColor::HexArgb).toStdString() << ", expected "
                                       << expected.name(QColor::HexArgb).toStdString();
}

// The size is given in logical pixels and rounded up to whole device pixels, so a fractional ratio
// still covers the last logical column and row: 41 px at 1.5 becomes 62 device pixels.
QImage blank(QSize logical, double dpr = 1.0) {
  QImage img(
      QSize(static_cast<int>(std::ceil(logical.width() * dpr)), static_cast<int>(std::ceil(logical.height() * dpr))),
      QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(kCanvas);
  return img;
}

template <typename P>
QImage render(const P& painterValue, QSize logical, double dpr = 1.0) {
  // The picture carries its device pixel ratio, so the painter under test works in logical
  // coordinates at each ratio and receives the logical size, not the image's own.
  QImage img = blank(logical, dpr);
  QPainter p(&img);
  painterValue.paint(p, logical);
  return img;
}

QColor at(const QImage& img, double x, double y) {
  const double dpr = img.devicePixelRatio();
  return img.pixelColor(static_cast<int>(std::floor(x * dpr)), static_cast<int>(std::floor(y * dpr)));
}

// Pixels in the logical rectangle whose every channel is below 60: label ink.
int darkPixels(const QImage& img, const QRectF& r) {
  // The bounds are truncated to device pixels and the right and bottom ends are exclusive. The
  // rectangle has to lie inside the image; one without height or width counts zero.
  const double dpr = img.devicePixelRatio();
  int count = 0;
  for (int y = static_cast<int>(r.top() * dpr); y < static_cast<int>(r.bottom() * dpr); ++y) {
    for (int x = static_cast<int>(r.left() * dpr); x < static_cast<int>(r.right() * dpr); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() < 60 && c.green() < 60 && c.blue() < 60) ++count;
    }
  }
  return count;
}

// Counts the pixels that differ from a background by more than 6 in some channel. The wider
// tolerance keeps slight blending differences from being counted as ink.
int pixelsUnlike(const QImage& img, const QRectF& r, const QColor& background) {
  const double dpr = img.devicePixelRatio();
  int count = 0;
  for (int y = static_cast<int>(r.top() * dpr); y < static_cast<int>(r.bottom() * dpr); ++y) {
    for (int x = static_cast<int>(r.left() * dpr); x < static_cast<int>(r.right() * dpr); ++x) {
      if (!near(img.pixelColor(x, y), background, 6)) ++count;
    }
  }
  return count;
}

DisplayNotesPtr notesOf(const Json& records) { return buildDisplayNotes(records); }

// A roll 8 s × 25 rows: 100 px per second, rows of `zoomY`, MIDI 48..72, no scrolling.
AdvancedPianoRollPainter roll(const Json& records, double zoomY = 10.0) {
  // The values the tests calculate with: a time t lies at x = 100 t, and with the default rows of
  // 10 px MIDI 72 starts at y = 0 and MIDI 60 at y = 120. Tests that need another window or mode
  // change the returned painter before rendering it.
  AdvancedPianoRollPainter r;
  r.notes = notesOf(records);
  r.zoomX = 100.0;
  r.zoomY = zoomY;
  r.minMidi = 48;
  r.maxMidi = 72;
  r.viewportWidth = 800.0;
  return r;
}

// Both ends of the pitch range have a row, hence the + 1: 48 to 72 is 25 rows, which is 250 px at
// 10 px a row.
QSize rollSize(const AdvancedPianoRollPainter& r) {
  return QSize(800, static_cast<int>((r.maxMidi - r.minMidi + 1) * r.zoomY));
}

// Accepts fractional pitches, because a note's body sits at its real pitch and not at the rounded
// row: 60 gives y = 125 and 61.12 gives 113.8 with rows of 10 px.
double rowCentre(const AdvancedPianoRollPainter& r, double pitch) {
  return (r.maxMidi - pitch) * r.zoomY + r.zoomY / 2.0;
}

}  // namespace

// ---------------------------------------------------------------- display notes

TEST(DisplayNotes, MissingKeysTakeTheRecordDefaultsAndIndicesStayAligned) {
  // The list covers an empty record, a value that is no object, wrong types for known keys, and
  // keys in an unusual order. None of them may drop out of the result, because other code
  // addresses notes by their index in the records.
  const Json records = Json::parse(R"([
    {},
    42,
    {"end_time": 3.0, "start_time": 2.0, "type": "drum_hit", "isMuted": true, "isDeleted": "yes"},
    {"start_time": 1.5, "type": "xray_line", "xray_cents": "12", "contour": [10, "x", 2.5, null]},
    {"actual_midi": 59.5, "semitone_shift": 1, "cents_shift": -50, "time_ratio": 2, "vibrato_scale": 0.5,
     "amplitude": 0.1, "xray_cents": -7}
  ])");
  const DisplayNotesPtr out = buildDisplayNotes(records);
  ASSERT_EQ(out->notes.size(), 5u);
  // An empty object and a bare number give the same note: zero length at 0 s, MIDI 60, full ratio
  // and vibrato, amplitude 0.8 and no contour.
  for (int i : {0, 1}) {
    const DisplayNote& n = out->notes[i];
    EXPECT_EQ(n.startSec, 0.0);
    EXPECT_EQ(n.endSec, 0.0);
    EXPECT_EQ(n.actualMidi, 60.0);
    EXPECT_EQ(n.timeRatio, 1.0);
    EXPECT_EQ(n.vibratoScale, 1.0);
    EXPECT_EQ(n.amplitude, 0.8);
    EXPECT_EQ(n.displayMidi, 60);
    EXPECT_EQ(n.kind, NoteKind::pitched);
    EXPECT_FALSE(n.xrayCents.has_value());
    EXPECT_EQ(n.contourCount, 0);
  }
  const DisplayNote& drum = out->notes[2];
  EXPECT_EQ(drum.kind, NoteKind::drumHit);
  EXPECT_EQ(drum.startSec, 2.0);
  EXPECT_EQ(drum.endSec, 3.0);  // the end read before the start is kept
  EXPECT_TRUE(drum.isMuted);
  EXPECT_FALSE(drum.isDeleted);  // not a boolean

  const DisplayNote& line = out->notes[3];
  EXPECT_EQ(line.kind, NoteKind::xrayLine);
  EXPECT_EQ(line.endSec, 1.5);  // no end: the start
  // The cents arrive as the string "12", which is not converted: a value of the wrong type counts
  // as absent, not as zero. The difference matters because zero would be a measured deviation.
  EXPECT_FALSE(line.xrayCents.has_value());
  ASSERT_EQ(line.contourCount, 4);
  // The notes share one pool of contour values, and each note holds the start and the length of
  // its own stretch. Entries that are not numbers become 0 but keep their place, so the four
  // entries stay four and the points after them do not shift in time.
  const std::vector<float> contour(out->contourCents.begin() + line.contourBegin,
                                   out->contourCents.begin() + line.contourBegin + line.contourCount);
  EXPECT_EQ(contour, (std::vector<float>{10.0f, 0.0f, 2.5f, 0.0f}));

  const DisplayNote& shifted = out->notes[4];
  EXPECT_EQ(shifted.displayMidi, 60);  // 59.5 + 1 − 0.5 = 60
  EXPECT_EQ(shifted.timeRatio, 2.0);
  EXPECT_EQ(shifted.vibratoScale, 0.5);
  EXPECT_EQ(shifted.amplitude, 0.1);
  EXPECT_EQ(shifted.xrayCents, -7.0);
}

// The row is the rounded sum of pitch, semitones and hundredths. 60 + 0.5 gives 60.5 and goes up
// to 61, 60 − 1 − 0.5 gives 58.5 and goes up to 59, and 0.4 − 1 gives −0.6, which becomes −1: rows
// below zero are not clamped.
TEST(DisplayNotes, DisplayedRowRoundsHalvesAwayFromZero) {
  const struct {
    double actual, semitones, cents;
    int display;
  } cases[] = {{60.5, 0, 0, 61}, {60.49, 0, 0, 60}, {60.0, 0, 50, 61}, {60.0, -1, -50, 59}, {0.4, -1, 0, -1}};
  for (const auto& c : cases) {
    const auto out = buildDisplayNotes(
        Json::array({Json{{"actual_midi", c.actual}, {"semitone_shift", c.semitones}, {"cents_shift", c.cents}}}));
    EXPECT_EQ(out->notes[0].displayMidi, c.display) << c.actual << " " << c.semitones << " " << c.cents;
  }
}

// A point without a time falls back to 0 s and one without a pitch to MIDI 60, and an entry that
// is no pair is kept as (0, 60). An object in place of the array gives an empty line and not a
// null pointer.
TEST(DisplayNotes, ContourLineReadsPairsWithDefaults) {
  const auto line = buildContourLine(Json::parse(R"([[1.5, 61.25], [2.0], [], "x"])"));
  ASSERT_EQ(line->size(), 4u);
  EXPECT_EQ((*line)[0], (ContourPoint{1.5, 61.25}));
  EXPECT_EQ((*line)[1], (ContourPoint{2.0, 60.0}));
  EXPECT_EQ((*line)[2], (ContourPoint{0.0, 60.0}));
  EXPECT_EQ((*line)[3], (ContourPoint{0.0, 60.0}));
  EXPECT_TRUE(buildContourLine(Json::object())->empty());
}

// The cases stand on both sides of the class limits: a deviation of 10 is still in tune, 11 and 25
// are moderate, 26 is off, and the sign does not matter. The deviation is measured from the
// rounded row, so 60.9 is C#4 less 10 cents and not C4 plus 90.
TEST(Tuning, DeviationClassAndLabel) {
  const struct {
    const char* record;
    int deviation;
    TuningClass cls;
    const char* label;
  } cases[] = {
      {R"({"actual_midi": 61.12})", 12, TuningClass::moderate, "C#4 +12¢"},
      {R"({"actual_midi": 60.9})", -10, TuningClass::inTune, "C#4 -10¢"},
      {R"({"actual_midi": 61.12, "xray_cents": 30})", 30, TuningClass::off, "C#4 +30¢"},
      {R"({"actual_midi": 60})", 0, TuningClass::inTune, "C4 ±0¢"},
      {R"({"actual_midi": 60.26})", 26, TuningClass::off, "C4 +26¢"},
      {R"({"actual_midi": 60.25})", 25, TuningClass::moderate, "C4 +25¢"},
      {R"({"actual_midi": 60.11})", 11, TuningClass::moderate, "C4 +11¢"},
      // Shifted by 2 semitones and 20 cents: the row and the deviation follow the shifted pitch.
      {R"({"actual_midi": 60, "semitone_shift": 2, "cents_shift": 20})", 20, TuningClass::moderate, "* D4 +20¢"},
      // X-Ray cents replace the fraction of actual_midi.
      {R"({"actual_midi": 54.4, "xray_cents": -5})", -5, TuningClass::inTune, "F#3 -5¢"},
  };
  for (const auto& c : cases) {
    // Each record is read through the real list builder, so the defaults for missing keys take
    // part. The label begins with an asterisk just in the case whose pitch was shifted.
    const DisplayNote n = buildDisplayNotes(Json::array({Json::parse(c.record)}))->notes[0];
    EXPECT_EQ(tuningDeviationCents(n), c.deviation) << c.record;
    EXPECT_EQ(tuningClassOf(tuningDeviationCents(n)), c.cls) << c.record;
    EXPECT_EQ(noteLabel(n), QString::fromUtf8(c.label)) << c.record;
  }
}

// Several notes can sound on one key, which shows a single colour. The worse class has to win
// whichever argument comes first, or the key's colour would depend on the order of the records.
TEST(Tuning, WorstClassWinsAndColours) {
  EXPECT_EQ(worseTuning(TuningClass::inTune, TuningClass::moderate), TuningClass::moderate);
  EXPECT_EQ(worseTuning(TuningClass::off, TuningClass::moderate), TuningClass::off);
  EXPECT_EQ(worseTuning(TuningClass::moderate, TuningClass::off), TuningClass::off);
  EXPECT_EQ(worseTuning(TuningClass::inTune, TuningClass::inTune), TuningClass::inTune);
  EXPECT_EQ(tuningColor(TuningClass::inTune), palette::kLightBlueAccent);
  EXPECT_EQ(tuningColor(TuningClass::moderate), palette::kAmberAccent);
  EXPECT_EQ(tuningColor(TuningClass::off), palette::kRedAccent);
}

// Octaves are numbered so that MIDI 60 is C4, which makes 0 the C of octave −1 and 127 a G9. Zero
// deviation gets a plus-minus sign, while other values carry their own sign.
TEST(Tuning, NoteNamesAndDeviationLabels) {
  const std::pair<int, const char*> names[] = {{60, "C4"}, {54, "F#3"}, {61, "C#4"},
                                               {0, "C-1"}, {127, "G9"}, {71, "B4"}};
  for (const auto& [midi, name] : names) EXPECT_EQ(midiNoteName(midi), QString::fromLatin1(name)) << midi;
  EXPECT_EQ(deviationLabel(12), QString::fromUtf8("+12¢"));
  EXPECT_EQ(deviationLabel(0), QString::fromUtf8("±0¢"));
  EXPECT_EQ(deviationLabel(-10), QString::fromUtf8("-10¢"));
}

// ---------------------------------------------------------------- the roll

struct BodyCase {
  const char* name;
  const char* record;  // a note from 1 s to 3 s
  bool xrayMode;
  bool active;
  QColor colour;  // blended over the row
};

class RollBodyColour : public ::testing::TestWithParam<BodyCase> {};

// The start and end are written into the record here, so the body covers x = 100 to 300 and the
// probe at 200 is its middle. Rows of 10 px are too low for a label, so the probe cannot land on
// text.
TEST_P(RollBodyColour, CentreOfTheBody) {
  const BodyCase& c = GetParam();
  Json record = Json::parse(c.record);
  record["start_time"] = 1.0;
  record["end_time"] = 3.0;
  AdvancedPianoRollPainter r = roll(Json::array({record}));
  r.isXrayMode = c.xrayMode;
  if (c.active) r.activeNoteIndex = 0;
  const QImage img = render(r, rollSize(r));
  // The probe follows the note's effective pitch, shifts included: 60.3 raised by 2 semitones is
  // drawn at 62.3, y = 102. Probing the unshifted row would hit the ghost of the dragged note
  // instead of its body.
  const DisplayNote& n = r.notes->notes[0];
  const double y = (r.maxMidi - n.effectivePitch()) * r.zoomY + r.zoomY / 2.0;
  const QColor row = at(img, 6.0, y);  // the same row, no note
  EXPECT_TRUE(near(at(img, 200.0, y), over(row, c.colour)));
}

// The cases that combine states fix which opacity wins: quiet (35) beats dragged (70), dragged
// beats X-Ray (40), and X-Ray beats muted (30). Colour is decided apart from opacity: muted notes
// are grey in every combination listed, the others take their tuning class. A new state needs a
// combined case here as well as one alone.
INSTANTIATE_TEST_SUITE_P(
    Classes, RollBodyColour,
    ::testing::Values(BodyCase{"inTune", R"({"actual_midi": 60.05})", false, false, palette::kLightBlueAccent},
                      BodyCase{"moderate", R"({"actual_midi": 61.12})", false, false, palette::kAmberAccent},
                      BodyCase{"off", R"({"actual_midi": 61.12, "xray_cents": 30})", false, false, palette::kRedAccent},
                      BodyCase{"muted", R"({"actual_midi": 61.12, "isMuted": true})", false, false,
                               palette::withOpacity(palette::kGrey, 30)},
                      BodyCase{"quiet", R"({"actual_midi": 60, "amplitude": 0.1})", false, false,
                               palette::withOpacity(palette::kLightBlueAccent, 35)},
                      BodyCase{"xray", R"({"actual_midi": 60})", true, false,
                               palette::withOpacity(palette::kLightBlueAccent, 40)},
                      BodyCase{"mutedQuietXray", R"({"actual_midi": 60, "isMuted": true, "amplitude": 0.1})", true,
                               false, palette::withOpacity(palette::kGrey, 35)},
                      BodyCase{"mutedLoudXray", R"({"actual_midi": 60, "isMuted": true})", true, false,
                               palette::withOpacity(palette::kGrey, 40)},
                      // Dragged two rows up: the ghost stays behind, the body is at 70 %.
                      BodyCase{"activeXray", R"({"actual_midi": 60.3, "semitone_shift": 2})", true, true,
                               palette::withOpacity(palette::kRedAccent, 70)},
                      BodyCase{"activeQuiet", R"({"actual_midi": 60, "semitone_shift": 2, "amplitude": 0.05})", false,
                               true, palette::withOpacity(palette::kLightBlueAccent, 35)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Roll, DraggedNoteLeavesAGhostAtItsStartingRow) {
  AdvancedPianoRollPainter r = roll(Json::parse(R"([{"start_time": 1, "end_time": 3, "actual_midi": 60,
                                                      "semitone_shift": 3}])"));
  // The ghost marks the shift at the start of the drag, not the unshifted pitch: 60 + 1 puts it on
  // row 61 while the body has moved to 63. A ghost drawn at 60 would fail the probe.
  r.activeNoteIndex = 0;
  r.dragStartSemitoneShift = 1;
  const QImage img = render(r, rollSize(r));
  const double ghostY = rowCentre(r, 61.0);
  EXPECT_TRUE(near(at(img, 200.0, ghostY), over(at(img, 6.0, ghostY), palette::withOpacity(palette::kWhite, 15))));
  // Not a ghost when nothing is dragged.
  r.activeNoteIndex.reset();
  // The same notes and the same drag start shift are rendered again. Without an active index the
  // starting shift has no effect, so row 61 must match the empty part of the row.
  const QImage still = render(r, rollSize(r));
  EXPECT_TRUE(near(at(still, 200.0, ghostY), at(still, 6.0, ghostY)));
}

TEST(Roll, EditedNoteHasAWhiteBorder) {
  // The body starts 15 % of a row below the row's top, which is 1.5 px here, so the probe at y =
  // 121.5 reads the pixel row that holds the upper border.
  const double top = (72 - 60) * 10.0 + 1.5;  // body top of MIDI 60 at zoomY 10
  auto edgeBrightness = [top](const char* record) {
    const AdvancedPianoRollPainter r = roll(Json::parse(record));
    const QImage img = render(r, rollSize(r));
    const QColor c = at(img, 200.0, top);
    return c.red() + c.green() + c.blue();
  };
  // Both at MIDI 60 and in tune; only the second is edited.
  const int plain = edgeBrightness(R"([{"start_time": 1, "end_time": 3, "actual_midi": 60}])");
  const int edited = edgeBrightness(R"([{"start_time": 1, "end_time": 3, "actual_midi": 61, "semitone_shift": -1}])");
  // The edited record reaches MIDI 60 as 61 − 1, so place, size and tuning colour are the same in
  // both pictures and the border makes the difference. The margin of 60 is on the sum of three
  // channels, 20 each on average.
  EXPECT_GT(edited, plain + 60);
}

// A label needs height and width together: rows of 20 px carry one on a note of 300 px, but not on
// notes of 15 or 20 px, and rows of 10 px carry none even on the long note.
TEST(Roll, LabelsAppearOnlyWhereTheyFit) {
  const struct {
    double zoomY;
    double seconds;
    bool labelled;
  } cases[] = {
      {20.0, 3.0, true},    // room to spare
      {10.0, 3.0, false},   // rows too low
      {20.0, 0.15, false},  // 15 px: free width 9
      {20.0, 0.2, false},   // fits only below 4.5 px
  };
  for (const auto& c : cases) {
    AdvancedPianoRollPainter r =
        roll(Json::array({Json{{"start_time", 1.0}, {"end_time", 1.0 + c.seconds}, {"actual_midi", 61.12}}}), c.zoomY);
    const QImage img = render(r, rollSize(r));
    // Inside the amber body, clear of its rounded corners.
    const double top = (r.maxMidi - 61.12) * r.zoomY + 0.15 * r.zoomY;
    // The probed box keeps 4 px from both ends of the body. For 3 s at 20 px a row the body's top
    // is at 217.6 + 3 = 220.6, so the box starts at y = 222 and is 292 px wide and 11 px high. The
    // amber body has a high red value, so dark pixels in the box can come from text.
    const int ink = darkPixels(img, QRectF(104.0, std::ceil(top) + 1.0, c.seconds * 100.0 - 8.0, 0.7 * r.zoomY - 3.0));
    EXPECT_EQ(ink > 5, c.labelled) << "zoomY " << c.zoomY << " seconds " << c.seconds << " ink " << ink;
  }
}

// A hit is drawn round for either of two reasons: the record says so, or the whole view shows
// drums. The second case has no type in its record and relies on the view.
TEST(Roll, DrumHitsAreCircles) {
  const struct {
    const char* record;
    bool drumsView;
    double amplitude;
  } cases[] = {
      {R"({"type": "drum_hit", "actual_midi": 60})", false, 1.0},
      {R"({"actual_midi": 60})", true, 1.0},
      {R"({"type": "drum_hit", "actual_midi": 60})", false, 0.5},
  };
  for (const auto& c : cases) {
    Json record = Json::parse(c.record);
    record["start_time"] = 1.0;
    record["end_time"] = 4.0;
    record["amplitude"] = c.amplitude;
    AdvancedPianoRollPainter r = roll(Json::array({record}), 20.0);
    r.isDrums = c.drumsView;
    const QImage img = render(r, rollSize(r));
    // The size follows the loudness: with rows of 20 px an amplitude of 1 gives a radius of 11 px,
    // and 0.5 gives 7 px. The opacity follows it too, 100 % and 65 %. The probe lies one radius
    // after the note's start, where the circle must have its full colour.
    const double radius = (0.15 + 0.4 * c.amplitude) * r.zoomY;
    const double y = rowCentre(r, 60.0);
    const QColor colour =
        palette::withOpacity(palette::kDeepOrangeAccent, std::clamp(0.3 + 0.7 * c.amplitude, 0.0, 1.0) * 100.0);
    const QColor row = at(img, 6.0, y);
    EXPECT_TRUE(near(at(img, 100.0 + radius, y), over(row, colour))) << c.record;
    // Nothing of a body past the circle.
    EXPECT_TRUE(near(at(img, 300.0, y), row)) << c.record;
  }
}

TEST(Roll, HiddenNotesAreNotDrawn) {
  for (const char* record : {R"({"actual_midi": 60, "isDeleted": true})", R"({"actual_midi": 0.4})"}) {
    Json note = Json::parse(record);
    note["start_time"] = 1.0;
    note["end_time"] = 3.0;
    AdvancedPianoRollPainter r = roll(Json::array({note}));
    // A pitch of 0.4 rounds to row 0. The range is extended down to it, so that the missing note
    // is the result of the rule for hidden notes and not of a row outside the picture.
    r.minMidi = 0;
    const QImage img = render(r, rollSize(r));
    const double y = rowCentre(r, roundHalfAway(NoteView(note).actualMidi()));
    EXPECT_TRUE(near(at(img, 200.0, y), at(img, 6.0, y))) << record;
  }
}

TEST(Roll, LaterNotesCoverEarlierOnes) {
  // The amber notes share a colour; the third must still land on top of the red one between them.
  const Json records = Json::parse(R"([
    {"start_time": 0.2, "end_time": 1.2, "actual_midi": 61.12},
    {"start_time": 2.0, "end_time": 3.0, "actual_midi": 61.12, "xray_cents": 40},
    {"start_time": 2.5, "end_time": 3.5, "actual_midi": 61.12},
    {"start_time": 4.0, "end_time": 5.0, "actual_midi": 61.12},
    {"start_time": 4.5, "end_time": 5.5, "actual_midi": 61.12, "xray_cents": 40}
  ])");
  const AdvancedPianoRollPainter r = roll(records);
  const QImage img = render(r, rollSize(r));
  const double y = rowCentre(r, 61.12);
  // The bodies cover 20 to 120, 200 to 300, 250 to 350, 400 to 500 and 450 to 550 px. The probes
  // at 280 and 480 lie in the overlaps and must show the later record; those at 220 and 420 show
  // the earlier one where it is alone. The X-Ray cents change a body's colour but not its height.
  EXPECT_TRUE(near(at(img, 70.0, y), palette::kAmberAccent));
  EXPECT_TRUE(near(at(img, 220.0, y), palette::kRedAccent));
  EXPECT_TRUE(near(at(img, 280.0, y), palette::kAmberAccent));
  EXPECT_TRUE(near(at(img, 420.0, y), palette::kAmberAccent));
  EXPECT_TRUE(near(at(img, 480.0, y), palette::kRedAccent));
}

// Contour values are cents relative to the note's pitch: zeros run through the middle of the body,
// and 100 lies one semitone, thus one row, higher. The second record is of the line type, which
// draws its contour and no body.
TEST(Roll, NoteContoursAreDrawnOverTheBodyInXrayMode) {
  const Json records = Json::parse(R"([
    {"start_time": 1, "end_time": 3, "actual_midi": 60, "contour": [0, 0, 0, 0, 0]},
    {"start_time": 4, "end_time": 6, "actual_midi": 60, "type": "xray_line", "contour": [100, 100, 100]}
  ])");
  AdvancedPianoRollPainter r = roll(records);
  r.isXrayMode = true;
  const QImage img = render(r, rollSize(r));
  const double y = rowCentre(r, 60.0);
  // The tolerance is 8 and not 3, because the probe reads a thin line that may be softened at its
  // edges.
  EXPECT_TRUE(near(at(img, 200.0, y), palette::kWhite, 8));
  // The X-Ray line note: no body, a faint line one semitone up.
  const double up = rowCentre(r, 61.0);
  // The reference colour is taken at x = 790 in the same row, beyond the end of both notes, so the
  // row's own shade is part of the expected blend.
  EXPECT_TRUE(near(at(img, 500.0, up), over(at(img, 790.0, up), palette::withOpacity(palette::kWhite, 30)), 8));
  EXPECT_TRUE(near(at(img, 500.0, y), at(img, 790.0, y)));
  // Outside X-Ray mode the contours stay hidden.
  r.isXrayMode = false;
  const QImage plain = render(r, rollSize(r));
  EXPECT_TRUE(near(at(plain, 200.0, y), palette::kLightBlueAccent));
}

// Two neighbouring points are joined when they are 0.04 s apart and left apart at 0.06 s, so a
// pause in the singing stays open. The last two cases have the short gap but no line at all: X-Ray
// mode must be on and the dual contour off.
TEST(Roll, XrayLineBreaksOnGapsOverFiftyMilliseconds) {
  const struct {
    double gapSec;
    bool xray, dual, joined;
  } cases[] = {
      {0.04, true, false, true}, {0.06, true, false, false}, {0.04, false, false, false}, {0.04, true, true, false}};
  for (const auto& c : cases) {
    AdvancedPianoRollPainter r = roll(Json::array());
    r.isXrayMode = c.xray;
    r.isDualContourActive = c.dual;
    r.continuousXray = buildContourLine(Json::array({Json::array({1.0, 60.0}), Json::array({1.0 + c.gapSec, 60.0})}));
    const QImage img = render(r, rollSize(r));
    const double y = rowCentre(r, 60.0);
    // The points lie at x = 100 and at 104 or 106, and the probe is halfway between, at 102 or
    // 103. Both points have the same pitch, so a joining line would pass exactly through the
    // probe.
    const QColor middle = at(img, 100.0 + c.gapSec * 50.0, y);
    const QColor line = over(at(img, 400.0, y), palette::withOpacity(palette::kTealAccent, 35));
    EXPECT_EQ(near(middle, line, 4), c.joined) << c.gapSec << " " << c.xray << " " << c.dual;
    if (!c.joined) {
      // Not matching the line's colour is not enough for the open cases: the pixel must be the
      // untouched row, or a line of another strength would go unnoticed.
      EXPECT_TRUE(near(middle, at(img, 400.0, y)));
    }
  }
}

TEST(Roll, NotesOutsideTheWindowAreSkipped) {
  AdvancedPianoRollPainter r = roll(Json::parse(R"([{"start_time": 1, "end_time": 2, "actual_midi": 60},
                                                     {"start_time": 5, "end_time": 6, "actual_midi": 60}])"));
  r.viewportWidth = 200.0;  // window ends at 250 px for notes, 300 px for the background
  const QImage img = render(r, rollSize(r));
  const double y = rowCentre(r, 60.0);
  EXPECT_TRUE(near(at(img, 150.0, y), palette::kLightBlueAccent));
  // The second note is inside the picture but outside the window, and not even the row background
  // is painted there: the canvas colour shows through. The painter limits its work by its own
  // scroll offset and width, not by the image.
  EXPECT_TRUE(near(at(img, 550.0, y), kCanvas));
  // Scrolled to it, the second note is drawn and the first is not.
  r.scrollOffset = 450.0;
  const QImage scrolled = render(r, rollSize(r));
  // The scroll offset chooses what is drawn but moves nothing: the note from 5 s stays at x = 500
  // to 600 in content coordinates. Shifting the picture is left to the caller, who translates the
  // painter by the same amount.
  EXPECT_TRUE(near(at(scrolled, 550.0, y), palette::kLightBlueAccent));
  EXPECT_TRUE(near(at(scrolled, 150.0, y), kCanvas));
}

TEST(Roll, CutRegionsAndTheDraggedCut) {
  AdvancedPianoRollPainter r = roll(Json::array());
  r.selectedCutRegions = {CutRegion{2.0, 3.0}};
  // The drag runs from right to left, so its start is greater than its current position. The band
  // must still cover 450 to 560, with the probe at 500 inside it.
  r.cutDragStartX = 560.0;
  r.cutDragCurrentX = 450.0;
  const QImage img = render(r, rollSize(r));
  const double y = rowCentre(r, 60.0);
  const QColor row = at(img, 100.0, y);
  const QColor cut = over(row, palette::withOpacity(palette::kRedAccent, 15));
  EXPECT_TRUE(near(at(img, 250.0, y), cut));
  // The edge lines lie on top of the region's own shading, so the expected colour is blended
  // twice: first 15 % red over the row, then 50 % red over that result.
  EXPECT_TRUE(near(at(img, 200.0, y), over(cut, palette::withOpacity(palette::kRedAccent, 50))));
  EXPECT_TRUE(near(at(img, 300.0, y), over(cut, palette::withOpacity(palette::kRedAccent, 50))));
  EXPECT_TRUE(near(at(img, 350.0, y), row));
  EXPECT_TRUE(near(at(img, 500.0, y), over(row, palette::withOpacity(palette::kWhite, 15))));
  // The band's outline: white on both ends.
  for (double x : {450.0, 560.0}) {
    const QColor edge = at(img, x, y);
    // Pure white would add up to 765. The limit of 600 leaves room for an outline that is softened
    // or partly transparent, yet stays far above the band's filling.
    EXPECT_GT(edge.red() + edge.green() + edge.blue(), 600) << x;
  }
  EXPECT_TRUE(near(at(img, 600.0, y), row));
}

TEST(Roll, BarLinesAreAGlowAndACore) {
  AdvancedPianoRollPainter r = roll(Json::array());
  r.barLines = {2.0, 9.6};  // the second beyond the window's 50 px margin
  r.viewportWidth = 900.0;
  const QImage img = render(r, QSize(1000, 250));
  // The bar at 2 s lies at x = 200. The glow is blended first and the core over it, so the centre
  // column holds both. The glow reaches the columns beside the core and has ended at 197. The bar
  // at 9.6 s would be at 960, and the window ends at 900 + 50.
  const double y = rowCentre(r, 60.0);
  const QColor row = at(img, 100.0, y);
  const QColor glow = over(row, palette::withOpacity(palette::kCyanAccent, 8));
  EXPECT_TRUE(near(at(img, 200.0, y), over(glow, palette::withOpacity(palette::kCyanAccent, 25)), 2));
  EXPECT_TRUE(near(at(img, 199.0, y), glow, 2));
  EXPECT_TRUE(near(at(img, 201.0, y), glow, 2));
  EXPECT_TRUE(near(at(img, 197.0, y), row, 1));
  EXPECT_TRUE(near(at(img, 960.0, y), row, 1));
}

TEST(Roll, OnePixelLinesStayCrispAtFractionalScale) {
  AdvancedPianoRollPainter r = roll(Json::array());
  r.barLines = {2.0};
  const QImage img = render(r, rollSize(r), 1.5);
  // Row 60 has its centre at logical 125, which is 187.5 in device pixels, so row 187 is read. The
  // test addresses device pixels directly because the logical probe could not tell the two columns
  // of the core apart.
  const int deviceY = static_cast<int>(rowCentre(r, 60.0) * 1.5);
  const QColor row = img.pixelColor(200, deviceY);
  const QColor glow = over(row, palette::withOpacity(palette::kCyanAccent, 8));
  const QColor core = over(glow, palette::withOpacity(palette::kCyanAccent, 25));
  // x = 200 logical is device 300: a core two device pixels wide, full strength, with glow only beside it.
  EXPECT_TRUE(near(img.pixelColor(299, deviceY), core, 2));
  EXPECT_TRUE(near(img.pixelColor(300, deviceY), core, 2));
  EXPECT_TRUE(near(img.pixelColor(298, deviceY), glow, 2));
  EXPECT_TRUE(near(img.pixelColor(301, deviceY), glow, 2));
  // The row lines are whole device pixels too: one full-strength line, no half-covered neighbours.
  const int lineY = static_cast<int>(std::round((72 - 60) * r.zoomY * 1.5));
  const QColor line = img.pixelColor(100, lineY);
  const QColor below = img.pixelColor(100, lineY + 2);
  EXPECT_TRUE(near(line, over(below, palette::withOpacity(palette::kWhite, 5)), 2));
  // Both pixels lie above the line in row 61 and must be identical. If the line were spread over
  // two device rows, the nearer one would be a little brighter, which is why no tolerance is
  // given.
  EXPECT_TRUE(near(img.pixelColor(100, lineY - 1), img.pixelColor(100, lineY - 3), 0));
}

// ---------------------------------------------------------------- the key column

struct KeysCase {
  // One row of the table below. The active index is empty when nothing is dragged, and the
  // expected colour may be translucent, since the test blends it over the canvas before comparing.
  const char* name;
  const char* records;
  double playhead;
  std::optional<int> active;
  bool drums;
  int midi;
  QColor expected;  // over the canvas
};

class KeyColumn : public ::testing::TestWithParam<KeysCase> {};

TEST_P(KeyColumn, KeyFill) {
  const KeysCase& c = GetParam();
  PianoKeysPainter k;
  k.minMidi = 48;
  k.maxMidi = 72;
  k.zoomY = 10.0;
  k.notes = notesOf(Json::parse(c.records));
  k.playheadTime = c.playhead;
  k.activeNoteIndex = c.active;
  k.isDrums = c.drums;
  const QImage img = render(k, QSize(30, 250));
  // The probe is 3 px from the left edge at the middle of the key's row: MIDI 61 is read at y =
  // 115. Names are drawn further to the right, so the key's fill is what gets read.
  EXPECT_TRUE(near(at(img, 3.0, (72 - c.midi) * 10.0 + 5.0), over(kCanvas, c.expected)));
}

// A note sounds until its start plus its stretched length: 1 s to 2 s with a ratio of 2 lasts to 3
// s and still lights its key at 2.9 s. The dragged note lights its key although the playhead is at
// 0. In the drum view notes light nothing, and the rows alternate between two greys by odd and
// even pitch.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyColumn,
    ::testing::Values(KeysCase{"sounding",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 61.12}])",
                               1.5,
                               {},
                               false,
                               61,
                               palette::kAmberAccent},
                      KeysCase{"stretchedStillSounding",
                               R"([{"start_time": 1, "end_time": 2, "time_ratio": 2, "actual_midi": 60}])",
                               2.9,
                               {},
                               false,
                               60,
                               palette::kLightBlueAccent},
                      KeysCase{"silentBlackKey",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 61}])",
                               2.5,
                               {},
                               false,
                               61,
                               palette::kBlack87},
                      KeysCase{"silentWhiteKey",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 60}])",
                               0.5,
                               {},
                               false,
                               60,
                               palette::kWhite},
                      KeysCase{"amberThenRed",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 61.12},
                     {"start_time": 1, "end_time": 2, "actual_midi": 61, "xray_cents": 40}])",
                               1.5,
                               {},
                               false,
                               61,
                               palette::kRedAccent},
                      KeysCase{"redThenAmber",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 61, "xray_cents": 40},
                     {"start_time": 1, "end_time": 2, "actual_midi": 61.12}])",
                               1.5,
                               {},
                               false,
                               61,
                               palette::kRedAccent},
                      KeysCase{"activeLightsItsKey", R"([{"start_time": 5, "end_time": 6, "actual_midi": 64}])", 0.0, 0,
                               false, 64, palette::kLightBlueAccent},
                      KeysCase{"shiftedNoteLightsItsShownRow",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 60, "semitone_shift": 2}])",
                               1.5,
                               {},
                               false,
                               62,
                               palette::kLightBlueAccent},
                      KeysCase{"deletedStaysDark",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 60, "isDeleted": true}])",
                               1.5,
                               {},
                               false,
                               60,
                               palette::kWhite},
                      KeysCase{"drumsOdd",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 61}])",
                               1.5,
                               {},
                               true,
                               61,
                               palette::kGrey900},
                      KeysCase{"drumsEven",
                               R"([{"start_time": 1, "end_time": 2, "actual_midi": 60}])",
                               1.5,
                               {},
                               true,
                               60,
                               palette::kGrey850}),
    [](const auto& info) { return std::string(info.param.name); });

// A zoom of exactly 5 still shows names and 4.9 does not. In the drum view the zoom is not enough:
// row 37 stays blank because it has no name.
TEST(KeyColumnLabels, NamesOnlyFromZoomFiveAndDrumNames) {
  const struct {
    double zoomY;
    bool drums;
    int midi;
    bool labelled;
  } cases[] = {{10.0, false, 60, true},
               {5.0, false, 60, true},
               {4.9, false, 60, false},
               {10.0, true, 36, true},
               {10.0, true, 37, false}};
  for (const auto& c : cases) {
    PianoKeysPainter k;
    k.minMidi = 30;
    k.maxMidi = 72;
    k.zoomY = c.zoomY;
    k.isDrums = c.drums;
    // The range of 30 to 72 is 43 rows. The extra pixel covers the cut-off fraction: 43 rows of
    // 4.9 px are 210.7 px, which would be truncated to 210.
    const QImage img = render(k, QSize(40, static_cast<int>(43 * c.zoomY) + 1));
    const double top = (72 - c.midi) * c.zoomY;
    // The right part of the row, above its bottom line.
    const QRectF labelArea(10.0, top + 1.0, 30.0, c.zoomY - 3.0);
    // The fill is read from column 1, left of the area searched for text, so the comparison works
    // for white keys and for the greys of the drum view alike.
    const QColor fill = at(img, 1.0, top + c.zoomY / 2.0);
    EXPECT_EQ(pixelsUnlike(img, labelArea, fill) > 3, c.labelled) << c.zoomY << " " << c.drums << " " << c.midi;
  }
  EXPECT_EQ(drumRowLabel(36), QStringLiteral("KICK"));
  EXPECT_EQ(drumRowLabel(42), QStringLiteral("CH HAT"));
  EXPECT_EQ(drumRowLabel(46), QStringLiteral("OH HAT"));
  EXPECT_EQ(drumRowLabel(50), QStringLiteral("TOM"));
  EXPECT_EQ(drumRowLabel(57), QStringLiteral("CRASH"));
  EXPECT_EQ(drumRowLabel(59), QStringLiteral("RIDE"));
  EXPECT_TRUE(drumRowLabel(60).isEmpty());
}

TEST(KeyColumnLabels, WhiteKeysHaveABottomLine) {
  PianoKeysPainter k;
  k.minMidi = 48;
  k.maxMidi = 72;
  k.zoomY = 10.0;
  const QImage img = render(k, QSize(30, 250));
  const double bottom = (72 - 60) * 10.0 + 9.5;  // C4's last pixel row
  EXPECT_TRUE(near(at(img, 3.0, bottom), palette::kGrey400));
  EXPECT_TRUE(near(at(img, 3.0, bottom - 1.0), palette::kWhite));
}

// ---------------------------------------------------------------- the ruler

TEST(Ruler, TickStepsAndLabels) {
  // The step between ticks grows as the zoom falls: 1 s from 80 px a second, 5 s below that, 10 s
  // below 30. A tall tick comes at each fifth step, so at 5 s for the zoom of 80 and at 25 s for
  // 79. Labels follow another rule: with steps of 1 s the tick at 1 s has none, while with the
  // larger steps a short tick has one too.
  const struct {
    double zoomX;
    double t;
    bool tick, major, labelled;
  } cases[] = {
      {80.0, 1.0, true, false, false}, {80.0, 5.0, true, true, true},  {79.0, 1.0, false, false, false},
      {79.0, 5.0, true, false, true},  {79.0, 25.0, true, true, true}, {29.0, 5.0, false, false, false},
      {29.0, 10.0, true, false, true},
  };
  for (const auto& c : cases) {
    RulerGridPainter ruler;
    ruler.zoomX = c.zoomX;
    ruler.songDuration = 40.0;
    const int h = 50;
    const QImage img = render(ruler, QSize(static_cast<int>(41 * c.zoomX), h));
    const double x = c.t * c.zoomX;
    const QColor tick = over(kCanvas, palette::withOpacity(palette::kWhite, 30));
    // Short and tall ticks both reach the bottom, so 3 px above it answers whether there is a
    // tick. The next probe, 14 px above the bottom, is passed by the tall ones alone.
    EXPECT_EQ(near(at(img, x, h - 3.0), tick, 2), c.tick) << c.zoomX << " " << c.t;
    EXPECT_EQ(near(at(img, x, h - 14.0), tick, 2), c.major) << c.zoomX << " " << c.t;
    // The label is looked for 4 to 24 px to the right of the tick and 15 to 27 px below the top,
    // which keeps the tick itself out of the count.
    EXPECT_EQ(pixelsUnlike(img, QRectF(x + 4.0, h - 35.0, 20.0, 12.0), kCanvas) > 5, c.labelled)
        << c.zoomX << " " << c.t;
  }
  EXPECT_EQ(rulerTickStep(80.0), 1.0);
  EXPECT_EQ(rulerTickStep(30.0), 5.0);
  EXPECT_EQ(rulerTickStep(29.9), 10.0);
  EXPECT_EQ(rulerTimeLabel(65.0), QStringLiteral("01:05"));
  // The seconds are rounded before they are split into minutes and seconds. Splitting first would
  // turn 59.5 s into "00:60".
  EXPECT_EQ(rulerTimeLabel(59.5), QStringLiteral("01:00"));
}

TEST(Ruler, BarMarkersReadTheTempoAtExactlyTheirTime) {
  // A 4/4 song was labelled "[4/8]": the beats the analysis counts are quarter notes.
  const std::vector<TempoRecord> map = {{0.0, 90.0, 3.0}, {4.0, 98.5, 7.9}, {6.0000001, 140.0, 5.0}};
  EXPECT_EQ(barMarkerLabel(1, 0.0, &map), QStringLiteral("B1 [3/4] 90.0"));
  // The beat count is cut down to a whole number, so 7.9 beats give 7 and not 8, while the tempo
  // keeps one decimal.
  EXPECT_EQ(barMarkerLabel(3, 4.0, &map), QStringLiteral("B3 [7/4] 98.5"));
  // The nearest record is at 6.0000001 s, which is not equal to 6.0, so it is passed over and the
  // default of 4 beats at 120 is used. The record from 4 s does not carry on either: a bar without
  // a record of its own gets the default, the same as with no map at all.
  EXPECT_EQ(barMarkerLabel(4, 6.0, &map), QStringLiteral("B4 [4/4] 120.0"));
  EXPECT_EQ(barMarkerLabel(2, 2.0, nullptr), QStringLiteral("B2 [4/4] 120.0"));

  RulerGridPainter ruler;
  ruler.zoomX = 50.0;
  // The picture is 10 s wide. The bars at −1 s and 40 s lie outside it on either side, and
  // painting has to cope with both, while the one at 2 s appears at x = 100.
  ruler.barLines = std::make_shared<const std::vector<double>>(std::vector<double>{-1.0, 2.0, 40.0});
  const QImage img = render(ruler, QSize(500, 50));
  EXPECT_TRUE(near(at(img, 100.0, 45.0), palette::kCyanAccent, 2));
  EXPECT_GT(pixelsUnlike(img, QRectF(103.0, 28.0, 60.0, 12.0), kCanvas), 10);
  EXPECT_TRUE(near(at(img, 100.0, 30.0), kCanvas, 0));  // the line is 12 px high
}

// ---------------------------------------------------------------- the trim shading

TEST(Trim, ShadesOutsideTheTrimsWithAnOrangeEdge) {
  const QSize size(500, 40);
  GlobalTrimPainter none;
  const QImage untouched = render(none, size);
  // With the default trims the painter must not touch a single pixel, so whole images are compared
  // instead of probes.
  EXPECT_EQ(untouched, blank(size));

  GlobalTrimPainter trims;
  trims.trimStart = 2.0;
  trims.trimEnd = 8.0;
  // At 50 px a second the picture's 500 px are 10 s. The trims lie at x = 100 and 400. The start
  // edge is two pixels wide, columns 99 and 100, so it straddles the exact position.
  trims.zoomX = 50.0;
  const QImage img = render(trims, size);
  const QColor shade = over(kCanvas, palette::withOpacity(Qt::black, 65));
  EXPECT_TRUE(near(at(img, 50.0, 20.0), shade, 1));
  EXPECT_TRUE(near(at(img, 100.0, 20.0), palette::kOrangeAccent, 0));
  EXPECT_TRUE(near(at(img, 99.0, 20.0), palette::kOrangeAccent, 0));
  EXPECT_TRUE(near(at(img, 250.0, 20.0), kCanvas, 0));
  EXPECT_TRUE(near(at(img, 400.0, 20.0), palette::kOrangeAccent, 0));
  EXPECT_TRUE(near(at(img, 450.0, 20.0), shade, 1));

  trims.trimEnd = 10.0;  // the song's end: nothing to shade
  EXPECT_TRUE(near(at(render(trims, size), 450.0, 20.0), kCanvas, 0));
}

// ---------------------------------------------------------------- repaint decisions

template <typename P>
void expectRepaintTable(const P& base, const std::vector<std::pair<const char*, std::function<void(P&)>>>& changes) {
  // A painter compared with an unchanged copy of itself must not ask for a repaint; without this
  // check a function that always says yes would pass the rest of the table.
  EXPECT_FALSE(P(base).shouldRepaint(base));
  for (const auto& [name, change] : changes) {
    // Each entry starts again from the base and changes one field, so a field missing from the
    // comparison is reported by name. A new field that affects the picture needs an entry here and
    // a value that differs from the base.
    P changed = base;
    change(changed);
    EXPECT_TRUE(changed.shouldRepaint(base)) << name;
  }
}

TEST(ShouldRepaint, Roll) {
  AdvancedPianoRollPainter base = roll(Json::parse(R"([{"actual_midi": 60}])"));
  base.continuousXray = buildContourLine(Json::array());
  using R = AdvancedPianoRollPainter;
  // The entries for notes and contour build lists with the same content as the base and still
  // expect a repaint. The comparison goes by the list's identity: an edit makes a new list, and
  // holding the same pointer means that nothing changed. Editing a shared list in place would
  // therefore go unseen.
  expectRepaintTable<R>(base, {{"zoomX", [](R& p) { p.zoomX = 60; }},
                               {"zoomY", [](R& p) { p.zoomY = 9; }},
                               {"scroll", [](R& p) { p.scrollOffset = 1; }},
                               {"viewport", [](R& p) { p.viewportWidth = 900; }},
                               {"active", [](R& p) { p.activeNoteIndex = 0; }},
                               {"xray", [](R& p) { p.isXrayMode = true; }},
                               {"drums", [](R& p) { p.isDrums = true; }},
                               {"cutStart", [](R& p) { p.cutDragStartX = 3; }},
                               {"cutEnd", [](R& p) { p.cutDragCurrentX = 3; }},
                               {"notes", [](R& p) { p.notes = notesOf(Json::parse(R"([{"actual_midi": 60}])")); }},
                               {"contour", [](R& p) { p.continuousXray = buildContourLine(Json::array()); }},
                               {"cuts",
                                [](R& p) {
                                  p.selectedCutRegions = {CutRegion{1, 2}};
                                }},
                               {"bars", [](R& p) { p.barLines = {2.0}; }},
                               {"dual", [](R& p) { p.isDualContourActive = true; }},
                               {"minMidi", [](R& p) { p.minMidi = 40; }},
                               {"maxMidi", [](R& p) { p.maxMidi = 80; }},
                               {"dragStart", [](R& p) { p.dragStartSemitoneShift = 1; }}});
}

TEST(ShouldRepaint, KeysRulerAndTrim) {
  using K = PianoKeysPainter;
  K keys;
  keys.notes = notesOf(Json::array());
  expectRepaintTable<K>(keys, {{"playhead", [](K& p) { p.playheadTime = 1; }},
                               {"active", [](K& p) { p.activeNoteIndex = 2; }},
                               {"notes", [](K& p) { p.notes = notesOf(Json::array()); }},
                               {"zoomY", [](K& p) { p.zoomY = 12; }},
                               {"minMidi", [](K& p) { p.minMidi = 30; }},
                               {"maxMidi", [](K& p) { p.maxMidi = 90; }},
                               {"drums", [](K& p) { p.isDrums = true; }}});
  using G = RulerGridPainter;
  G ruler;
  // The bar lines and the tempo map are replaced by newly made empty lists. They draw nothing, yet
  // they must count as a change, because identity is compared here too.
  expectRepaintTable<G>(ruler,
                        {{"zoomX", [](G& p) { p.zoomX = 10; }},
                         {"duration", [](G& p) { p.songDuration = 10; }},
                         {"bars", [](G& p) { p.barLines = std::make_shared<const std::vector<double>>(); }},
                         {"tempo", [](G& p) { p.tempoMap = std::make_shared<const std::vector<TempoRecord>>(); }}});
  using T = GlobalTrimPainter;
  expectRepaintTable<T>(T{}, {{"start", [](T& p) { p.trimStart = 1; }},
                              {"end", [](T& p) { p.trimEnd = 20; }},
                              {"zoomX", [](T& p) { p.zoomX = 20; }}});
}

// ---------------------------------------------------------------- the colour key

TEST(PitchColorKey, ListsEveryMeaningAndCloses) {
  PitchColorKeyDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Timeline Color Key"));
  EXPECT_FALSE(dialog.windowIcon().isNull());
  QStringList texts;
  // The texts are gathered from the labels themselves and compared as whole strings, so the layout
  // may change freely but a reworded line has to be changed here as well.
  for (auto* label : dialog.findChildren<QLabel*>()) texts << label->text();
  for (const char* expected :
       {"Perfect Tuning (≤ 10¢)", "Studio accurate pitch.", "Moderate Variance (11-25¢)", "Natural human drift.",
        "Poor Tuning (> 25¢)", "Requires pitch correction.", "Grey Notes", "Muted notes.", "Faded / Transparent",
        "Quiet notes (Low Amplitude).", "* Asterisk / White Border", "User has manually edited this note."}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
  }
  const auto buttons = dialog.findChildren<QPushButton*>();
  // The index below relies on there being one button. The modal test further down also clicks the
  // first button it finds.
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("Close"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  // Closing by the button counts as accepting the dialog, so the result is checked as well as the
  // visibility: hiding the window alone would not set it.
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(PitchColorKey, ShownModallyUntilClosed) {
  bool sawModal = false;
  // The timer has to be started before the dialog is shown. The call that shows it does not return
  // until the dialog is closed, and it runs an event loop of its own meanwhile; the timer fires
  // inside that loop, finds the modal window and clicks it away.
  QTimer::singleShot(0, [&sawModal] {
    auto* open = qobject_cast<PitchColorKeyDialog*>(QApplication::activeModalWidget());
    sawModal = open != nullptr;
    if (open) open->findChild<QPushButton*>()->click();
  });
  showPitchColorKeyDialog(nullptr);
  // The flag is set in the callback, so it is true here just when the dialog was the active modal
  // window while the call was still running.
  EXPECT_TRUE(sawModal);
}

namespace {

// The alpha a sprite put down, summed, and at one device pixel.
struct Coverage {
  // Counted in whole pixels: a fully covered pixel adds 1 and a half covered one 0.5. A stroke 100
  // px long and 4 px wide comes to roughly 400.
  double total = 0.0;
  QImage image;
};

// Draws one line in white, 4 px wide, with either of the sprite's two stroke methods. The sprite's
// area is opened first, then the line is put into it, and then it is copied to an empty image of
// the same size, so what is measured is what the stroke itself put down.
Coverage strokeOnce(bool monotonic, const std::vector<QPointF>& line) {
  paint::ShapeSprite sprite;
  sprite.begin(0, 0, 120, 60);
  if (monotonic) {
    sprite.strokeMonotonicPolyline(line.data(), static_cast<int>(line.size()), 4.0, Qt::white);
  } else {
    sprite.strokePolyline(line.data(), static_cast<int>(line.size()), 4.0, Qt::white);
  }
  Coverage c;
  c.image = QImage(120, 60, QImage::Format_ARGB32_Premultiplied);
  c.image.fill(Qt::transparent);
  QPainter p(&c.image);
  sprite.drawTo(p);
  // Painting is ended before the pixels are read, so the image is complete and no longer has a
  // painter on it.
  p.end();
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 120; ++x) c.total += qAlpha(c.image.pixel(x, y)) / 255.0;
  return c;
}

}  // namespace

TEST(ContourStroke, ColumnSweepDrawsWhatTheGeneralStrokeDraws) {
  struct Case {
    const char* name;
    std::vector<QPointF> line;
  };
  std::vector<QPointF> vibrato, flat, fewPoints;
  // One point per pixel column from x = 10 to 110, swinging 8 px around y = 30 with a period of
  // about 38 px. This is the shape the column method is meant for: x never goes back.
  for (int j = 0; j <= 100; ++j) vibrato.emplace_back(10 + j, 30 + 8 * std::sin(j / 6.0));
  flat = {{10, 20.5}, {110, 20.5}};
  fewPoints = {{20, 40}, {21, 30}, {23, 35}};  // steeper than the pen in places
  for (const Case& c : {Case{"vibrato", vibrato}, Case{"flat", flat}, Case{"narrow", fewPoints}}) {
    const Coverage swept = strokeOnce(true, c.line);
    const Coverage general = strokeOnce(false, c.line);
    // The two methods may soften edges differently, so the covered area has to agree within 15 %
    // and not pixel by pixel.
    EXPECT_NEAR(swept.total, general.total, 0.15 * general.total) << c.name;
    for (const QPointF& p : c.line) {
      const QPoint px(static_cast<int>(p.x()), static_cast<int>(p.y()));
      if (px.x() < 0 || px.x() >= 120) continue;
      // The line passes through its own points, so with a pen of 4 px the pixel holding each point
      // must be fully covered by the column method, also at steep places where a sweep by columns
      // could leave gaps.
      EXPECT_EQ(qAlpha(swept.image.pixel(px)), 255) << c.name << " at " << px.x() << "," << px.y();
    }
  }
  // A line that turns back in x is left to the general stroke.
  const std::vector<QPointF> back = {{50, 10}, {40, 30}, {60, 50}};
  // From 50 the line goes back to 40 and then on to 60, so some columns are crossed twice. The
  // equal totals show that the column method hands such a line over instead of drawing part of it.
  EXPECT_DOUBLE_EQ(strokeOnce(true, back).total, strokeOnce(false, back).total);
}

namespace {

double alphaSum(const QImage& img) {
  double total = 0.0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) total += qAlpha(img.pixel(x, y)) / 255.0;
  return total;
}

// A rounded body filled through a sprite copied onto a transparent image, or
// drawn straight into it.
QImage filledBody(const QRectF& body, double radius, bool direct, const QRect& clip = QRect()) {
  QImage img(80, 60, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  // The clip is set before the sprite is offered the painter, so that direct drawing can take it
  // into account from the start.
  if (!clip.isNull()) p.setClipRect(clip);
  paint::ShapeSprite sprite;
  // The sprite is asked to draw directly just in the direct case, and there it has to agree. The
  // other case leaves the sprite without a target, so its pixels reach the image through the copy
  // in drawTo. The order is the same for both: offer the painter, begin, fill, draw, detach.
  EXPECT_EQ(direct ? sprite.drawDirectlyInto(p) : false, direct);
  sprite.begin(0, 0, 80, 60);
  // The fill is not opaque, so an area that was filled twice would come out denser and raise the
  // sum, which an opaque fill would hide.
  sprite.fillRoundedRect(body, radius, QColor(255, 255, 255, 200));
  sprite.drawTo(p);
  sprite.detachTarget();
  return img;
}

}  // namespace

TEST(RoundedBody, CoverageAddsUpToTheAreaAtAnySizeAndOffset) {
  const struct {
    QRectF body;
    double radius;
  } cases[] = {
      {{10.0, 10.0, 40.0, 20.0}, 3.0},   // whole pixels
      {{10.3, 10.6, 40.5, 19.7}, 3.0},   // fractional edges
      {{10.5, 10.5, 2.0, 20.0}, 3.0},    // narrower than its radius: short notes at high zoom-out
      {{10.25, 12.75, 1.5, 30.0}, 0.5},  // tall and narrow
      {{5.0, 20.4, 60.0, 1.2}, 3.0},     // a sliver: no fully covered row
      {{20.1, 20.1, 0.6, 0.6}, 3.0},     // under a pixel each way
      {{3.7, 8.2, 50.0, 40.0}, 10.0},    // big corners
      {{70.0, 50.0, 30.0, 30.0}, 3.0},   // mostly outside the sprite
  };
  for (const auto& c : cases) {
    const QRectF visible = c.body.intersected(QRectF(0, 0, 80, 60));
    // The radius cannot exceed half the shorter side: a body 2 px wide asks for 3 and gets 1,
    // which makes its ends half circles.
    const double r = std::min({c.radius, c.body.width() / 2.0, c.body.height() / 2.0});
    // The corners' cut-off: a square of r² less a quarter disc, four times (all within the sprite here, or none).
    const double corners = c.body == visible ? (4.0 - std::numbers::pi) * r * r : 0.0;
    const double area = visible.width() * visible.height() - corners;
    // Dividing by the fill's own opacity turns the alpha sum back into an area in pixels. The
    // first body should come to 800 less 7.7 for its corners, about 792.
    const double total = alphaSum(filledBody(c.body, c.radius, false)) / (200.0 / 255.0);
    // The slack is 3 % plus a fixed 0.6, since a body smaller than a pixel has hardly any area to
    // take a percentage of. It also covers the last body, which shows 10 by 10 px and one rounded
    // corner: the corner takes off about 1.9 and the slack is 3.6.
    EXPECT_NEAR(total, area, 0.03 * area + 0.6)
        << c.body.x() << "," << c.body.y() << " " << c.body.width() << "x" << c.body.height();
  }
}

TEST(RoundedBody, DrawingStraightIntoTheImageMatchesTheCopiedSprite) {
  const QRectF body(10.3, 10.6, 40.5, 19.7);
  const QImage copied = filledBody(body, 3.0, false);
  EXPECT_EQ(filledBody(body, 3.0, true), copied);
  // A clip rectangle keeps direct drawing inside it, as it keeps the copy.
  const QRect clip(20, 0, 15, 25);
  // The clip covers x = 20 to 34 and y = 0 to 24, while the body reaches from 10.3 to 50.8 and
  // from 10.6 to 30.3. It cuts the body on the left, right and bottom, so writing past any of
  // these sides would be found.
  const QImage clipped = filledBody(body, 3.0, true, clip);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) {
      const QRgb expected = clip.contains(x, y) ? copied.pixel(x, y) : 0u;
      ASSERT_EQ(clipped.pixel(x, y), expected) << x << "," << y;
    }
  }
}

TEST(RoundedBody, PaintersThatCannotTakeDirectPixelsGetTheCopy) {
  const struct {
    const char* name;
    std::function<void(QPainter&)> setUp;
    QImage::Format format;
  } cases[] = {
      {"plain", [](QPainter&) {}, QImage::Format_ARGB32_Premultiplied},
      {"scaled", [](QPainter& p) { p.scale(2.0, 2.0); }, QImage::Format_ARGB32_Premultiplied},
      {"half opacity", [](QPainter& p) { p.setOpacity(0.5); }, QImage::Format_ARGB32_Premultiplied},
      {"other blend", [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Plus); },
       QImage::Format_ARGB32_Premultiplied},
      {"two-rect clip", [](QPainter& p) { p.setClipRegion(QRegion(0, 0, 10, 10).united(QRegion(20, 20, 10, 10))); },
       QImage::Format_ARGB32_Premultiplied},
      {"straight alpha", [](QPainter&) {}, QImage::Format_ARGB32},
  };
  for (const auto& c : cases) {
    QImage img(40, 40, c.format);
    img.fill(Qt::transparent);
    QPainter p(&img);
    c.setUp(p);
    paint::ShapeSprite sprite;
    // Direct drawing is accepted just for the plain painter. The refused ones ask for something
    // that writing pixels straight into the image would not give: a scale, an opacity, another
    // blend, a clip of several rectangles, or an image whose colours are not premultiplied.
    EXPECT_EQ(sprite.drawDirectlyInto(p), std::string(c.name) == "plain") << c.name;
    // Detaching follows a refusal as well as an acceptance, so it has to work on a sprite that has
    // no target.
    sprite.detachTarget();
  }
}

// ---------------------------------------------------------------- grid scan lines and strip copies

namespace {

using GridFills = std::vector<paint::ScanlineGrid::Fill>;

// Rows of 7 px in three colours with a one-pixel line, over 40 px, and two translucent columns down them.
GridFills gridRows(double left, double right) {
  // Six rows of 7 px reach down to y = 42. Each row's fill is followed by its line over the
  // topmost pixel, so the order of the list matters: with the line first, the row would cover it.
  GridFills rows;
  for (int k = 0; k < 6; ++k) {
    const QColor colour =
        k % 3 == 0 ? QColor(0x12, 0x12, 0x16) : (k % 3 == 1 ? QColor(0x20, 0x1a, 0x18) : QColor(0x0a, 0x30, 0x0a));
    rows.push_back({QRectF(QPointF(left, 7.0 * k), QPointF(right, 7.0 * k + 7.0)), colour});
    rows.push_back({QRectF(QPointF(left, 7.0 * k), QPointF(right, 7.0 * k + 1.0)), QColor(0x40, 0x40, 0x44)});
  }
  return rows;
}
// The second column lies inside the first, so there the two blends must be stacked in the order of
// the list. The edges at quarters and halves fall between device pixels at some of the ratios and
// test how they are rounded.
GridFills gridColumns(double top, double bottom) {
  return {{QRectF(QPointF(10.5, top), QPointF(14.5, bottom)), QColor(0x00, 0xE5, 0xFF, 20)},
          {QRectF(QPointF(12.0, top), QPointF(13.0, bottom)), QColor(0x00, 0xE5, 0xFF, 64)},
          {QRectF(QPointF(30.25, top), QPointF(31.0, bottom)), QColor(0xFF, 0x52, 0x52, 128)}};
}

}  // namespace

TEST(ScanlineGrid, LaysDownWhatTheFillsWouldAndRefusesWhatItCannotCopy) {
  struct Case {
    const char* name;
    double dpr;
    std::function<void(QPainter&)> setUp;
    GridFills rows, columns;
    QImage::Format format;
    bool copies;
  };
  const auto plain = [](QPainter&) {};
  // The rows reach past both sides of the 50 px image, also after the shift of 3.3 px in the
  // scrolled case. That is what makes a scan line copyable: one colour per row from edge to edge,
  // with the columns running through the whole height of the rows.
  const GridFills rows = gridRows(-5.0, 60.0);
  const GridFills columns = gridColumns(0.0, 42.0);
  const Case cases[] = {
      {"plain", 1.0, plain, rows, columns, QImage::Format_ARGB32_Premultiplied, true},
      {"ratio 1.5", 1.5, plain, rows, columns, QImage::Format_ARGB32_Premultiplied, true},
      {"ratio 2, scrolled", 2.0, [](QPainter& p) { p.translate(-3.3, 0.0); }, rows, columns,
       QImage::Format_ARGB32_Premultiplied, true},
      {"opaque image, ratio 1.25", 1.25, plain, rows, columns, QImage::Format_RGB32, true},
      {"rectangular clip", 1.5, [](QPainter& p) { p.setClipRect(QRectF(2.0, 3.5, 30.0, 20.0)); }, rows, columns,
       QImage::Format_ARGB32_Premultiplied, true},
      {"rows end above the image's bottom, columns with them", 2.0, plain, rows, gridColumns(0.0, 42.0),
       QImage::Format_ARGB32_Premultiplied, true},
      {"a column below the rows", 1.0, plain, rows, gridColumns(0.0, 46.0), QImage::Format_ARGB32_Premultiplied, false},
      {"a column short of the rows", 1.0, plain, rows, gridColumns(7.0, 42.0), QImage::Format_ARGB32_Premultiplied,
       false},
      {"rows short of the clip's side", 1.0, plain, gridRows(5.0, 60.0), columns, QImage::Format_ARGB32_Premultiplied,
       false},
      {"two-rect clip", 1.0, [](QPainter& p) { p.setClipRegion(QRegion(0, 0, 20, 48).united(QRegion(20, 0, 30, 40))); },
       rows, columns, QImage::Format_ARGB32_Premultiplied, false},
      {"half opacity", 1.0, [](QPainter& p) { p.setOpacity(0.5); }, rows, columns, QImage::Format_ARGB32_Premultiplied,
       false},
      {"rotated", 1.0, [](QPainter& p) { p.rotate(90.0); }, rows, columns, QImage::Format_ARGB32_Premultiplied, false},
      {"straight alpha", 1.0, plain, rows, columns, QImage::Format_ARGB32, false},
  };
  for (const Case& c : cases) {
    // 50 × 48: the rows reach 42, the bottom rows stay as they were.
    auto canvas = [&] {
      QImage img(static_cast<int>(std::ceil(50 * c.dpr)), static_cast<int>(std::ceil(48 * c.dpr)), c.format);
      img.setDevicePixelRatio(c.dpr);
      img.fill(kCanvas);
      return img;
    };
    QImage filled = canvas();
    {
      QPainter p(&filled);
      c.setUp(p);
      // The reference is painted fill by fill: the opaque rows with Qt's own function, the
      // translucent columns with the banded one, which has its own test against Qt further down.
      for (const auto& f : c.rows) p.fillRect(f.rect, f.colour);
      for (const auto& f : c.columns) paint::fillRect(p, f.rect, f.colour);
    }
    // Plain copies, and the streaming stores a large image gets.
    for (const std::size_t streamFromBytes : {std::numeric_limits<std::size_t>::max(), std::size_t{0}}) {
      QImage copied = canvas();
      {
        QPainter p(&copied);
        c.setUp(p);
        // The grid is prepared after the clip, transform and opacity are set, since it decides
        // from the painter's state whether it can copy. An empty result is a refusal, and the
        // caller has to fill the rectangles itself.
        const auto grid = paint::ScanlineGrid::prepare(p, c.rows, c.columns);
        ASSERT_EQ(grid.has_value(), c.copies) << c.name;
        // The refused cases end here after the first round: the refusal does not depend on the way
        // of storing, and there is nothing to draw.
        if (!grid) break;
        grid->draw(streamFromBytes);
      }
      EXPECT_EQ(copied, filled) << c.name << (streamFromBytes == 0 ? " streamed" : "");
    }
  }
}

TEST(Roll, GridAndBarLinesLookTheSameWhetherCopiedOrFilled) {
  // A clip of several rectangles keeps the painter from the scan-line copy;
  // the picture must not change.
  for (double dpr : {1.0, 1.25, 1.5, 2.0}) {
    for (bool drums : {false, true}) {
      AdvancedPianoRollPainter r = roll(Json::array(), 9.7);
      r.isDrums = drums;
      // The scroll offset and the row height of 9.7 px are fractional on purpose for this
      // comparison: rows, bar lines and cut edges then fall between device pixels, where two ways
      // of painting could round differently.
      r.scrollOffset = 37.3;
      r.barLines = {0.5, 1.0, 2.75, 5.0};
      r.selectedCutRegions = {CutRegion{3.0, 3.5}};
      const QSize size(800, 250);  // the content ends at 250: the rest stays the canvas
      auto paintInto = [&](bool forceFills) {
        QImage img = blank(QSize(700, 260), dpr);
        QPainter p(&img);
        if (forceFills) {
          // A clip of more than one rectangle: the image less its top-left pixel.
          p.setClipRegion(QRegion(0, 0, 700, 260).subtracted(QRegion(0, 0, 1, 1)));
          EXPECT_GT(p.clipRegion().rectCount(), 1);
        }
        // The shift comes after the clip, so the clip with its missing corner stays fixed to the
        // image and does not move with the content.
        p.translate(-r.scrollOffset, 0.0);
        r.paint(p, size);
        return img;
      };
      const QImage copied = paintInto(false);
      const QImage filled = paintInto(true);
      int differing = 0;
      for (int y = 0; y < copied.height(); ++y) {
        for (int x = 0; x < copied.width(); ++x) {
          // One logical pixel is missing from the clip, which covers up to two device pixels each
          // way at the larger ratios. That corner differs by design and is left out of the count.
          if (x < std::ceil(dpr) && y < std::ceil(dpr)) continue;  // the hole in the clip
          if (copied.pixel(x, y) != filled.pixel(x, y)) ++differing;
        }
      }
      EXPECT_EQ(differing, 0) << dpr << (drums ? " drums" : "");
      // The content is 250 px high and the image 260, so a probe at 255 shows whether the copy ran
      // past the end of the content.
      EXPECT_TRUE(near(at(copied, 100.0, 255.0), kCanvas, 0)) << dpr;
    }
  }
}

TEST(FillRect, TranslucentFillsInBandsWriteThePixelsAndColoursOfOneFill) {
  // Against one QPainter::fillRect on the same picture: fills of several bands
  // of 64 device rows at fractional ratios and edges, with clips of one and of
  // two rectangles and a system clip as a widget's paint event sets it, on
  // opaque and translucent targets. No row may be left out or blended twice.
  const QRegion twoStrips = QRegion(10, 0, 4, 200).united(QRegion(31, 3, 4, 150));
  const QColor bar = palette::withOpacity(palette::kRedAccent, 80);
  const auto premultiplied = QImage::Format_ARGB32_Premultiplied;
  struct Case {
    const char* name;
    double dpr;
    QRectF rect;
    std::optional<QRectF> clipRect;
    QRegion clipRegion, systemClip;  // logical; empty: none
    QImage::Format format;
    QColor colour;
  };
  const std::vector<Case> cases = {
      {"plain", 1.0, QRectF(12, 0, 2, 200), {}, {}, {}, premultiplied, bar},
      {"fractional edges", 1.0, QRectF(12.5, 3.49, 2.25, 140.51), {}, {}, {}, premultiplied, bar},
      {"ratio 1.25", 1.25, QRectF(12.3, 0.7, 2, 150), {}, {}, {}, premultiplied, bar},
      {"ratio 1.5, opaque target", 1.5, QRectF(11.9, 0, 2, 200), {}, {}, {}, QImage::Format_RGB32, bar},
      {"ratio 2, faint", 2.0, QRectF(5, 5, 30, 120), {}, {}, {}, premultiplied, QColor(0, 255, 0, 1)},
      {"half", 2.0, QRectF(5.25, 5.3, 30, 120), {}, {}, {}, premultiplied, QColor(40, 90, 200, 128)},
      {"clip rectangle", 1.5, QRectF(0, 0, 50, 200), QRectF(3.3, 2.6, 20.1, 130.7), {}, {}, QImage::Format_RGB32, bar},
      {"clip of two rectangles", 1.25, QRectF(0, 0, 50, 200), {}, twoStrips, {}, QImage::Format_RGB32, bar},
      {"system clip", 1.0, QRectF(12, 0, 2, 200), {}, {}, twoStrips, premultiplied, bar},
      {"system clip at ratio 2", 2.0, QRectF(29, 0, 8, 200), {}, {}, twoStrips, QImage::Format_RGB32, bar},
      {"outside", 1.0, QRectF(70, 0, 2, 200), {}, {}, {}, premultiplied, bar},
  };
  enum class Fill { none, qt, banded };
  for (const Case& c : cases) {
    auto paintWith = [&](Fill fill) {
      QImage img(static_cast<int>(std::ceil(60 * c.dpr)), static_cast<int>(std::ceil(200 * c.dpr)), c.format);
      for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
          // The ground has a different colour at nearly every pixel and, where the format allows
          // it, an alpha from 128 to 255. On a flat ground a shifted or doubly blended row could
          // look right by accident.
          const int alpha = c.format == QImage::Format_RGB32 ? 255 : 128 + (x * 5 + y) % 128;
          img.setPixel(x, y, qPremultiply(qRgba(x * 7 % 256, y * 11 % 256, (x ^ y) % 256, alpha)));
        }
      }
      img.setDevicePixelRatio(c.dpr);
      // The system clip is kept in device pixels, so the logical strips are scaled first. It is
      // set before the painter is made, as it would be when a paint event begins.
      if (!c.systemClip.isEmpty())
        img.paintEngine()->setSystemClip(QTransform::fromScale(c.dpr, c.dpr).map(c.systemClip));
      {
        QPainter p(&img);
        if (c.clipRect) p.setClipRect(*c.clipRect);
        if (!c.clipRegion.isEmpty()) p.setClipRegion(c.clipRegion);
        if (fill == Fill::qt) p.fillRect(c.rect, c.colour);
        if (fill == Fill::banded) paint::fillRect(p, c.rect, c.colour);
      }
      // The clip is removed from the image's paint engine after the painter has gone, so it cannot
      // affect later painting on the returned picture.
      if (!c.systemClip.isEmpty()) img.paintEngine()->setSystemClip(QRegion());
      return img;
    };
    // The untouched ground is needed as a third picture: two fills that both did nothing would be
    // equal as well. The faint green with an alpha of 1 must still change something, and just the
    // rectangle at x = 70, right of the 60 px image, must not.
    const QImage before = paintWith(Fill::none);
    const QImage theirs = paintWith(Fill::qt);
    const QImage ours = paintWith(Fill::banded);
    int differing = 0, filled = 0;
    for (int y = 0; y < ours.height(); ++y) {
      for (int x = 0; x < ours.width(); ++x) {
        differing += ours.pixel(x, y) != theirs.pixel(x, y) ? 1 : 0;
        filled += ours.pixel(x, y) != before.pixel(x, y) ? 1 : 0;
      }
    }
    EXPECT_EQ(differing, 0) << c.name;
    EXPECT_EQ(filled > 0, std::string(c.name) != "outside") << c.name;
  }
}

TEST(DrawOpaqueImage, CopiesExactlyTheDevicePixelsUnderTheRegion) {
  const QColor sentinel(0x11, 0x22, 0x33);
  for (double dpr : {1.0, 1.5, 2.0}) {
    QImage source(static_cast<int>(std::ceil(120 * dpr)), static_cast<int>(std::ceil(40 * dpr)),
                  QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < source.height(); ++y) {
      // The pattern depends on both coordinates, so a copy that is off by one column or row gives
      // other colours. Its pixels are opaque, which the function under test takes for granted.
      for (int x = 0; x < source.width(); ++x) source.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x ^ y) % 256));
    }
    source.setDevicePixelRatio(dpr);
    // The target is filled with a colour of its own, so that pixels the copy should leave alone
    // can be recognised.
    QImage target = blank(QSize(100, 40), dpr);
    target.fill(sentinel);
    const QPointF at(-10.25, 0.0);  // a cached window starting left of the view
    const QRegion region = QRegion(17, 0, 4, 40).united(QRegion(60, 5, 4, 30));
    {
      QPainter p(&target);
      p.setClipRegion(region);
      paint::drawOpaqueImage(p, at, source, region);
    }
    // The source's place is rounded once to whole device pixels, and each target pixel is then
    // looked up at that distance: −10.25 at ratio 1.5 is −15.375, so target column 30 must equal
    // source column 45. Rounding pixel by pixel instead could repeat or skip a column.
    const QPoint origin(static_cast<int>(std::lround(at.x() * dpr)), static_cast<int>(std::lround(at.y() * dpr)));
    for (int y = 0; y < target.height(); ++y) {
      for (int x = 0; x < target.width(); ++x) {
        // A device pixel is assigned by its centre: at ratio 1.5, column 26 has its centre at
        // logical 17.67 and belongs to the strip that starts at 17.
        const QPointF logical((x + 0.5) / dpr, (y + 0.5) / dpr);
        const bool inside = region.contains(
            QPoint(static_cast<int>(std::floor(logical.x())), static_cast<int>(std::floor(logical.y()))));
        if (!inside) {
          // Qt's clip may round a strip's fractional device edge outward; the rest stays as it was.
          const QRectF near(logical - QPointF(1.0 / dpr, 1.0 / dpr), QSizeF(2.0 / dpr, 2.0 / dpr));
          // Pixels within one device pixel of the region are not judged either way. Those further
          // out must still have the target's first colour.
          if (!region.intersects(near.toAlignedRect())) {
            ASSERT_EQ(target.pixelColor(x, y), sentinel) << dpr << " " << x << "," << y;
          }
          continue;
        }
        ASSERT_EQ(target.pixel(x, y), source.pixel(x - origin.x(), y - origin.y())) << dpr << " " << x << "," << y;
      }
    }
  }
}

TEST(TextImage, LabelsPutTogetherFromCharactersInkWhereTheFontDoes) {
  for (double scale : {1.0, 2.0}) {
    for (const char* utf8 : {"* C#4 +12¢", "A#2 ±0¢", "G4 -48¢"}) {
      const QString text = QString::fromUtf8(utf8);
      paint::TextStyle style;
      style.pixelSize = 9.0;
      style.weight = QFont::Black;
      QPointF origin;
      // The call returns the finished picture and sets the origin, the picture's offset from the
      // place where the text starts. The drawing below uses that offset to put its own text at the
      // same spot, so the two images can be compared column by column.
      const QImage* composed = paint::textImage(text, style, scale, origin);
      ASSERT_NE(composed, nullptr);
      // The same text drawn by the font engine at the same place.
      QImage drawn(composed->size(), QImage::Format_ARGB32_Premultiplied);
      drawn.fill(Qt::transparent);
      {
        QFont f;
        f.setWeight(QFont::Black);
        f.setPixelSize(100);
        f.setHintingPreference(QFont::PreferNoHinting);
        // The ascent is measured at 100 px and scaled down, which avoids the rounding of metrics
        // at small sizes. It turns the top of the text into the baseline that drawText expects.
        const double ascent = QFontMetricsF(f).ascent() * 9.0 * scale / 100.0;
        f.setPixelSize(0);
        QPainter p(&drawn);
        QFont sized = f;
        sized.setPointSizeF(9.0 * scale);
        // 2835 dots per metre is 72 per inch, so one point is one pixel and the size can be given
        // in points, which may be fractional. The pixel size takes whole numbers.
        drawn.setDotsPerMeterX(2835);
        drawn.setDotsPerMeterY(2835);
        p.setFont(sized);
        p.setPen(Qt::black);
        p.drawText(QPointF(-origin.x(), -origin.y() + ascent), text);
      }
      auto inkColumns = [](const QImage& img) {
        // Finds the first and last column with a pixel of more than half coverage. An image
        // without ink gives its width and −1, which would fail the comparison.
        int first = img.width(), last = -1;
        for (int x = 0; x < img.width(); ++x)
          for (int y = 0; y < img.height(); ++y)
            if (qAlpha(img.pixel(x, y)) > 128) {
              first = std::min(first, x);
              last = std::max(last, x);
            }
        return std::pair{first, last};
      };
      const auto [composedFirst, composedLast] = inkColumns(*composed);
      const auto [drawnFirst, drawnLast] = inkColumns(drawn);
      // The limits grow with the scale, so they stay the same in logical pixels: 1 at the left end
      // and 1.5 at the right, where small differences in the characters' widths have added up. The
      // total ink may differ by 12 %.
      EXPECT_NEAR(composedFirst, drawnFirst, 1.0 * scale) << utf8 << " at " << scale;
      EXPECT_NEAR(composedLast, drawnLast, 1.5 * scale) << utf8 << " at " << scale;
      EXPECT_NEAR(alphaSum(*composed), alphaSum(drawn), 0.12 * alphaSum(drawn)) << utf8 << " at " << scale;
    }
  }
}

TEST(DisplayNotes, ContoursAreReadOnlyForNotesTheWindowTouches) {
  const Json records = Json::parse(R"([
    {"start_time": 1.0, "end_time": 2.0, "contour": [1, 2]},
    {"start_time": 4.0, "end_time": 5.0, "contour": [3, 4, 5]},
    {"start_time": 8.0, "end_time": 9.0, "time_ratio": 2.5, "contour": [6]},
    {"start_time": 20.0, "end_time": 21.0, "contour": [7, 8]}
  ])");
  const struct {
    const char* name;
    ContourWindow window;
    std::vector<int> counts;
  } cases[] = {
      {"all", ContourWindow::all(), {2, 3, 1, 2}},
      {"none", ContourWindow::none(), {0, 0, 0, 0}},
      {"ends touch", ContourWindow{2.0, 4.0}, {2, 3, 0, 0}},
      {"stretched by its time ratio", ContourWindow{10.0, 11.0}, {0, 0, 1, 0}},  // 8 s + 2.5 × 1 s
      {"between notes", ContourWindow{5.5, 7.5}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The window decides about contours alone: all four notes are in the list whatever the window
    // is, so their indices still match the records. Both ends are inclusive, which is why the
    // window from 2 s to 4 s reads the note that ends at 2 and the one that starts at 4.
    const DisplayNotesPtr out = buildDisplayNotes(records, c.window);
    ASSERT_EQ(out->notes.size(), 4u);
    std::vector<int> counts;
    for (const DisplayNote& n : out->notes) counts.push_back(n.contourCount);
    EXPECT_EQ(counts, c.counts) << c.name;
    // What was read is each note's own contour.
    for (const DisplayNote& n : out->notes) {
      // A note without a read contour has no stretch in the shared pool, so there is no first
      // value to compare.
      if (n.contourCount == 0) continue;
      const float firstValue = out->contourCents[n.contourBegin];
      // The note's index is worked out from its address in the list. This holds because the list
      // keeps one note per record in the same order.
      EXPECT_EQ(firstValue, records[&n - out->notes.data()]["contour"][0].get<double>()) << c.name;
    }
  }
}

TEST(DisplayNotes, JobsOnTwoThreadsReadWhatOnePassReads) {
  // Records of every shape, out of order in places, with and without contours
  // and inside and outside the window: read in jobs of a few records each
  // (shared with the helper thread) and in one job on this thread alone.
  Json records = Json::array();
  for (int i = 0; i < 500; ++i) {
    Json n;
    // Record 7 starts at 0.5 s although its neighbours start at 3 and 4 s, and the same happens
    // every 50 records. The list sorted by start time then differs from the record order, so the
    // merged result of the jobs needs real sorting.
    n["start_time"] = (i % 50 == 7) ? 0.5 * i - 3.0 : 0.5 * i;
    n["end_time"] = 0.5 * i + 0.3;
    n["actual_midi"] = 50.0 + (i * 7 % 24) + 0.01 * i;
    if (i % 3 == 0) n["isMuted"] = true;
    if (i % 11 == 4) n["type"] = "xray_line";
    // A negative ratio makes the drawn end lie before the start, so whether a note touches the
    // window cannot be decided from the start alone.
    if (i % 13 == 5) n["time_ratio"] = -1.5;
    if (i % 17 != 9) {
      Json contour = Json::array();
      // The lengths run from 0 to 22, so the jobs produce stretches of different sizes, some of
      // them empty. Odd records hold fractions and even ones whole numbers, which JSON stores as
      // different types.
      for (int k = 0; k < i % 23; ++k) contour.push_back(i % 2 ? Json(k * 1.5 + i) : Json(k - i));
      n["contour"] = contour;
    }
    // Some records are plain strings. They take up a place in the list, and a job that skipped
    // them would shift every index after it.
    records.push_back(i % 97 == 13 ? Json("not a record") : n);
  }
  for (const ContourWindow& window : {ContourWindow::all(), ContourWindow{40.0, 120.0}, ContourWindow::none()}) {
    // A job size larger than the list gives one job and serves as the reference. With 7 records
    // each, the 500 records make 72 jobs, the last one with 3 records.
    const DisplayNotesPtr one = buildDisplayNotes(records, window, std::numeric_limits<int>::max());
    const DisplayNotesPtr jobs = buildDisplayNotes(records, window, 7);
    ASSERT_EQ(jobs->notes.size(), one->notes.size());
    // The pool must come out in record order whichever thread finishes first, so both the values
    // and each note's start in the pool are compared below.
    EXPECT_EQ(jobs->contourCents, one->contourCents);
    EXPECT_EQ(jobs->sortedByStart, one->sortedByStart);
    EXPECT_EQ(jobs->longestSec, one->longestSec);
    for (std::size_t i = 0; i < one->notes.size(); ++i) {
      const DisplayNote& a = one->notes[i];
      const DisplayNote& b = jobs->notes[i];
      EXPECT_TRUE(a.startSec == b.startSec && a.endSec == b.endSec && a.actualMidi == b.actualMidi &&
                  a.isMuted == b.isMuted && a.kind == b.kind && a.timeRatio == b.timeRatio &&
                  a.displayMidi == b.displayMidi && a.contourBegin == b.contourBegin &&
                  a.contourCount == b.contourCount)
          << "note " << i;
    }
    // And what was read is each note's own contour.
    for (std::size_t i = 0; i < jobs->notes.size(); ++i) {
      const DisplayNote& n = jobs->notes[i];
      for (int k = 0; k < n.contourCount; ++k) {
        // The expected value is read from the record with the same index, so contours that were
        // swapped between two notes are found even if both ways of reading made the same mistake.
        ASSERT_EQ(jobs->contourCents[n.contourBegin + k], records[i]["contour"][k].get<float>()) << i << " " << k;
      }
    }
  }
}

namespace {

// Every field of two lists, note by note.
void expectSameLists(const DisplayNotes& a, const DisplayNotes& b, const std::string& name) {
  // The sizes are checked with an assertion that leaves this function at once, since the loop
  // below reads both lists with the same index.
  ASSERT_EQ(a.notes.size(), b.notes.size()) << name;
  EXPECT_EQ(a.contourCents, b.contourCents) << name;
  EXPECT_EQ(a.sortedByStart, b.sortedByStart) << name;
  EXPECT_EQ(a.longestSec, b.longestSec) << name;
  EXPECT_EQ(a.contourWindow.fromSec, b.contourWindow.fromSec) << name;
  EXPECT_EQ(a.contourWindow.toSec, b.contourWindow.toSec) << name;
  for (std::size_t i = 0; i < a.notes.size(); ++i) {
    const DisplayNote& x = a.notes[i];
    const DisplayNote& y = b.notes[i];
    EXPECT_TRUE(x.startSec == y.startSec && x.endSec == y.endSec && x.actualMidi == y.actualMidi &&
                x.semitoneShift == y.semitoneShift && x.centsShift == y.centsShift && x.timeRatio == y.timeRatio &&
                x.vibratoScale == y.vibratoScale && x.amplitude == y.amplitude && x.xrayCents == y.xrayCents &&
                x.displayMidi == y.displayMidi && x.isMuted == y.isMuted && x.isDeleted == y.isDeleted &&
                x.kind == y.kind && x.contourBegin == y.contourBegin && x.contourCount == y.contourCount)
        << name << ": note " << i;
  }
}

// Record i starts at i / 2 seconds and lasts 0.4 s, so a window from 30 s to 60 s touches records
// 60 to 120. Records whose index leaves 2 when divided by 5 have no contour, which lets an edit
// add one to record 82.
Json recordsForUpdates() {
  Json records = Json::array();
  for (int i = 0; i < 300; ++i) {
    Json n;
    n["start_time"] = 0.5 * i;
    n["end_time"] = 0.5 * i + 0.4;
    n["actual_midi"] = 50.0 + (i * 5 % 19) + 0.02 * i;
    if (i % 7 == 3) n["xray_cents"] = -12.0;
    if (i % 5 != 2) {
      Json contour = Json::array();
      for (int k = 0; k < 3 + i % 9; ++k) contour.push_back(i % 2 ? Json(0.5 * k + i) : Json(k - i));
      n["contour"] = contour;
    }
    records.push_back(n);
  }
  return records;
}

}  // namespace

TEST(DisplayNotes, AnUpdateFromTheEditedRecordsReadsWhatAWholeReadReads) {
  // Each case edits some records in place after the last list was made, and
  // may move the contour window; the update must equal reading everything.
  using Edit = std::function<void(Json&)>;
  const ContourWindow around{30.0, 60.0};
  const struct {
    const char* name;
    ContourWindow before, after;
    std::vector<std::size_t> indices;
    Edit edit;
  } cases[] = {
      {"nothing changed", around, around, {}, [](Json&) {}},
      {"the window moved", around, ContourWindow{50.0, 90.0}, {}, [](Json&) {}},
      {"contours wanted again", ContourWindow::none(), around, {}, [](Json&) {}},
      {"contours no longer wanted", around, ContourWindow::none(), {}, [](Json&) {}},
      {"pitch, shifts and flags",
       around,
       around,
       {70, 71, 200},
       [](Json& r) {
         r[70]["semitone_shift"] = 2;
         // Record 71 gets two changes but is named once in the list of indices: the whole record
         // is read again, not a single key.
         r[71]["cents_shift"] = -40;
         r[71]["isMuted"] = true;
         r[200]["isDeleted"] = true;
         r[200]["type"] = "drum_hit";
       }},
      {"a contour inside the window replaced, one removed, one added",
       around,
       around,
       {80, 81, 82},
       [](Json& r) {
         r[80]["contour"] = Json::array({1.5, 2.5});
         r[81].erase("contour");
         r[82]["contour"] = Json::array({9, 8, 7, 6});
       }},
      {"notes moved into and out of the window",
       around,
       around,
       {10, 100, 250},
       [](Json& r) {
         // Record 10 moves from 5 s to 45 s and so into the window, and record 100 from 50 s to
         // 140 s and out of it. Contours that were not read before are needed now, and the other
         // way round, and the order by start time changes.
         r[10]["start_time"] = 45.0;  // out of order now
         r[10]["end_time"] = 45.5;
         r[100]["start_time"] = 140.0;
         r[100]["end_time"] = 140.5;
         // The record starts at 125 s and lasts 0.4 s; with this ratio it is drawn from there back
         // to 125 − 160 = −35 s. It therefore touches the window although both its times lie far
         // behind it.
         r[250]["time_ratio"] = -400.0;  // drawn back across the window
       }},
      {"a record that is no record any more, and one with keys missing",
       around,
       ContourWindow{20.0, 70.0},
       {90, 91},
       [](Json& r) {
         r[90] = "gone";
         // The new record has a start and nothing else, so it takes the defaults: it ends where it
         // starts and has no contour, although the record it replaces had one.
         r[91] = Json::object({{"start_time", 45.7}});
       }},
      {"indices out of order, repeated and past the end",
       around,
       around,
       {95, 61, 95, 5000},
       [](Json& r) {
         r[61]["actual_midi"] = 72.4;
         // Record 95 now lasts 32.5 s instead of 0.4, which changes the longest length kept for
         // the whole list. The index is given twice, and 5000 is beyond the 300 records: neither
         // may upset the update.
         r[95]["end_time"] = 80.0;
       }},
  };
  for (const auto& c : cases) {
    Json records = recordsForUpdates();
    // The order matters: the first list is made from the unedited records, then the same records
    // are edited in place, and the update gets the old list together with the edited records and
    // the indices that changed.
    const DisplayNotesPtr before = buildDisplayNotes(records, c.before);
    c.edit(records);
    const DisplayNotesPtr updated = updateDisplayNotes(*before, records, c.indices, c.after);
    expectSameLists(*updated, *buildDisplayNotes(records, c.after), c.name);
    EXPECT_NE(updated, before) << c.name << ": a new list, the old one unchanged for the painters holding it";
  }
  // A list that grew or shrank is read whole.
  Json records = recordsForUpdates();
  const DisplayNotesPtr before = buildDisplayNotes(records, around);
  records.erase(records.begin() + 40);
  // No index is passed, although removing record 40 moved all the later ones up by one. The
  // different length alone must be enough to give up the old list, because its notes no longer
  // stand at the places of their records.
  expectSameLists(*updateDisplayNotes(*before, records, {}, around), *buildDisplayNotes(records, around), "shrunk");
}

// ---------------------------------------------------------------- two bands

namespace {

// A busy stretch of roll whose notes, labels, contours, cuts and bar lines
// cross the middle of the picture, where a frame is cut into two bands.
AdvancedPianoRollPainter busyRoll(bool drums) {
  Json records = Json::array();
  for (int i = 0; i < 40; ++i) {
    Json n;
    // The notes start 0.15 s apart with a small irregular offset and last from 0.4 to 1.14 s, so
    // several overlap at each moment and bodies, borders and labels lie across the cut between
    // bands.
    n["start_time"] = 0.15 * i + 0.013 * (i % 7);
    n["end_time"] = n["start_time"].get<double>() + 0.4 + 0.37 * (i % 3);
    n["actual_midi"] = 55.0 + (i * 7 % 13) + 0.1 * (i % 5);
    n["amplitude"] = (i % 6 == 0) ? 0.1 : 0.8;
    if (i % 5 == 1) n["isMuted"] = true;
    if (i % 4 == 2) n["semitone_shift"] = 1;
    if (i % 9 == 3) n["type"] = "xray_line";
    Json contour = Json::array();
    for (int k = 0; k < 30; ++k) contour.push_back(40.0 * std::sin(0.7 * k + i));
    n["contour"] = contour;
    records.push_back(n);
  }
  AdvancedPianoRollPainter r = roll(records, 14.0);
  r.isDrums = drums;
  r.isXrayMode = true;
  // Note 6 is quiet, muted and shifted by one semitone all at once. With a starting shift of −1
  // its ghost lies two rows below the body, so both are drawn.
  r.activeNoteIndex = 6;
  r.dragStartSemitoneShift = -1;
  Json line = Json::array();
  // The points are 10 ms apart, well below the 50 ms at which the line breaks, so one unbroken
  // line crosses the whole picture.
  for (double t = 0.0; t < 8.0; t += 0.01) line.push_back(Json::array({t, 60.0 + 3.0 * std::sin(t * 5.0)}));
  r.continuousXray = buildContourLine(line);
  r.barLines = {0.5, 2.0, 3.96, 4.01, 6.0};
  // The second region has its end before its start, so the comparison also covers a reversed cut.
  // The first one spans 370 to 440 px, across the middle of the 760 px picture.
  r.selectedCutRegions = {CutRegion{3.7, 4.4}, CutRegion{6.2, 5.9}};
  r.cutDragStartX = 380.0;
  r.cutDragCurrentX = 420.5;
  return r;
}

}  // namespace

TEST(Roll, BandsOnTwoThreadsPaintWhatOnePassPaints) {
  for (double dpr : {1.0, 1.25, 1.5, 2.0}) {
    for (double scroll : {0.0, 37.3}) {
      for (bool drums : {false, true}) {
        AdvancedPianoRollPainter r = busyRoll(drums);
        r.scrollOffset = scroll;
        const QSize size(1000, 350);
        auto paintWith = [&](long long minPixels, bool clipped, bool split) {
          // The limit is the number of device pixels from which a frame is divided: zero forces
          // the division and the largest value prevents it. The count returned by paint is
          // checked, since otherwise two undivided passes would agree and prove nothing.
          r.twoBandMinDevicePixels = minPixels;
          QImage img = blank(QSize(760, 350), dpr);
          QPainter p(&img);
          p.translate(-scroll, 0.0);
          // As the canvas paints its cache: clipped to the window it keeps.
          if (clipped) p.setClipRect(QRectF(scroll + 8.0, 4.0, 720.0, 320.0));
          const int bands = r.paint(p, size);
          if (split) {
            EXPECT_GE(bands, 2) << dpr << " " << scroll << " " << drums;
          } else {
            EXPECT_EQ(bands, 1) << dpr << " " << scroll << " " << drums;
          }
          return img;
        };
        for (bool clipped : {false, true}) {
          const QImage one = paintWith(std::numeric_limits<long long>::max(), clipped, false);
          const QImage two = paintWith(0, clipped, true);
          // Not one pixel may differ. The rectangle around the differing pixels goes into the
          // failure message, because a fault at a seam shows up there as a narrow range of x.
          int differing = 0;
          QRect where;
          for (int y = 0; y < one.height(); ++y) {
            for (int x = 0; x < one.width(); ++x) {
              if (one.pixel(x, y) == two.pixel(x, y)) continue;
              ++differing;
              where |= QRect(x, y, 1, 1);
            }
          }
          EXPECT_EQ(differing, 0) << "ratio " << dpr << " scroll " << scroll << (drums ? " drums" : "")
                                  << (clipped ? " clipped" : "") << " in x " << where.left() << ".." << where.right()
                                  << " y " << where.top() << ".." << where.bottom();
        }
      }
    }
  }
}

TEST(DeviceClipRect, IsTheClipQtFillsAtFractionalRatios) {
  // Edges a third of a device pixel off whole logical pixels: QPainter's own
  // clipRegion() rounds them in logical pixels and comes out a column off.
  const struct {
    double dpr;
    QRectF clip;  // logical, set before any transform
  } cases[] = {{1.5, QRectF(QPointF(544.0 / 1.5, 6.0 / 1.5), QPointF(1092.0 / 1.5, 486.0 / 1.5))},
               {1.25, QRectF(QPointF(101.0 / 1.25, 3.0 / 1.25), QPointF(900.0 / 1.25, 401.0 / 1.25))},
               {2.0, QRectF(10.25, 3.0, 300.5, 100.0)},
               {1.0, QRectF(7.4, 2.6, 500.0, 90.2)}};
  for (const auto& c : cases) {
    QImage img = blank(QSize(800, 350), c.dpr);
    const QRect painted = [&] {
      QPainter p(&img);
      p.setClipRect(c.clip);
      // The clip is read before the fill, and the fill is far larger than the image, so the
      // painted area is bounded by the clip alone. The bounding box of the pure white pixels then
      // has to be the same rectangle.
      const std::optional<QRect> rect = paint::deviceClipRect(p, img);
      EXPECT_TRUE(rect.has_value());
      p.fillRect(QRectF(0, 0, 2000, 2000), Qt::white);
      return rect.value_or(QRect());
    }();
    QRect filled;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) {
        if (img.pixel(x, y) == qRgb(255, 255, 255)) filled |= QRect(x, y, 1, 1);
      }
    }
    EXPECT_EQ(painted, filled) << c.dpr;
  }
  // Two rectangles are not one.
  QImage img = blank(QSize(100, 100));
  QPainter p(&img);
  p.setClipRegion(QRegion(0, 0, 10, 10) + QRegion(50, 50, 10, 10));
  EXPECT_FALSE(paint::deviceClipRect(p, img).has_value());
}

namespace {

struct BandRun {
  // Collected by the bands while they run and read by the tests after the call has returned.
  int bands = 0;
  std::vector<QRect> clips;           // each band's device pixels
  std::set<std::thread::id> threads;  // where the bands ran
  QImage image;                       // each band filled with its own colour
};

// Paints an image through paintInColumnBands: every band fills all it may
// with a colour of its own and notes its clip and thread. A band waits until
// bands have started on both threads (either could otherwise take them all
// while the other is still waking up), so both threads are seen whatever the
// scheduler does.
BandRun runBands(double dpr, const std::function<void(QPainter&)>& setUp, QSize logical = QSize(900, 120),
                 long long minPixels = 0, QImage::Format format = QImage::Format_ARGB32_Premultiplied) {
  BandRun run;
  run.image = QImage(
      QSize(static_cast<int>(std::ceil(logical.width() * dpr)), static_cast<int>(std::ceil(logical.height() * dpr))),
      format);
  run.image.setDevicePixelRatio(dpr);
  run.image.fill(Qt::black);
  std::mutex mutex;
  std::condition_variable arrived;
  int painted = 0;
  QPainter p(&run.image);
  setUp(p);
  // The callback uses local variables by reference from another thread. That works because the
  // call returns after its bands are done, so nothing here goes out of scope while a band still
  // runs.
  run.bands = paint::paintInColumnBands(p, minPixels, [&](QPainter& band) {
    int index = 0;
    {
      // The counter, the set of threads and the list of clips are shared by the bands, so they are
      // changed under the lock. The filling below is outside it, which lets the bands paint at the
      // same time.
      std::unique_lock lock(mutex);
      index = painted++;
      run.threads.insert(std::this_thread::get_id());
      arrived.notify_all();
      // When nothing is split, the callback gets the caller's own painter and there is no second
      // thread to wait for, so the wait is skipped. The limit of 10 s turns a missing thread into
      // a failed check instead of a test that hangs.
      if (&band != &p) arrived.wait_for(lock, std::chrono::seconds(10), [&] { return run.threads.size() >= 2; });
      run.clips.push_back(paint::deviceClipRect(band, *static_cast<QImage*>(band.device())).value_or(QRect()));
    }
    // The fill is much larger than the image, so the clip given to the band is what must stop it.
    // The hue steps by 47 of 360 degrees, and since the two numbers have no common factor the
    // first 360 bands get different hues.
    band.fillRect(QRectF(-5000, -5000, 20000, 20000), QColor::fromHsv((index * 47) % 360, 200, 200));
  });
  return run;
}

}  // namespace

TEST(PaintInColumnBands, BandsTileTheClipExactlyOnTwoThreads) {
  const struct {
    double dpr;
    bool translated, clipped;
  } cases[] = {{1.0, false, false}, {2.0, false, false}, {1.25, false, false}, {1.5, true, false},
               {1.75, true, true},  {2.0, true, true},   {1.5, false, true}};
  for (const auto& c : cases) {
    const BandRun run = runBands(c.dpr, [&](QPainter& p) {
      if (c.translated) p.translate(-37.3, 0.0);
      // The clip is set after the shift, so the 37.3 is added back: on the image the left edge
      // lies at 10.2 in both cases, and one expected rectangle serves for all.
      if (c.clipped) p.setClipRect(QRectF(c.translated ? 37.3 + 10.2 : 10.2, 5.2, 700.0, 100.0));
    });
    SCOPED_TRACE(testing::Message() << "ratio " << c.dpr << (c.translated ? " translated" : "")
                                    << (c.clipped ? " clipped" : ""));
    ASSERT_GE(run.bands, 2);
    ASSERT_EQ(static_cast<int>(run.clips.size()), run.bands);
    EXPECT_EQ(run.threads.size(), 2u);
    // The bands cover the painter's clip and nothing else, each pixel once,
    // and every pixel in a band has that band's colour (no band wrote another's).
    QImage expected(run.image.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::black);
    QRegion covered;
    std::vector<QRect> clips = run.clips;
    // The bands are recorded in the order in which they started, which depends on the threads.
    // Sorted from left to right, each must begin in the column after the one where its neighbour
    // ends.
    std::sort(clips.begin(), clips.end(), [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
    for (std::size_t k = 0; k + 1 < clips.size(); ++k) EXPECT_EQ(clips[k].right() + 1, clips[k + 1].left());
    for (const QRect& clip : clips) {
      EXPECT_FALSE(covered.intersects(clip));
      covered += clip;
      const QRgb colour = run.image.pixel(clip.topLeft());
      int unlike = 0;
      // Each pixel of a band must have the colour of its first pixel. A neighbour that wrote
      // beyond its own clip would leave some of its hue here.
      for (int y = clip.top(); y <= clip.bottom(); ++y) {
        for (int x = clip.left(); x <= clip.right(); ++x) unlike += run.image.pixel(x, y) != colour;
      }
      EXPECT_EQ(unlike, 0);
    }
    // The clip's edges are never half-way between device pixels here.
    const QRect whole =
        c.clipped
            ? QRect(QPoint(static_cast<int>(std::lround(10.2 * c.dpr)), static_cast<int>(std::lround(5.2 * c.dpr))),
                    QPoint(static_cast<int>(std::lround(710.2 * c.dpr)) - 1,
                           static_cast<int>(std::lround(105.2 * c.dpr)) - 1))
            : run.image.rect();
    EXPECT_EQ(covered, QRegion(whole));
    int outside = 0;
    for (int y = 0; y < run.image.height(); ++y) {
      for (int x = 0; x < run.image.width(); ++x)
        outside += !whole.contains(x, y) && run.image.pixel(x, y) != qRgb(0, 0, 0);
    }
    EXPECT_EQ(outside, 0);
  }
}

TEST(PaintInColumnBands, PaintsInOnePassWhatItCannotSplit) {
  // Each entry breaks one condition for splitting and meets the size conditions otherwise. The
  // first needs one pixel more than the 108,000 the image has; the others set no minimum, so their
  // refusal comes from the width, the format or the painter's state.
  const struct {
    const char* name;
    std::function<void(QPainter&)> setUp;
    long long minPixels = 0;
    QSize size = QSize(900, 120);
    QImage::Format format = QImage::Format_ARGB32_Premultiplied;
  } cases[] = {
      {"too few pixels", [](QPainter&) {}, 900LL * 120 + 1},
      {"too narrow", [](QPainter&) {}, 0, QSize(60, 400)},
      {"another format", [](QPainter&) {}, 0, QSize(900, 120), QImage::Format_RGB888},
      {"composition", [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_SourceAtop); }},
      {"opacity", [](QPainter& p) { p.setOpacity(0.5); }},
      {"rotation", [](QPainter& p) { p.rotate(10.0); }},
      {"window", [](QPainter& p) { p.setWindow(0, 0, 450, 60); }},
      {"two rectangles", [](QPainter& p) { p.setClipRegion(QRegion(0, 0, 100, 100) + QRegion(400, 0, 100, 100)); }},
  };
  for (const auto& c : cases) {
    const BandRun run = runBands(1.0, c.setUp, c.size, c.minPixels, c.format);
    // Not splitting still has to paint: the callback runs exactly once, on the calling thread, and
    // the returned count is 1 and not 0.
    EXPECT_EQ(run.bands, 1) << c.name;
    EXPECT_EQ(run.clips.size(), 1u) << c.name;
    EXPECT_EQ(run.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << c.name;
  }
}

TEST(PrefaultedArena, HandsOutSeparateAlignedMemoryAndReusesEmptiedBlocks) {
  PrefaultedArena arena(4096);
  // Making an arena costs no memory: the first block is mapped when something is first taken from
  // it.
  EXPECT_EQ(arena.blocksMapped(), 0u);
  // Sizes that do and do not fill 64-byte lines, enough for some twenty blocks.
  auto takeMany = [&](int count) {
    std::vector<std::pair<unsigned char*, std::size_t>> taken;
    for (int i = 0; i < count; ++i) {
      const std::size_t bytes = std::vector<std::size_t>{1, 63, 64, 100, 500}[i % 5];
      auto* p = static_cast<unsigned char*>(arena.allocate(bytes));
      // Sizes are not multiples of 64, so the arena has to round them up itself to keep the next
      // address on a 64-byte boundary.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << i;
      std::memset(p, i % 251, bytes);
      taken.emplace_back(p, bytes);
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const auto [p, bytes] = taken[i];
      // The check comes after all the memory has been filled. If two allocations overlapped, the
      // later fill would have overwritten the earlier mark.
      EXPECT_TRUE(std::all_of(p, p + bytes, [i](unsigned char b) { return b == i % 251; })) << "allocation " << i;
    }
    return taken;
  };
  auto taken = takeMany(400);
  const std::size_t blocks = arena.blocksMapped();
  EXPECT_GT(blocks, 20u);
  // Emptied full blocks are kept as spares, up to sixteen, the others go.
  for (auto [p, bytes] : taken) PrefaultedArena::release(p);
  EXPECT_EQ(arena.blocksMapped(), 17u);  // the block still handing out and the spares
  // Taken again, the spares serve before anything new is mapped.
  taken = takeMany(100);
  // The count of mapped blocks stays at 17 although 100 new pieces were taken, which shows that
  // they came from the kept blocks.
  EXPECT_EQ(arena.blocksMapped(), 17u);
  // A large allocation has a block of its own, gone with it.
  void* large = arena.allocate(3000);
  std::memset(large, 7, 3000);
  // 3000 bytes would fit into a block of 4096, but a piece of this size does not share one. It
  // raises the count by one, and releasing it brings the count back down at once instead of
  // leaving another spare.
  EXPECT_EQ(arena.blocksMapped(), 18u);
  PrefaultedArena::release(large);
  EXPECT_EQ(arena.blocksMapped(), 17u);
  // The pieces are given back before the arena goes out of scope. Releasing needs just the
  // pointer, not the arena, so the caller does not have to remember where a piece came from.
  for (auto [p, bytes] : taken) PrefaultedArena::release(p);
}

TEST(PrefaultedArena, TwoThreadsTakeAndGiveBackAtOnce) {
  PrefaultedArena arena(8192);
  std::atomic<int> corrupted{0};
  auto churn = [&](unsigned char mark) {
    std::vector<unsigned char*> held;
    for (int i = 0; i < 3000; ++i) {
      auto* p = static_cast<unsigned char*>(arena.allocate(96));
      std::memset(p, mark, 96);
      held.push_back(p);
      // About twenty pieces are held at a time and the oldest goes back first, so blocks keep
      // filling up and emptying while the other thread does the same.
      if (held.size() > 20) {
        // The mark is checked just before the piece is returned. Each thread writes its own value,
        // so a piece handed to both at once would show the other's bytes.
        if (!std::all_of(held.front(), held.front() + 96, [mark](unsigned char b) { return b == mark; })) ++corrupted;
        PrefaultedArena::release(held.front());
        held.erase(held.begin());
      }
    }
    for (unsigned char* p : held) PrefaultedArena::release(p);
  };
  std::thread other(churn, 0xA5);
  churn(0x5A);
  // The other thread must be finished before the results are read; until then it may still hold
  // pieces and the number of blocks is not settled.
  other.join();
  EXPECT_EQ(corrupted.load(), 0);
  // With everything given back, at most sixteen spares and the block in use may remain, however
  // the two threads' releases were interleaved.
  EXPECT_LE(arena.blocksMapped(), 17u);
}
