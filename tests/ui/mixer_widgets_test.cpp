// The mixers and the meter bridge driven through their real widgets on the
// workstation screen: strips and their order, the drum group, faders, pans,
// plug-in slots and their settings dialog, the studio mixer sheet, the stem
// chips, the LED meter's pixels and the status line's activity indicator.
#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "core/observable.h"
#include "core/timings.h"
#include "main/tonvik_daw.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/screen_fixture.h"
#include "ui/mixer/channel_strip.h"
#include "ui/mixer/meter_bridge.h"
#include "ui/mixer/mixer_panel.h"
#include "ui/mixer/plugin_rack.h"
#include "ui/mixer/vu_meter.h"
#include "ui/timeline/palette.h"
#include "ui/timeline/timeline_canvas.h"

using namespace tonvik;
using namespace tonvik::mixer;

namespace {

// Drives the mixer widgets with mouse and key events and checks what reaches the session state,
// then edits the state and checks what the widgets show. Edits made through change() are expected
// to show at once, while after most clicks the event loop gets a short turn before the state is
// read. The fixture selects nine stems, drum pieces included, so strips, drum group and chips all
// have something to show. The tests of meter arithmetic, meter painting and the drum list need no
// screen and stand outside the fixture.
class MixerWidgetsTest : public test::WorkstationScreenTest {
 protected:
  void SetUp() override {
    test::WorkstationScreenTest::SetUp();
    change([&] {
      state().targetStemsSelection = {"vocals", "bass", "drums",   "kick",        "snare",
                                      "hihat",  "toms", "cymbals", "instrumental"};
      // A selected stem that is not in generatedStems gets an hourglass on its chip, so all of
      // them are entered here and the chip test takes one out again.
      for (const QString& s : state().targetStemsSelection) state().generatedStems.insert(s);
      state().isOriginalMixAvailable = true;
      state().selectedStem = "vocals";
    });
  }
  ChannelStrip* docked(const QString& channel) { return screen->dockedMixer()->strip(channel); }
};

TEST_F(MixerWidgetsTest, DockedMixerShowsMasterMixStemsDrumGroupAndSynthInOrder) {
  ASSERT_TRUE(screen->dockedMixer()->isVisible());
  EXPECT_EQ(screen->dockedMixer()->height(), 260);
  // The drum bus and its pieces sit in a group of their own and are not in this list.
  // "instrumental" is selected too, yet has no strip here, only a chip in the meter bridge.
  EXPECT_EQ(screen->dockedMixer()->stripChannels(),
            (std::vector<QString>{"master", "original", "vocals", "bass", "synth"}));
  EXPECT_EQ(docked("master")->findChild<QLabel*>("stripLabel")->text(), "MASTER");
  EXPECT_EQ(docked("original")->findChild<QLabel*>("stripLabel")->text(), "MIX");
  EXPECT_EQ(docked("master")->muteButton(), nullptr) << "the master has no mute or solo";
  EXPECT_NE(docked("master")->panSlider(), nullptr) << "docked, the master pans every voice";
  EXPECT_EQ(docked("vocals")->width(), 86);

  DrumSubmixerGroupWidget* drums = screen->dockedMixer()->drumGroup();
  ASSERT_NE(drums, nullptr);
  EXPECT_EQ(drums->bus()->findChild<QLabel*>("stripLabel")->text(), "DRUM BUS");
  EXPECT_FALSE(drums->piece("kick")->isVisible()) << "collapsed at first";
  // The pieces exist while the group is collapsed and are merely hidden, which is why piece() can
  // be asked about visibility before this click.
  QTest::mouseClick(drums->bus()->expandButton(), Qt::LeftButton);
  for (const char* piece : {"kick", "snare", "hihat", "toms", "cymbals"})
    EXPECT_TRUE(drums->piece(piece)->isVisible()) << piece;
  EXPECT_EQ(drums->piece("hihat")->findChild<QLabel*>("stripLabel")->text(), "HI-HAT");
  // The two checks differ on purpose: the bus has no pan slider at all, so the getter gives null,
  // while its effect slot exists and is hidden.
  EXPECT_EQ(drums->bus()->panSlider(), nullptr) << "the bus has no pan";
  EXPECT_FALSE(drums->bus()->slot(1)->isVisible()) << "nor effects";

  // The collapse arrow hides the panel; the tool button brings it back.
  QTest::mouseClick(screen->dockedMixer()->headerButton(), Qt::LeftButton);
  QTest::qWait(1);
  EXPECT_FALSE(state().isMixerDocked);
  EXPECT_FALSE(screen->dockedMixer()->isVisible());
  // With the window this wide the button brings back the docked panel. In a narrow window the same
  // button opens the studio mixer sheet instead.
  QTest::mouseClick(screen->control("Studio Mixer"), Qt::LeftButton);
  QTest::qWait(1);
  EXPECT_TRUE(screen->dockedMixer()->isVisible());
}

TEST_F(MixerWidgetsTest, FaderAndPanFollowTheMouseAndDoubleClicksResetThem) {
  ChannelStrip* vocals = docked("vocals");
  QSlider* fader = vocals->fader();
  // A click on the groove pages the fader up.
  change([&] { state().getChannelState("vocals").volume = 0.3; });
  EXPECT_EQ(vocals->volumeLabel()->text(), "30%");
  // Four pixels from the top lies above the handle of a fader at 30%, so the click moves it up.
  // How far one page goes is left open; only the direction is checked.
  QTest::mouseClick(fader, Qt::LeftButton, {}, QPoint(fader->width() / 2, 4));
  QTest::qWait(1);
  EXPECT_GT(state().getChannelState("vocals").volume, 0.3);
  QTest::mouseDClick(fader, Qt::LeftButton, {}, fader->rect().center());
  QTest::qWait(1);
  EXPECT_DOUBLE_EQ(state().getChannelState("vocals").volume, 1.0);
  EXPECT_EQ(vocals->volumeLabel()->text(), "100%");

  // The sign picks the side and the size is shown in hundredths: 0.25 reads "R 25", -0.6 reads "L
  // 60", and 0 reads "C".
  change([&] { state().getChannelState("vocals").pan = 0.25; });
  EXPECT_EQ(vocals->panLabel()->text(), "R 25");
  change([&] { state().getChannelState("vocals").pan = -0.6; });
  EXPECT_EQ(vocals->panLabel()->text(), "L 60");
  QTest::mouseDClick(vocals->panSlider(), Qt::LeftButton, {}, vocals->panSlider()->rect().center());
  QTest::qWait(1);
  EXPECT_DOUBLE_EQ(state().getChannelState("vocals").pan, 0.0);
  EXPECT_EQ(vocals->panLabel()->text(), "C");

  QTest::mouseClick(vocals->muteButton(), Qt::LeftButton);
  QTest::mouseClick(vocals->soloButton(), Qt::LeftButton);
  QTest::qWait(1);
  // Mute is a flag of the channel itself, whereas solo is kept as a set of channel names on the
  // session.
  EXPECT_TRUE(state().getChannelState("vocals").isMuted);
  EXPECT_TRUE(state().soloedChannels.contains("vocals"));
  EXPECT_TRUE(vocals->muteButton()->property("active").toBool());
}

TEST_F(MixerWidgetsTest, SlotSelectorStoresThePluginAndItsGearOpensLiveSettings) {
  PluginSlot* slot = docked("vocals")->slot(1);
  EXPECT_FALSE(slot->gear()->isVisible()) << "no gear beside None";
  slot->selector()->setFocus();
  // Each Down moves one entry on, so the slot passes through Compressor and EQ before it rests on
  // Reverb.
  for (int i = 0; i < 3; ++i) QTest::keyClick(slot->selector(), Qt::Key_Down);  // None → … → Reverb
  QTest::qWait(1);
  EXPECT_EQ(state().getChannelState("vocals").plugin1, "Reverb");
  ASSERT_TRUE(slot->gear()->isVisible());

  QTest::mouseClick(slot->gear(), Qt::LeftButton);
  // The dialog has to be open when mouseClick returns, so the gear must not open it with a call
  // that blocks until it is closed.
  auto* dialog = screen->window()->findChild<QDialog*>("pluginSettingsDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Reverb Settings");
  auto* mix = dialog->findChild<QSlider*>("Mix (Wet/Dry)");
  auto* room = dialog->findChild<QSlider*>("Room Size");
  ASSERT_NE(mix, nullptr);
  ASSERT_NE(room, nullptr);
  mix->setFocus();
  QTest::keyClick(mix, Qt::Key_End);
  // Read while the dialog is still open: a setting is stored as its slider moves, not when the
  // dialog closes.
  EXPECT_DOUBLE_EQ(state().getChannelState("vocals").reverbMix, 1.0);
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == "Close") QTest::mouseClick(b, Qt::LeftButton);
  // findChild also returns hidden widgets, so this holds only once the dialog has left the
  // window's children, not when it merely disappears from view.
  EXPECT_TRUE(test::waitUntil([&] { return !screen->window()->findChild<QDialog*>("pluginSettingsDialog"); }, 1000));
}

TEST_F(MixerWidgetsTest, SettingsDialogOffersEachPluginsSliders) {
  struct Case {
    const char* plugin;
    QStringList sliders;
  };
  for (const Case& c : {Case{"EQ", {"Low-Pass Cutoff (Hz)"}}, Case{"Overdrive", {"Harmonic Drive (Saturation)"}},
                        Case{"Compressor", {"Threshold (dB)", "Ratio (X:1)"}}, Case{"None", {}}}) {
    // Opened directly rather than from a slot's gear, so "bass" needs no plug-in in any slot.
    QDialog* dialog = showPluginSettingsDialog(state(), "bass", c.plugin, palette::kTealAccent, screen.get());
    QStringList names;
    for (QSlider* s : dialog->findChildren<QSlider*>()) names << s->objectName();
    // Compares whole lists, which pins the order of the sliders as well as their names. "None"
    // still gets a dialog and a title, but no sliders.
    EXPECT_EQ(names, c.sliders) << c.plugin;
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("%1 Settings").arg(c.plugin));
    dialog->close();
    QTest::qWait(1);
  }
  // The compressor's sliders run over their ranges.
  QDialog* dialog = showPluginSettingsDialog(state(), "bass", "Compressor", palette::kTealAccent, screen.get());
  auto* ratio = dialog->findChild<QSlider*>("Ratio (X:1)");
  // QSlider counts in whole steps, so this checks that the last step maps exactly to 20.0, as the
  // first step of the threshold must map to -60.0.
  ratio->setValue(ratio->maximum());
  EXPECT_DOUBLE_EQ(state().getChannelState("bass").compressorRatio, 20.0);
  auto* threshold = dialog->findChild<QSlider*>("Threshold (dB)");
  threshold->setValue(threshold->minimum());
  EXPECT_DOUBLE_EQ(state().getChannelState("bass").compressorThreshold, -60.0);
  dialog->close();
}

TEST_F(MixerWidgetsTest, APluginPutInASlotIsHeardAtOnceAndEachSliderShowsItsValueWithItsUnit) {
  struct Case {
    int downs;  // from None in the slot's list: Compressor, EQ, Reverb, Overdrive
    const char* plugin;
    const char* slider;
    std::function<double(const ChannelState&)> setting;
    // The value the setting must have right after the plug-in is chosen, before any slider is
    // touched.
    double audible;
    const char* shown;
  };
  const Case cases[] = {
      {1, "Compressor", "Ratio (X:1)", [](const ChannelState& c) { return c.compressorRatio; }, 3.5, "3.5 : 1"},
      {2, "EQ", "Low-Pass Cutoff (Hz)", [](const ChannelState& c) { return c.eqCutoff; },
       ChannelState::kAudibleEqCutoff, "6873 Hz"},
      {3, "Reverb", "Mix (Wet/Dry)", [](const ChannelState& c) { return c.reverbMix; }, ChannelState::kAudibleReverbMix,
       "50 %"},
      {4, "Overdrive", "Harmonic Drive (Saturation)", [](const ChannelState& c) { return c.overdriveAmount; },
       ChannelState::kAudibleOverdrive, "25 %"},
  };
  int slotNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    // Case n goes into slot n, so the plug-ins chosen in earlier rounds stay loaded while the next
    // one is tried.
    PluginSlot* slot = docked("vocals")->slot(++slotNumber);
    slot->selector()->setFocus();
    for (int i = 0; i < c.downs; ++i) QTest::keyClick(slot->selector(), Qt::Key_Down);
    QTest::qWait(1);
    const ChannelState& channel = state().getChannelState("vocals");
    ASSERT_EQ(channel.plugin(slotNumber), c.plugin);
    EXPECT_DOUBLE_EQ(c.setting(channel), c.audible);

    QTest::mouseClick(slot->gear(), Qt::LeftButton);
    auto* dialog = screen->window()->findChild<QDialog*>("pluginSettingsDialog");
    ASSERT_NE(dialog, nullptr);
    auto* value = dialog->findChild<QLabel*>(QStringLiteral("%1 value").arg(c.slider));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->text(), c.shown);
    dialog->close();
    // Gives the closed dialog time to go. Every plug-in's dialog has the same object name, so one
    // left over could be found in the next round in place of the new one.
    QTest::qWait(1);
  }
  // What the user set stays when a plug-in goes and comes back.
  PluginSlot* reverb = docked("vocals")->slot(3);
  // 0.8 differs from the starting mix, which showed as "50 %" above, so a reset on reloading the
  // plug-in would be noticed.
  state().mixer().setPluginSetting("vocals", MixerOperations::PluginSetting::reverbMix, 0.8);
  reverb->selector()->setFocus();
  // Home empties the slot, and the three Downs then choose Reverb afresh, which is the moment its
  // starting value could overwrite the user's.
  QTest::keyClick(reverb->selector(), Qt::Key_Home);  // None
  for (int i = 0; i < 3; ++i) QTest::keyClick(reverb->selector(), Qt::Key_Down);
  QTest::qWait(1);
  EXPECT_EQ(state().getChannelState("vocals").plugin3, "Reverb");
  EXPECT_DOUBLE_EQ(state().getChannelState("vocals").reverbMix, 0.8);
}

TEST_F(MixerWidgetsTest, SettingValuesFollowTheirSliders) {
  struct Case {
    const char* plugin;
    const char* slider;
    // True presses End and false presses Home, so each case tests one end of the slider's range.
    bool toMaximum;
    const char* shown;
  };
  const Case cases[] = {{"Compressor", "Ratio (X:1)", true, "20.0 : 1"},
                        {"Compressor", "Threshold (dB)", false, "-60.0 dB"},
                        {"EQ", "Low-Pass Cutoff (Hz)", false, "20 Hz"},
                        {"EQ", "Low-Pass Cutoff (Hz)", true, "16000 Hz"},  // as far as the filter goes
                        {"Reverb", "Room Size", true, "100 %"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.slider);
    QDialog* dialog = showPluginSettingsDialog(state(), "bass", c.plugin, palette::kTealAccent, screen.get());
    auto* slider = dialog->findChild<QSlider*>(c.slider);
    ASSERT_NE(slider, nullptr);
    slider->setFocus();
    QTest::keyClick(slider, c.toMaximum ? Qt::Key_End : Qt::Key_Home);
    // Read without a wait, so the label has to change in the same call that moves the slider.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("%1 value").arg(c.slider))->text(), c.shown);
    dialog->close();
    QTest::qWait(1);
  }
}

TEST_F(MixerWidgetsTest, NarrowWindowsOpenTheStudioMixerSheetWhoseChangesStay) {
  // Narrow enough for the docked mixer to give way to the sheet, and higher than wide, which the
  // portrait height below depends on.
  screen->resize(800, 900);
  QTest::qWait(1);
  EXPECT_FALSE(screen->dockedMixer()->isVisible());
  QTest::mouseClick(screen->control("Studio Mixer"), Qt::LeftButton);
  StudioMixerSheet* sheet = screen->studioMixer();
  ASSERT_NE(sheet, nullptr);
  // It rises from below the window's edge.
  EXPECT_GE(sheet->panel()->geometry().top(), screen->height() - 1);
  // QRect::bottom() is top + height - 1, so a panel touching the lower edge has its bottom at the
  // screen's height - 1. The loop stops as soon as it gets there and gives up after 100 waits of 5
  // ms.
  for (int i = 0; i < 100 && sheet->panel()->geometry().bottom() != screen->height() - 1; ++i) QTest::qWait(5);
  // 0.52 * 900 is 468; the tolerance of one pixel allows for rounding.
  EXPECT_NEAR(sheet->panel()->height(), 0.52 * 900, 1) << "portrait: about half the screen";
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(sheet->panel()->isVisible());
  EXPECT_EQ(sheet->panel()->geometry().bottom(), screen->height() - 1) << "risen to the bottom edge";
  // Drawn over the screen: the sheet's own dark face where the canvas was.
  const QImage shot = screen->grab().toImage();
  EXPECT_EQ(shot.pixelColor(screen->width() / 2, screen->height() - 5), QColor(0x14, 0x14, 0x18));
  ChannelStrip* master = sheet->panel()->strip("master");
  EXPECT_EQ(master->panSlider(), nullptr) << "the studio master has no pan";
  EXPECT_EQ(sheet->panel()->strip("bass")->width(), 68);
  // The fader counts in thousandths, so step 500 is a volume of 0.5.
  sheet->panel()->strip("bass")->fader()->setValue(500);
  EXPECT_DOUBLE_EQ(state().getChannelState("bass").volume, 0.5);
  QTest::mouseClick(sheet->panel()->headerButton(), Qt::LeftButton);
  // The sheet does not have to vanish within the click, so this polls until the screen no longer
  // reports one.
  for (int i = 0; i < 100 && screen->studioMixer(); ++i) QTest::qWait(5);
  EXPECT_EQ(screen->studioMixer(), nullptr);
  // The volume lives in the session state, so it must outlast the sheet that set it.
  EXPECT_DOUBLE_EQ(state().getChannelState("bass").volume, 0.5);
}

TEST_F(MixerWidgetsTest, StemChipsSelectMuteSoloNudgeAndAskToHideOnALongPress) {
  MeterBridge* bridge = screen->meterBridge();
  // The chips have their own order, with drums ahead of bass, and the single drum pieces get none.
  EXPECT_EQ(bridge->chipOrder(), (std::vector<QString>{"vocals", "drums", "bass", "instrumental"}));
  StemChip* bass = bridge->chip("bass");
  QTest::mouseClick(bass->selectButton(), Qt::LeftButton);
  QTest::qWait(1);
  EXPECT_EQ(state().selectedStem, "bass");
  EXPECT_TRUE(bass->selectButton()->isChecked());

  EXPECT_FALSE(bass->nudgeRow()->isVisible());
  change([&] { state().showNudgeControls = true; });
  ASSERT_TRUE(bass->nudgeRow()->isVisible());
  // Each click adds a tenth of a second, so three make "0.3s".
  for (int i = 0; i < 3; ++i) QTest::mouseClick(bass->nudgePlus(), Qt::LeftButton);
  QTest::qWait(1);
  EXPECT_EQ(bass->offsetLabel()->text(), "0.3s");
  QTest::mouseClick(bass->muteButton(), Qt::LeftButton);
  QTest::qWait(1);
  EXPECT_TRUE(state().getChannelState("bass").isMuted);

  // The stem stays in targetStemsSelection, so its chip remains and only its text changes.
  change([&] { state().generatedStems.remove("bass"); });
  EXPECT_TRUE(bass->selectButton()->text().startsWith("⌛")) << "not generated yet";

  // Held down: the hide question comes, and "Cancel" leaves the track.
  bool asked = false;
  // Set up before the press so that the question can be answered from the event loop even if it
  // blocks its caller. The timer fires once: if no dialog is up after 150 ms, asked stays false
  // and the wait below runs out.
  QTimer::singleShot(150, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog) return;
    asked = dialog->windowTitle().contains("BASS") || dialog->findChildren<QLabel*>().size() > 0;
    for (auto* b : dialog->findChildren<QAbstractButton*>())
      if (b->text() == QStringLiteral("Cancel")) QTest::mouseClick(b, Qt::LeftButton);
  });
  // Pressed and not released, because the hold itself must bring up the question. The release
  // follows only after the answer and must not count as a tap.
  QTest::mousePress(bass->selectButton(), Qt::LeftButton);
  EXPECT_TRUE(test::waitUntil([&] { return asked; }, 2000));
  QTest::mouseRelease(bass->selectButton(), Qt::LeftButton);
  QTest::qWait(5);
  EXPECT_EQ(state().selectedStem, "bass") << "the long press is no tap";
  EXPECT_TRUE(state().targetStemsSelection.contains("bass"));
}

TEST(HorizontalVuMeterPainter, LightsCeilOfEightTimesTheLevel) {
  // The count is the level times eight, rounded up and held between 0 and 8: 0.01 gives 0.08 and
  // lights 1, 0.125 gives exactly 1, and 1.2 gives 9.6 and lights 8.
  for (const auto& [level, lit] : {std::pair{0.5, 4}, {0.01, 1}, {0.0, 0}, {1.2, 8}, {-0.3, 0}, {0.125, 1}})
    EXPECT_EQ(HorizontalVuMeterPainter{level}.litSegments(), lit) << level;
  // 0.51 and 0.55 come to 4.08 and 4.4, both 5 segments, so nothing needs repainting. 0.70 comes
  // to 5.6, which is 6.
  EXPECT_FALSE(HorizontalVuMeterPainter{0.51}.shouldRepaint(HorizontalVuMeterPainter{0.55}));
  EXPECT_TRUE(HorizontalVuMeterPainter{0.51}.shouldRepaint(HorizontalVuMeterPainter{0.70}));
}

TEST(HorizontalVuMeterPainter, PaintsLitSegmentsInTheirColourAndTheRestFaint) {
  // At 80 pixels wide each of the eight segments gets 10: nine coloured and one for the gap. The
  // probe reads 4 pixels into a segment, well clear of the gap.
  QImage image(80, 6, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  HorizontalVuMeterPainter{0.75}.paint(painter, image.size());  // 6 lit
  painter.end();
  auto at = [&](int segment) { return image.pixelColor(segment * 10 + 4, 3); };
  EXPECT_EQ(at(0).rgb(), palette::kGreenAccent.rgb());
  EXPECT_EQ(at(0).alpha(), 255);
  EXPECT_EQ(at(5).rgb(), palette::kAmberAccent.rgb());
  EXPECT_EQ(at(6).alpha(), 38) << "amber, unlit";
  EXPECT_EQ(at(7).alpha(), 38);
  // The image stores colours multiplied by their alpha, so at an alpha of 38 the red read back is
  // slightly rounded; hence the tolerance.
  EXPECT_NEAR(at(7).red(), palette::kRedAccent.red(), 2);
  EXPECT_EQ(image.pixelColor(9, 3).alpha(), 0) << "a pixel's gap between segments";
}

TEST(ChannelVuMeter, RepaintsOnlyWhenTheLitCountChanges) {
  ObservableNumber level(0.0);
  ChannelVuMeter meter;
  meter.resize(48, 6);
  meter.show();
  // A window that is not exposed gets no paint events, so counting has to wait for this.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&meter));
  int paints = 0;
  struct Counter : QObject {
    int* n;
    explicit Counter(int* c) : n(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++*n;
      // False passes the event on, so the meter still paints as usual while it is being counted.
      return false;
    }
  } counter(&paints);
  meter.installEventFilter(&counter);
  bool gate = true;
  // The gate is a plain bool that tells nobody when it changes. The meter therefore learns of it
  // only through refreshLevel(), whereas a new level reaches it by itself.
  meter.bind(&level, [&] { return gate ? level.value() : 0.0; });
  level.setValue(0.51);
  QTest::qWait(5);
  // One change may bring more than one paint, so later checks compare with this count instead of a
  // fixed number.
  const int afterFirst = paints;
  EXPECT_GE(afterFirst, 1);
  level.setValue(0.55);  // still 5 segments
  QTest::qWait(5);
  EXPECT_EQ(paints, afterFirst);
  EXPECT_EQ(meter.litSegments(), 5);
  gate = false;  // e.g. muted
  meter.refreshLevel();
  QTest::qWait(5);
  EXPECT_EQ(meter.litSegments(), 0);
  EXPECT_GT(paints, afterFirst);
}

TEST(BouncingEqIndicator, BarsStayAtLeastThreePixelsAndPeakAtTwelve) {
  for (double a : {0.0, 0.25, 0.5, 0.75, 1.0})
    for (int bar = 0; bar < 3; ++bar) {
      EXPECT_GE(BouncingEqIndicator::barHeightPx(bar, a), 3.0);
      EXPECT_LE(BouncingEqIndicator::barHeightPx(bar, a), 12.0);
    }
  // The limits above hold for all three bars, but the peak is pinned only for the first, which
  // reaches it halfway through the cycle.
  EXPECT_NEAR(BouncingEqIndicator::barHeightPx(0, 0.5), 12.0, 1e-9);
}

TEST_F(MixerWidgetsTest, StatusLineBouncesInTealWhileProcessingAndAmberWhileRendering) {
  auto* indicator = screen->findChild<BouncingEqIndicator*>("statusActivity");
  ASSERT_NE(indicator, nullptr);
  EXPECT_FALSE(indicator->isVisible());
  change([&] { state().isProcessing = true; });
  EXPECT_TRUE(indicator->isVisible());
  EXPECT_EQ(indicator->accent(), palette::kTealAccent);
  // Both flags change in one step, so amber is tested with processing off. Which colour wins when
  // both are set is not settled here.
  change([&] {
    state().isProcessing = false;
    state().isRenderingStem = true;
  });
  EXPECT_EQ(indicator->accent(), palette::kAmberAccent);
  change([&] { state().isRenderingStem = false; });
  EXPECT_FALSE(indicator->isVisible());
}

TEST(DrumPieces, MatchTheMixersOrderOfPieces) {
  QStringList keys;
  for (const auto& p : DrumSubmixerGroupWidget::drumPieces()) keys << p.key;
  // The piece keys are listed in two places, the group widget and drumPieceKeys(). Comparing them
  // as lists means a new piece must be added to both at the same position.
  EXPECT_EQ(keys, drumPieceKeys());
}

}  // namespace
