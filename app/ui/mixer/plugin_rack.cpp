/*
 * Lets the user pick a plug-in for one slot of a strip and adjust its settings in a dialog.
 * PluginSlot reports a choice through the onChange callback it was given and doesn't write it to
 * the state itself; setPlugin() goes the other way and brings the selector to a given plug-in
 * without reporting. The gear opens showPluginSettingsDialog(), which builds its sliders from the
 * table in slidersOf() and writes each movement straight to the mixer. Settings are addressed by
 * channel and setting, not by slot.
 */
#include "ui/mixer/plugin_rack.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "daw/daw_audio_controller.h"
#include "main/tonvik_daw_state.h"

namespace tonvik::mixer {

using Setting = MixerOperations::PluginSetting;

PluginSlot::PluginSlot(TonvikDAWState& state, QString channel, QColor accent,
                       std::function<void(const QString&)> onChange, QWidget* parent)
    : QWidget(parent), state_(state), channel_(std::move(channel)), accent_(accent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  selector_ = new QComboBox(this);
  selector_->addItems(pluginNames());
  selector_->setFocusPolicy(Qt::TabFocus);
  selector_->setMinimumWidth(0);
  // Together with the minimum contents length this sizes the selector for about four characters
  // instead of its longest entry, so that it fits a narrow strip.
  selector_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  selector_->setMinimumContentsLength(4);
  setFixedHeight(kHeightPx);
  row->addWidget(selector_, 1);
  gear_ = new QToolButton(this);
  gear_->setText(QStringLiteral("⚙"));
  gear_->setToolTip(QStringLiteral("Plug-in settings"));
  gear_->setAutoRaise(true);
  gear_->setFixedWidth(16);
  row->addWidget(gear_);
  // activated fires only when the user picks an entry, even the current one again, and not on
  // setCurrentIndex(). The name is read before onChange runs, so the callback gets the user's
  // choice even if it changes the selector.
  connect(selector_, &QComboBox::activated, this, [this, onChange = std::move(onChange)](int index) {
    const QString chosen = selector_->itemText(index);
    restyle();
    onChange(chosen);
  });
  connect(gear_, &QToolButton::clicked, this,
          [this] { showPluginSettingsDialog(state_, channel_, plugin(), accent_, window()); });
  restyle();
}

// A name that isn't in pluginNames() gives index -1, which is raised to 0 and so selects the first
// entry.
void PluginSlot::setPlugin(const QString& plugin) {
  if (selector_->currentText() == plugin) return;
  const QSignalBlocker block(selector_);
  selector_->setCurrentIndex(std::max(0, static_cast<int>(pluginNames().indexOf(plugin))));
  restyle();
}

QString PluginSlot::plugin() const { return selector_->currentText(); }

// Has to run after each change of the selector, because the text colour and the gear follow from
// the current entry: "None" is grey and has no gear to open.
void PluginSlot::restyle() {
  const bool none = plugin() == QLatin1String("None");
  const QColor colour = none ? QColor(0x75, 0x75, 0x75) : accent_;
  selector_->setStyleSheet(
      QStringLiteral("QComboBox { color: %1; font-size: 9px; padding: 0 2px; min-height: 13px; }").arg(colour.name()));
  gear_->setVisible(!none);
}

namespace {
// Maps a slider's whole positions 0..steps evenly onto min..max, so one step is worth (max - min)
// / steps.
struct SliderSpec {
  QString caption;
  Setting setting;
  double min;
  double max;
  int steps;
};

// The threshold's 600 steps over 60 dB and the ratio's 190 steps over 19 both come to 0.1 a step,
// matching the one decimal in settingText(). The cutoff is kept as 0..1 despite its caption and
// becomes Hz only for display. Any other name yields no sliders, and the dialog then has just its
// title and the close button.
std::vector<SliderSpec> slidersOf(const QString& plugin) {
  if (plugin == QLatin1String("Reverb"))
    return {{QStringLiteral("Mix (Wet/Dry)"), Setting::reverbMix, 0, 1, 1000},
            {QStringLiteral("Room Size"), Setting::reverbRoomSize, 0, 1, 1000}};
  if (plugin == QLatin1String("EQ")) return {{QStringLiteral("Low-Pass Cutoff (Hz)"), Setting::eqCutoff, 0, 1, 1000}};
  if (plugin == QLatin1String("Overdrive"))
    return {{QStringLiteral("Harmonic Drive (Saturation)"), Setting::overdriveAmount, 0, 1, 1000}};
  if (plugin == QLatin1String("Compressor"))
    return {{QStringLiteral("Threshold (dB)"), Setting::compressorThreshold, -60, 0, 600},
            {QStringLiteral("Ratio (X:1)"), Setting::compressorRatio, 1, 20, 190}};
  return {};
}
// What a setting does, as the filters are given it: percentages, the
// low-pass frequency in Hz, the threshold in dB and the ratio.
QString settingText(Setting setting, double value) {
  switch (setting) {
    case Setting::reverbMix:
    case Setting::reverbRoomSize:
    case Setting::overdriveAmount: return QStringLiteral("%1 %").arg(std::lround(value * 100.0));
    case Setting::eqCutoff: {
      // eqFrequencyForFilterHz() takes a whole channel record, so a temporary one with only the
      // cutoff filled in serves to convert the value.
      ChannelState probe;
      probe.eqCutoff = value;
      return QStringLiteral("%1 Hz").arg(std::lround(eqFrequencyForFilterHz(probe)));
    }
    case Setting::compressorThreshold: return QStringLiteral("%1 dB").arg(value, 0, 'f', 1);
    case Setting::compressorRatio: return QStringLiteral("%1 : 1").arg(value, 0, 'f', 1);
  }
  return QString::number(value);
}
}  // namespace

QDialog* showPluginSettingsDialog(TonvikDAWState& state, const QString& channel, const QString& plugin, QColor accent,
                                  QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("pluginSettingsDialog"));
  // The dialog deletes itself once closed, so the returned pointer is good only until then.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("%1 Settings").arg(plugin));
  dialog->setStyleSheet(QStringLiteral("QDialog { background: #212121; } QLabel { color: #BDBDBD; }"));
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(QStringLiteral("%1 Settings").arg(plugin), dialog);
  title->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; font-size: 15px;").arg(accent.name()));
  column->addWidget(title);
  for (const SliderSpec& spec : slidersOf(plugin)) {
    auto* caption = new QLabel(spec.caption, dialog);
    auto* value = new QLabel(dialog);
    value->setObjectName(spec.caption + QStringLiteral(" value"));
    value->setStyleSheet(QStringLiteral("color: white;"));
    auto* heading = new QHBoxLayout;
    heading->addWidget(caption, 1);
    heading->addWidget(value);
    column->addLayout(heading);
    auto* slider = new QSlider(Qt::Horizontal, dialog);
    slider->setObjectName(spec.caption);
    slider->setRange(0, spec.steps);
    slider->setAccessibleName(spec.caption);
    const double current = state.mixer().pluginSetting(channel, spec.setting);
    // The inverse of the mapping in the handler below. A ratio of 4 gives (4 - 1) / 19 * 190 =
    // position 30, and position 30 gives 1 + 19 * 30 / 190 = 4 again.
    slider->setValue(static_cast<int>(std::lround((current - spec.min) / (spec.max - spec.min) * spec.steps)));
    value->setText(settingText(spec.setting, current));
    // Connected only after setValue(), so opening the dialog doesn't write a value rounded to the
    // slider's steps back to the channel. The spec is captured by copy because the loop's list is
    // gone by the time the slider moves.
    QObject::connect(slider, &QSlider::valueChanged, dialog, [&state, channel, spec, value](int position) {
      const double chosen = spec.min + (spec.max - spec.min) * position / spec.steps;
      state.mixer().setPluginSetting(channel, spec.setting, chosen);
      value->setText(settingText(spec.setting, chosen));
    });
    column->addWidget(slider);
  }
  auto* close = new QPushButton(QStringLiteral("Close"), dialog);
  close->setStyleSheet(QStringLiteral("color: %1;").arg(accent.name()));
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  column->addWidget(close, 0, Qt::AlignRight);
  // The dialog belongs to the workstation that opened it.
  QObject::connect(&state, &QObject::destroyed, dialog, &QDialog::close);
  dialog->setMinimumWidth(300);
  // show() returns at once, unlike exec(), so the caller gets the dialog while it is still open.
  dialog->show();
  return dialog;
}

}  // namespace tonvik::mixer
