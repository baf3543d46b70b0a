/*
 * Two small painted widgets that redraw only when there is something new to see. The level meter
 * turns every level change into a number of lit segments and asks for a repaint only if that
 * number moved; the painter value it keeps is what paintEvent draws later. The bar indicator runs
 * on an endless animation instead, created on show and deleted on hide, so nothing ticks while it
 * is hidden.
 */
#include "ui/mixer/vu_meter.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/observable.h"
#include "core/timings.h"
#include "ui/timeline/palette.h"

namespace tonvik::mixer {

int HorizontalVuMeterPainter::litSegments() const {
  // Rounding up lights the first segment for even a faint signal: 0.01 gives ceil(0.08) = 1. A
  // level of 1.2 would give 10 and is held at 8.
  return std::clamp(static_cast<int>(std::ceil(level * kSegments)), 0, kSegments);
}

QColor HorizontalVuMeterPainter::segmentColour(int index) {
  if (index <= 4) return palette::kGreenAccent;
  if (index <= 6) return palette::kAmberAccent;
  return palette::kRedAccent;
}

void HorizontalVuMeterPainter::paint(QPainter& painter, QSize size) const {
  const int lit = litSegments();
  const double w = size.width();
  const double segment = w / kSegments;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < kSegments; ++i) {
    QColor colour = segmentColour(i);
    if (i >= lit) colour.setAlpha(38);
    painter.setBrush(colour);
    // At 48 px wide a segment takes 6 px and is drawn 5 wide, which leaves a 1 px gap.
    painter.drawRoundedRect(QRectF(i * segment, 0, segment - 1, size.height()), 1.5, 1.5);
  }
  painter.restore();
}

ChannelVuMeter::ChannelVuMeter(QWidget* parent) : QWidget(parent) {
  setFixedHeight(6);
  setMinimumWidth(48);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ChannelVuMeter::bind(ObservableNumber* level, std::function<double()> shown) {
  shown_ = std::move(shown);
  // Binding the same level again keeps the one connection and only replaces `shown`.
  if (level_ != level) {
    disconnect(connection_);
    level_ = level;
    if (level) connection_ = connect(level, &ObservableNumber::valueChanged, this, &ChannelVuMeter::refreshLevel);
  }
  refreshLevel();
}

void ChannelVuMeter::refreshLevel() {
  HorizontalVuMeterPainter next{shown_ ? shown_() : (level_ ? level_->value() : 0.0)};
  // Compared before painter_ is overwritten. 0.30 and 0.35 both light 3 segments, so a move
  // between them draws nothing.
  const bool repaint = next.shouldRepaint(painter_);
  painter_ = next;
  if (repaint) update();
}

void ChannelVuMeter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter_.paint(painter, size());
}

BouncingEqIndicator::BouncingEqIndicator(QColor accent, double size, QWidget* parent)
    : QWidget(parent), accent_(accent) {
  Q_UNUSED(size);  // the bars have their own fixed sizes
  setFixedSize(18, 14);
}

void BouncingEqIndicator::setAccent(QColor accent) {
  if (accent_ == accent) return;
  accent_ = accent;
  update();
}

double BouncingEqIndicator::barHeightPx(int bar, double a) {
  // The 1.2 radian offset keeps the bars out of step: at a = 0.5 bar 0 is 12 px high, while bar 2
  // comes to about 1.6 and is held at 3.
  return std::max(3.0, (std::sin(a * std::numbers::pi + bar * 1.2) + 1.0) / 2.0 * 12.0);
}

void BouncingEqIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The controller lives while the indicator shows.
  if (controller_) return;
  controller_ = new QVariantAnimation(this);
  controller_->setStartValue(0.0);
  controller_->setKeyValueAt(0.5, 1.0);
  controller_->setEndValue(0.0);
  controller_->setDuration(static_cast<int>(2 * timings().meterActivityHalfCycle.count()));
  controller_->setLoopCount(-1);
  connect(controller_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    value_ = v.toDouble();
    update();
  });
  controller_->start();
}

void BouncingEqIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Clearing the pointer lets the next showEvent build a new animation.
  delete controller_;
  controller_ = nullptr;
}

void BouncingEqIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(accent_);
  constexpr double kBarWidthPx = 2.5;
  constexpr double kGapPx = 1.5;
  for (int i = 0; i < 3; ++i) {
    const double h = barHeightPx(i, value_);
    const double x = kGapPx + i * (kBarWidthPx + 2 * kGapPx);
    painter.drawRoundedRect(QRectF(x, height() - h, kBarWidthPx, h), 1, 1);
  }
}

}  // namespace tonvik::mixer
