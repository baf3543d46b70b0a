#include "ui/timeline/paint_support.h"

#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPainterPath>
#include <QTransform>
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

namespace tonvik::timeline::paint {

PixelSnap::PixelSnap(const QPainter& painter) {
  const QTransform t = painter.deviceTransform();
  axisAligned_ = t.type() <= QTransform::TxScale && t.m11() > 0.0 && t.m22() > 0.0;
  if (axisAligned_) {
    sx_ = t.m11();
    sy_ = t.m22();
    dx_ = t.dx();
    dy_ = t.dy();
  }
}

namespace {

// The device span [start, start + devWidth) of a line `width` logical px wide centred on `centre`.
struct Span {
  double from, to;
};

Span snapCentred(double centre, double width, double s, double d) {
  const double devWidth = std::max(1.0, std::round(width * s));
  const double start = std::floor(centre * s + d - devWidth / 2.0 + 0.5);
  return {(start - d) / s, (start + devWidth - d) / s};
}

Span snapFrom(double edge, double width, double s, double d, bool downwards) {
  const double devWidth = std::max(1.0, std::round(width * s));
  const double devEdge = std::round(edge * s + d);
  const double start = downwards ? devEdge : devEdge - devWidth;
  return {(start - d) / s, (start + devWidth - d) / s};
}

}  // namespace

QRectF PixelSnap::vLine(double x, double top, double bottom, double width) const {
  if (!axisAligned_) return QRectF(x - width / 2.0, top, width, bottom - top);
  const Span sp = snapCentred(x, width, sx_, dx_);
  return QRectF(QPointF(sp.from, top), QPointF(sp.to, bottom));
}

QRectF PixelSnap::hLine(double y, double left, double right, double width) const {
  if (!axisAligned_) return QRectF(left, y - width / 2.0, right - left, width);
  const Span sp = snapCentred(y, width, sy_, dy_);
  return QRectF(QPointF(left, sp.from), QPointF(right, sp.to));
}

QRectF PixelSnap::hLineBelow(double y, double left, double right, double width) const {
  if (!axisAligned_) return QRectF(left, y, right - left, width);
  const Span sp = snapFrom(y, width, sy_, dy_, true);
  return QRectF(QPointF(left, sp.from), QPointF(right, sp.to));
}

QRectF PixelSnap::hLineAbove(double y, double left, double right, double width) const {
  if (!axisAligned_) return QRectF(left, y - width, right - left, width);
  const Span sp = snapFrom(y, width, sy_, dy_, false);
  return QRectF(QPointF(left, sp.from), QPointF(right, sp.to));
}

QColor blendOver(const QColor& bottom, const QColor& top) {
  const double a = top.alphaF();
  auto mix = [a](int b, int t) { return static_cast<int>(std::lround(t * a + b * (1.0 - a))); };
  return QColor(mix(bottom.red(), top.red()), mix(bottom.green(), top.green()), mix(bottom.blue(), top.blue()));
}

namespace {

constexpr double kReferencePx = 100.0;
// Sizes are kept to an eighth of a pixel: finer steps are invisible and would defeat the cache.
constexpr double kSizeSteps = 8.0;
constexpr std::size_t kMaxCachedImages = 4096;
constexpr std::size_t kMaxCachedAdvances = 16384;

struct ReferenceFont {
  QFont font;
  double ascent = 0.0;
  double height = 0.0;
};

struct AdvanceKey {
  QString text;
  int weight;
  bool operator==(const AdvanceKey&) const = default;
};

struct ImageKey {
  QString text;
  int sizeSteps;
  int weight;
  QRgb fill;
  QRgb outline;
  int outlineSteps;
  int scaleSteps;
  bool operator==(const ImageKey&) const = default;
};

struct KeyHash {
  std::size_t operator()(const AdvanceKey& k) const {
    return qHash(k.text) ^ (static_cast<std::size_t>(k.weight) << 7);
  }
  std::size_t operator()(const ImageKey& k) const {
    std::size_t h = qHash(k.text);
    for (std::size_t v : {static_cast<std::size_t>(k.sizeSteps), static_cast<std::size_t>(k.weight),
                          static_cast<std::size_t>(k.fill), static_cast<std::size_t>(k.outline),
                          static_cast<std::size_t>(k.outlineSteps), static_cast<std::size_t>(k.scaleSteps)}) {
      h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

struct TextImage {
  QImage image;    // device pixels
  QPointF origin;  // device offset from the text's top-left to the image's top-left
};

// Painting happens on the GUI thread; a cache per thread keeps any other user safe without locks.
struct TextCache {
  std::unordered_map<int, ReferenceFont> fonts;
  std::unordered_map<AdvanceKey, double, KeyHash> advances;
  std::unordered_map<ImageKey, TextImage, KeyHash> images;

  const ReferenceFont& font(QFont::Weight weight) {
    auto it = fonts.find(weight);
    if (it != fonts.end()) return it->second;
    ReferenceFont ref;
    ref.font.setPixelSize(static_cast<int>(kReferencePx));
    ref.font.setWeight(weight);
    ref.font.setHintingPreference(QFont::PreferNoHinting);
    const QFontMetricsF metrics(ref.font);
    ref.ascent = metrics.ascent();
    ref.height = metrics.ascent() + metrics.descent();
    return fonts.emplace(weight, ref).first->second;
  }

  double advance(const QString& text, QFont::Weight weight) {
    AdvanceKey key{text, weight};
    auto it = advances.find(key);
    if (it != advances.end()) return it->second;
    if (advances.size() >= kMaxCachedAdvances) advances.clear();
    const double width = QFontMetricsF(font(weight).font).horizontalAdvance(text);
    advances.emplace(std::move(key), width);
    return width;
  }

  const TextImage& image(const QString& text, int sizeSteps, const TextStyle& style, double scale) {
    ImageKey key{text,
                 sizeSteps,
                 style.weight,
                 style.fill.rgba(),
                 style.outline.rgba(),
                 static_cast<int>(std::lround(style.outlineWidth * kSizeSteps)),
                 static_cast<int>(std::lround(scale * 100.0))};
    auto it = images.find(key);
    if (it != images.end()) return it->second;
    if (images.size() >= kMaxCachedImages) images.clear();
    return images.emplace(std::move(key), render(text, sizeSteps / kSizeSteps, style, scale)).first->second;
  }

  TextImage render(const QString& text, double pixelSize, const TextStyle& style, double scale) {
    const ReferenceFont& ref = font(style.weight);
    const double k = pixelSize * scale / kReferencePx;
    const bool outlined = style.outline.alpha() > 0 && style.outlineWidth > 0.0;
    const double pad = std::ceil((outlined ? style.outlineWidth * scale / 2.0 : 0.0) + 1.0);
    QPainterPath path;
    path.addText(0.0, ref.ascent, ref.font, text);
    path = QTransform::fromScale(k, k).map(path);
    const QRectF glyphs = path.boundingRect().united(QRectF(0.0, 0.0, advance(text, style.weight) * k, ref.height * k));
    const QPointF origin(std::floor(glyphs.left()) - pad, std::floor(glyphs.top()) - pad);
    const QSize size(static_cast<int>(std::ceil(glyphs.right() - origin.x() + pad)),
                     static_cast<int>(std::ceil(glyphs.bottom() - origin.y() + pad)));
    TextImage out{QImage(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied), origin};
    out.image.fill(Qt::transparent);
    QPainter p(&out.image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.translate(-origin);
    if (outlined) {
      QPen pen(style.outline, style.outlineWidth * scale);
      pen.setJoinStyle(Qt::RoundJoin);
      p.strokePath(path, pen);
    }
    p.fillPath(path, style.fill);
    return out;
  }
};

TextCache& cache() {
  thread_local TextCache c;
  return c;
}

}  // namespace

QSizeF textSize(const QString& text, double pixelSize, QFont::Weight weight) {
  TextCache& c = cache();
  const double k = pixelSize / kReferencePx;
  return QSizeF(c.advance(text, weight) * k, c.font(weight).height * k);
}

void drawText(QPainter& painter, QPointF topLeft, const QString& text, const TextStyle& style) {
  if (text.isEmpty() || style.pixelSize <= 0.0) return;
  const int sizeSteps = static_cast<int>(std::floor(style.pixelSize * kSizeSteps));
  if (sizeSteps <= 0) return;
  const QTransform device = painter.deviceTransform();
  const bool axisAligned = device.type() <= QTransform::TxScale && device.m11() > 0.0 && device.m11() == device.m22();
  if (!axisAligned) {
    // Rotated or sheared painters are not used by the timeline; draw the outlines directly.
    const ReferenceFont& ref = cache().font(style.weight);
    const double k = style.pixelSize / kReferencePx;
    QPainterPath path;
    path.addText(0.0, ref.ascent, ref.font, text);
    path = QTransform::fromScale(k, k).map(path).translated(topLeft);
    if (style.outline.alpha() > 0 && style.outlineWidth > 0.0)
      painter.strokePath(path, QPen(style.outline, style.outlineWidth));
    painter.fillPath(path, style.fill);
    return;
  }
  const double scale = device.m11();
  const TextImage& img = cache().image(text, sizeSteps, style, scale);
  const QPointF at = device.map(topLeft) + img.origin;
  const QPoint devicePos(static_cast<int>(std::lround(at.x())), static_cast<int>(std::lround(at.y())));
  // Copy the image 1:1 onto device pixels: undo the painter's whole transform for the one call.
  const QTransform world = painter.worldTransform();
  painter.setWorldTransform(device.inverted() * world);
  painter.drawImage(devicePos, img.image);
  painter.setWorldTransform(world);
}

void clearTextCache() {
  TextCache& c = cache();
  c.images.clear();
  c.advances.clear();
}

}  // namespace tonvik::timeline::paint
