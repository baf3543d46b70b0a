// The live view fed by the WAV capture source, measured on its painted pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "core/timings.h"
#include "pedagogy/live_canvas.h"
#include "pedagogy/live_pedagogy_view.h"
#include "pedagogy/live_signals.h"
#include "platform/wav_file_recorder.h"
#include "screens/notice_bar.h"
#include "support/fake_platform.h"
#include "ui/timeline/paint_support.h"
#include "ui/timeline/palette.h"

using namespace tonvik;
using namespace tonvik::pedagogy;
using tonvik::test::sineSamples;
using tonvik::testfx::midiToHz;

namespace {

// Runs the live view from capture to painted pixels. The fixture swaps in a recorder, either one
// that plays a WAV file or a fake, opens the view, and lets tests read the history, the header
// labels, the notices and a grab of the grid. The recorder has to be registered before openView(),
// because the view starts capturing as it opens. WAV playback runs on the event loop, so tests
// wait for the recorder to stop before they judge the result; others push bytes through
// processChunk() directly. One test paints with LivePitchPainter alone, without a window.
constexpr int kFrame = LiveAnalyzer::kFrameSizeSamples;
constexpr int kRowPx = LiveGeometry::kRowHeightPx;
constexpr int kKeysPx = LiveGeometry::kKeyColumnWidthPx;

// Compares each colour channel on its own and ignores alpha; the tolerance absorbs rounding in
// blended colours.
bool near(QColor actual, QColor expected, int tolerance = 3) {
  return std::abs(actual.red() - expected.red()) <= tolerance &&
         std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// Rows count down from the highest pitch, so with 84 on top, MIDI 69 lies 15 rows down plus half a
// row. Fractions count too: 69.5 is half a row higher than 69.
int rowCentre(double midi) { return static_cast<int>((LiveGeometry::kMaxMidi - midi) * kRowPx + kRowPx / 2.0); }

// Console lines the view writes while a test runs.
QStringList* gConsole = nullptr;
// Qt takes a plain function pointer as message handler, which cannot carry state, so the list is
// reached through a global. Lines that arrive while it is null are dropped.
void captureConsole(QtMsgType, const QMessageLogContext&, const QString& line) {
  if (gConsole) gConsole->append(line);
}

// Members are destroyed in reverse order, so the application context goes before the platform it
// was built on, and the temporary directory outlives the recorders that read from it.
class LiveViewTest : public ::testing::Test {
 protected:
  // Notices last 80 ms here, so a test that waits for one to disappear finishes quickly.
  void SetUp() override {
    Timings t;
    t.liveMicrophoneNotice = std::chrono::milliseconds(80);
    t.screenNotice = std::chrono::milliseconds(80);
    setTimings(t);
    ASSERT_TRUE(dir.isValid());
  }
  // The view goes first, while the short timings still apply. The timings are global, so the
  // defaults are put back for the tests that follow.
  void TearDown() override {
    view.reset();
    setTimings(Timings{});
  }

  // Registers a WAV capture source playing `samples` as fast as the event loop allows.
  std::shared_ptr<platform::WavFileRecorder> useWav(const std::vector<float>& samples, const QString& name) {
    const QString path = dir.filePath(name);
    QFile f(path);
    // An ASSERT would not compile here, because it returns without a value and this function has
    // to return the recorder.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(test::wavFromSamples(samples));
    // Closing flushes the samples to disk before the recorder opens the file by its path.
    f.close();
    platform::WavFileRecorder::Options options;
    options.chunkInterval = std::chrono::milliseconds(0);
    auto recorder = std::make_shared<platform::WavFileRecorder>(path, options);
    // The registry and the test share the same recorder, so the test can see when playback has
    // ended.
    platform.registry.registerPlugin(platform::MicrophoneRecorder::kRegistrarName, recorder);
    return recorder;
  }

  // With no argument there is no target melody. Waiting until the window is exposed gives the view
  // its real size, which the pixel and scroll checks depend on. A failed ASSERT leaves only this
  // helper, not the calling test.
  void openView(TargetMelodySource targets = {}) {
    view = std::make_unique<LivePedagogyView>([this] { ++exits; }, std::move(targets));
    view->resize(900, 500);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }

  // Grabs the whole grid widget and not just the visible part, so pixel rows do not depend on the
  // scroll position.
  QImage grid() const { return view->canvas()->grid()->grab().toImage(); }

  void saveScreenshot(const QString& name) const {
    // Saving an image does not create missing directories, so the path is made first.
    QDir().mkpath(QStringLiteral(TONVIK_LIVE_OUT));
    view->grab().save(QStringLiteral(TONVIK_LIVE_OUT "/") + name);
  }

  QTemporaryDir dir;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  std::unique_ptr<LivePedagogyView> view;
  int exits = 0;
};

}  // namespace

TEST_F(LiveViewTest, AWavFileDrawsTheTraceLightsTheKeyAndNamesTheNote) {
  // 24 whole frames give 24 history entries with nothing left in the buffer.
  auto recorder = useWav(sineSamples(440.0, 24 * kFrame), QStringLiteral("a4.wav"));
  openView();
  EXPECT_EQ(view->targetLabel()->text(), QStringLiteral("Listening..."));
  EXPECT_TRUE(view->isCapturing());
  // Keeps the event loop turning until the file has been played; playback cannot advance without
  // it.
  QTRY_VERIFY(!recorder->isRunning());
  ASSERT_EQ(view->pitchHistory().size(), 24u);
  for (const auto& entry : view->pitchHistory()) {
    ASSERT_TRUE(entry);
    EXPECT_NEAR(*entry, 69.0, 0.02);
  }
  EXPECT_EQ(view->targetLabel()->text(), QStringLiteral("Target: A4"));
  saveScreenshot(QStringLiteral("a4_trace.png"));

  const QImage img = grid();
  // The 150 history slots share the width to the right of the key column.
  const double traceWidth = img.width() - kKeysPx;
  const int y = rowCentre(69.0);
  // The key column's A4 in light blue; A#4 stays a black key over the background.
  EXPECT_TRUE(near(img.pixelColor(8, y), palette::kLightBlueAccent)) << img.pixelColor(8, y).name().toStdString();
  // The black key colour is translucent, so the expected pixel is that colour blended over the
  // background.
  const QColor unlitBlackKey = timeline::paint::blendOver(palette::kRollBackground, palette::kBlack87);
  EXPECT_TRUE(near(img.pixelColor(8, rowCentre(70.0)), unlitBlackKey))
      << img.pixelColor(8, rowCentre(70.0)).name().toStdString();
  // The red trace along the A4 row from the first entry to the 24th, nothing after it.
  for (int k : {1, 10, 22}) {
    // The extra half puts the sample midway between two entries, on the line that joins them. For
    // k = 22 that is the stretch between entry 22 and entry 23, the last one.
    const int x = kKeysPx + static_cast<int>(traceWidth / 150.0 * (k + 0.5));
    EXPECT_TRUE(near(img.pixelColor(x, y), palette::kRedAccent)) << "entry " << k;
    EXPECT_FALSE(near(img.pixelColor(x, y - 6), palette::kRedAccent)) << "entry " << k << " is 3 px thick";
  }
  // Entry 23 ends the trace, and six pixels further on is clear of its round cap.
  const int past = kKeysPx + static_cast<int>(traceWidth / 150.0 * 23 + 6);
  EXPECT_FALSE(near(img.pixelColor(past, y), palette::kRedAccent));

  // Centred on the sung pitch.
  QScrollBar* bar = view->canvas()->verticalScrollBar();
  const int viewportPx = view->canvas()->viewport()->height();
  // Top of the sung row, less half the viewport, plus half a row: the offset that puts the row's
  // centre in the middle. The clamp below is needed because the bar cannot scroll past either end.
  const double want = (84 - *view->pitchHistory().back()) * kRowPx - viewportPx / 2.0 + kRowPx / 2.0;
  EXPECT_NEAR(bar->value(), std::clamp(want, 0.0, double(bar->maximum())), 1.0);
}

TEST_F(LiveViewTest, AFourHundredFiftyHertzToneLightsAFourRed) {
  auto recorder = useWav(sineSamples(450.0, 6 * kFrame), QStringLiteral("sharp.wav"));
  openView();
  QTRY_VERIFY(!recorder->isRunning());
  ASSERT_TRUE(view->pitchHistory().back());
  // 450 Hz is MIDI 69.39. It still rounds to A4, but at 39 cents sharp the key lights red and not
  // blue.
  EXPECT_NEAR(*view->pitchHistory().back(), frequencyToMidi(450.0), 0.02);
  EXPECT_EQ(view->targetLabel()->text(), QStringLiteral("Target: A4"));
  const QImage img = grid();
  EXPECT_TRUE(near(img.pixelColor(8, rowCentre(69.0)), palette::kRedAccent));
  saveScreenshot(QStringLiteral("sharp_a4.png"));
}

TEST_F(LiveViewTest, SilenceAndOutOfBandFramesLiftThePen) {
  // Every part is a whole number of frames, so no frame mixes two signals: entries 0 to 5 are C4,
  // 6 to 8 the 50 Hz tone, 9 to 11 silence and 12 to 17 C4 again.
  std::vector<float> samples = sineSamples(midiToHz(60.0), 6 * kFrame);
  const std::vector<float> low = sineSamples(50.0, 3 * kFrame);
  samples.insert(samples.end(), low.begin(), low.end());
  samples.insert(samples.end(), 3 * kFrame, 0.0f);
  const std::vector<float> again = sineSamples(midiToHz(60.0), 6 * kFrame);
  samples.insert(samples.end(), again.begin(), again.end());
  auto recorder = useWav(samples, QStringLiteral("gaps.wav"));
  openView();
  QTRY_VERIFY(!recorder->isRunning());
  const auto& h = view->pitchHistory();
  ASSERT_EQ(h.size(), 18u);
  for (int k = 6; k < 12; ++k) EXPECT_FALSE(h[k]) << k;
  EXPECT_TRUE(h[5] && h[12]);

  const QImage img = grid();
  const double traceWidth = img.width() - kKeysPx;
  const int y = rowCentre(60.0);
  auto at = [&](double entry) { return img.pixelColor(kKeysPx + static_cast<int>(traceWidth / 150.0 * entry), y); };
  EXPECT_TRUE(near(at(3.5), palette::kRedAccent));
  EXPECT_TRUE(near(at(14.5), palette::kRedAccent));
  // The pitch is the same on both sides of the gap, so a line drawn across it would run along this
  // very row and show up as red.
  for (double entry : {6.5, 8.5, 10.5}) EXPECT_FALSE(near(at(entry), palette::kRedAccent)) << entry;
  EXPECT_EQ(view->targetLabel()->text(), QStringLiteral("Target: C4"));
}

TEST(LivePitchPainter, AFullHistoryEndsAtNineteenHundredFortyNineFiftiethsOfTheWidth) {
  auto history = std::make_shared<PitchHistory>(150, std::nullopt);
  (*history)[147] = 60.0;
  (*history)[148] = 60.0;
  (*history)[149] = 60.0;
  LivePitchPainter painter;
  painter.history = history;
  // At 1500 px each of the 150 entries gets 10 px, so entry 147 sits at 1470 and entry 149 at
  // 1490. No key column is subtracted when painting directly.
  const QSize size(1500, LiveGeometry::kGridHeightPx);
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  {
    // The inner block ends the painter's life, and with it the painting, before the pixels are
    // read.
    QPainter p(&img);
    painter.paint(p, size);
  }
  const int y = rowCentre(60.0);
  EXPECT_EQ(painter.xOfEntry(149, 1500.0), 1490.0);
  EXPECT_TRUE(near(img.pixelColor(1470, y), palette::kRedAccent));
  EXPECT_TRUE(near(img.pixelColor(1489, y), palette::kRedAccent));
  EXPECT_FALSE(near(img.pixelColor(1493, y), palette::kRedAccent)) << "past the newest point's round cap";
  EXPECT_FALSE(near(img.pixelColor(1465, y), palette::kRedAccent)) << "before the first valued entry";
  // Grid: black-key rows a shade lighter than white-key rows.
  const QColor blackRow = img.pixelColor(100, rowCentre(61.0));
  const QColor whiteRow = img.pixelColor(100, rowCentre(62.0));
  // MIDI 61 is a black key and 62 a white one; both are sampled at x = 100, far to the left of the
  // trace.
  EXPECT_GT(blackRow.red(), whiteRow.red());
}

TEST_F(LiveViewTest, TheHeaderNamesTheInputItListensTo) {
  auto microphone = std::make_shared<test::FakeMicrophone>();
  // Set before the view opens, so that the name is there when capture starts.
  microphone->device = QStringLiteral("Monitor of Speakers");
  platform.registry.registerPlugin(platform::MicrophoneRecorder::kRegistrarName, microphone);
  openView();
  EXPECT_TRUE(view->isCapturing());
  EXPECT_EQ(view->deviceLabel()->text(), QStringLiteral("Input: Monitor of Speakers"));
  EXPECT_TRUE(view->deviceLabel()->isVisible());
  EXPECT_EQ(view->targetLabel()->text(), QStringLiteral("Listening..."));
  EXPECT_FALSE(view->notices()->isShowing());
}

TEST_F(LiveViewTest, WithoutAMicrophoneTheHeaderAndNoticeSaySoInsteadOfListening) {
  struct Case {
    platform::RecordFailure failure;
    QString header;
    QString notice;
  };
  const Case cases[] = {
      {{platform::RecordFailure::Kind::noDevice, QStringLiteral("no capture device listed")},
       QStringLiteral("No microphone"),
       QStringLiteral("No microphone found. Connect one, or choose an input in the system's sound settings, then "
                      "open the live coach again.")},
      {{platform::RecordFailure::Kind::cannotOpen, QStringLiteral("device busy")},
       QStringLiteral("Microphone unavailable"),
       QStringLiteral("The microphone could not be opened: device busy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.toStdString());
    auto microphone = std::make_shared<test::FakeMicrophone>();
    // The fake has to hold its failure before openView(), since that is when the start is
    // attempted.
    microphone->startFailure = c.failure;
    platform.registry.registerPlugin(platform::MicrophoneRecorder::kRegistrarName, microphone);
    QStringList console;
    // The list lives for one pass of the loop, so the pointer is cleared again below, before the
    // list goes away.
    gConsole = &console;
    const QtMessageHandler previous = qInstallMessageHandler(captureConsole);
    openView();
    // The earlier handler comes back as soon as the view is open, so only messages from opening it
    // are collected.
    qInstallMessageHandler(previous);
    gConsole = nullptr;
    EXPECT_FALSE(view->isCapturing());
    EXPECT_EQ(view->targetLabel()->text(), c.header);
    EXPECT_TRUE(view->deviceLabel()->text().isEmpty());
    EXPECT_TRUE(view->notices()->isShowing());
    EXPECT_EQ(view->notices()->text(), c.notice);
    EXPECT_EQ(view->notices()->kind(), NoticeKind::alert);
    // For a missing device the notice gives advice and leaves out the system's text, so the log is
    // the place to find it.
    EXPECT_FALSE(console.filter(c.failure.text).isEmpty()) << "the log keeps the system's reason";
    // Nothing heard later turns the header back to "Listening...".
    view->processChunk(test::pcm16(sineSamples(440.0, 2 * kFrame)));
    EXPECT_EQ(view->targetLabel()->text(), c.header);
    QTRY_VERIFY_WITH_TIMEOUT(!view->notices()->isShowing(), 2000);
    // Closes this view before the next case registers another microphone and opens its own.
    view.reset();
  }
}

TEST_F(LiveViewTest, AnUnreadableMicrophoneFileIsADeviceThatCannotBeOpened) {
  // The file is never created, so starting the recorder fails, and the notice has to name the
  // file.
  platform.registry.registerPlugin(platform::MicrophoneRecorder::kRegistrarName,
                                   std::make_shared<platform::WavFileRecorder>(dir.filePath("none.wav")));
  openView();
  EXPECT_FALSE(view->isCapturing());
  EXPECT_EQ(view->targetLabel()->text(), QStringLiteral("Microphone unavailable"));
  EXPECT_TRUE(view->notices()->text().contains(QStringLiteral("none.wav")));
}

TEST_F(LiveViewTest, TheExitButtonRunsTheExitActionAndClosingStopsCapture) {
  // 200 frames are about nine seconds of sound, enough that playback is still under way once the
  // window is up.
  auto recorder = useWav(sineSamples(440.0, 200 * kFrame), QStringLiteral("long.wav"));
  openView();
  ASSERT_TRUE(recorder->isRunning());
  EXPECT_EQ(view->exitButton()->toolTip(), QStringLiteral("Exit Live Mode"));
  QTest::mouseClick(view->exitButton(), Qt::LeftButton);
  // The button only has to run the callback once; it is destroying the view that must stop the
  // recorder, which the test's own pointer keeps alive for the last check.
  EXPECT_EQ(exits, 1);
  view.reset();
  EXPECT_FALSE(recorder->isRunning());
}

TEST_F(LiveViewTest, TargetMelodyIsOffByDefaultAndColoursTheTraceByTheTargetNote) {
  auto notes = std::make_shared<timeline::DisplayNotes>();
  timeline::DisplayNote a4;
  // The note runs from 10 s to 40 s and the position source below returns 10.0, so the trace
  // starts right at the note's beginning.
  a4.startSec = 10.0;
  a4.endSec = 40.0;
  a4.actualMidi = 69.0;
  a4.displayMidi = 69;
  notes->notes.push_back(a4);
  notes->longestSec = 30.0;
  bool asked = false;
  TargetMelodySource source{[&] {
                              asked = true;
                              return timeline::DisplayNotesPtr(notes);
                            },
                            [] { return 10.0; }};
  platform.registry.registerPlugin(platform::MicrophoneRecorder::kRegistrarName,
                                   std::make_shared<test::FakeMicrophone>());
  openView(source);
  EXPECT_FALSE(view->targetMelodyButton()->isChecked());
  const QByteArray a4Tone = test::pcm16(sineSamples(440.0, 8 * kFrame));
  const QByteArray a4Sharp = test::pcm16(sineSamples(452.0, 8 * kFrame));  // ~47 cents sharp
  view->processChunk(a4Sharp);
  // While the switch is off, the view must not even ask for the notes.
  EXPECT_FALSE(asked);
  QImage img = grid();
  const double traceWidth = img.width() - kKeysPx;
  // The trace's pixel halfway between two entries of the same pitch.
  auto traceAt = [&](const QImage& image, double entry) {
    // The index is cut to a whole entry, and the row follows that entry's own pitch, so a sharp
    // tone is looked up slightly above the centre of A4.
    const double midi = *view->pitchHistory()[static_cast<std::size_t>(entry)];
    return image.pixelColor(kKeysPx + static_cast<int>(traceWidth / 150.0 * entry), rowCentre(midi));
  };
  EXPECT_TRUE(near(traceAt(img, 4.5), palette::kRedAccent));

  QTest::mouseClick(view->targetMelodyButton(), Qt::LeftButton);
  ASSERT_TRUE(view->targetMelodyButton()->isChecked());
  // The history now holds three runs of eight: 0 to 7 sharp before the switch, 8 to 15 in tune and
  // 16 to 23 sharp after it. The positions 4.5, 12.0 and 20.5 each fall inside one run.
  view->processChunk(a4Tone);
  view->processChunk(a4Sharp);
  img = grid();
  saveScreenshot(QStringLiteral("target_melody.png"));
  // Before the switch: red, no bar. After it: on the note light blue, sharp red, and the bar under them.
  EXPECT_TRUE(near(traceAt(img, 4.5), palette::kRedAccent));
  EXPECT_TRUE(near(traceAt(img, 12.0), palette::kLightBlueAccent)) << traceAt(img, 12.0).name().toStdString();
  EXPECT_TRUE(near(traceAt(img, 20.5), palette::kRedAccent));
  const int barY = (84 - 69) * kRowPx + 8;  // inside the bar, clear of its edge and of the 3-px trace
  const QColor background = palette::kRollBackground;
  const QColor barPixel = img.pixelColor(kKeysPx + static_cast<int>(traceWidth / 150.0 * 12.0), barY);
  const QColor beforeBar = img.pixelColor(kKeysPx + static_cast<int>(traceWidth / 150.0 * 4.0), barY);
  // The bar must be clearly lighter than the same height at entry 4, which was recorded before the
  // switch and so has only the background there.
  EXPECT_GT(barPixel.red(), beforeBar.red() + 20);
  EXPECT_NEAR(beforeBar.red(), background.red(), 6);

  // Off again: the plain red trace.
  QTest::mouseClick(view->targetMelodyButton(), Qt::LeftButton);
  img = grid();
  // Entry 12 was blue a moment ago, so switching off recolours what is already in the history and
  // not just new entries.
  EXPECT_TRUE(near(traceAt(img, 12.0), palette::kRedAccent));
}

TEST_F(LiveViewTest, TargetMelodyWithoutNotesStaysOffAndSaysWhy) {
  platform.registry.registerPlugin(platform::MicrophoneRecorder::kRegistrarName,
                                   std::make_shared<test::FakeMicrophone>());
  // The source is present but returns a null pointer for the notes, so the click must leave the
  // button unchecked and bring up a notice.
  openView({[] { return timeline::DisplayNotesPtr(); }, [] { return 0.0; }});
  QTest::mouseClick(view->targetMelodyButton(), Qt::LeftButton);
  EXPECT_FALSE(view->targetMelodyButton()->isChecked());
  EXPECT_TRUE(view->notices()->isShowing());
}
