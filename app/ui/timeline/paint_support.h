#pragma once
// Drawing helpers the timeline painters share: lines snapped to whole device
// pixels (crisp at fractional scale factors too) and text drawn from cached,
// pre-rendered glyph images so hundreds of labels per frame stay cheap.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QLineF>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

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

// The pre-rendered image of `text` (device pixels at `scale`) and the device
// offset from the text's top-left to the image's top-left; null for empty text.
// The image stays valid until the calling thread's next call.
const QImage* textImage(const QString& text, const TextStyle& style, double scale, QPointF& origin);

// The device pixels of `image` a painter on it may write: the image less what
// the painter's clip leaves out; none for a clip of more than one rectangle.
// From the clip's exact bounds: QPainter::clipRegion() rounds them to whole
// logical pixels first, a device pixel off at fractional ratios.
std::optional<QRect> deviceClipRect(const QPainter& painter, const QImage& image);

// Fills `r` with `colour`. Qt's raster engine hands a translucent fill of 96 or
// more scan lines to its thread pool and waits for it, which costs far more than
// the fill on a busy machine; translucent fills go in bands of 64 device rows.
void fillRect(QPainter& painter, const QRectF& r, const QColor& colour);

// Copies `image` (opaque, at the painter's device-pixel ratio, its top-left at
// logical `at`) onto the device pixels under each rectangle of `region`, 1:1 and
// one rectangle at a time. A playhead step repaints two thin strips: through the
// whole image under a two-strip clip, QPainter blends them scan line by scan
// line (and resamples at fractional ratios). Falls back to a plain drawImage
// on rotated or sheared painters or when the ratios differ.
void drawOpaqueImage(QPainter& painter, QPointF at, const QImage& image, const QRegion& region);

// Opaque fills across whole rows with translucent fills down whole columns
// over them (the roll's grid and bar lines) look the same on every device row
// of one row colour. Each such row is painted once, through QPainter, into a
// one-pixel-high strip, and draw() copies the strips down the image: every
// pixel is written once by a plain copy, where QPainter fills and blends tall
// narrow columns scan line by scan line (most of a roll frame's grid cost at a
// device-pixel ratio of 2). The pixels are the ones the fills would give.
class ScanlineGrid {
 public:
  struct Fill {
    QRectF rect;
    QColor colour;
  };
  // Rows are opaque and go in order (later ones cover earlier ones); columns
  // are blended over them in order. None unless the painter draws into a
  // premultiplied or opaque image, axis-aligned, source-over at full opacity,
  // with at most a rectangular clip that every row fill spans from side to
  // side, and every column runs down exactly the rows the row fills reach:
  // then the caller fills.
  static std::optional<ScanlineGrid> prepare(QPainter& painter, const std::vector<Fill>& rows,
                                             const std::vector<Fill>& columns);
  // About a desktop processor's last-level cache: a 1920×1080 frame at ratio
  // 1 (8 MB) stays below it, at ratio 2 (33 MB) it is past it.
  static constexpr std::size_t kStreamFromBytes = std::size_t{16} << 20;
  // Into an image of `streamFromBytes` or more, the copies bypass the caches
  // (streaming stores): such an image does not stay in them anyway, and a
  // plain store first reads every line it writes from memory, which doubles
  // the traffic.
  void draw(std::size_t streamFromBytes = kStreamFromBytes) const;

 private:
  QImage* image_ = nullptr;
  QRect clip_;                  // device pixels written
  std::vector<int> rowStrip_;   // per device row of the clip: its strip, or −1 where no row fill reaches
  std::vector<QImage> strips_;  // one device row per row colour, the columns blended in
};

// Antialiased shapes rendered into a small premultiplied image in device pixels
// and drawn with one image copy. QPainter's antialiased paths blend through the
// same thread pool as large fills, so dense small shapes are cheaper this way.
// Coverage comes from signed distances: one device pixel of edge ramp, and
// overlapping parts of one stroke cover once.
//
// On a painter that draws into a premultiplied (or opaque) QImage with the plain
// source-over mode and a rectangular clip, the shapes go straight into the
// image's pixels instead (see drawDirectlyInto): no buffer to clear and no copy
// per shape, which is most of the cost of a roll with a thousand notes on screen.
// One segment of a round-capped stroke, crossed by vertical lines.
class CapsuleSweep {
 public:
  CapsuleSweep() = default;
  CapsuleSweep(QPointF a, QPointF b, double radius);
  // Widens [lo, hi] by where the line x = xc crosses the straight part of the
  // stroke around the segment; extendByDisc does the same for a round end.
  void extendByBand(double xc, double& lo, double& hi) const;
  static void extendByDisc(QPointF centre, double radius, double xc, double& lo, double& hi) {
    const double d = xc - centre.x();
    if (d > radius || d < -radius) return;
    const double h = std::sqrt(radius * radius - d * d);
    lo = std::min(lo, centre.y() - h);
    hi = std::max(hi, centre.y() + h);
  }

 private:
  QPointF a_, b_;
  double r_ = 0.0;
  bool hasBand_ = false, hasProj_ = false;
  double slope_ = 0.0, halfBand_ = 0.0, projFactor_ = 0.0, projEnd_ = 0.0, xMin_ = 0.0, xMax_ = 0.0;
};

class ShapeSprite {
 public:
  // Starts an empty sprite over device pixels [left, left + width) × [top, top + height).
  void begin(int left, int top, int width, int height);
  bool empty() const { return width_ <= 0 || height_ <= 0; }

  // Makes begin() select pixels of the painter's own image when the painter
  // allows it (a QImage device in a 32-bit premultiplied or opaque format,
  // source-over at full opacity, no clip or a rectangular one); drawTo() then
  // does nothing. Returns whether it does. Call with the painter in device
  // space; `detachTarget` (or the next call) ends it.
  bool drawDirectlyInto(QPainter& painter);
  void detachTarget() { target_ = nullptr; }
  bool isDirect() const { return target_ != nullptr; }

  // All geometry in device pixels.
  void fillRoundedRect(const QRectF& r, double radius, const QColor& colour);
  void strokeRoundedRect(const QRectF& r, double radius, double penWidth, const QColor& colour);
  void fillCircle(QPointF centre, double radius, const QColor& colour);
  // A polyline with round caps and joins.
  void strokePolyline(const QPointF* points, int count, double penWidth, const QColor& colour);
  // A polyline whose x never decreases (a pitch contour over time), swept
  // column by column: at each device column's centre the stroke's exact
  // vertical extent (round caps and joins included) is covered, with the
  // partial pixels at its ends. Several times cheaper than the general stroke
  // for the same picture. Falls back to strokePolyline when x decreases.
  void strokeMonotonicPolyline(const QPointF* points, int count, double penWidth, const QColor& colour);
  // Separate segments with round caps; where they overlap they cover once.
  void strokeSegments(const QLineF* segments, int count, double penWidth, const QColor& colour);

  // Copies the sprite to the painter, whose transform must map device pixels 1:1.
  void drawTo(QPainter& painter) const;

 private:
  void blendCoverage(const float* coverage, const QColor& colour);
  template <typename Coverage>
  void blendShape(const QRectF& bounds, const QColor& colour, Coverage&& coverageAt);

  quint32* pixel(int x, int y) const { return origin_ + static_cast<std::ptrdiff_t>(y) * stride_ + x; }

  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  // The sprite's pixel (0, 0) and the distance between its rows, in pixels:
  // into pixels_, or into the target image.
  quint32* origin_ = nullptr;
  std::ptrdiff_t stride_ = 0;
  quint32* target_ = nullptr;
  std::ptrdiff_t targetStride_ = 0;
  QRect targetClip_;  // device pixels of the target that may be written
  std::vector<quint32> pixels_;
  std::vector<float> mask_;
  std::vector<QLineF> lines_;
  std::vector<CapsuleSweep> spans_;
};

// Sets the painter's world transform so that its coordinates are device pixels,
// and puts the old one back when it goes.
class DeviceSpace {
 public:
  explicit DeviceSpace(QPainter& painter);
  ~DeviceSpace();
  DeviceSpace(const DeviceSpace&) = delete;
  DeviceSpace& operator=(const DeviceSpace&) = delete;
  // Logical to device.
  QPointF map(QPointF p) const { return device_.map(p); }
  double scaleX() const { return device_.m11(); }
  double scaleY() const { return device_.m22(); }

 private:
  QPainter& painter_;
  QTransform world_;
  QTransform device_;
};

}  // namespace tonvik::timeline::paint
