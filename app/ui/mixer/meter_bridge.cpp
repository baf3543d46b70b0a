/*
 * Builds the row of stem chips and keeps it in step with the DAW state. StemChip's constructor
 * creates its widgets once and wires them to mixer operations, while StemChip::refresh() reads the
 * state back into text, colours and visibility, so the click handlers leave the look of the chip
 * alone. MeterBridge starts empty. Its refresh() compares the wanted stem order with the one built
 * last, replaces the whole set of chips if they differ, and then refreshes each chip. A change in
 * the state therefore shows here once MeterBridge::refresh() has run.
 */
#include "ui/mixer/meter_bridge.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "ui/mixer/channel_strip.h"
#include "ui/mixer/vu_meter.h"
#include "ui/workspace_dialogs.h"

namespace tonvik::mixer {

namespace {
// Besides fixing the chip's width, this limits the stem name: refresh() takes off the two 18 px
// buttons and 10 px of slack, which leaves 96 - 36 - 10 = 50 px for the text.
constexpr int kChipWidthPx = 96;
// The nudge tooltips spell out 0.1 s, and the offset label shows one decimal, so a change here has
// to be carried over to both.
constexpr double kNudgeStepSec = 0.1;

QToolButton* tinyButton(const QString& text, const QString& tooltip, QWidget* parent) {
  return stripButton(text, tooltip, QSize(18, 16), parent);
}
}  // namespace

StemChip::StemChip(TonvikDAWState& state, QString stem, QWidget* parent)
    : QFrame(parent), state_(state), stem_(std::move(stem)) {
  setObjectName(QStringLiteral("stemChipFrame_%1").arg(stem_));
  setFixedWidth(kChipWidthPx);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(3, 2, 3, 3);
  column->setSpacing(2);
  auto* top = new QHBoxLayout;
  top->setSpacing(1);
  mute_ = tinyButton(QStringLiteral("M"), QStringLiteral("Mute %1").arg(stem_.toUpper()), this);
  solo_ = tinyButton(QStringLiteral("S"), QStringLiteral("Solo %1").arg(stem_.toUpper()), this);
  select_ = new QToolButton(this);
  select_->setObjectName(QStringLiteral("stemChip_%1").arg(stem_));
  select_->setToolTip(QStringLiteral("Edit %1").arg(stem_.toUpper()));
  select_->setCheckable(true);
  select_->setAutoRaise(true);
  select_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  top->addWidget(mute_);
  top->addWidget(select_, 1);
  top->addWidget(solo_);
  column->addLayout(top);

  meter_ = new ChannelVuMeter(this);
  meter_->setMinimumWidth(0);
  // The meter is handed the address of the state's level rather than a value, and refresh() pushes
  // no level to it.
  meter_->bind(&state_.meterLevel(stem_), nullptr);
  column->addWidget(meter_);

  nudgeRow_ = new QWidget(this);
  auto* nudge = new QHBoxLayout(nudgeRow_);
  nudge->setContentsMargins(0, 0, 0, 0);
  minus_ = tinyButton(QStringLiteral("−"), QStringLiteral("Nudge earlier by 0.1 s"), nudgeRow_);
  plus_ = tinyButton(QStringLiteral("+"), QStringLiteral("Nudge later by 0.1 s"), nudgeRow_);
  offset_ = new QLabel(nudgeRow_);
  offset_->setAlignment(Qt::AlignCenter);
  offset_->setStyleSheet(QStringLiteral("color: #BDBDBD; font-size: 9px;"));
  nudge->addWidget(minus_);
  nudge->addWidget(offset_, 1);
  nudge->addWidget(plus_);
  column->addWidget(nudgeRow_);

  connect(mute_, &QToolButton::clicked, this, [this] { state_.mixer().toggleMute(stem_); });
  connect(solo_, &QToolButton::clicked, this, [this] { state_.mixer().toggleSolo(stem_); });
  connect(minus_, &QToolButton::clicked, this, [this] { state_.mixer().nudgeStemOffset(stem_, -kNudgeStepSec); });
  connect(plus_, &QToolButton::clicked, this, [this] { state_.mixer().nudgeStemOffset(stem_, kNudgeStepSec); });

  longPress_.setSingleShot(true);
  // Each press starts afresh: the flag left by an earlier long press is cleared and the timer runs
  // from zero. A release before the timeout stops it, so an ordinary click doesn't reach
  // askToHide().
  connect(select_, &QToolButton::pressed, this, [this] {
    longPressed_ = false;
    longPress_.start(timings().longPress);
  });
  connect(&longPress_, &QTimer::timeout, this, [this] {
    longPressed_ = true;
    // With the button lifted here, letting go of the mouse no longer completes a click. The flag
    // set above catches a click that arrives all the same.
    select_->setDown(false);
    askToHide();
  });
  connect(select_, &QToolButton::released, this, [this] { longPress_.stop(); });
  connect(select_, &QToolButton::clicked, this, [this] {
    // Qt toggles a checkable button before it emits clicked, so a click swallowed after a long
    // press has already flipped the check mark. refresh() sets it back from selectedStem, and the
    // selection stays as it was.
    if (longPressed_) {
      longPressed_ = false;
      refresh();
      return;
    }
    state_.mixer().selectStemFromChip(stem_);
  });
  // A menu of its own rather than the button's actions: a tool button with
  // actions grows a menu arrow and opens them on a held press.
  hideAction_ = new QAction(QStringLiteral("Hide Track"), this);
  connect(hideAction_, &QAction::triggered, this, &StemChip::askToHide);
  select_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(select_, &QToolButton::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    // The action belongs to the chip and not to this menu on the stack, so it outlives the menu
    // and hideAction() stays usable between openings.
    menu.addAction(hideAction_);
    menu.exec(select_->mapToGlobal(at));
  });
  // The font has to be in place before the refresh() below, which measures the stem's name with it
  // to decide where to cut.
  QFont face = select_->font();
  face.setPixelSize(10);
  face.setBold(true);
  select_->setFont(face);
  refresh();
}

// Shared end of the long press and the context menu. The outcome isn't handed back to the chip: a
// hidden stem loses its chip when MeterBridge::refresh() finds the order changed.
void StemChip::askToHide() { launchDetached(hideChannelWithConfirmation(window(), state_, stem_)); }

// Compares before it sets nearly everything, because assigning a style sheet makes Qt polish the
// widget again even if the text is the same. Repeated calls with an unchanged state thus cost
// little.
void StemChip::refresh() {
  const ChannelState& c = state_.getChannelState(stem_);
  const bool selected = state_.selectedStem == stem_;
  const bool generated = state_.generatedStems.contains(stem_);
  // Long names end in an ellipsis within the chip.
  const QString text = select_->fontMetrics().elidedText(
      (generated ? QString() : QStringLiteral("⌛")) + stem_.toUpper(), Qt::ElideRight, kChipWidthPx - 2 * 18 - 10);
  if (select_->text() != text) select_->setText(text);
  if (select_->isChecked() != selected) select_->setChecked(selected);
  // Mute outranks selection for the text colour: a stem that is both gets grey italics, while the
  // frame below still shows it as selected.
  const QString colour = c.isMuted  ? QStringLiteral("#616161")
                         : selected ? QStringLiteral("white")
                                    : QStringLiteral("#9E9E9E");
  const QString faceSheet = QStringLiteral("QToolButton { color: %1; %2 border: none; }")
                                .arg(colour, c.isMuted ? QStringLiteral("font-style: italic;") : QString());
  if (select_->styleSheet() != faceSheet) select_->setStyleSheet(faceSheet);
  const QString frameSheet =
      selected ? QStringLiteral(
                     "StemChip { background: rgba(68,138,255,40); border: 1px solid #448AFF; border-radius: 5px; }")
               : QStringLiteral("StemChip { background: #1E1E22; border: 1px solid #333; border-radius: 5px; }");
  if (styleSheet() != frameSheet) setStyleSheet(frameSheet);
  const QString muteSheet = c.isMuted
                                ? QStringLiteral("color: #FF5252; font-weight: bold; text-decoration: line-through;")
                                : QStringLiteral("color: #64FFDA;");
  if (mute_->styleSheet() != muteSheet) mute_->setStyleSheet(muteSheet);
  const bool soloed = state_.soloedChannels.contains(stem_);
  const QString soloSheet =
      soloed ? QStringLiteral("color: black; background: #FFFF00; font-weight: bold; border-radius: 2px;")
             : QStringLiteral("color: #757575;");
  if (solo_->styleSheet() != soloSheet) solo_->setStyleSheet(soloSheet);
  mute_->setProperty("active", c.isMuted);
  solo_->setProperty("active", soloed);

  // The two flags are equal exactly when the row is in the wrong state, hidden though wanted or
  // the reverse. isHidden() reports the row's own setting, whereas isVisible() would also be false
  // while a parent isn't shown.
  if (nudgeRow_->isHidden() == state_.showNudgeControls) nudgeRow_->setHidden(!state_.showNudgeControls);
  // A stem without an entry yields null and reads as "0.0s"; an offset of -0.3 reads as "-0.3s".
  const double* offsetSec = state_.stemOffsets.get(stem_);
  const QString offset = QStringLiteral("%1s").arg(offsetSec ? *offsetSec : 0.0, 0, 'f', 1);
  if (offset_->text() != offset) offset_->setText(offset);
}

MeterBridge::MeterBridge(TonvikDAWState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("meterBridgeChips"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* content = new QWidget(scroll);
  row_ = new QHBoxLayout(content);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(4);
  // This stretch stays the last item and keeps the chips to the left, since refresh() inserts them
  // at indices in front of it.
  row_->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
}

void MeterBridge::refresh() {
  const std::vector<QString> wanted = MixerOperations::meterBridgeOrder(state_.targetStemsSelection);
  if (wanted != order_) {
    // Deleting a chip also takes it out of the layout, so only the stretch remains and the new
    // chips can count from 0. Three stems take places 0 to 2 and push the stretch to 3.
    for (auto& [stem, chip] : chips_) delete chip;
    chips_.clear();
    int at = 0;
    for (const QString& stem : wanted) {
      auto* chip = new StemChip(state_, stem, row_->parentWidget());
      row_->insertWidget(at++, chip);
      // A child added to a parent that is already visible stays hidden until it is shown
      // explicitly.
      chip->show();
      chips_[stem] = chip;
    }
    order_ = wanted;
  }
  for (auto& [stem, chip] : chips_) chip->refresh();
}

// Returns null for a stem without a chip. The pointer holds only until refresh() meets a different
// order, as all chips are deleted then, even those whose stem remains.
StemChip* MeterBridge::chip(const QString& stem) const {
  auto it = chips_.find(stem);
  return it == chips_.end() ? nullptr : it->second;
}

}  // namespace tonvik::mixer
