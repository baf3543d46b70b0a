#pragma once
// Drawing helpers the timeline painters share: lines snapped to whole device
// pixels (crisp at fractional scale factors too) and text drawn from cached,
// pre-rendered glyph images so hundreds of labels per frame stay cheap.
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>

namespace tonvik::timeline::paint {

// Maps logical rectangles onto whole device pixels of the painter's current
// transform. Painters with rotation or shear get the rectangles unchanged.
class PixelSnap {
 public:
  explicit PixelSnap(const QPainter& painter);

  // A vertical line `width` logical pixels wide centred on x, at least one device pixel.
  QRectF vLine(double x, double top, double bottom, double width) const;
  // A horizontal line `width` logical pixels high centred on y.
  QRectF hLine(double y, double left, double right, double width) const;
  // A horizontal line starting at y and growing downwards (a row's top edge).
  QRectF hLineBelow(double y, double left, double right, double width) const;
  // A horizontal line ending at y (a row's bottom edge).
  QRectF hLineAbove(double y, double left, double right, double width) const;

  double scale() const { return sy_; }

 private:
  bool axisAligned_ = false;
  double sx_ = 1.0, sy_ = 1.0, dx_ = 0.0, dy_ = 0.0;
};

// Source-over of `top` on an opaque `bottom`, as one opaque colour: fills of it
// replace a blend per pixel.
QColor blendOver(const QColor& bottom, const QColor& top);

struct TextStyle {
  double pixelSize = 10.0;
  QFont::Weight weight = QFont::Normal;
  QColor fill = Qt::black;
  QColor outline = Qt::transparent;  // stroked around the glyphs under the fill
  double outlineWidth = 0.0;
};

// The advance width and line height of `text` at `pixelSize`. Glyph outlines
// scale linearly, so one measurement at a reference size serves every size.
QSizeF textSize(const QString& text, double pixelSize, QFont::Weight weight);

// Draws `text` with its line box's top-left at `topLeft`. The text is rendered
// once per text, size, colours and scale factor and then copied, placed on the
// nearest device pixel.
void drawText(QPainter& painter, QPointF topLeft, const QString& text, const TextStyle& style);

// Forgets the cached text images (they are rebuilt on demand).
void clearTextCache();

}  // namespace tonvik::timeline::paint
