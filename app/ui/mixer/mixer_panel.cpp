/*
 * Lays out the mixer's strips in a scrolling row, for the docked panel and for the sheet alike.
 * wantedChannels() derives the list of channels from the state, and rebuild() turns that list into
 * widgets and remembers it in shown_. refresh() compares the two lists: if they differ it builds
 * the row anew, otherwise it refreshes the existing strips and the drum group. StudioMixerSheet
 * wraps a panel in its studio form, closes when the panel asks for it, and computes the area the
 * panel takes up.
 */
#include "ui/mixer/mixer_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "ui/mixer/channel_strip.h"
#include "ui/timeline/palette.h"

namespace tonvik::mixer {

namespace {
// A marker in the channel list for the place of the drum group, not the name of a channel.
// rebuild() turns it into the group widget, and strip() finds the group's bus under "drums",
// without the sign.
const QString kDrumGroup = QStringLiteral("#drums");
constexpr int kDockedHeightPx = 260;
constexpr int kSectionGapPx = 14;
}  // namespace

MixerPanel::MixerPanel(TonvikDAWState& state, Form form, QWidget* parent)
    : QWidget(parent), state_(state), form_(form) {
  setObjectName(form == Form::docked ? QStringLiteral("dockedMixerPanel") : QStringLiteral("studioMixerPanel"));
  if (form == Form::docked) setFixedHeight(kDockedHeightPx);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 2, 8, 4);
  column->setSpacing(2);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("STUDIO MIXER"), this);
  title->setStyleSheet(QStringLiteral("color: #BDBDBD; font-weight: bold; letter-spacing: 2px; font-size: 11px;"));
  header->addWidget(title);
  header->addStretch();
  headerButton_ = new QToolButton(this);
  headerButton_->setAutoRaise(true);
  headerButton_->setFixedSize(22, 18);
  if (form == Form::docked) {
    headerButton_->setText(QStringLiteral("⌄"));
    headerButton_->setToolTip(QStringLiteral("Hide the mixer"));
  } else {
    headerButton_->setText(QStringLiteral("✕"));
    headerButton_->setToolTip(QStringLiteral("Close"));
  }
  // The panel doesn't hide itself in either form. Docked, it clears the flag inside
  // state_.update(); as a sheet, it emits closeRequested and leaves the closing to its owner.
  connect(headerButton_, &QToolButton::clicked, this, [this] {
    if (form_ == Form::docked) {
      state_.update([&] { state_.isMixerDocked = false; });
    } else {
      emit closeRequested();
    }
  });
  header->addWidget(headerButton_);
  column->addLayout(header);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  row_ = new QWidget(scroll);
  rowLayout_ = new QHBoxLayout(row_);
  rowLayout_->setContentsMargins(0, 0, 0, 0);
  rowLayout_->setSpacing(4);
  scroll->setWidget(row_);
  column->addWidget(scroll, 1);
  rebuild();
}

void MixerPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  if (form_ == Form::studio) {
    // Rounded top corners only.
    const QRectF r = rect();
    constexpr double kRadius = 16;
    // The outline starts at the bottom left and runs clockwise. Each upper corner is a curve with
    // the corner point as its control point, from 16 px below the corner to 16 px beside it, or
    // the other way round on the right.
    path.moveTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + kRadius);
    path.quadTo(r.topLeft(), QPointF(r.left() + kRadius, r.top()));
    path.lineTo(r.right() - kRadius, r.top());
    path.quadTo(r.topRight(), QPointF(r.right(), r.top() + kRadius));
    path.lineTo(r.right(), r.bottom());
    path.closeSubpath();
  } else {
    path.addRect(rect());
  }
  painter.fillPath(path, QColor(0x14, 0x14, 0x18));
  painter.setPen(QColor(255, 255, 255, 24));
  painter.drawLine(rect().topLeft(), rect().topRight());
}

// The order of this list is the order of the strips on screen. Since refresh() compares it whole,
// a changed order leads to a rebuild just as an added or removed channel does.
std::vector<QString> MixerPanel::wantedChannels() const {
  std::vector<QString> channels{QStringLiteral("master")};
  if (state_.isOriginalMixAvailable) channels.push_back(QStringLiteral("original"));
  for (const QString& stem : state_.mixer().stemStripChannels()) channels.push_back(stem);
  if (state_.mixer().showsDrumGroup()) channels.push_back(kDrumGroup);
  channels.push_back(QStringLiteral("synth"));
  return channels;
}

// Lists only the strips placed directly in the row. The drum group isn't kept in strips_, so
// neither its marker nor its bus and pieces appear here.
std::vector<QString> MixerPanel::stripChannels() const {
  std::vector<QString> channels;
  for (ChannelStrip* s : strips_) channels.push_back(s->spec().channel);
  return channels;
}

void MixerPanel::rebuild() {
  // Leaves the layout's stretch at the end alone.
  while (QLayoutItem* item = rowLayout_->takeAt(0)) {
    // takeAt() hands over the layout item but not the widget, so both need deleting. The widget
    // goes by deleteLater(), which keeps it alive until control is back in the event loop, in case
    // a signal from one of these strips led here.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The old pointers are dropped together with the widgets, so strip() and refresh() can't reach a
  // strip that is waiting for deletion.
  strips_.clear();
  drumGroup_ = nullptr;
  shown_ = wantedChannels();
  const StripForm form = form_ == Form::docked ? StripForm::docked : StripForm::studio;
  using Kind = MixerOperations::StripKind;
  for (const QString& channel : shown_) {
    if (channel == kDrumGroup) {
      drumGroup_ = new DrumSubmixerGroupWidget(state_, row_);
      rowLayout_->addWidget(drumGroup_);
      drumGroup_->show();  // at once, not after the next turn of the event loop
      continue;
    }
    // The default suits a stem: its name in capitals with the teal accent. The three fixed
    // channels replace it below, and only the master also gets a kind of its own.
    StripSpec spec{channel, channel.toUpper(), palette::kTealAccent, form, Kind::channel, {}};
    if (channel == QLatin1String("master")) {
      spec = {channel, QStringLiteral("MASTER"), palette::kRedAccent, form, Kind::master, {}};
    } else if (channel == QLatin1String("original")) {
      spec = {channel, QStringLiteral("MIX"), palette::kBlueGrey, form, Kind::channel, {}};
    } else if (channel == QLatin1String("synth")) {
      spec = {channel, QStringLiteral("SYNTH"), palette::kPurpleAccent, form, Kind::channel, {}};
      // The gap goes in before the synth strip is added, while the master's gap follows its strip,
      // so both set the section in the middle apart.
      rowLayout_->addSpacing(kSectionGapPx);
    }
    auto* strip = new ChannelStrip(state_, spec, row_);
    rowLayout_->addWidget(strip);
    strip->show();
    strips_.push_back(strip);
    if (channel == QLatin1String("master")) rowLayout_->addSpacing(kSectionGapPx);
  }
  // The loop at the top emptied the layout completely, spacings and stretch included, so the
  // stretch is added again on each rebuild.
  rowLayout_->addStretch(1);
}

void MixerPanel::refresh() {
  if (wantedChannels() != shown_) {
    rebuild();
    return;
  }
  for (ChannelStrip* s : strips_) s->refresh();
  if (drumGroup_) drumGroup_->refresh();
}

// Looks through the row's own strips first and asks the drum group only for what is left. Without
// a drum group an unknown channel gives null. A rebuild replaces the strips, so the pointer
// shouldn't be kept across a refresh().
ChannelStrip* MixerPanel::strip(const QString& channel) const {
  for (ChannelStrip* s : strips_)
    if (s->spec().channel == channel) return s;
  if (drumGroup_) {
    if (channel == QLatin1String("drums")) return drumGroup_->bus();
    return drumGroup_->piece(channel);
  }
  return nullptr;
}

// ---- Studio mixer sheet

StudioMixerSheet::StudioMixerSheet(TonvikDAWState& state, QWidget* host) : BottomSheet(host) {
  setObjectName(QStringLiteral("studioMixerSheet"));
  panel_ = new MixerPanel(state, MixerPanel::Form::studio, this);
  connect(panel_, &MixerPanel::closeRequested, this, &StudioMixerSheet::close);
  open(panel_);
}

QRect StudioMixerSheet::panelGeometry() const {
  const QWidget* host = parentWidget();
  // A square host counts as portrait. A host of 1200 x 800 gives a height of 720 starting at y =
  // 80; one of 600 x 1000 gives 520 starting at y = 480.
  const bool landscape = host->width() > host->height();
  const int h = static_cast<int>(host->height() * (landscape ? 0.90 : 0.52));
  return {0, host->height() - h, host->width(), h};
}

void StudioMixerSheet::refresh() { panel_->refresh(); }

}  // namespace tonvik::mixer
