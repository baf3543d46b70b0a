#include "ui/timeline/paint_support.h"

#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPaintEngine>
#include <QPainterPath>
#include <QRegion>
#include <QTransform>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "ui/timeline/prefaulted_arena.h"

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
constexpr std::size_t kMaxCachedGlyphs = 4096;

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

// Cached glyph masks and label pictures live in the text arena (see
// prefaulted_arena.h): new ones do not each take page faults.
using FloatBuffer = std::vector<float, TextArenaAllocator<float>>;

QImage arenaImage(QSize size) {
  const qsizetype bytesPerLine = static_cast<qsizetype>(size.width()) * 4;
  void* pixels = PrefaultedArena::forText().allocate(static_cast<std::size_t>(bytesPerLine) * size.height());
  return QImage(
      static_cast<uchar*>(pixels), size.width(), size.height(), bytesPerLine, QImage::Format_ARGB32_Premultiplied,
      [](void* p) { PrefaultedArena::release(p); }, pixels);
}

struct TextImage {
  QImage image;    // device pixels
  QPointF origin;  // device offset from the text's top-left to the image's top-left
};

// A cache shared by every thread that paints: the bands of one frame meet
// many of the same labels and glyphs, and each is made once. Entries are made
// outside the lock so that the other thread is not held up; should both make
// the same one at once, the first stored is kept. Entries are handed out as
// shared pointers, so clearing a full cache never pulls one from under a user.
template <typename Key, typename Value, typename Hash>
class SharedCache {
 public:
  explicit SharedCache(std::size_t limit) : limit_(limit) {}
  std::shared_ptr<const Value> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  std::shared_ptr<const Value> store(Key key, std::shared_ptr<const Value> made) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limit_) entries_.clear();
    return entries_.emplace(std::move(key), std::move(made)).first->second;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<const Value>, Hash> entries_;
};

// The finished label images.
SharedCache<ImageKey, TextImage, KeyHash>& sharedImages() {
  static SharedCache<ImageKey, TextImage, KeyHash> shared(kMaxCachedImages);
  return shared;
}

// Fonts, measurements and the large glyph masters are kept per thread (Qt's
// font objects are not shared between threads); the glyph masks made from
// them and the finished images are shared under locks.
struct TextCache {
  std::unordered_map<int, ReferenceFont> fonts;
  std::unordered_map<AdvanceKey, double, KeyHash> advances;
  // The image handed out last: it stays alive while its caller draws it, even
  // if another thread clears the shared images meanwhile.
  std::shared_ptr<const TextImage> handedOut;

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
    // Text put together from single characters is as wide as their advances;
    // only the characters themselves go to the font's shaper.
    double width = 0.0;
    if (text.size() > 1 && composable(text)) {
      for (QChar c : text) width += advance(QString(c), weight);
    } else {
      width = QFontMetricsF(font(weight).font).horizontalAdvance(text);
    }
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
    handedOut = sharedImages().find(key);
    if (!handedOut) {
      handedOut = sharedImages().store(std::move(key),
                                       std::make_shared<const TextImage>(render(text, sizeSteps, style, scale)));
    }
    return *handedOut;
  }

  // Coverage (0..1) of a w × h image, row by row.
  struct Masks {
    int w = 0, h = 0;
    std::vector<float> cover;
    std::vector<float> outline;  // empty without an outline
    QRect ink;                   // where cover or outline is not zero (a glyph's, once made)

    void findInk() {
      int left = w, right = -1, top = h, bottom = -1;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * w + x;
          if (cover[i] <= 0.0f && (outline.empty() || outline[i] <= 0.0f)) continue;
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = y;
        }
      }
      ink = right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
    }
  };

  // The glyph coverage grown by `grow` pixels is what a stroke of twice that
  // width centred on the glyph edges shows outside a fill drawn over it.
  static std::vector<float> dilate(const std::vector<float>& cover, int w, int h, int grow) {
    std::vector<float> outline(cover.size(), 0.0f);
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
    return outline;
  }

  // Draws `text` with the font's rasteriser at (x, baseline) into a w × h coverage mask.
  Masks rasterise(const QString& text, QFont::Weight weight, double devicePx, double x, double baseline, int w, int h,
                  int grow) {
    QImage glyphs(QSize(w, h), QImage::Format_ARGB32_Premultiplied);
    // 72 dots per inch: a point is a device pixel, so fractional pixel sizes are exact.
    glyphs.setDotsPerMeterX(2835);
    glyphs.setDotsPerMeterY(2835);
    glyphs.fill(Qt::transparent);
    {
      QFont f = font(weight).font;
      f.setPointSizeF(devicePx);
      QPainter p(&glyphs);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QPointF(x, baseline), text);
    }
    Masks m{w, h, std::vector<float>(static_cast<std::size_t>(w) * h), {}, {}};
    for (int y = 0; y < h; ++y) {
      const auto* line = reinterpret_cast<const quint32*>(glyphs.constScanLine(y));
      for (int i = 0; i < w; ++i) m.cover[static_cast<std::size_t>(y) * w + i] = (line[i] >> 24) / 255.0f;
    }
    if (grow > 0) m.outline = dilate(m.cover, w, h, grow);
    return m;
  }

  // One character at one size, weight and quarter-pixel phase, with its outline:
  // labels are made of few characters in endless combinations, so a new label
  // is put together from these instead of being rasterised and grown again.
  struct GlyphKey {
    char16_t ch;
    int sizeSteps, weight, scaleSteps, phase, grow;
    bool operator==(const GlyphKey&) const = default;
  };
  struct GlyphHash {
    std::size_t operator()(const GlyphKey& k) const {
      std::size_t h = k.ch;
      for (int v : {k.sizeSteps, k.weight, k.scaleSteps, k.phase, k.grow}) {
        h ^= static_cast<std::size_t>(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      }
      return h;
    }
  };
  // A glyph's masks cut to its ink (most of its box is empty), kept in the
  // text arena: a cached glyph then holds a few hundred bytes, not pages.
  struct Glyph {
    QRect ink;            // in the glyph's box
    FloatBuffer cover;    // ink.width() × ink.height()
    FloatBuffer outline;  // the same size, or empty without an outline
  };
  static Glyph cutToInk(const Masks& m) {
    Glyph g{m.ink, {}, {}};
    const int iw = m.ink.width(), ih = m.ink.height();
    if (iw <= 0 || ih <= 0) return g;
    g.cover.resize(static_cast<std::size_t>(iw) * ih);
    if (!m.outline.empty()) g.outline.resize(g.cover.size());
    for (int y = 0; y < ih; ++y) {
      const std::size_t from = static_cast<std::size_t>(m.ink.top() + y) * m.w + m.ink.left();
      const std::size_t to = static_cast<std::size_t>(y) * iw;
      std::copy_n(m.cover.data() + from, iw, g.cover.data() + to);
      if (!m.outline.empty()) std::copy_n(m.outline.data() + from, iw, g.outline.data() + to);
    }
    return g;
  }
  // Shared like the finished images: most glyphs a label needs were made for
  // earlier labels, whichever thread made them.
  static SharedCache<GlyphKey, Glyph, GlyphHash>& sharedGlyphs() {
    static SharedCache<GlyphKey, Glyph, GlyphHash> shared(kMaxCachedGlyphs);
    return shared;
  }

  static constexpr int kPhases = 4;

  // A character drawn once, large, with the running sums of its coverage: a
  // glyph at any smaller size is the average of the master over each of its
  // pixels, so new sizes cost no trip through the font engine.
  struct Master {
    int w = 0, h = 0;
    double penX = 0.0, baseline = 0.0;  // where the master was drawn
    std::vector<float> sums;            // (w + 1) × (h + 1): coverage of [0, x) × [0, y)
  };
  static constexpr double kMasterPx = 96.0;
  std::unordered_map<std::uint64_t, Master> masters;

  const Master& master(QChar c, QFont::Weight weight) {
    const std::uint64_t key = (static_cast<std::uint64_t>(weight) << 16) | c.unicode();
    auto it = masters.find(key);
    if (it != masters.end()) return it->second;
    const ReferenceFont& ref = font(weight);
    const double k = kMasterPx / kReferencePx;
    const int pad = 4;
    Master m;
    m.w = static_cast<int>(std::ceil(advance(QString(c), weight) * k * 1.5)) + 2 * pad;
    m.h = static_cast<int>(std::ceil(ref.height * k)) + 2 * pad;
    m.penX = pad;
    m.baseline = pad + ref.ascent * k;
    const Masks drawn = rasterise(QString(c), weight, kMasterPx, m.penX, m.baseline, m.w, m.h, 0);
    const int sw = m.w + 1;
    m.sums.assign(static_cast<std::size_t>(sw) * (m.h + 1), 0.0f);
    for (int y = 0; y < m.h; ++y) {
      float row = 0.0f;
      for (int x = 0; x < m.w; ++x) {
        row += drawn.cover[static_cast<std::size_t>(y) * m.w + x];
        m.sums[static_cast<std::size_t>(y + 1) * sw + x + 1] = m.sums[static_cast<std::size_t>(y) * sw + x + 1] + row;
      }
    }
    return masters.emplace(key, std::move(m)).first->second;
  }

  // The master at `devicePx` drawn at (penX, baseline) into a w × h mask: each
  // pixel the mean coverage of the master's area under it, from the running
  // sums at the area's corners. Within a master pixel the integral of a
  // constant is bilinear, so interpolating the sums is exact.
  static Masks resample(const Master& m, double devicePx, double penX, double baseline, int w, int h) {
    Masks out{w, h, std::vector<float>(static_cast<std::size_t>(w) * h, 0.0f), {}, {}};
    const double toMaster = kMasterPx / devicePx;
    const double area = toMaster * toMaster;
    // The sums are interpolated across (x), then down (y). A column's two
    // edges are the same on every row, so their interpolations across are
    // worked out once per master row; a pixel then only interpolates down.
    const int rows = m.h + 1, sw = m.w + 1;
    thread_local std::vector<double> across;  // per column: left edge's rows, then right edge's
    across.resize(static_cast<std::size_t>(w) * 2 * rows);
    std::vector<bool> inside(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x) {
      const double mx0 = (x - penX) * toMaster + m.penX;
      const double mx1 = mx0 + toMaster;
      inside[x] = !(mx1 <= 0.0 || mx0 >= m.w);
      if (!inside[x]) continue;
      for (int e = 0; e < 2; ++e) {
        const double cx = std::clamp(e == 0 ? mx0 : mx1, 0.0, static_cast<double>(m.w));
        const int x0 = std::min(static_cast<int>(cx), m.w - 1);
        const double fx = cx - x0;
        double* dst = across.data() + (static_cast<std::size_t>(x) * 2 + e) * rows;
        for (int yi = 0; yi < rows; ++yi) {
          const float* row = m.sums.data() + static_cast<std::size_t>(yi) * sw;
          const double a = row[x0];
          dst[yi] = a + (static_cast<double>(row[x0 + 1]) - a) * fx;
        }
      }
    }
    for (int y = 0; y < h; ++y) {
      const double my0 = (y - baseline) * toMaster + m.baseline;
      const double my1 = my0 + toMaster;
      if (my1 <= 0.0 || my0 >= m.h) continue;
      auto down = [&](double my, int& y0, double& fy) {
        const double cy = std::clamp(my, 0.0, static_cast<double>(m.h));
        y0 = std::min(static_cast<int>(cy), m.h - 1);
        fy = cy - y0;
      };
      int top0, top1;
      double ftop, fbottom;
      down(my0, top0, ftop);
      down(my1, top1, fbottom);
      for (int x = 0; x < w; ++x) {
        if (!inside[x]) continue;
        const double* leftEdge = across.data() + static_cast<std::size_t>(x) * 2 * rows;
        const double* rightEdge = leftEdge + rows;
        auto at = [](const double* edge, int y0, double fy) { return edge[y0] + (edge[y0 + 1] - edge[y0]) * fy; };
        const double covered = at(rightEdge, top1, fbottom) - at(leftEdge, top1, fbottom) - at(rightEdge, top0, ftop) +
                               at(leftEdge, top0, ftop);
        out.cover[static_cast<std::size_t>(y) * w + x] = static_cast<float>(std::clamp(covered / area, 0.0, 1.0));
      }
    }
    return out;
  }

  // Characters drawn one by one look as drawn together: no joining, no
  // combining marks, no pairs of code units.
  static bool composable(const QString& text) {
    for (QChar c : text) {
      if (c.unicode() > 0xFF || c.isMark() || c.isSurrogate()) return false;
    }
    return true;
  }

  // The label being put together: its buffers keep their capacity from label
  // to label (fresh memory for every label costs a page fault per page).
  Masks composed;

  const Masks& compose(const QString& text, const TextStyle& style, double devicePx, int pad, int w, int h, int grow,
                       int sizeSteps, int scaleSteps) {
    const ReferenceFont& ref = font(style.weight);
    const double k = devicePx / kReferencePx;
    Masks& out = composed;
    out.w = w;
    out.h = h;
    out.cover.assign(static_cast<std::size_t>(w) * h, 0.0f);
    if (grow > 0) {
      out.outline.assign(out.cover.size(), 0.0f);
    } else {
      out.outline.clear();
    }
    double pen = pad;
    for (QChar c : text) {
      const double glyphAdvance = advance(QString(c), style.weight) * k;
      int column = static_cast<int>(std::floor(pen));
      int phase = static_cast<int>(std::lround((pen - column) * kPhases));
      if (phase == kPhases) {
        ++column;
        phase = 0;
      }
      const GlyphKey key{c.unicode(), sizeSteps, style.weight, scaleSteps, phase, grow};
      std::shared_ptr<const Glyph> glyph = sharedGlyphs().find(key);
      if (!glyph) {
        // Room for glyphs that reach past their advance on either side.
        const int gw = static_cast<int>(std::ceil(glyphAdvance * 1.5)) + 2 * pad + 2;
        Masks made = resample(master(c, style.weight), devicePx, pad + static_cast<double>(phase) / kPhases,
                              pad + ref.ascent * k, gw, h);
        if (grow > 0) made.outline = dilate(made.cover, made.w, made.h, grow);
        made.findInk();
        glyph = sharedGlyphs().store(key, std::make_shared<const Glyph>(cutToInk(made)));
      }
      const Glyph& g = *glyph;
      const int left = column - pad;  // the glyph image was drawn with the label's padding
      // Columns of the glyph's box that fall in the label, within its ink.
      const int fromX = std::max(g.ink.left(), -left), toX = std::min(g.ink.right() + 1, w - left);
      const int inkWidth = g.ink.width();
      const int n = toX - fromX;
      for (int y = g.ink.top(); n > 0 && y <= g.ink.bottom() && y < h; ++y) {
        // Row y of the label and of the glyph, both from the glyph box's column fromX.
        float* cover = out.cover.data() + static_cast<std::ptrdiff_t>(y) * w + left + fromX;
        const std::ptrdiff_t inkRow = static_cast<std::ptrdiff_t>(y - g.ink.top()) * inkWidth + (fromX - g.ink.left());
        const float* glyphCover = g.cover.data() + inkRow;
        // Antialiased edges of neighbours combine as the rasteriser would draw them over each other.
        for (int i = 0; i < n; ++i) cover[i] = cover[i] + glyphCover[i] - cover[i] * glyphCover[i];
        if (grow == 0) continue;
        float* outline = out.outline.data() + static_cast<std::ptrdiff_t>(y) * w + left + fromX;
        const float* glyphOutline = g.outline.data() + inkRow;
        for (int i = 0; i < n; ++i) outline[i] = std::max(outline[i], glyphOutline[i]);
      }
      pen += glyphAdvance;
    }
    return out;
  }

  TextImage render(const QString& text, int sizeSteps, const TextStyle& style, double scale) {
    const ReferenceFont& ref = font(style.weight);
    const double devicePx = sizeSteps / kSizeSteps * scale;
    const double k = devicePx / kReferencePx;
    const bool outlined = style.outline.alpha() > 0 && style.outlineWidth > 0.0;
    const int grow = outlined ? std::max(1, static_cast<int>(std::lround(style.outlineWidth * scale / 2.0))) : 0;
    const int pad = grow + 2;
    const QSize size(static_cast<int>(std::ceil(advance(text, style.weight) * k * 1.1)) + 2 * pad,
                     static_cast<int>(std::ceil(ref.height * k)) + 2 * pad);
    const int w = size.width(), h = size.height();
    Masks rasterised;
    const Masks& masks =
        composable(text)
            ? compose(text, style, devicePx, pad, w, h, grow, sizeSteps, static_cast<int>(std::lround(scale * 100.0)))
            : (rasterised = rasterise(text, style.weight, devicePx, pad, pad + ref.ascent * k, w, h, grow));
    TextImage out{arenaImage(size), QPointF(-pad, -pad)};
    const float fa = static_cast<float>(style.fill.alphaF());
    const float oa = static_cast<float>(style.outline.alphaF());
    // QColor's accessors are calls into Qt: read once, not per pixel.
    const float fillRgb[3] = {static_cast<float>(style.fill.red()), static_cast<float>(style.fill.green()),
                              static_cast<float>(style.fill.blue())};
    const float edgeRgb[3] = {static_cast<float>(style.outline.red()), static_cast<float>(style.outline.green()),
                              static_cast<float>(style.outline.blue())};
    // Branch-free so that the compiler runs it over whole vectors of pixels:
    // where neither mask covers, every channel rounds down to 0 anyway.
    auto paintRows = [&](auto withOutline) {
      for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<quint32*>(out.image.scanLine(y));
        const float* cover = masks.cover.data() + static_cast<std::ptrdiff_t>(y) * w;
        const float* outline = withOutline ? masks.outline.data() + static_cast<std::ptrdiff_t>(y) * w : nullptr;
        for (int x = 0; x < w; ++x) {
          const float f = cover[x] * fa;
          float o = 0.0f;
          if constexpr (withOutline) o = outline[x] * oa * (1.0f - f);
          auto channel = [&](int k) {
            return static_cast<quint32>(static_cast<int>(fillRgb[k] * f + edgeRgb[k] * o + 0.5f));
          };
          line[x] = (static_cast<quint32>(static_cast<int>(255.0f * (f + o) + 0.5f)) << 24) | (channel(0) << 16) |
                    (channel(1) << 8) | channel(2);
        }
      }
    };
    if (outlined) {
      paintRows(std::true_type{});
    } else {
      paintRows(std::false_type{});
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
  sharedImages().clear();
  cache().advances.clear();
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

void drawOpaqueImage(QPainter& painter, QPointF at, const QImage& image, const QRegion& region) {
  const QTransform device = painter.deviceTransform();
  if (device.type() > QTransform::TxScale || device.m11() <= 0.0 || device.m22() <= 0.0 ||
      !qFuzzyCompare(device.m11(), image.devicePixelRatio()) ||
      !qFuzzyCompare(device.m22(), image.devicePixelRatio())) {
    painter.save();
    painter.setClipRegion(region, Qt::IntersectClip);
    painter.drawImage(at, image);
    painter.restore();
    return;
  }
  // The same pixels at ratio 1, so a part of them is copied, not scaled.
  const QImage pixels(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
  const QPointF origin = device.map(at);
  const QPoint topLeft(static_cast<int>(std::lround(origin.x())), static_cast<int>(std::lround(origin.y())));
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  {
    const DeviceSpace space(painter);
    for (const QRect& r : region) {
      const QRectF mapped = device.mapRect(QRectF(r));
      const QRect target(
          QPoint(static_cast<int>(std::floor(mapped.left())), static_cast<int>(std::floor(mapped.top()))),
          QPoint(static_cast<int>(std::ceil(mapped.right())) - 1, static_cast<int>(std::ceil(mapped.bottom())) - 1));
      if (target.isEmpty()) continue;
      painter.setClipRect(target);
      painter.drawImage(target.topLeft(), pixels, target.translated(-topLeft));
    }
  }
  painter.restore();
}

namespace {

// Where QPainter puts the edge of a plain (unantialiased) fill: the mapped edge
// to the nearest device pixel.
int fillEdge(double devicePx) { return static_cast<int>(std::floor(devicePx + 0.5)); }

}  // namespace

std::optional<QRect> deviceClipRect(const QPainter& painter, const QImage& image) {
  if (!painter.hasClipping()) return image.rect();
  if (painter.clipRegion().rectCount() > 1) return std::nullopt;
  const QRectF mapped = painter.deviceTransform().mapRect(painter.clipBoundingRect());
  return image.rect() & QRect(QPoint(fillEdge(mapped.left()), fillEdge(mapped.top())),
                              QPoint(fillEdge(mapped.right()) - 1, fillEdge(mapped.bottom()) - 1));
}

std::optional<ScanlineGrid> ScanlineGrid::prepare(QPainter& painter, const std::vector<Fill>& rows,
                                                  const std::vector<Fill>& columns) {
  QPaintDevice* device = painter.device();
  if (!device || device->devType() != QInternal::Image || !painter.paintEngine() ||
      painter.paintEngine()->type() != QPaintEngine::Raster) {
    return std::nullopt;
  }
  auto* image = static_cast<QImage*>(device);
  if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32) {
    return std::nullopt;
  }
  if (painter.compositionMode() != QPainter::CompositionMode_SourceOver || painter.opacity() < 1.0) {
    return std::nullopt;
  }
  const QTransform t = painter.deviceTransform();
  if (t.type() > QTransform::TxScale || t.m11() <= 0.0 || t.m22() <= 0.0) return std::nullopt;
  const std::optional<QRect> deviceClip = deviceClipRect(painter, *image);
  if (!deviceClip) return std::nullopt;
  ScanlineGrid grid;
  grid.image_ = image;
  grid.clip_ = *deviceClip;
  const QRect& clip = grid.clip_;
  if (clip.isEmpty()) return grid;
  for (const Fill& f : rows) {
    if (fillEdge(t.m11() * f.rect.left() + t.dx()) > clip.left() ||
        fillEdge(t.m11() * f.rect.right() + t.dx()) <= clip.right()) {
      return std::nullopt;
    }
  }

  // Which row fill each device row ends with: later fills cover earlier ones.
  std::vector<QColor> colours;
  grid.rowStrip_.assign(static_cast<std::size_t>(clip.height()), -1);
  for (const Fill& f : rows) {
    const int from = std::max(clip.top(), fillEdge(t.m22() * f.rect.top() + t.dy()));
    const int to = std::min(clip.bottom() + 1, fillEdge(t.m22() * f.rect.bottom() + t.dy()));
    if (from >= to) continue;
    const auto known = std::find(colours.begin(), colours.end(), f.colour);
    const int index = static_cast<int>(known - colours.begin());
    if (known == colours.end()) colours.push_back(f.colour);
    std::fill(grid.rowStrip_.begin() + (from - clip.top()), grid.rowStrip_.begin() + (to - clip.top()), index);
  }
  // Rows no row fill reaches stay as they are, so no column may reach them;
  // and as a strip carries the columns along the whole row, every column must
  // run down every row that has one.
  int firstFilled = clip.bottom() + 1, lastFilled = clip.top() - 1, filled = 0;
  for (int y = clip.top(); y <= clip.bottom(); ++y) {
    if (grid.rowStrip_[static_cast<std::size_t>(y - clip.top())] < 0) continue;
    firstFilled = std::min(firstFilled, y);
    lastFilled = y;
    ++filled;
  }
  const bool filledWithoutGaps = filled == lastFilled - firstFilled + 1;
  for (const Fill& f : columns) {
    const int from = std::max(clip.top(), fillEdge(t.m22() * f.rect.top() + t.dy()));
    const int to = std::min(clip.bottom() + 1, fillEdge(t.m22() * f.rect.bottom() + t.dy()));
    if (from >= to || !filledWithoutGaps || from != firstFilled || to != lastFilled + 1) return std::nullopt;
  }
  grid.strips_.reserve(colours.size());
  for (const QColor& colour : colours) {
    QImage& strip = grid.strips_.emplace_back(clip.width(), 1, image->format());
    strip.fill(colour);
    QPainter sp(&strip);
    sp.setTransform(QTransform(t.m11(), 0.0, 0.0, 1.0, t.dx() - clip.left(), 0.0));
    for (const Fill& f : columns) fillRect(sp, QRectF(f.rect.left(), 0.0, f.rect.width(), 1.0), f.colour);
  }
  return grid;
}

namespace {

// `count` pixels from `from` to `to` with stores that go around the caches
// (whole 16-byte groups; the ends plainly). Plain copies without SSE2.
void streamPixels(quint32* to, const quint32* from, int count) {
  int i = 0;
#if defined(__SSE2__)
  for (; i < count && (reinterpret_cast<std::uintptr_t>(to + i) & 15) != 0; ++i) to[i] = from[i];
  for (; i + 4 <= count; i += 4) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
#endif
  for (; i < count; ++i) to[i] = from[i];
}

// Streaming stores are weakly ordered: the painting that follows, on this
// thread or on the other band's, must see them.
void endStreaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

void ScanlineGrid::draw(std::size_t streamFromBytes) const {
  if (clip_.isEmpty()) return;
  uchar* bits = image_->bits();  // the painter holds the image unshared already
  const qsizetype stride = image_->bytesPerLine();
  const bool streaming = static_cast<std::size_t>(image_->sizeInBytes()) >= streamFromBytes;
  for (int y = clip_.top(); y <= clip_.bottom(); ++y) {
    const int strip = rowStrip_[static_cast<std::size_t>(y - clip_.top())];
    if (strip < 0) continue;
    auto* to = reinterpret_cast<quint32*>(bits + y * stride) + clip_.left();
    const auto* from = reinterpret_cast<const quint32*>(strips_[static_cast<std::size_t>(strip)].constScanLine(0));
    if (streaming) {
      streamPixels(to, from, clip_.width());
    } else {
      std::memcpy(to, from, static_cast<std::size_t>(clip_.width()) * 4);
    }
  }
  if (streaming) endStreaming();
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
  if (alpha >= 1.0f) {
    // Whole pixels of opaque strokes and bodies: the colour itself.
    dst = 0xFF000000u | (static_cast<quint32>(r) << 16) | (static_cast<quint32>(g) << 8) | static_cast<quint32>(b);
    return;
  }
  const float keep = 1.0f - alpha;
  const float da = static_cast<float>(dst >> 24);
  const float dr = static_cast<float>((dst >> 16) & 0xFF);
  const float dg = static_cast<float>((dst >> 8) & 0xFF);
  const float db = static_cast<float>(dst & 0xFF);
  auto out = [](float v) { return static_cast<quint32>(std::min(255.0f, v + 0.5f)); };
  dst = (out(255.0f * alpha + da * keep) << 24) | (out(r * alpha + dr * keep) << 16) |
        (out(g * alpha + dg * keep) << 8) | out(b * alpha + db * keep);
}

// Source-over of one colour at one alpha along a run of pixels. Runs lie over
// few distinct colours (a row of the roll's background, a note's body), so the
// last blend is reused while the pixel underneath repeats.
inline void blendRun(quint32* px, int count, float r, float g, float b, float alpha) {
  if (alpha <= 0.0f || count <= 0) return;
  quint32 lastIn = px[0];
  quint32 lastOut = lastIn;
  blendPixel(lastOut, r, g, b, alpha);
  for (int i = 0; i < count; ++i) {
    if (px[i] != lastIn) {
      lastIn = px[i];
      lastOut = lastIn;
      blendPixel(lastOut, r, g, b, alpha);
    }
    px[i] = lastOut;
  }
}

// The same down a column of pixels `stride` apart.
inline void blendColumn(quint32* px, std::ptrdiff_t stride, int count, float r, float g, float b, float alpha) {
  if (alpha <= 0.0f || count <= 0) return;
  quint32 lastIn = px[0];
  quint32 lastOut = lastIn;
  blendPixel(lastOut, r, g, b, alpha);
  for (int i = 0; i < count; ++i, px += stride) {
    if (*px != lastIn) {
      lastIn = *px;
      lastOut = lastIn;
      blendPixel(lastOut, r, g, b, alpha);
    }
    *px = lastOut;
  }
}

}  // namespace

void ShapeSprite::begin(int left, int top, int width, int height) {
  if (target_) {
    // Straight into the image: the sprite is its box cut to the writable part.
    const QRect box = QRect(left, top, std::max(0, width), std::max(0, height)).intersected(targetClip_);
    left_ = box.left();
    top_ = box.top();
    width_ = box.width();
    height_ = box.height();
    stride_ = targetStride_;
    origin_ = target_ + static_cast<std::ptrdiff_t>(top_) * stride_ + left_;
    return;
  }
  left_ = left;
  top_ = top;
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  pixels_.assign(static_cast<std::size_t>(width_) * height_, 0u);
  origin_ = pixels_.data();
  stride_ = width_;
}

bool ShapeSprite::drawDirectlyInto(QPainter& painter) {
  target_ = nullptr;
  QPaintDevice* device = painter.device();
  if (!device || device->devType() != QInternal::Image || !painter.paintEngine() ||
      painter.paintEngine()->type() != QPaintEngine::Raster) {
    return false;
  }
  auto* image = static_cast<QImage*>(device);
  const QImage::Format format = image->format();
  if (format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) return false;
  if (painter.compositionMode() != QPainter::CompositionMode_SourceOver || painter.opacity() < 1.0) return false;
  if (!painter.deviceTransform().isIdentity()) return false;
  const std::optional<QRect> clip = deviceClipRect(painter, *image);
  if (!clip) return false;
  // bits() on the painter's own image: the painter already made it unshared.
  target_ = reinterpret_cast<quint32*>(image->bits());
  targetStride_ = image->bytesPerLine() / 4;
  targetClip_ = *clip;
  return true;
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
    quint32* row = pixel(0, y);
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
  auto coverageAt = [=](float px, float py) {
    return thin * clamp01(0.5f - roundedBoxDistance(px, py, cx, cy, hx, hy, rad));
  };
  const QRectF bounds = r.adjusted(-1, -1, 1, 1);
  const int x0 = std::max(0, static_cast<int>(std::floor(bounds.left())) - left_);
  const int x1 = std::min(width_, static_cast<int>(std::ceil(bounds.right())) - left_);
  const int y0 = std::max(0, static_cast<int>(std::floor(bounds.top())) - top_);
  const int y1 = std::min(height_, static_cast<int>(std::ceil(bounds.bottom())) - top_);
  const float a = static_cast<float>(colour.alphaF());
  const float cr = colour.red(), cg = colour.green(), cb = colour.blue();
  // Rows of the straight middle part at least half a pixel inside the top and
  // bottom edges all share one coverage profile across: it is worked out once
  // and laid down column by column.
  const float straight = hy - rad - 0.5f;  // |py − cy| up to this
  int midBegin = y1, midEnd = y1;
  if (thin >= 1.0f && straight >= 0.0f) {
    midBegin = std::clamp(static_cast<int>(std::ceil(cy - straight - 0.5f)) - top_, y0, y1);
    midEnd = std::clamp(static_cast<int>(std::floor(cy + straight - 0.5f)) - top_ + 1, midBegin, y1);
  }
  if (midEnd > midBegin) {
    const float py = cy;  // any row of the middle part has this profile
    for (int x = x0; x < x1; ++x) {
      const float cov = coverageAt(static_cast<float>(left_ + x) + 0.5f, py);
      if (cov > 0.0f) blendColumn(pixel(x, midBegin), stride_, midEnd - midBegin, cr, cg, cb, a * cov);
    }
  }
  for (int y = y0; y < y1; ++y) {
    if (y == midBegin && midEnd > midBegin) {
      y = midEnd - 1;
      continue;
    }
    quint32* row = pixel(0, y);
    const float py = static_cast<float>(top_ + y) + 0.5f;
    // Along a row the coverage rises to the row's value at the centre and
    // stays there until it falls at the far end (the box is convex): distances
    // only at the two ends, one flat blend in between. Rows cut by the top or
    // bottom edge have a plateau below full coverage.
    const float plateau = coverageAt(cx, py);
    if (plateau <= 0.0f) continue;
    int left = x0;
    for (; left < x1; ++left) {
      const float cov = coverageAt(static_cast<float>(left_ + left) + 0.5f, py);
      if (cov >= plateau) break;
      if (cov > 0.0f) blendPixel(row[left], cr, cg, cb, a * cov);
    }
    if (left == x1) continue;
    int right = x1 - 1;
    for (; right > left; --right) {
      const float cov = coverageAt(static_cast<float>(left_ + right) + 0.5f, py);
      if (cov >= plateau) break;
      if (cov > 0.0f) blendPixel(row[right], cr, cg, cb, a * cov);
    }
    blendRun(row + left, right - left + 1, cr, cg, cb, a * plateau);
  }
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

// Where the vertical line x = xc crosses the capsule of radius r around the
// segment a–b: the discs at both ends and the band within r of the segment's
// line that projects inside it.
CapsuleSweep::CapsuleSweep(QPointF a, QPointF b, double radius) : a_(a), b_(b), r_(radius) {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  const double len = std::sqrt(dx * dx + dy * dy);
  if (len > 0.0 && dx != 0.0) {
    hasBand_ = true;
    slope_ = dy / dx;
    halfBand_ = std::abs(r_ * len / dx);
    // The projection onto the segment stays within [0, len²]: a second band in y.
    if (dy != 0.0) {
      projFactor_ = dx / dy;
      projEnd_ = len * len / dy;
      hasProj_ = true;
    } else {
      xMin_ = std::min(a.x(), b.x());
      xMax_ = std::max(a.x(), b.x());
    }
  }
}

void CapsuleSweep::extendByBand(double xc, double& lo, double& hi) const {
  if (!hasBand_) return;
  const double mid = a_.y() + slope_ * (xc - a_.x());
  double bandLo = mid - halfBand_;
  double bandHi = mid + halfBand_;
  if (hasProj_) {
    const double along = projFactor_ * (xc - a_.x());  // (dx · (xc − ax)) / dy
    double t0 = a_.y() - along, t1 = a_.y() + projEnd_ - along;
    if (t0 > t1) std::swap(t0, t1);
    bandLo = std::max(bandLo, t0);
    bandHi = std::min(bandHi, t1);
  } else if (xc < xMin_ || xc > xMax_) {
    return;
  }
  if (bandLo <= bandHi) {
    lo = std::min(lo, bandLo);
    hi = std::max(hi, bandHi);
  }
}

void ShapeSprite::strokeMonotonicPolyline(const QPointF* points, int count, double penWidth, const QColor& colour) {
  if (count < 2 || empty()) return;
  for (int i = 0; i + 1 < count; ++i)
    if (points[i + 1].x() < points[i].x()) return strokePolyline(points, count, penWidth, colour);
  const double r = penWidth / 2.0;
  const float a = static_cast<float>(colour.alphaF());
  const float cr = colour.red(), cg = colour.green(), cb = colour.blue();
  // Each segment is crossed by several columns; its band's slope and reach are worked out once.
  spans_.resize(static_cast<std::size_t>(count - 1));
  for (int i = 0; i + 1 < count; ++i) spans_[i] = CapsuleSweep(points[i], points[i + 1], r);
  const int colBegin = std::max(left_, static_cast<int>(std::floor(points[0].x() - r)));
  const int colEnd = std::min(left_ + width_, static_cast<int>(std::ceil(points[count - 1].x() + r)));
  int first = 0;  // the first segment that can still reach the column
  for (int col = colBegin; col < colEnd; ++col) {
    const double xc = col + 0.5;
    while (first + 2 < count && points[first + 1].x() < xc - r) ++first;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    // The round joins and caps once per point, the straight parts once per segment.
    int i = first;
    for (; i + 1 < count && points[i].x() <= xc + r; ++i) {
      CapsuleSweep::extendByDisc(points[i], r, xc, lo, hi);
      spans_[i].extendByBand(xc, lo, hi);
    }
    if (i < count && points[i].x() <= xc + r) CapsuleSweep::extendByDisc(points[i], r, xc, lo, hi);
    if (lo > hi) continue;
    const int rowBegin = std::max(top_, static_cast<int>(std::floor(lo)));
    const int rowEnd = std::min(top_ + height_, static_cast<int>(std::ceil(hi)));
    for (int row = rowBegin; row < rowEnd; ++row) {
      const double cover = std::min<double>(row + 1, hi) - std::max<double>(row, lo);
      if (cover > 0.0)
        blendPixel(*pixel(col - left_, row - top_), cr, cg, cb, a * static_cast<float>(std::min(1.0, cover)));
    }
  }
}

void ShapeSprite::strokeSegments(const QLineF* segments, int count, double penWidth, const QColor& colour) {
  if (count < 1 || empty()) return;
  mask_.assign(static_cast<std::size_t>(width_) * height_, 0.0f);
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
    quint32* row = pixel(0, y);
    for (int x = minX; x < maxX; ++x) {
      if (m[x] > 0.0f) blendPixel(row[x], r, g, b, a * m[x]);
    }
  }
}

void ShapeSprite::drawTo(QPainter& painter) const {
  if (empty() || target_) return;
  const QImage image(reinterpret_cast<const uchar*>(pixels_.data()), width_, height_, width_ * 4,
                     QImage::Format_ARGB32_Premultiplied);
  painter.drawImage(QPoint(left_, top_), image);
}

}  // namespace tonvik::timeline::paint
