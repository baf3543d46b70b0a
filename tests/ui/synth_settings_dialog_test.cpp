// "Synth Settings" driven through its widgets with real mouse and key events.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <functional>

#include "ui/synth_settings_dialog.h"

using namespace tonvik;

namespace {

// Records what the dialog reports, in order.
struct Caller {
  std::vector<SynthSettings> reported;
  int closed = 0;
  int previewed = 0;

  // The lambdas capture this, so the Caller has to stay in place and outlive the dialog that holds
  // them. They are given in the order change, close, preview.
  SynthSettingsCallbacks callbacks() {
    return {[this](const SynthSettings& s) { reported.push_back(s); }, [this] { ++closed; }, [this] { ++previewed; }};
  }
};

// The four envelope values differ from one another, so a slider or label wired to the wrong stage
// shows up. Fields not listed keep their defaults, including contour tracking, which starts on.
const SynthSettings kStart = SynthSettings{}.copyWith(
    {.waveform = Waveform::triangle, .adsr = ADSR{.attack = 0.2, .decay = 0.3, .sustain = 0.6, .release = 0.15}});

template <typename W>
W* child(QWidget& dialog, const char* name) {
  auto* w = dialog.findChild<W*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Collects the text of every label, so captions can be checked without knowing their object names.
QStringList labelTexts(QWidget& dialog) {
  QStringList out;
  for (auto* l : dialog.findChildren<QLabel*>()) out << l->text();
  return out;
}

}  // namespace

// open() builds the dialog from kStart and wires it to caller; tests then send input to child
// widgets and compare complete SynthSettings values. Comparing the whole value shows both that the
// intended field changed and that the others did not.
class SynthSettingsDialogTest : public ::testing::Test {
 protected:
  // Called by the tests rather than from SetUp because hasNotes, which decides whether Preview is
  // enabled, differs between them.
  void open(bool hasNotes = true) {
    dialog = std::make_unique<SynthSettingsDialog>(kStart, hasNotes, caller.callbacks());
    dialog->resize(340, 700);
    dialog->show();
    // The tests send mouse and key events and set focus, so the window has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  }

  // Declared before dialog so that it is destroyed after it; the dialog's callbacks point into
  // this object.
  Caller caller;
  std::unique_ptr<SynthSettingsDialog> dialog;
};

TEST_F(SynthSettingsDialogTest, ShowsTheCurrentSettings) {
  open();
  // The contents must fit the 340 pixels asked for; a larger minimum width would push the dialog
  // wider.
  EXPECT_EQ(dialog->width(), 340);
  EXPECT_NE(dialog->findChild<QScrollArea*>(), nullptr);
  EXPECT_EQ(child<QLabel>(*dialog, "synthTitle")->text(), QStringLiteral("🎹 Synth Settings"));
  const QStringList texts = labelTexts(*dialog);
  for (const QString& t :
       {QStringLiteral("Plays back the note grid's pitch data directly — useful for verifying detected pitches "
                       "independent of the original recording."),
        QStringLiteral("Waveform"), QStringLiteral("Envelope (ADSR)"), QStringLiteral("Attack"),
        QStringLiteral("Decay"), QStringLiteral("Sustain"), QStringLiteral("Release"),
        QStringLiteral("Full X-Ray pitch tracking\n(off = basic note values)")}) {
    EXPECT_TRUE(texts.contains(t)) << t.toStdString();
  }
  for (const char* chip : {"waveform_sine", "waveform_square", "waveform_triangle", "waveform_saw"}) {
    // Exactly one chip, the one for kStart's waveform, may be checked. QByteArray makes the
    // comparison go by characters instead of by pointer.
    EXPECT_EQ(child<QPushButton>(*dialog, chip)->isChecked(), QByteArray(chip) == "waveform_triangle") << chip;
  }
  EXPECT_EQ(child<QLabel>(*dialog, "attackValue")->text(), QStringLiteral("0.20"));
  EXPECT_EQ(child<QLabel>(*dialog, "decayValue")->text(), QStringLiteral("0.30"));
  EXPECT_EQ(child<QLabel>(*dialog, "sustainValue")->text(), QStringLiteral("0.60"));
  EXPECT_EQ(child<QLabel>(*dialog, "releaseValue")->text(), QStringLiteral("0.15"));
  EXPECT_TRUE(child<QPushButton>(*dialog, "xrayContourSwitch")->isChecked());
  EXPECT_EQ(child<QPushButton>(*dialog, "previewButton")->text(), QStringLiteral("▶ Preview Synth"));
  // Filling the widgets with their starting values must not count as a change by the user.
  EXPECT_TRUE(caller.reported.empty());
}

TEST_F(SynthSettingsDialogTest, ClickingAChipReportsThatWaveformOnly) {
  open();
  QTest::mouseClick(child<QPushButton>(*dialog, "waveform_square"), Qt::LeftButton);
  ASSERT_EQ(caller.reported.size(), 1u);
  // Compares the whole settings value, so the envelope and the switch must come through a waveform
  // click untouched.
  EXPECT_EQ(caller.reported.back(), kStart.copyWith({.waveform = Waveform::square}));
  EXPECT_FALSE(child<QPushButton>(*dialog, "waveform_triangle")->isChecked());

  // The chosen chip again changes nothing.
  QTest::mouseClick(child<QPushButton>(*dialog, "waveform_square"), Qt::LeftButton);
  // The chips behave as an exclusive group: clicking the checked one neither unchecks it nor sends
  // a second report.
  EXPECT_EQ(caller.reported.size(), 1u);
  EXPECT_TRUE(child<QPushButton>(*dialog, "waveform_square")->isChecked());

  QTest::mouseClick(child<QPushButton>(*dialog, "waveform_saw"), Qt::LeftButton);
  ASSERT_EQ(caller.reported.size(), 2u);
  EXPECT_EQ(caller.reported.back(), kStart.copyWith({.waveform = Waveform::saw}));
  // The dialog's own settings must agree with what it last reported.
  EXPECT_EQ(dialog->settings(), caller.reported.back());
}

struct SliderCase {
  const char* slider;
  const char* value;
  ADSR afterEnd;   // key End: the slider at 1.00
  ADSR afterHome;  // then Home and one step right: 0.01
};
// GoogleTest finds this by argument type and prints the slider's name for a failing case instead
// of the raw bytes of the struct.
void PrintTo(const SliderCase& c, std::ostream* os) { *os << c.slider; }

class SynthSettingsSlider : public SynthSettingsDialogTest, public ::testing::WithParamInterface<SliderCase> {};

// The slider covers 0.00 to 1.00 in steps of 0.01. End sends the first report, at 1.00; Home sends
// the second, at 0.00; one step right sends the third, at 0.01. That is why three reports are
// expected after the second check.
TEST_P(SynthSettingsSlider, MovingASliderReportsThatEnvelopeValueOnly) {
  const SliderCase& c = GetParam();
  open();
  auto* slider = child<QSlider>(*dialog, c.slider);
  // Puts keyboard focus on the slider so the key presses are handled as they would be for a user.
  slider->setFocus();
  QTest::keyClick(slider, Qt::Key_End);
  ASSERT_EQ(caller.reported.size(), 1u);
  EXPECT_EQ(caller.reported.back(), kStart.copyWith({.adsr = c.afterEnd}));
  EXPECT_EQ(child<QLabel>(*dialog, c.value)->text(), QStringLiteral("1.00"));

  QTest::keyClick(slider, Qt::Key_Home);
  QTest::keyClick(slider, Qt::Key_Right);
  ASSERT_EQ(caller.reported.size(), 3u);
  EXPECT_EQ(caller.reported.back(), kStart.copyWith({.adsr = c.afterHome}));
  EXPECT_EQ(child<QLabel>(*dialog, c.value)->text(), QStringLiteral("0.01"));
}

// Each row changes one stage of kStart and keeps the other three. For attack, End gives 1.0, 0.3,
// 0.6, 0.15 and the final step gives 0.01, 0.3, 0.6, 0.15.
INSTANTIATE_TEST_SUITE_P(
    Rows, SynthSettingsSlider,
    ::testing::Values(SliderCase{"attackSlider", "attackValue", kStart.adsr.copyWith({.attack = 1.0}),
                                 kStart.adsr.copyWith({.attack = 0.01})},
                      SliderCase{"decaySlider", "decayValue", kStart.adsr.copyWith({.decay = 1.0}),
                                 kStart.adsr.copyWith({.decay = 0.01})},
                      SliderCase{"sustainSlider", "sustainValue", kStart.adsr.copyWith({.sustain = 1.0}),
                                 kStart.adsr.copyWith({.sustain = 0.01})},
                      SliderCase{"releaseSlider", "releaseValue", kStart.adsr.copyWith({.release = 1.0}),
                                 kStart.adsr.copyWith({.release = 0.01})}));

TEST_F(SynthSettingsDialogTest, SliderDraggedWithTheMouseReportsItsPosition) {
  open();
  auto* slider = child<QSlider>(*dialog, "sustainSlider");
  const QPoint left(2, slider->height() / 2);
  // kStart's sustain is 0.6, so the handle sits about six tenths along the groove. The press has
  // to land on it for the move to drag it.
  const QPoint handle = QPoint(slider->width() * 6 / 10, slider->height() / 2);
  QTest::mousePress(slider, Qt::LeftButton, {}, handle);
  QTest::mouseMove(slider, left);
  QTest::mouseRelease(slider, Qt::LeftButton, {}, left);
  // A drag may report several times, so the count is left open, but back() needs at least one
  // entry.
  ASSERT_FALSE(caller.reported.empty());
  // How pixels map to values depends on the style's handle size, so x = 2 is only required to end
  // up near zero.
  EXPECT_LT(caller.reported.back().adsr.sustain, 0.1);
  // Takes the sustain from the report itself, which leaves this line to check that nothing else
  // changed.
  EXPECT_EQ(caller.reported.back(),
            kStart.copyWith({.adsr = kStart.adsr.copyWith({.sustain = caller.reported.back().adsr.sustain})}));
}

TEST_F(SynthSettingsDialogTest, TheSwitchTogglesContourTracking) {
  open();
  auto* toggle = child<QPushButton>(*dialog, "xrayContourSwitch");
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_EQ(caller.reported.size(), 1u);
  EXPECT_EQ(caller.reported.back(), kStart.copyWith({.useXrayContour = false}));
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_EQ(caller.reported.size(), 2u);
  // Two clicks must lead back to a value equal to the starting settings, with no trace of the
  // toggle.
  EXPECT_EQ(caller.reported.back(), kStart);
}

// Three different controls are changed in turn and the last report must hold all three changes. If
// a control built its report from the settings the dialog was opened with, the earlier changes
// would be lost here.
TEST_F(SynthSettingsDialogTest, ChangesBuildOnEachOther) {
  open();
  QTest::mouseClick(child<QPushButton>(*dialog, "waveform_sine"), Qt::LeftButton);
  QTest::mouseClick(child<QPushButton>(*dialog, "xrayContourSwitch"), Qt::LeftButton);
  auto* release = child<QSlider>(*dialog, "releaseSlider");
  release->setFocus();
  QTest::keyClick(release, Qt::Key_End);
  ASSERT_EQ(caller.reported.size(), 3u);
  EXPECT_EQ(caller.reported.back(),
            kStart.copyWith(
                {.waveform = Waveform::sine, .adsr = kStart.adsr.copyWith({.release = 1.0}), .useXrayContour = false}));
}

// One way of ending the dialog, with the number of close and preview calls it should cause.
struct EndingCase {
  const char* how;
  std::function<void(SynthSettingsDialog&)> end;
  int closed;
  int previewed;
};
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.how; }

class SynthSettingsEnding : public SynthSettingsDialogTest, public ::testing::WithParamInterface<EndingCase> {};

// Whatever the ending, the dialog hides and exactly one of the two callbacks fires. Preview counts
// as previewed and not as closed, so a caller must handle both to notice every ending.
TEST_P(SynthSettingsEnding, ClosesThenTellsTheCallerHowItEnded) {
  open(true);
  GetParam().end(*dialog);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(caller.closed, GetParam().closed);
  EXPECT_EQ(caller.previewed, GetParam().previewed);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SynthSettingsEnding,
    ::testing::Values(EndingCase{"Close",
                                 [](SynthSettingsDialog& d) {
                                   QTest::mouseClick(child<QPushButton>(d, "closeButton"), Qt::LeftButton);
                                 },
                                 1, 0},
                      EndingCase{"Escape", [](SynthSettingsDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 1, 0},
                      EndingCase{"Preview",
                                 [](SynthSettingsDialog& d) {
                                   QTest::mouseClick(child<QPushButton>(d, "previewButton"), Qt::LeftButton);
                                 },
                                 0, 1}));

TEST_F(SynthSettingsDialogTest, WithoutNotesThereIsNothingToPreview) {
  open(false);
  auto* preview = child<QPushButton>(*dialog, "previewButton");
  EXPECT_FALSE(preview->isEnabled());
  // A disabled button ignores the click, so the dialog stays open and no preview is reported.
  QTest::mouseClick(preview, Qt::LeftButton);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(caller.previewed, 0);
}

// Covers the helper function, where the caller does not own the dialog. Only onClose is supplied,
// so closing must work with the other callbacks unset.
TEST(SynthSettingsDialogShow, OpensAndIsDeletedWhenClosed) {
  int closed = 0;
  // QPointer turns null when the object is destroyed, which lets the last line observe the
  // deletion without touching a dangling pointer.
  QPointer<SynthSettingsDialog> dialog =
      showSynthSettingsDialog(SynthSettings{}, true, {.onClose = [&] { ++closed; }}, nullptr);
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isVisible());
  // Opened with default settings, so this pins saw as the default waveform.
  EXPECT_TRUE(child<QPushButton>(*dialog, "waveform_saw")->isChecked());
  QTest::mouseClick(child<QPushButton>(*dialog, "closeButton"), Qt::LeftButton);
  EXPECT_EQ(closed, 1);
  // The deletion is posted as an event, and no event loop is running in the test to deliver it, so
  // it is sent by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.isNull());
}
