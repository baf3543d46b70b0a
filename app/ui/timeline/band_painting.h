#pragma once
// Large frames of the roll are painted on two threads at once: the image is
// cut into bands of device columns, each painted through its own QPainter on
// a view of the same pixels, clipped to the band. Every shape lands on the
// same device pixels as in one pass (the transform is the same; the bands
// only clip), so the picture does not depend on the cuts.
#include <QPainter>
#include <functional>

namespace tonvik::timeline::paint {

// Calls `paintBand` once per band with a painter that has `painter`'s
// transform and render hints and a clip of the band's device columns (inside
// `painter`'s clip), the bands shared between the caller and a helper thread,
// and returns once all are done. Returns the number of bands, or 1 when it
// painted through `painter` itself on the caller's thread — fewer than
// `minDevicePixels` device pixels to paint, a single processor, no Qt
// application, or a painter it cannot split (not a 32-bit premultiplied or
// opaque QImage, another composition mode or opacity, a window or viewport of
// its own, rotation or shear, or a clip of more than one rectangle).
int paintInColumnBands(QPainter& painter, long long minDevicePixels, const std::function<void(QPainter&)>& paintBand);

}  // namespace tonvik::timeline::paint
