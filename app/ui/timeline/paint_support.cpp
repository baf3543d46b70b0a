#include "ui/timeline/paint_support.h"

#include <limits>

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
// Sizes are kept to a quarter of a pixel (rounded down): finer steps are invisible and
// labels shrunk to fit would otherwise each need an image of their own.
constexpr double kSizeSteps = 4.0;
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

  // Glyphs come from the font's glyph cache (drawText); the outline is the glyph
  // coverage grown by half the outline width, which is what a stroke centred on
  // the glyph edges shows outside a fill drawn over it.
  TextImage render(const QString& text, double pixelSize, const TextStyle& style, double scale) {
    const ReferenceFont& ref = font(style.weight);
    const double devicePx = pixelSize * scale;
    const double k = devicePx / kReferencePx;
    const bool outlined = style.outline.alpha() > 0 && style.outlineWidth > 0.0;
    const int grow = outlined ? std::max(1, static_cast<int>(std::lround(style.outlineWidth * scale / 2.0))) : 0;
    const int pad = grow + 2;
    const QSize size(static_cast<int>(std::ceil(advance(text, style.weight) * k * 1.1)) + 2 * pad,
                     static_cast<int>(std::ceil(ref.height * k)) + 2 * pad);
    QImage glyphs(size, QImage::Format_ARGB32_Premultiplied);
    // 72 dots per inch: a point is a device pixel, so fractional pixel sizes are exact.
    glyphs.setDotsPerMeterX(2835);
    glyphs.setDotsPerMeterY(2835);
    glyphs.fill(Qt::transparent);
    {
      QFont f = ref.font;
      f.setPointSizeF(devicePx);
      QPainter p(&glyphs);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QPointF(pad, pad + ref.ascent * k), text);
    }
    // Coverage from the white glyphs' alpha.
    const int w = size.width(), h = size.height();
    std::vector<float> cover(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const auto* line = reinterpret_cast<const quint32*>(glyphs.constScanLine(y));
      for (int x = 0; x < w; ++x) cover[static_cast<std::size_t>(y) * w + x] = (line[x] >> 24) / 255.0f;
    }
    std::vector<float> outline;
    if (outlined) {
      outline.assign(cover.size(), 0.0f);
      std::vector<std::pair<int, int>> disk;
      for (int dy = -grow; dy <= grow; ++dy) {
        for (int dx = -grow; dx <= grow; ++dx) {
          if (dx * dx + dy * dy <= grow * grow + grow) disk.emplace_back(dx, dy);
        }
      }
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const float c = cover[static_cast<std::size_t>(y) * w + x];
          if (c <= 0.0f) continue;
          for (const auto& [dx, dy] : disk) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            float& o = outline[static_cast<std::size_t>(ny) * w + nx];
            o = std::max(o, c);
          }
        }
      }
    }
    TextImage out{QImage(size, QImage::Format_ARGB32_Premultiplied), QPointF(-pad, -pad)};
    const float fa = static_cast<float>(style.fill.alphaF());
    const float oa = static_cast<float>(style.outline.alphaF());
    for (int y = 0; y < h; ++y) {
      auto* line = reinterpret_cast<quint32*>(out.image.scanLine(y));
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const float f = cover[i] * fa;
        const float o = outlined ? outline[i] * oa * (1.0f - f) : 0.0f;
        auto channel = [&](int fill, int edge) { return static_cast<quint32>(fill * f + edge * o + 0.5f); };
        line[x] = (static_cast<quint32>(255.0f * (f + o) + 0.5f) << 24) |
                  (channel(style.fill.red(), style.outline.red()) << 16) |
                  (channel(style.fill.green(), style.outline.green()) << 8) |
                  channel(style.fill.blue(), style.outline.blue());
      }
    }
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

const QImage* textImage(const QString& text, const TextStyle& style, double scale, QPointF& origin) {
  if (text.isEmpty() || style.pixelSize <= 0.0) return nullptr;
  const int sizeSteps = static_cast<int>(std::floor(style.pixelSize * kSizeSteps));
  if (sizeSteps <= 0) return nullptr;
  const TextImage& img = cache().image(text, sizeSteps, style, scale);
  origin = img.origin;
  return &img.image;
}

void drawText(QPainter& painter, QPointF topLeft, const QString& text, const TextStyle& style) {
  const QTransform device = painter.deviceTransform();
  const bool axisAligned = device.type() <= QTransform::TxScale && device.m11() > 0.0 && device.m11() == device.m22();
  if (!axisAligned) {
    // Rotated or sheared painters are not used by the timeline; draw the outlines directly.
    if (text.isEmpty() || style.pixelSize <= 0.0) return;
    const ReferenceFont& ref = cache().font(style.weight);
    const double k = style.pixelSize / kReferencePx;
    QPainterPath path;
    path.addText(0.0, ref.ascent, ref.font, text);
    path = QTransform::fromScale(k, k).map(path).translated(topLeft);
    if (style.outline.alpha() > 0 && style.outlineWidth > 0.0) {
      painter.strokePath(path, QPen(style.outline, style.outlineWidth));
    }
    painter.fillPath(path, style.fill);
    return;
  }
  QPointF origin;
  const QImage* img = textImage(text, style, device.m11(), origin);
  if (!img) return;
  const QPointF at = device.map(topLeft) + origin;
  // Copy the image 1:1 onto device pixels: undo the painter's whole transform for the one call.
  const QTransform world = painter.worldTransform();
  painter.setWorldTransform(device.inverted() * world);
  painter.drawImage(QPoint(static_cast<int>(std::lround(at.x())), static_cast<int>(std::lround(at.y()))), *img);
  painter.setWorldTransform(world);
}

void clearTextCache() {
  TextCache& c = cache();
  c.images.clear();
  c.advances.clear();
}

void fillRect(QPainter& painter, const QRectF& r, const QColor& colour) {
  if (colour.alpha() == 255 || r.height() <= 0.0) {
    painter.fillRect(r, colour);
    return;
  }
  const double scale = std::abs(painter.deviceTransform().m22());
  const double band = 64.0 / (scale > 0.0 ? scale : 1.0);
  for (double y = r.top(); y < r.bottom(); y += band) {
    painter.fillRect(QRectF(QPointF(r.left(), y), QPointF(r.right(), std::min(y + band, r.bottom()))), colour);
  }
}

DeviceSpace::DeviceSpace(QPainter& painter)
    : painter_(painter), world_(painter.worldTransform()), device_(painter.deviceTransform()) {
  painter_.setWorldTransform(device_.inverted() * world_);
}

DeviceSpace::~DeviceSpace() { painter_.setWorldTransform(world_); }

namespace {

inline float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Signed distance from (px, py) to a rounded box centred at (cx, cy) with half sizes hx, hy.
inline float roundedBoxDistance(float px, float py, float cx, float cy, float hx, float hy, float r) {
  const float qx = std::abs(px - cx) - (hx - r);
  const float qy = std::abs(py - cy) - (hy - r);
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

// A distance ramp over-covers shapes thinner than a pixel; scale them back to their area.
inline float thinness(float extent) { return extent >= 1.0f ? 1.0f : 2.0f * extent / (1.0f + extent); }

inline void blendPixel(quint32& dst, float r, float g, float b, float alpha) {
  if (alpha <= 0.0f) return;
  const float keep = 1.0f - alpha;
  const float da = static_cast<float>(dst >> 24);
  const float dr = static_cast<float>((dst >> 16) & 0xFF);
  const float dg = static_cast<float>((dst >> 8) & 0xFF);
  const float db = static_cast<float>(dst & 0xFF);
  auto out = [](float v) { return static_cast<quint32>(std::min(255.0f, v + 0.5f)); };
  dst = (out(255.0f * alpha + da * keep) << 24) | (out(r * alpha + dr * keep) << 16) |
        (out(g * alpha + dg * keep) << 8) | out(b * alpha + db * keep);
}

}  // namespace

void ShapeSprite::begin(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  pixels_.assign(static_cast<std::size_t>(width_) * height_, 0u);
}

template <typename Coverage>
void ShapeSprite::blendShape(const QRectF& bounds, const QColor& colour, Coverage&& coverageAt) {
  const int x0 = std::max(0, static_cast<int>(std::floor(bounds.left())) - left_);
  const int x1 = std::min(width_, static_cast<int>(std::ceil(bounds.right())) - left_);
  const int y0 = std::max(0, static_cast<int>(std::floor(bounds.top())) - top_);
  const int y1 = std::min(height_, static_cast<int>(std::ceil(bounds.bottom())) - top_);
  const float a = static_cast<float>(colour.alphaF());
  const float r = colour.red(), g = colour.green(), b = colour.blue();
  for (int y = y0; y < y1; ++y) {
    quint32* row = pixels_.data() + static_cast<std::size_t>(y) * width_;
    const float py = static_cast<float>(top_ + y) + 0.5f;
    for (int x = x0; x < x1; ++x) {
      const float cov = coverageAt(static_cast<float>(left_ + x) + 0.5f, py);
      if (cov > 0.0f) blendPixel(row[x], r, g, b, a * cov);
    }
  }
}

void ShapeSprite::fillRoundedRect(const QRectF& rect, double radius, const QColor& colour) {
  const QRectF r = rect.normalized();
  const float hx = static_cast<float>(r.width() / 2.0), hy = static_cast<float>(r.height() / 2.0);
  const float cx = static_cast<float>(r.center().x()), cy = static_cast<float>(r.center().y());
  const float rad = std::min({static_cast<float>(radius), hx, hy});
  const float thin = thinness(2.0f * hx) * thinness(2.0f * hy);
  blendShape(r.adjusted(-1, -1, 1, 1), colour, [=](float px, float py) {
    return thin * clamp01(0.5f - roundedBoxDistance(px, py, cx, cy, hx, hy, rad));
  });
}

void ShapeSprite::strokeRoundedRect(const QRectF& rect, double radius, double penWidth, const QColor& colour) {
  const QRectF r = rect.normalized();
  const float hx = static_cast<float>(r.width() / 2.0), hy = static_cast<float>(r.height() / 2.0);
  const float cx = static_cast<float>(r.center().x()), cy = static_cast<float>(r.center().y());
  const float rad = std::min({static_cast<float>(radius), hx, hy});
  const float half = static_cast<float>(penWidth / 2.0);
  const double m = half + 1.0;
  blendShape(r.adjusted(-m, -m, m, m), colour, [=](float px, float py) {
    return clamp01(half + 0.5f - std::abs(roundedBoxDistance(px, py, cx, cy, hx, hy, rad)));
  });
}

void ShapeSprite::fillCircle(QPointF centre, double radius, const QColor& colour) {
  const float cx = static_cast<float>(centre.x()), cy = static_cast<float>(centre.y());
  const float rad = static_cast<float>(radius);
  const float thin = thinness(2.0f * rad) * thinness(2.0f * rad);
  const QRectF bounds(centre.x() - radius - 1.0, centre.y() - radius - 1.0, 2.0 * radius + 2.0, 2.0 * radius + 2.0);
  blendShape(bounds, colour,
             [=](float px, float py) { return thin * clamp01(0.5f - (std::hypot(px - cx, py - cy) - rad)); });
}

void ShapeSprite::strokePolyline(const QPointF* points, int count, double penWidth, const QColor& colour) {
  if (count < 2) return;
  lines_.clear();
  for (int i = 0; i + 1 < count; ++i) lines_.emplace_back(points[i], points[i + 1]);
  strokeSegments(lines_.data(), static_cast<int>(lines_.size()), penWidth, colour);
}

namespace {

// Where the vertical line x = xc crosses the capsule of radius r around the
// segment a–b: [lo, hi], or lo > hi when it misses.
std::pair<double, double> capsuleSpan(QPointF a, QPointF b, double r, double xc) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  auto disc = [&](QPointF c) {
    const double d = xc - c.x();
    if (std::abs(d) > r) return;
    const double h = std::sqrt(r * r - d * d);
    lo = std::min(lo, c.y() - h);
    hi = std::max(hi, c.y() + h);
  };
  disc(a);
  disc(b);
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  const double len = std::sqrt(dx * dx + dy * dy);
  if (len > 0.0 && dx != 0.0) {
    // Within r of the line through a and b ...
    double bandLo = a.y() + (dy * (xc - a.x()) - r * len) / dx;
    double bandHi = a.y() + (dy * (xc - a.x()) + r * len) / dx;
    if (bandLo > bandHi) std::swap(bandLo, bandHi);
    // ... and projecting inside the segment.
    const double along = dx * (xc - a.x());
    if (dy != 0.0) {
      double t0 = a.y() - along / dy, t1 = a.y() + (len * len - along) / dy;
      if (t0 > t1) std::swap(t0, t1);
      bandLo = std::max(bandLo, t0);
      bandHi = std::min(bandHi, t1);
    } else if (along < 0.0 || along > len * len) {
      bandLo = 1.0;
      bandHi = 0.0;
    }
    if (bandLo <= bandHi) {
      lo = std::min(lo, bandLo);
      hi = std::max(hi, bandHi);
    }
  }
  return {lo, hi};
}

}  // namespace

void ShapeSprite::strokeMonotonicPolyline(const QPointF* points, int count, double penWidth, const QColor& colour) {
  if (count < 2 || empty()) return;
  for (int i = 0; i + 1 < count; ++i)
    if (points[i + 1].x() < points[i].x()) return strokePolyline(points, count, penWidth, colour);
  const double r = penWidth / 2.0;
  const float a = static_cast<float>(colour.alphaF());
  const float cr = colour.red(), cg = colour.green(), cb = colour.blue();
  const int colBegin = std::max(left_, static_cast<int>(std::floor(points[0].x() - r)));
  const int colEnd = std::min(left_ + width_, static_cast<int>(std::ceil(points[count - 1].x() + r)));
  int first = 0;  // the first segment that can still reach the column
  for (int col = colBegin; col < colEnd; ++col) {
    const double xc = col + 0.5;
    while (first + 2 < count && points[first + 1].x() < xc - r) ++first;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int i = first; i + 1 < count && points[i].x() <= xc + r; ++i) {
      const auto [l, h] = capsuleSpan(points[i], points[i + 1], r, xc);
      lo = std::min(lo, l);
      hi = std::max(hi, h);
    }
    if (lo > hi) continue;
    const int rowBegin = std::max(top_, static_cast<int>(std::floor(lo)));
    const int rowEnd = std::min(top_ + height_, static_cast<int>(std::ceil(hi)));
    quint32* column = pixels_.data() + (col - left_);
    for (int row = rowBegin; row < rowEnd; ++row) {
      const double cover = std::min<double>(row + 1, hi) - std::max<double>(row, lo);
      if (cover > 0.0)
        blendPixel(column[static_cast<std::size_t>(row - top_) * width_], cr, cg, cb,
                   a * static_cast<float>(std::min(1.0, cover)));
    }
  }
}

void ShapeSprite::strokeSegments(const QLineF* segments, int count, double penWidth, const QColor& colour) {
  if (count < 1 || empty()) return;
  mask_.assign(pixels_.size(), 0.0f);
  const float half = static_cast<float>(penWidth / 2.0);
  const float reach = half + 1.0f;
  int minX = width_, maxX = -1, minY = height_, maxY = -1;
  for (int i = 0; i < count; ++i) {
    const float ax = static_cast<float>(segments[i].x1()), ay = static_cast<float>(segments[i].y1());
    const float bx = static_cast<float>(segments[i].x2()), by = static_cast<float>(segments[i].y2());
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(ax, bx) - reach)) - left_);
    const int x1 = std::min(width_, static_cast<int>(std::ceil(std::max(ax, bx) + reach)) - left_);
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(ay, by) - reach)) - top_);
    const int y1 = std::min(height_, static_cast<int>(std::ceil(std::max(ay, by) + reach)) - top_);
    if (x0 >= x1 || y0 >= y1) continue;
    minX = std::min(minX, x0);
    maxX = std::max(maxX, x1);
    minY = std::min(minY, y0);
    maxY = std::max(maxY, y1);
    const float dx = bx - ax, dy = by - ay;
    const float lengthSq = dx * dx + dy * dy;
    const float inv = lengthSq > 0.0f ? 1.0f / lengthSq : 0.0f;
    for (int y = y0; y < y1; ++y) {
      float* row = mask_.data() + static_cast<std::size_t>(y) * width_;
      const float py = static_cast<float>(top_ + y) + 0.5f - ay;
      for (int x = x0; x < x1; ++x) {
        const float px = static_cast<float>(left_ + x) + 0.5f - ax;
        const float t = std::clamp((px * dx + py * dy) * inv, 0.0f, 1.0f);
        const float ex = px - t * dx, ey = py - t * dy;
        const float cov = clamp01(half + 0.5f - std::sqrt(ex * ex + ey * ey));
        if (cov > row[x]) row[x] = cov;
      }
    }
  }
  const float a = static_cast<float>(colour.alphaF());
  const float r = colour.red(), g = colour.green(), b = colour.blue();
  for (int y = minY; y < maxY; ++y) {
    const float* m = mask_.data() + static_cast<std::size_t>(y) * width_;
    quint32* row = pixels_.data() + static_cast<std::size_t>(y) * width_;
    for (int x = minX; x < maxX; ++x) {
      if (m[x] > 0.0f) blendPixel(row[x], r, g, b, a * m[x]);
    }
  }
}

void ShapeSprite::drawTo(QPainter& painter) const {
  if (empty()) return;
  const QImage image(reinterpret_cast<const uchar*>(pixels_.data()), width_, height_, width_ * 4,
                     QImage::Format_ARGB32_Premultiplied);
  painter.drawImage(QPoint(left_, top_), image);
}

}  // namespace tonvik::timeline::paint
