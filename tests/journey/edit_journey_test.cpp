// A user's first edit, through the real workstation page against the real local
// processing service: upload a sung melody, see its notes in tuning colours,
// hear the synth layer, drag a note a semitone up, open it in the inspector,
// save a cents change, and undo both. Every step is driven with real mouse and
// key events on the real widgets, and the canvas is saved as a picture before
// and after the edits (in journey/edit/ of the build tree).
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QMenu>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "audio/audio_engine.h"
#include "common/child_process.h"
#include "common/synth_voice.h"
#include "common/temp_dir.h"
#include "core/timings.h"
#include "core/units.h"
#include "main/tonvik_daw_state.h"
#include "main/tonvik_daw.h"
#include "screens/notice_bar.h"
#include "support/menus.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/scripted_dialogs.h"
#include "support/test_audio.h"
#include "ui/mixer/channel_strip.h"
#include "ui/mixer/meter_bridge.h"
#include "ui/mixer/mixer_panel.h"
#include "ui/mixer/plugin_rack.h"
#include "ui/timeline/navigation_strips.h"
#include "ui/timeline/note_editor_sheet.h"
#include "ui/timeline/palette.h"
#include "ui/timeline/timeline_canvas.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

class EditJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<testsupport::ServerProcess>(
        TONVIK_PROCESSING_PATH, std::vector<std::string>{"serve", "--data", serviceData.path().string()},
        std::chrono::seconds(20));
    ASSERT_NE(service->port(), 0) << service->firstLine();
    Timings t;
    t.pollPeriod = std::chrono::milliseconds(50);
    t.sheetRise = std::chrono::milliseconds(1);
    setTimings(t);
    ASSERT_TRUE(env.engineReady());
    QDir().mkpath(out);
  }
  void TearDown() override {
    if (service) service->process().terminate(std::chrono::seconds(10));
    setTimings(Timings{});
  }

  // The song the file picker will offer, written into the documents folder.
  void offerSong(const std::vector<float>& samples, int sampleRateHz, const QString& name) {
    const QString path = QDir(env.documents()).filePath(name);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(test::wavFromSamples(samples, sampleRateHz));
    f.close();
    platform.filePicker->answers.push_back(platform::PickedFile{path, name});
  }
  // The workstation on the local service, shown, with its upload questions
  // answered by `dialogs` and the canvas's frames stepped by the test (the
  // offline engine moves only when rendered).
  void openPage(TonvikDAW& page, std::unique_ptr<test::ScriptedDialogs> dialogs, QSize size) {
    page.state().serviceBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(service->port());
    page.state().api().setDialogs(std::move(dialogs));
    page.resize(size);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.canvas()->ticker().stop();
    page.activateWindow();
  }

  void save(QWidget* w, const char* name) {
    EXPECT_TRUE(w->grab().save(QDir(out).filePath(QString::fromLatin1(name)))) << name;
  }

  const QString out = QStringLiteral(TONVIK_JOURNEY_OUT);
  testsupport::TempDir serviceData;
  std::unique_ptr<testsupport::ServerProcess> service;
  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
};

TEST_F(EditJourney, UploadSeeHearDragInspectSaveAndUndo) {
  const testfx::VoiceFixture voice = testfx::makeSungVoice();
  offerSong(voice.samples, voice.sampleRateHz, QStringLiteral("melody.wav"));
  TonvikDAW page(nullptr);
  TonvikDAWState& state = page.state();
  openPage(page, test::ScriptedDialogs::vocalsStem(), QSize(1280, 720));
  TimelineCanvasWidget* canvas = page.canvas();

  // 1. Upload: the notes arrive and the canvas shows them.
  QTest::keyClick(&page, Qt::Key_I, Qt::ControlModifier);  // Load New Audio
  ASSERT_TRUE(test::waitUntil(
      [&] { return state.generatedStems.contains("vocals") && !state.isProcessing && state.loadingStems.empty(); },
      90000))
      << state.statusMessage.toStdString();
  ASSERT_EQ(state.selectedStem, QStringLiteral("vocals"));
  QTest::qWait(20);
  ASSERT_FALSE(canvas->displayNotes()->notes.empty());

  // The first note, and where it is on the roll.
  const int index = 0;
  const DisplayNote first = canvas->displayNotes()->notes[index];
  const double midSec = (first.startSec + first.drawnEndSec()) / 2;
  auto rollPoint = [&](double pitch) {
    const QPointF content(midSec * state.zoomX, (canvas->range().maxMidi - pitch) * state.zoomY + state.zoomY / 2);
    return (content - canvas->scrollOffset()).toPoint();
  };
  // Bring the note into view, as a user would scroll to it.
  state.pitchScroll->jumpTo((canvas->range().maxMidi - first.effectivePitch()) * state.zoomY - 100);
  state.timelineScroll->jumpTo(std::max(0.0, first.startSec * state.zoomX - 100));
  QTest::qWait(20);
  const QColor tuning = tuningColor(tuningClassOf(tuningDeviationCents(first)));
  EXPECT_EQ(canvas->roll()->grab().toImage().pixelColor(rollPoint(first.effectivePitch())), tuning);
  save(&page, "01-notes.png");

  // 2. The synth layer: with the sung stem muted, what is heard is the synth
  // playing the note's pitch.
  state.getChannelState("vocals").isMuted = true;
  QTest::mouseClick(page.control("Hear the synth layer"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return state.synthHandle.has_value() && !state.isRenderingSynth; }, 30000));
  state.audio().refreshAllVolumes();
  state.jumpToTimelinePosition(midSec - 0.05);
  QTest::mouseClick(page.control("Master Transport (Play / Pause)"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return state.isPlaying; }));
  test::renderMix(2048);  // past the start fade
  const std::vector<float> heard = test::renderMix(2205);
  const double noteHz = midiToHz(first.displayMidi + 0.0);
  EXPECT_GT(test::toneAmplitude(heard, 2, 0, noteHz), 0.02) << noteHz;
  QTest::mouseClick(page.control("Master Transport (Play / Pause)"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !state.isPlaying; }));

  // 3. Semitone drag: one row up is one semitone up.
  QToolButton* dragMode = page.control("Drag Pitch Mode");
  ASSERT_TRUE(test::chooseFromMenuButton(dragMode, "Semitone Drag"));
  QTest::qWait(5);
  ASSERT_EQ(state.dragMode, DragMode::semitone);
  QTest::qWait(5);
  const QPoint from = rollPoint(first.effectivePitch());
  QWidget* roll = canvas->roll();
  QTest::mousePress(roll, Qt::LeftButton, {}, from);
  QTest::mouseMove(roll, from + QPoint(0, -3));
  QTest::mouseMove(roll, from + QPoint(0, -static_cast<int>(state.zoomY)));
  QTest::mouseRelease(roll, Qt::LeftButton, {}, from + QPoint(0, -static_cast<int>(state.zoomY)));
  QTest::qWait(20);
  EXPECT_EQ(state.rawNotes()[index]["semitone_shift"], 1);
  const QImage dragged = canvas->roll()->grab().toImage();
  EXPECT_NE(dragged.pixelColor(rollPoint(first.effectivePitch())), tuning) << "the note left its row";
  save(&page, "02-dragged-a-semitone-up.png");

  // 4. Back to normal mode, a click opens the inspector; +10 cents, saved.
  ASSERT_TRUE(test::chooseFromMenuButton(dragMode, "Normal (Off)"));
  QTest::qWait(5);
  ASSERT_EQ(state.dragMode, DragMode::off);
  QTest::qWait(5);
  QTest::mouseClick(roll, Qt::LeftButton, {}, rollPoint(first.effectivePitch() + 1));
  auto* sheet = page.findChild<NoteInspector*>();
  ASSERT_NE(sheet, nullptr);
  auto* panel = sheet->findChild<QWidget*>("noteInspectorSheet");
  ASSERT_TRUE(test::waitUntil([&] { return panel->geometry().bottom() == sheet->rect().bottom(); }, 2000))
      << "the sheet rises into view";
  auto* cents = sheet->findChild<QSlider*>("inspectorCentsSlider");
  const int centsBefore = cents->value();
  for (int i = 0; i < 10; ++i) QTest::keyClick(cents, Qt::Key_Right);
  save(&page, "03-inspector.png");
  QTest::mouseClick(sheet->findChild<QPushButton*>("inspectorSave"), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_EQ(page.findChild<NoteInspector*>(), nullptr);
  EXPECT_EQ(state.rawNotes()[index]["cents_shift"], centsBefore + 10);
  EXPECT_EQ(state.rawNotes()[index]["semitone_shift"], 1);
  save(&page, "04-cents-saved.png");

  // 5. Undo both edits with the undo button.
  QToolButton* undo = page.control("Undo");
  ASSERT_TRUE(undo->isEnabled());
  QTest::mouseClick(undo, Qt::LeftButton);
  QTest::qWait(10);
  EXPECT_EQ(state.rawNotes()[index]["semitone_shift"], 1);
  EXPECT_NE(state.rawNotes()[index].value("cents_shift", Json(centsBefore)), centsBefore + 10);
  QTest::mouseClick(undo, Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_EQ(state.rawNotes()[index].value("semitone_shift", Json(0)), 0);
  EXPECT_FALSE(undo->isEnabled());
  EXPECT_EQ(canvas->roll()->grab().toImage().pixelColor(rollPoint(first.effectivePitch())), tuning);
  save(&page, "05-both-undone.png");

  // 6. Play, pause, and seek by pressing the ruler.
  QToolButton* play = page.control("Master Transport (Play / Pause)");
  QTest::mouseClick(play, Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return state.isPlaying; }));
  EXPECT_TRUE(test::waitUntil([&] { return play->text() == QStringLiteral("⏸"); }, 1000)) << "the pause symbol shows";
  save(&page, "06-playing.png");
  QTest::mouseClick(play, Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !state.isPlaying; }));
  EXPECT_TRUE(test::waitUntil([&] { return play->text() == QStringLiteral("▶"); }, 1000)) << "the play symbol shows";
  state.timelineScroll->jumpTo(0);
  QTest::qWait(10);
  QTest::mouseClick(page.ruler(), Qt::LeftButton, {}, QPoint(static_cast<int>(3.0 * state.zoomX), 35));
  QTest::qWait(10);
  EXPECT_NEAR(state.playheadPosition, 3.0, 0.05);
  EXPECT_EQ(canvas->roll()->playheadX(), static_cast<int>(std::floor(state.playheadPosition * state.zoomX)));
  save(&page, "07-seeked-to-3s.png");

  // 7. The cut tool: a drag across the roll cuts that stretch of the stem.
  QTest::mouseClick(page.control("Cut / Mute Region (Tap to delete cut)"), Qt::LeftButton);
  QTest::qWait(5);
  ASSERT_TRUE(state.isCutMode);
  const QPoint cutFrom = (QPointF(1.0 * state.zoomX, 0) - canvas->scrollOffset()).toPoint() + QPoint(0, 200);
  const QPoint cutTo = (QPointF(2.0 * state.zoomX, 0) - canvas->scrollOffset()).toPoint() + QPoint(0, 200);
  QTest::mousePress(roll, Qt::LeftButton, {}, cutFrom);
  QTest::mouseMove(roll, cutFrom + QPoint(10, 0));
  QTest::mouseMove(roll, cutTo);
  QTest::mouseRelease(roll, Qt::LeftButton, {}, cutTo);
  QTest::qWait(10);
  const auto* cuts = state.cutRegions.get("vocals");
  ASSERT_NE(cuts, nullptr);
  ASSERT_EQ(cuts->size(), 1u);
  EXPECT_NEAR(cuts->front().startSec, 1.0, 0.05);
  EXPECT_NEAR(cuts->front().endSec, 2.0, 0.05);
  save(&page, "08-region-cut.png");
  QTest::mouseClick(page.control("Cut / Mute Region (Tap to delete cut)"), Qt::LeftButton);

  // 8. A marker where the playhead stands; the side bar offers to go to it.
  const std::size_t markers = state.markers.size();
  QTest::mouseClick(page.control("Add Marker"), Qt::LeftButton);
  QTest::qWait(5);
  ASSERT_EQ(state.markers.size(), markers + 1);
  EXPECT_TRUE(page.control("Go to Marker")->isVisible());
  EXPECT_TRUE(std::any_of(state.markers.begin(), state.markers.end(),
                          [&](const Marker& m) { return std::abs(m.timeSec - 3.0) < 0.06; }));
  save(&page, "09-marker-added.png");

  // Inspection mode: the controls are outlined, a right click on the play
  // button opens its help sheet instead of playing, and the mode goes off again.
  ASSERT_TRUE(test::chooseFromMenuButton(page.control(QStringLiteral("Main Menu")),
                                         QStringLiteral("Enable Inspection Mode (Help Overlay)")));
  ASSERT_TRUE(test::waitUntil([&] { return state.isHelpMode; }));
  QTest::mouseClick(play, Qt::RightButton);
  ASSERT_TRUE(test::waitUntil([&] { return page.findChild<QWidget*>(QStringLiteral("helpSheet")) != nullptr; }));
  QWidget* helpSheet = page.findChild<QWidget*>(QStringLiteral("helpSheet"));
  QTest::qWait(static_cast<int>(timings().sheetRise.count()) + 50);
  EXPECT_EQ(helpSheet->findChild<QLabel*>(QStringLiteral("helpTitle"))->text(),
            QStringLiteral("MASTER TRANSPORT (PLAY / PAUSE)"));
  EXPECT_FALSE(state.isPlaying);
  save(&page, "09b-inspection-help.png");
  QTest::mouseClick(helpSheet->findChild<QToolButton*>(QStringLiteral("helpClose")), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.findChild<QWidget*>(QStringLiteral("helpSheet")) == nullptr; }));
  ASSERT_TRUE(
      test::chooseFromMenuButton(page.control(QStringLiteral("Main Menu")), QStringLiteral("Disable Inspection Mode")));
  ASSERT_FALSE(state.isHelpMode);

  // 9. New project, confirmed: the workspace is empty again.
  bool confirmed = false;
  QTimer::singleShot(50, [&confirmed] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog) return;
    for (auto* b : dialog->findChildren<QAbstractButton*>()) {
      if (b->text() == QStringLiteral("Reset Workspace")) {
        QTest::mouseClick(b, Qt::LeftButton);
        confirmed = true;
      }
    }
  });
  page.menuEntry("new_project")->trigger();
  ASSERT_TRUE(test::waitUntil([&] { return confirmed && state.generatedStems.empty(); }, 5000));
  QTest::qWait(10);
  EXPECT_TRUE(state.channels.empty());
  EXPECT_EQ(page.findChild<QLabel*>("statusFile")->text(), QStringLiteral("No File Loaded"));
  EXPECT_FALSE(page.control("Undo")->isEnabled());
  save(&page, "10-new-project.png");
}

// A song of voice and drums through the mixers: the docked mixer with its
// strips and the drum group, a plug-in chosen in a slot, the meter bridge's
// chips, and the studio mixer sheet on a narrow window.
TEST_F(EditJourney, MixOfVoiceAndDrumsInTheDockedAndStudioMixers) {
  const testfx::VoiceFixture voice = testfx::makeSungVoice();
  const testfx::DrumFixture drums =
      testfx::makeDrumPattern(static_cast<double>(voice.samples.size()) / voice.sampleRateHz, voice.sampleRateHz);
  const testfx::StereoAudio stereo = testfx::makeStereoMix(voice, drums);
  std::vector<float> mono(stereo.channels[0].size());
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (stereo.channels[0][i] + stereo.channels[1][i]);
  offerSong(mono, stereo.sampleRateHz, QStringLiteral("song.wav"));
  TonvikDAW page(nullptr);
  TonvikDAWState& state = page.state();
  auto dialogs = std::make_unique<test::ScriptedDialogs>();
  dialogs->instruments = InstrumentChoice{true, false};
  openPage(page, std::move(dialogs), QSize(1280, 860));
  QTest::keyClick(&page, Qt::Key_I, Qt::ControlModifier);  // Load New Audio
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return state.generatedStems.contains("vocals") && state.generatedStems.contains("kick") &&
               !state.isProcessing && state.loadingStems.empty();
      },
      120000))
      << state.statusMessage.toStdString();
  QTest::qWait(20);

  // 1. The docked mixer: MASTER, the stems, the drum group, SYNTH; the bridge
  // has a chip per stem with the drums' chip but none per piece.
  mixer::MixerPanel* docked = page.dockedMixer();
  ASSERT_TRUE(docked->isVisible());
  ASSERT_NE(docked->strip("vocals"), nullptr);
  ASSERT_NE(docked->drumGroup(), nullptr);
  EXPECT_EQ(docked->stripChannels().front(), QStringLiteral("master"));
  EXPECT_EQ(docked->stripChannels().back(), QStringLiteral("synth"));
  ASSERT_NE(page.meterBridge()->chip("drums"), nullptr);
  EXPECT_EQ(page.meterBridge()->chip("kick"), nullptr);
  QTest::mouseClick(docked->drumGroup()->bus()->expandButton(), Qt::LeftButton);
  ASSERT_TRUE(docked->drumGroup()->piece("kick")->isVisible());

  // 2. A reverb on the vocals through the slot's selector, heard at once.
  mixer::PluginSlot* slot = docked->strip("vocals")->slot(1);
  slot->selector()->setFocus();
  for (int i = 0; i < 3; ++i) QTest::keyClick(slot->selector(), Qt::Key_Down);
  QTest::qWait(5);
  EXPECT_EQ(state.getChannelState("vocals").plugin1, QStringLiteral("Reverb"));
  EXPECT_FLOAT_EQ(*audioEngine().filterParameter(*state.stemSources.get("vocals"), engine::FilterKind::Freeverb,
                                                 engine::freeverb::Wet),
                  0.5f);
  // The bus at half: every piece plays at half its own fader.
  QSlider* bus = docked->drumGroup()->bus()->fader();
  bus->setFocus();
  for (int i = 0; i < 5; ++i) QTest::keyClick(bus, Qt::Key_PageDown);
  QTest::qWait(5);
  EXPECT_LT(state.getChannelState("drums").volume, 1.0);
  EXPECT_NEAR(state.getEffectiveVolume("kick"), state.getChannelState("drums").volume, 1e-9);
  save(&page, "11-docked-mixer-and-drum-group.png");

  // 3. The studio mixer: a narrow window opens it as a sheet over the screen.
  page.resize(860, 900);
  QTest::qWait(10);
  EXPECT_FALSE(docked->isVisible());
  QTest::mouseClick(page.control("Studio Mixer"), Qt::LeftButton);
  ASSERT_NE(page.studioMixer(), nullptr);
  QWidget* sheet = page.studioMixer()->panel();
  for (int i = 0; i < 100 && sheet->geometry().bottom() != page.height() - 1; ++i) QTest::qWait(5);
  EXPECT_EQ(sheet->geometry().top(), page.height() - static_cast<int>(page.height() * 0.52));
  EXPECT_EQ(page.studioMixer()->panel()->strip("vocals")->slot(1)->plugin(), QStringLiteral("Reverb"));
  save(&page, "12-studio-mixer.png");
  QTest::mouseClick(page.studioMixer()->panel()->headerButton(), Qt::LeftButton);
  for (int i = 0; i < 100 && page.studioMixer(); ++i) QTest::qWait(5);
  EXPECT_EQ(page.studioMixer(), nullptr);
}

// The editing road through the real service: X-Ray contours, a note dragged
// up a semitone and rendered by the service, the rendered stem heard in the
// stem's place, the master exported as FLAC and the stem with its markers as
// WAV through "Advanced Downloads"; then the forensic tools: the AI report,
// the scorecard, and a second take aligned to the first with the comparison
// drawn over the roll.
TEST_F(EditJourney, XrayRenderAndExportThroughTheService) {
  const testfx::VoiceFixture voice = testfx::makeSungVoice();
  offerSong(voice.samples, voice.sampleRateHz, QStringLiteral("melody.wav"));
  TonvikDAW page(nullptr);
  TonvikDAWState& state = page.state();
  openPage(page, test::ScriptedDialogs::vocalsStem(), QSize(1280, 720));
  TimelineCanvasWidget* canvas = page.canvas();
  QTest::keyClick(&page, Qt::Key_I, Qt::ControlModifier);
  ASSERT_TRUE(test::waitUntil(
      [&] { return state.generatedStems.contains("vocals") && !state.isProcessing && state.loadingStems.empty(); },
      90000));
  QTest::qWait(20);

  // 1. X-Ray: every note comes back with its contour.
  QToolButton* xray = page.control("Toggle X-Ray");
  ASSERT_TRUE(xray->isEnabled());
  QTest::mouseClick(xray, Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !state.isXrayProcessing && !state.isProcessing; }, 60000));
  ASSERT_EQ(state.getStemsWithXray(), std::vector<QString>{"vocals"}) << state.statusMessage.toStdString();
  EXPECT_TRUE(state.isXrayMode);
  EXPECT_FALSE(state.allStemsContinuousXray.get("vocals")->empty());
  QTest::qWait(20);
  save(&page, "13-xray.png");

  // 2. A semitone drag makes the stem dirty; the ear renders it.
  const DisplayNote first = canvas->displayNotes()->notes.at(0);
  const double midSec = (first.startSec + first.drawnEndSec()) / 2;
  state.pitchScroll->jumpTo((canvas->range().maxMidi - first.effectivePitch()) * state.zoomY - 100);
  state.timelineScroll->jumpTo(std::max(0.0, first.startSec * state.zoomX - 100));
  QTest::qWait(20);
  const QPoint from = (QPointF(midSec * state.zoomX,
                               (canvas->range().maxMidi - first.effectivePitch()) * state.zoomY + state.zoomY / 2) -
                       canvas->scrollOffset())
                          .toPoint();
  ASSERT_TRUE(test::chooseFromMenuButton(page.control("Drag Pitch Mode"), "Semitone Drag"));
  QTest::qWait(5);
  QWidget* roll = canvas->roll();
  QTest::mousePress(roll, Qt::LeftButton, {}, from);
  QTest::mouseMove(roll, from + QPoint(0, -3));
  QTest::mouseMove(roll, from + QPoint(0, -static_cast<int>(state.zoomY)));
  QTest::mouseRelease(roll, Qt::LeftButton, {}, from + QPoint(0, -static_cast<int>(state.zoomY)));
  QTest::qWait(20);
  ASSERT_TRUE(state.dirtyStems.contains("vocals"));
  QToolButton* ear = page.control("Preview pitch/DSP edits");
  ASSERT_TRUE(ear->isEnabled());
  QTest::mouseClick(ear, Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !state.isRenderingStem; }, 90000));
  ASSERT_TRUE(state.stemFilePaths.contains("vocals_rendered")) << page.notices()->text().toStdString();
  EXPECT_FALSE(state.dirtyStems.contains("vocals"));
  EXPECT_EQ(audioEngine().sourceInfo(*state.stemSources.get("vocals"))->name, "stem_vocals_edited");
  EXPECT_EQ(page.notices()->text(), QStringLiteral("Stem updated — tap Play to hear edits."));
  // The rendered note sounds a semitone above the sung one.
  state.jumpToTimelinePosition(midSec - 0.05);
  QTest::qWait(10);  // the transport is enabled again at the redraw after the render
  QTest::mouseClick(page.control("Master Transport (Play / Pause)"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return state.isPlaying; }));
  test::renderMix(2048);
  const std::vector<float> heard = test::renderMix(4410);
  EXPECT_GT(test::toneAmplitude(heard, 2, 0, midiToHz(first.displayMidi + 1.0)),
            test::toneAmplitude(heard, 2, 0, midiToHz(first.displayMidi + 0.0)));
  QTest::mouseClick(page.control("Master Transport (Play / Pause)"), Qt::LeftButton);
  save(&page, "14-rendered.png");

  // 3. "Advanced Downloads" → "Export Master Mix" → "FLAC".
  // Waits for the dialog to open, as a user would, then clicks its entry.
  auto whenOpenClick = [](const char* objectName, const QString& button) -> bool {
    return test::waitUntil(
        [&] {
          QWidget* dialog = QApplication::activeModalWidget();
          if (!dialog || dialog->objectName() != QLatin1String(objectName)) return false;
          auto* b = dialog->findChild<QPushButton*>(button);
          if (b) QTest::mouseClick(b, Qt::LeftButton);
          return b != nullptr;
        },
        5000);
  };
  page.menuEntry("downloads")->trigger();
  ASSERT_TRUE(whenOpenClick("advancedDownloadsDialog", "Export Master Mix"));
  ASSERT_TRUE(whenOpenClick("exportFormatDialog", "FLAC"));
  ASSERT_TRUE(test::waitUntil([&] { return !platform.fileSaver->saved.empty() && !state.isExporting; }, 90000))
      << page.notices()->text().toStdString();
  const auto master = platform.fileSaver->saved.back();
  EXPECT_EQ(master.name, QStringLiteral("melody_tonvik_master"));
  EXPECT_EQ(master.extension, QStringLiteral("flac"));
  EXPECT_TRUE(master.bytes.startsWith("fLaC"));
  EXPECT_EQ(page.notices()->text(), QStringLiteral("Master mix saved as FLAC."));

  // 4. The stem with a marker (an inspection's event) as WAV with cue points.
  AiDetectionResult ai;
  ai.events = Json::array({{{"timestamp_sec", 1.0}, {"severity", "high"}, {"metric_name", "Grid Lock"}}});
  state.aiDetectionResult = ai;
  page.menuEntry("downloads")->trigger();
  ASSERT_TRUE(whenOpenClick("advancedDownloadsDialog", "Export Marked Stem"));
  // One stem has X-Ray data: no question which.
  ASSERT_TRUE(test::waitUntil([&] { return platform.fileSaver->saved.size() == 2 && !state.isExporting; }, 30000))
      << page.notices()->text().toStdString();
  const auto marked = platform.fileSaver->saved.back();
  EXPECT_EQ(marked.name, QStringLiteral("melody_vocals_marked"));
  EXPECT_TRUE(marked.bytes.startsWith("RIFF"));
  EXPECT_TRUE(marked.bytes.contains("cue "));
  EXPECT_TRUE(marked.bytes.contains("[HIGH] Grid Lock"));

  // 5. The AI inspection of the sung stem: the service's report opens.
  QToolButton* aiTool = page.control("Detect AI Synthetic Vocals (experimental)");
  ASSERT_TRUE(aiTool->isEnabled());
  QTest::mouseClick(aiTool, Qt::LeftButton);
  QWidget* report = test::waitForWindow("aiForensicsDialog", 60000);
  ASSERT_NE(report, nullptr) << page.notices()->text().toStdString();
  ASSERT_TRUE(state.aiDetectionResult.has_value());
  // The verdict says what it stands on: the notes heard clearly.
  auto* basedOn = report->findChild<QLabel*>("basedOn");
  ASSERT_NE(basedOn, nullptr);
  EXPECT_TRUE(basedOn->text().startsWith("Based on ")) << basedOn->text().toStdString();
  QTest::qWait(20);
  save(report, "15-ai-report.png");
  QTest::mouseClick(report->findChild<QToolButton*>("closeReport"), Qt::LeftButton);

  // 6. The scorecard of the analysed stem.
  QMetaObject::invokeMethod(page.mainMenu(), "aboutToShow");
  page.menuEntry("show_scorecard")->trigger();
  QWidget* card = test::waitForWindow("scorecardDialog");
  ASSERT_NE(card, nullptr);
  // Graded on the notes the service heard clearly, and it says how many.
  auto* cardBasis = card->findChild<QLabel*>("basedOn");
  ASSERT_NE(cardBasis, nullptr);
  EXPECT_TRUE(QRegularExpression("^Based on \\d+ of \\d+ notes").match(cardBasis->text()).hasMatch())
      << cardBasis->text().toStdString();
  QTest::qWait(20);
  save(card, "16-scorecard.png");
  card->close();

  // 7. A second take of the same melody, sung 0.37 s late, is aligned to the
  // first: it plays shifted and both pitch lines lie over the roll.
  std::vector<float> late(static_cast<size_t>(0.37 * voice.sampleRateHz), 0.0f);
  late.insert(late.end(), voice.samples.begin(), voice.samples.end());
  auto shifted = [](const Json& list, double byNoteSec, bool points) {
    Json out = Json::array();
    for (Json item : list) {
      if (points) {
        item[0] = item[0].get<double>() + byNoteSec;
      } else {
        item["start_time"] = item["start_time"].get<double>() + byNoteSec;
        item["end_time"] = item["end_time"].get<double>() + byNoteSec;
      }
      out.push_back(item);
    }
    return out;
  };
  state.addImportedStem(QStringLiteral("vocals"));
  state.update([&] {
    state.stemAudioBuffers.insertOrAssign("vocals2", test::wavFromSamples(late, voice.sampleRateHz));
    state.allStemsNotes.insertOrAssign("vocals2", shifted(*state.allStemsNotes.get("vocals"), 0.37, false));
    state.allStemsContinuousXray.insertOrAssign("vocals2",
                                                shifted(*state.allStemsContinuousXray.get("vocals"), 0.37, true));
    state.selectedStem = "vocals";
  });
  QTest::qWait(20);
  QTest::mouseClick(page.control("Dual X-Ray Comparison"), Qt::LeftButton);
  ASSERT_TRUE(whenOpenClick("compareStemsDialog", "Compare Contours"));
  QWidget* summary = test::waitForWindow("matchSummaryDialog", 60000);
  ASSERT_NE(summary, nullptr) << page.notices()->text().toStdString();
  EXPECT_TRUE(state.isDualContourActive);
  EXPECT_NEAR(json::number(state.allStemsNotes.get("vocals2")->at(0), "start_time", -1.0),
              json::number(state.allStemsNotes.get("vocals")->at(0), "start_time", -2.0), 0.02);
  QTest::qWait(20);
  save(summary, "17-match-summary.png");
  QTest::mouseClick(summary->findChild<QPushButton*>("Close"), Qt::LeftButton);
  QTest::qWait(20);
  save(&page, "18-dual-contour-overlay.png");
}

}  // namespace
