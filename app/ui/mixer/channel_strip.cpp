/*
 * Builds a mixer channel's column of controls, and the drum group that sets a bus strip beside its
 * pieces. A slider, button or plugin slot passes the user's change to `state_.mixer()`, through
 * the drum variant of most operations when the strip is a drum. The way back is refresh(), which
 * reads the channel's state into the widgets with slider signals blocked, so showing a value does
 * not write it again. The group refreshes its pieces just while expanded, and catches them up when
 * it expands.
 */
#include "ui/mixer/channel_strip.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "main/tonvik_daw_state.h"
#include "ui/help_target.h"
#include "ui/mixer/plugin_rack.h"
#include "ui/mixer/vu_meter.h"
#include "ui/timeline/palette.h"

namespace tonvik::mixer {

using Kind = MixerOperations::StripKind;

namespace {
int stripWidthPx(StripForm form) { return form == StripForm::docked ? 86 : 68; }

QToolButton* smallButton(const QString& text, const QString& tooltip, QWidget* parent) {
  return stripButton(text, tooltip, QSize(24, 18), parent);
}

// QColor::name() drops the alpha, so translucent colours are spelled out here. Alpha stays on the
// 0 to 255 scale that Qt style sheets accept: red 255, green 42, blue 0, alpha 12 gives
// rgba(255,42,0,12).
QString css(QColor c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}
}  // namespace

QToolButton* stripButton(const QString& text, const QString& tooltip, QSize size, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setToolTip(tooltip);
  b->setAutoRaise(true);
  b->setFixedSize(size);
  return b;
}

ChannelStrip::ChannelStrip(TonvikDAWState& state, StripSpec spec, QWidget* parent)
    : QFrame(parent), state_(state), spec_(std::move(spec)) {
  setObjectName(QStringLiteral("strip_%1").arg(spec_.channel));
  setFixedWidth(stripWidthPx(spec_.form));
  QString frame;
  // The bus must be tested before isDrum(), because a strip can be both, as showsPan() shows; the
  // other way round it would get a piece's frame.
  if (isMaster()) {
    frame = QStringLiteral("background: %1; border: 1px solid %2;")
                .arg(css(palette::withOpacity(spec_.accent, 12)), palette::kRedAccent.name());
  } else if (isBus()) {
    frame = QStringLiteral("background: %1; border: 1px solid %2;")
                .arg(css(palette::withOpacity(spec_.accent, 15)), spec_.accent.name());
  } else if (isDrum()) {
    frame =
        QStringLiteral("background: #1A1A1A; border: 1px solid %1;").arg(css(palette::withOpacity(spec_.accent, 30)));
  } else {
    frame = QStringLiteral("background: #1A1A1A; border: 1px solid rgba(255,255,255,20);");
  }
  setStyleSheet(
      QStringLiteral("ChannelStrip { %1 border-radius: 6px; } QLabel { border: none; background: transparent; }")
          .arg(frame));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(3, 3, 3, 3);
  column->setSpacing(1);

  // The drum group's strips carry their symbol (the bus: its expand button)
  // above the label, which keeps the narrow strip's whole width.
  if (isBus()) {
    expand_ = smallButton(QStringLiteral("⤢"), QStringLiteral("Show drum pieces"), this);
    connect(expand_, &QToolButton::clicked, this, &ChannelStrip::expandToggled);
    column->addWidget(expand_, 0, Qt::AlignHCenter);
  } else if (isDrum()) {
    auto* icon = new QLabel(spec_.icon, this);
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedHeight(16);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(spec_.accent.name()));
    column->addWidget(icon);
  }
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("stripLabel"));
  label_->setStyleSheet(QStringLiteral("color: %1;").arg(spec_.accent.name()));
  // Set as a font, not in the style sheet, so the ellipsis is measured with it.
  QFont labelFont = label_->font();
  labelFont.setPixelSize(spec_.form == StripForm::docked ? 10 : 9);
  labelFont.setBold(true);
  label_->setFont(labelFont);
  label_->setAlignment(Qt::AlignCenter);
  column->addWidget(label_);

  meter_ = new ChannelVuMeter(this);
  meter_->setFixedWidth(48);
  column->addWidget(meter_, 0, Qt::AlignHCenter);
  // The level is asked for through a callback, so the meter gets the mixer's current answer for
  // this channel and kind each time it calls, not a value fixed at construction.
  meter_->bind(&state_.meterLevel(spec_.channel),
               [this] { return state_.mixer().shownLevel(spec_.channel, spec_.kind); });

  // The bus has no effects: the same height stays empty, so rows line up.
  auto* slotsBox = new QWidget(this);
  auto* slotsColumn = new QVBoxLayout(slotsBox);
  slotsColumn->setContentsMargins(0, 0, 0, 0);
  slotsColumn->setSpacing(2);
  for (int i = 1; i <= 4; ++i) {
    // The lambda copies `i`, so each slot reports its own number, 1 to 4, to slotChosen().
    auto* slot = new PluginSlot(
        state_, spec_.channel, spec_.accent, [this, i](const QString& plugin) { slotChosen(i, plugin); }, slotsBox);
    slot->setObjectName(QStringLiteral("slot%1").arg(i));
    slotsColumn->addWidget(slot);
    // Slots are numbered from 1 in the state and from 0 in this array: slot 4 is stored at index
    // 3.
    slots_[static_cast<std::size_t>(i - 1)] = slot;
    // The bus's slots are hidden but still created, because refresh() sets the plugin of all four
    // without checking for null.
    if (isBus()) slot->setVisible(false);
  }
  // Four slots and the three 2 px gaps between them. Fixing the height keeps the space even when
  // all the slots are hidden.
  slotsBox->setFixedHeight(4 * PluginSlot::kHeightPx + 3 * 2);
  column->addWidget(slotsBox);

  // On the master `mute_` and `solo_` stay null, so later code has to test them before use.
  if (!isMaster()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(2);
    mute_ = smallButton(QStringLiteral("M"), QStringLiteral("Mute"), this);
    solo_ = smallButton(QStringLiteral("S"), QStringLiteral("Solo"), this);
    row->addWidget(mute_);
    row->addWidget(solo_);
    column->addLayout(row);
    // The handler changes the state alone; the button's colours are set in refresh(). Mute has a
    // drum variant, while solo below takes the same call for every strip.
    connect(mute_, &QToolButton::clicked, this, [this] {
      if (isDrum()) {
        state_.mixer().toggleDrumMute(spec_.channel);
      } else {
        state_.mixer().toggleMute(spec_.channel);
      }
    });
    connect(solo_, &QToolButton::clicked, this, [this] { state_.mixer().toggleSolo(spec_.channel); });
  }

  fader_ = new QSlider(Qt::Vertical, this);
  fader_->setObjectName(QStringLiteral("fader"));
  fader_->setRange(0, kFaderSteps);
  fader_->setToolTip(QStringLiteral("Volume (double-click: 100%)"));
  // The filter sees a double click before the slider does, which lets eventFilter() turn it into a
  // reset.
  fader_->installEventFilter(this);
  connect(fader_, &QSlider::valueChanged, this, &ChannelStrip::faderMoved);
  // The stretch of 1 gives the fader the column's spare height, so whatever is added or removed
  // elsewhere in the column changes the fader's length.
  column->addWidget(fader_, 1, Qt::AlignHCenter);
  volumeText_ = new QLabel(this);
  volumeText_->setObjectName(QStringLiteral("volumeText"));
  volumeText_->setAlignment(Qt::AlignCenter);
  volumeText_->setStyleSheet(QStringLiteral("color: #BDBDBD; font-size: 10px;"));
  column->addWidget(volumeText_);

  if (showsPan()) {
    pan_ = new QSlider(Qt::Horizontal, this);
    pan_->setObjectName(QStringLiteral("pan"));
    pan_->setRange(-kPanSteps, kPanSteps);
    pan_->setToolTip(QStringLiteral("Pan (double-click: centre)"));
    pan_->installEventFilter(this);
    connect(pan_, &QSlider::valueChanged, this, &ChannelStrip::panMoved);
    column->addWidget(pan_);
    panText_ = new QLabel(this);
    panText_->setObjectName(QStringLiteral("panText"));
    panText_->setAlignment(Qt::AlignCenter);
    panText_->setStyleSheet(QStringLiteral("color: #9E9E9E; font-size: 9px;"));
    column->addWidget(panText_);
  } else if (isBus()) {
    // Stands in for the pan slider and its text. Without it the fader would stretch into that
    // space and end lower than those of the drum pieces beside it.
    column->addSpacing(24);
  }

  // Inspection mode's topics: the drum bus as a whole, its parts where a
  // strip has them.
  if (isBus()) TonvikHelpTarget::attach(this, QStringLiteral("Drum Bus (VCA Master)"), state_);
  if (!isBus()) TonvikHelpTarget::attach(slotsBox, QStringLiteral("DSP Plugin Rack"), state_);
  // The null checks cover the master, which has no mute or solo; the loop below needs them for
  // strips without a pan slider.
  for (QWidget* w : std::initializer_list<QWidget*>{mute_, solo_})
    if (w) TonvikHelpTarget::attach(w, QStringLiteral("Mute & Solo Controls"), state_);
  for (QWidget* w : std::initializer_list<QWidget*>{fader_, pan_})
    if (w) TonvikHelpTarget::attach(w, QStringLiteral("Volume & Pan Faders"), state_);
  // Must come last: refresh() uses the label, meter, slots, fader and volume text unchecked, so
  // they all have to exist by now.
  refresh();
}

// Drum pieces have a pan slider and the bus has none. Of the other strips, just the studio form's
// master goes without.
bool ChannelStrip::showsPan() const {
  if (isDrum()) return !isBus();
  return !(isMaster() && spec_.form == StripForm::studio);
}

// The docked master's pan slider acts on every voice; any other strip pans its own.
MixerOperations::PanScope ChannelStrip::panScope() const {
  return isMaster() && spec_.form == StripForm::docked ? MixerOperations::PanScope::everyVoice
                                                       : MixerOperations::PanScope::ownVoice;
}

void ChannelStrip::refresh() {
  const ChannelState& c = state_.getChannelState(spec_.channel);
  // The 6 px are the column's left and right margins of 3 px, which leaves 80 px for text on a
  // docked strip and 62 px on the others. The full label remains readable in the tooltip.
  const QString elided = label_->fontMetrics().elidedText(spec_.label, Qt::ElideRight, width() - 6);
  if (label_->text() != elided) label_->setText(elided);
  label_->setToolTip(spec_.label);
  meter_->refreshLevel();
  for (int i = 1; i <= 4; ++i) slot(i)->setPlugin(c.plugin(i));
  // Mute and solo are created together, so this one test covers both.
  if (mute_) {
    const QString sheet = c.isMuted ? QStringLiteral(
                                          "QToolButton { color: #FF5252; text-decoration: line-through; "
                                          "font-weight: bold; border: 1px solid #FF5252; border-radius: 3px; }")
                                    : QStringLiteral(
                                          "QToolButton { color: %1; border: 1px solid #424242; "
                                          "border-radius: 3px; }")
                                          .arg(spec_.accent.name());
    // Setting a style sheet makes Qt restyle the widget even if the text is the same, so it is
    // compared first; refresh() can then be called often at little cost.
    if (mute_->styleSheet() != sheet) mute_->setStyleSheet(sheet);
    const bool soloed = state_.soloedChannels.contains(spec_.channel);
    const QString soloSheet = soloed ? QStringLiteral(
                                           "QToolButton { color: black; background: #FFFF00; "
                                           "font-weight: bold; border-radius: 3px; }")
                                     : QStringLiteral(
                                           "QToolButton { color: #757575; border: 1px solid #424242; "
                                           "border-radius: 3px; }");
    if (solo_->styleSheet() != soloSheet) solo_->setStyleSheet(soloSheet);
    mute_->setProperty("active", c.isMuted);
    solo_->setProperty("active", soloed);
  }
  // The fader counts in thousandths of the volume, so 0.75 is position 750. Rounding matters
  // because a product just under a whole step would otherwise be cut to the step below.
  const int faderPosition = static_cast<int>(std::lround(c.volume * 1000.0));
  // While the user holds the handle it is left alone, or a refresh in the middle of a drag would
  // pull it away from the mouse.
  if (fader_->value() != faderPosition && !fader_->isSliderDown()) {
    // Without the blocker, setValue() would call faderMoved() and store the rounded value: a
    // volume of 0.7504 shows as 750 and would be overwritten with 0.75.
    const QSignalBlocker block(fader_);
    fader_->setValue(faderPosition);
  }
  const QString volume = MixerOperations::volumeText(c.volume);
  if (volumeText_->text() != volume) volumeText_->setText(volume);
  if (pan_) {
    const int panPosition = static_cast<int>(std::lround(c.pan * kPanSteps));
    if (pan_->value() != panPosition && !pan_->isSliderDown()) {
      const QSignalBlocker block(pan_);
      pan_->setValue(panPosition);
    }
    const QString text = MixerOperations::panText(c.pan);
    if (panText_->text() != text) panText_->setText(text);
  }
}

// Runs for any change of the slider's value, by drag, wheel or keyboard, but not for those made in
// refresh(). The divisor must match the factor used there.
void ChannelStrip::faderMoved(int position) {
  const double volume = position / 1000.0;
  if (isDrum()) {
    state_.mixer().setDrumVolume(spec_.channel, volume);
  } else {
    state_.mixer().setVolume(spec_.channel, volume);
  }
}

void ChannelStrip::faderReset() {
  if (isDrum()) {
    state_.mixer().resetDrumVolume(spec_.channel);
  } else {
    state_.mixer().resetVolume(spec_.channel);
  }
  // The reset goes to the state first, then refresh() moves the handle to the resulting volume
  // without sending it back through faderMoved().
  refresh();
}

void ChannelStrip::panMoved(int position) {
  // The cast avoids integer division, which would turn every position short of either end into 0.
  // The result runs from -1 at the left end to 1 at the right.
  const double pan = static_cast<double>(position) / kPanSteps;
  if (isDrum()) {
    state_.mixer().setDrumPan(spec_.channel, pan);
  } else {
    state_.mixer().setPan(spec_.channel, pan, panScope());
  }
}

void ChannelStrip::panReset() {
  if (isDrum()) {
    state_.mixer().resetDrumPan(spec_.channel);
  } else {
    state_.mixer().resetPan(spec_.channel, panScope());
  }
  refresh();
}

void ChannelStrip::slotChosen(int slot, const QString& plugin) {
  if (isDrum()) {
    state_.mixer().chooseDrumPlugin(spec_.channel, slot, plugin);
  } else {
    state_.mixer().choosePlugin(spec_.channel, slot, plugin);
  }
}

bool ChannelStrip::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick) {
    if (watched == fader_) {
      faderReset();
      // Consuming the event matters: Qt handles an unclaimed double click as another press, which
      // could move the slider off the value just reset.
      return true;
    }
    if (watched == pan_) {
      panReset();
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

// ---- Drum group

const std::vector<DrumSubmixerGroupWidget::Piece>& DrumSubmixerGroupWidget::drumPieces() {
  // Built on the first call and kept until exit, so the returned reference stays valid. The order
  // here is the left-to-right order of the strips, and each key is the channel name used in the
  // state.
  static const std::vector<Piece> pieces = {
      {QStringLiteral("kick"), QStringLiteral("KICK"), QColor(0xFF, 0x2A, 0x00), QStringLiteral("●")},
      {QStringLiteral("snare"), QStringLiteral("SNARE"), QColor(0xFF, 0x55, 0x00), QStringLiteral("◐")},
      {QStringLiteral("hihat"), QStringLiteral("HI-HAT"), QColor(0xFF, 0x88, 0x00), QStringLiteral("▥")},
      {QStringLiteral("toms"), QStringLiteral("TOMS"), QColor(0xFF, 0x33, 0x44), QStringLiteral("▦")},
      {QStringLiteral("cymbals"), QStringLiteral("CYMBALS"), QColor(0xFF, 0xB7, 0x00), QStringLiteral("◌")}};
  return pieces;
}

DrumSubmixerGroupWidget::DrumSubmixerGroupWidget(TonvikDAWState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("drumSubmixer"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  bus_ = new ChannelStrip(state_,
                          {QStringLiteral("drums"), QStringLiteral("DRUM BUS"), QColor(0xFF, 0x2A, 0x00),
                           StripForm::drum, MixerOperations::StripKind::drumBus, QStringLiteral("▦")},
                          this);
  row->addWidget(bus_);
  // The bus strip just reports the click; the group holds the expanded flag and flips it here.
  connect(bus_, &ChannelStrip::expandToggled, this, [this] { setExpanded(!isExpanded_); });
  for (const Piece& p : drumPieces()) {
    auto* strip = new ChannelStrip(
        state_, {p.key, p.label, p.colour, StripForm::drum, MixerOperations::StripKind::channel, p.icon}, this);
    // A child hidden explicitly stays hidden when its parent is shown, so the group starts
    // collapsed.
    strip->setVisible(false);
    row->addWidget(strip);
    pieces_.push_back(strip);
  }
}

void DrumSubmixerGroupWidget::setExpanded(bool expanded) {
  isExpanded_ = expanded;
  for (ChannelStrip* strip : pieces_) {
    // Pieces are skipped by the group's refresh() while hidden and may be out of date. Refreshing
    // each before it appears means a mute set while collapsed shows at once.
    if (expanded) strip->refresh();
    strip->setVisible(expanded);
  }
  bus_->expandButton()->setText(expanded ? QStringLiteral("⤡") : QStringLiteral("⤢"));
  bus_->expandButton()->setToolTip(expanded ? QStringLiteral("Hide drum pieces") : QStringLiteral("Show drum pieces"));
}

void DrumSubmixerGroupWidget::refresh() {
  bus_->refresh();
  if (isExpanded_)
    for (ChannelStrip* strip : pieces_) strip->refresh();
}

// Searches the pieces alone, whether shown or not. The bus is not among them, so "drums" gives
// null, as does an unknown key.
ChannelStrip* DrumSubmixerGroupWidget::piece(const QString& key) const {
  for (ChannelStrip* strip : pieces_)
    if (strip->spec().channel == key) return strip;
  return nullptr;
}

}  // namespace tonvik::mixer
