#include "ui/timeline/band_painting.h"

#include <QImage>
#include <QPaintEngine>
#include <algorithm>
#include <optional>
#include <vector>

#include "ui/timeline/paint_support.h"
#include "ui/timeline/two_threads.h"

namespace tonvik::timeline::paint {

namespace {

constexpr int kBandColumns = 256;
constexpr int kMaxBands = 8;

}  // namespace

int paintInColumnBands(QPainter& painter, long long minDevicePixels, const std::function<void(QPainter&)>& paintBand) {
  auto alone = [&] {
    paintBand(painter);
    return 1;
  };
  QPaintDevice* device = painter.device();
  if (!device || device->devType() != QInternal::Image || !painter.paintEngine() ||
      painter.paintEngine()->type() != QPaintEngine::Raster) {
    return alone();
  }
  auto* image = static_cast<QImage*>(device);
  if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32) {
    return alone();
  }
  if (painter.compositionMode() != QPainter::CompositionMode_SourceOver || painter.opacity() < 1.0) return alone();
  // The bands take the painter's world transform as it is: with a window or
  // viewport of its own the mapping would have to be recomputed, not copied.
  if (painter.viewTransformEnabled() || painter.deviceTransform().type() > QTransform::TxScale) return alone();
  const std::optional<QRect> clip = deviceClipRect(painter, *image);
  if (!clip || clip->width() < 64 ||
      static_cast<long long>(clip->width()) * clip->height() < std::max(minDevicePixels, 1LL)) {
    return alone();
  }
  if (!twoThreadsAvailable()) return alone();

  // Bands of some 256 device columns (two to eight), taken in turn by the two
  // threads: a frame's cost is uneven across it (dense passages, labels made
  // for the first time), and many small bands share it out evenly. The cuts
  // fall on multiples of 16 columns: a 64-byte cache line of a row is then
  // written by one thread only.
  const double dpr = image->devicePixelRatio();
  const int wanted = std::clamp(clip->width() / kBandColumns, 2, kMaxBands);
  std::vector<int> edges{clip->left()};
  for (int k = 1; k < wanted; ++k) {
    const int cut = (clip->left() + clip->width() * k / wanted) / 16 * 16;
    if (cut > edges.back()) edges.push_back(cut);
  }
  edges.push_back(clip->right() + 1);
  // Each band's clip in logical pixels of the plain device scale. Qt rounds a
  // clip's mapped edges to the nearest device pixel, and neighbouring bands
  // share the very same edge value, so they meet without a gap or an overlap.
  std::vector<QRectF> bands;
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    bands.emplace_back(QPointF(edges[k] / dpr, clip->top() / dpr),
                       QPointF(edges[k + 1] / dpr, (clip->bottom() + 1) / dpr));
  }
  const int count = static_cast<int>(bands.size());

  uchar* bits = image->bits();  // the painter has already made the image unshared
  const QTransform transform = painter.worldTransform();
  const QPainter::RenderHints hints = painter.renderHints();
  auto paintOne = [&](const QRectF& band) {
    QImage view(bits, image->width(), image->height(), image->bytesPerLine(), image->format());
    view.setDevicePixelRatio(dpr);
    QPainter p(&view);
    p.setRenderHints(hints);
    // Set before the transform: `band` maps exactly onto the band's device pixels.
    p.setClipRect(band);
    p.setWorldTransform(transform);
    paintBand(p);
  };
  forEachOnTwoThreads(count, [&](int k) { paintOne(bands[k]); });
  return count;
}

}  // namespace tonvik::timeline::paint
