/*
 * Edits a synthesizer's settings in a dialog that keeps its own current copy. Every control is set
 * from that copy first and connected afterwards, so building the dialog reports nothing. Each edit
 * then passes through change(), which replaces the copy and hands the whole result to the caller;
 * envelope sliders reach it through changeEnvelope(). Edits are reported as they happen, so
 * closing does not undo them. Both buttons end in the dialog's finished signal, where the result
 * picks the closing or the preview callback.
 */
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/synth_settings_dialog.h"

namespace tonvik {
namespace {

constexpr int kDialogWidthPx = 340;
// The sliders step in hundredths, the precision their values are shown with.
constexpr int kSliderSteps = 100;

const QString kChipStyle = QStringLiteral(
    "QPushButton { border: 1px solid #616161; border-radius: 12px; padding: 4px 10px; }"
    "QPushButton:checked { background: #7c4dff; border-color: #7c4dff; color: white; }");
const QString kSwitchStyle = QStringLiteral(
    "QPushButton { border-radius: 11px; background: #616161; }"
    "QPushButton:checked { background: #7c4dff; }");

QLabel* headingLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("font-weight: bold; margin-top: 8px;"));
  return label;
}

QString twoDecimals(double v) { return QString::number(v, 'f', 2); }

}  // namespace

QWidget* synthSlider(const QString& label, double value, std::function<void(double)> onChange,
                     const QString& objectPrefix, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 2, 0, 2);
  auto* name = new QLabel(label, row);
  name->setMinimumWidth(60);
  auto* slider = new QSlider(Qt::Horizontal, row);
  slider->setObjectName(objectPrefix + QStringLiteral("Slider"));
  slider->setRange(0, kSliderSteps);
  // Rounded, not truncated: 0.29 * 100 is slightly below 29 in floating point and would otherwise
  // land on 28. Values outside 0..1 are held at the ends of the slider.
  slider->setValue(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * kSliderSteps)));
  auto* shown = new QLabel(twoDecimals(value), row);
  shown->setObjectName(objectPrefix + QStringLiteral("Value"));
  shown->setMinimumWidth(36);
  shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(name);
  layout->addWidget(slider, 1);
  layout->addWidget(shown);
  // Connected after the initial position, so opening the dialog reports nothing.
  QObject::connect(slider, &QSlider::valueChanged, row, [shown, onChange = std::move(onChange)](int position) {
    // Position 15 becomes 0.15. The label is updated before the callback runs; it belongs to the
    // same row as the slider, so it lives as long as this connection.
    const double v = static_cast<double>(position) / kSliderSteps;
    shown->setText(twoDecimals(v));
    if (onChange) onChange(v);
  });
  return row;
}

SynthSettingsDialog::SynthSettingsDialog(const SynthSettings& settings, bool hasNotes, SynthSettingsCallbacks callbacks,
                                         QWidget* parent)
    : QDialog(parent), settings_(settings), callbacks_(std::move(callbacks)) {
  setObjectName(QStringLiteral("synthSettingsDialog"));
  setWindowTitle(QStringLiteral("Synth Settings"));
  setFixedWidth(kDialogWidthPx);
  auto* outer = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("🎹 Synth Settings"), this);
  title->setObjectName(QStringLiteral("synthTitle"));
  title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
  outer->addWidget(title);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("synthSettingsScroll"));
  // The content takes the width of the viewport, so the description wraps there and only vertical
  // scrolling is needed.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* description = new QLabel(
      QStringLiteral("Plays back the note grid's pitch data directly — useful for verifying detected pitches "
                     "independent of the original recording."),
      content);
  description->setObjectName(QStringLiteral("synthDescription"));
  description->setWordWrap(true);
  description->setStyleSheet(QStringLiteral("color: #9e9e9e;"));
  layout->addWidget(description);

  layout->addWidget(headingLabel(QStringLiteral("Waveform"), content));
  auto* chips = new QHBoxLayout();
  auto* group = new QButtonGroup(this);
  group->setExclusive(true);
  for (Waveform w : {Waveform::sine, Waveform::square, Waveform::triangle, Waveform::saw}) {
    auto* chip = new QPushButton(waveformLabel(w), content);
    chip->setObjectName(QStringLiteral("waveform_") + waveformLabel(w).toLower());
    chip->setCheckable(true);
    // Checked before the connection below, so the initial waveform is not reported as an edit.
    chip->setChecked(w == settings_.waveform);
    chip->setStyleSheet(kChipStyle);
    group->addButton(chip);
    chips->addWidget(chip);
    connect(chip, &QPushButton::toggled, this, [this, w](bool on) {
      // Picking another chip in the exclusive group toggles two of them, the old one off and the
      // new one on. Only the one going on is reported, so a pick makes one change.
      if (on) change(&SynthSettings::Changes::waveform, w);
    });
  }
  layout->addLayout(chips);

  layout->addWidget(headingLabel(QStringLiteral("Envelope (ADSR)"), content));
  // Pairs the member that supplies a slider's start value with the optional member that carries
  // its edit. Both must name the same envelope stage, or a slider would show one value and change
  // another.
  struct EnvelopeRow {
    const char* label;
    const char* objectPrefix;
    double ADSR::*value;
    std::optional<double> ADSR::Changes::*change;
  };
  for (const EnvelopeRow& row : {EnvelopeRow{"Attack", "attack", &ADSR::attack, &ADSR::Changes::attack},
                                 EnvelopeRow{"Decay", "decay", &ADSR::decay, &ADSR::Changes::decay},
                                 EnvelopeRow{"Sustain", "sustain", &ADSR::sustain, &ADSR::Changes::sustain},
                                 EnvelopeRow{"Release", "release", &ADSR::release, &ADSR::Changes::release}}) {
    // The callback copies the member pointer out of `row`, because the rows are temporaries that
    // end with this loop while the sliders live on.
    layout->addWidget(synthSlider(
        QString::fromLatin1(row.label), settings_.adsr.*row.value,
        [this, change = row.change](double v) { changeEnvelope(change, v); }, QString::fromLatin1(row.objectPrefix),
        content));
  }

  auto* xrayRow = new QHBoxLayout();
  auto* xrayText = new QLabel(QStringLiteral("Full X-Ray pitch tracking\n(off = basic note values)"), content);
  xrayText->setObjectName(QStringLiteral("xrayContourText"));
  auto* xraySwitch = new QPushButton(content);
  xraySwitch->setObjectName(QStringLiteral("xrayContourSwitch"));
  xraySwitch->setAccessibleName(QStringLiteral("Full X-Ray pitch tracking"));
  xraySwitch->setCheckable(true);
  xraySwitch->setChecked(settings_.useXrayContour);
  xraySwitch->setFixedSize(44, 22);
  xraySwitch->setStyleSheet(kSwitchStyle);
  connect(xraySwitch, &QPushButton::toggled, this,
          [this](bool on) { change(&SynthSettings::Changes::useXrayContour, on); });
  xrayRow->addWidget(xrayText, 1);
  xrayRow->addWidget(xraySwitch);
  layout->addSpacing(8);
  layout->addLayout(xrayRow);
  layout->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  // A plain row rather than a button box, so "Close" stays left of the preview on every platform.
  auto* buttons = new QHBoxLayout();
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  auto* preview = new QPushButton(QStringLiteral("▶ Preview Synth"), this);
  preview->setObjectName(QStringLiteral("previewButton"));
  preview->setEnabled(hasNotes);
  // Without notes the preview is disabled, so it is not made the default button either.
  preview->setDefault(hasNotes);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(preview, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addStretch(1);
  buttons->addWidget(close);
  buttons->addWidget(preview);
  outer->addLayout(buttons);

  // The caller hears of the ending once the dialog is closed; Escape and the
  // window's close count as "Close", so the caller never misses an ending.
  connect(this, &QDialog::finished, this, [this](int result) {
    // Accepted comes only from the preview button; other endings take onClose. Either callback may
    // be left empty.
    const auto& after = result == QDialog::Accepted ? callbacks_.onPreview : callbacks_.onClose;
    if (after) after();
  });
}

// Sets one optional field, merges it into the current settings and stores the result before
// reporting it, so edits add up: after Attack 0.15, choosing saw reports both. T is deduced from
// both arguments, so `value` must have exactly the field's type. The body is in this file, so the
// template can only be used here.
template <typename T>
void SynthSettingsDialog::change(std::optional<T> SynthSettings::Changes::*field, T value) {
  SynthSettings::Changes changes;
  changes.*field = std::move(value);
  settings_ = settings_.copyWith(changes);
  if (callbacks_.settingsChanged) callbacks_.settingsChanged(settings_);
}

// Works on two levels: the one envelope value is merged into a copy of the current envelope, and
// that whole envelope becomes the single field given to change(). A slider step thus causes one
// report, and the other three stages keep their values.
void SynthSettingsDialog::changeEnvelope(std::optional<double> ADSR::Changes::*field, double value) {
  ADSR::Changes changes;
  changes.*field = value;
  change(&SynthSettings::Changes::adsr, settings_.adsr.copyWith(changes));
}

// Returns at once, as open() does not wait for the user; results arrive through the callbacks. The
// pointer is valid only until the dialog closes, so a caller that keeps it longer needs a
// QPointer.
SynthSettingsDialog* showSynthSettingsDialog(const SynthSettings& settings, bool hasNotes,
                                             SynthSettingsCallbacks callbacks, QWidget* parent) {
  auto* dialog = new SynthSettingsDialog(settings, hasNotes, std::move(callbacks), parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  return dialog;
}

}  // namespace tonvik
