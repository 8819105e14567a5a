#pragma once
// The pixel arithmetic of a composed frame: premultiplied sums, gradient tables, coverage.

#include <QColor>
#include <QGradient>
#include <QPointF>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "client/ui_kit/widgets/calyra_eclipse.hpp"

namespace qm::client::ui_kit::eclipse_detail {

// The sums below are the raster engine's own for premultiplied 32-bit
// pixels: a byte multiply that rounds as it does, additive light as a
// saturating add blended by the pixel's coverage, normal blending as the
// source plus the destination times the source's missing alpha, and
// gradients as tables of 1024 premultiplied colours with the opacity in
// their alpha.

using Pixel = quint32;

inline Pixel byteMul(Pixel x, quint32 a) {
  quint64 t = ((quint64{x} | (quint64{x} << 24)) & 0x00ff00ff00ff00ffULL) * a;
  t = (t + ((t >> 8) & 0x00ff00ff00ff00ffULL) + 0x0080008000800080ULL) >> 8;
  t &= 0x00ff00ff00ff00ffULL;
  return static_cast<Pixel>(t) | static_cast<Pixel>(t >> 24);
}

inline Pixel interpolate255(Pixel x, quint32 a, Pixel y, quint32 b) {
  quint64 t = ((quint64{x} | (quint64{x} << 24)) & 0x00ff00ff00ff00ffULL) * a;
  t += ((quint64{y} | (quint64{y} << 24)) & 0x00ff00ff00ff00ffULL) * b;
  t += (t >> 8) & 0x00ff00ff00ff00ffULL;
  t += 0x0080008000800080ULL;
  t >>= 8;
  t &= 0x00ff00ff00ff00ffULL;
  return static_cast<Pixel>(t) | static_cast<Pixel>(t >> 24);
}

// Each byte of `d` plus the same byte of `s`, at most 255.
inline Pixel saturatingAdd(Pixel d, Pixel s) {
  constexpr Pixel kHigh = 0x80808080u;
  const Pixel differ = (d ^ s) & kHigh;
  Pixel both = (d & s) & kHigh;
  Pixel sum = (d & ~kHigh) + (s & ~kHigh);
  both |= differ & sum;
  both = (both << 1) - (both >> 7);
  return (sum ^ differ) | both;
}

// Additive light `s` over `d` on a pixel covered `coverage` / 255.
inline void addLight(Pixel& d, Pixel s, quint32 coverage) {
  const Pixel sum = saturatingAdd(d, s);
  d = coverage >= 255 ? sum : interpolate255(sum, coverage, d, 255 - coverage);
}

// Normal blending of the premultiplied `s` over `d`.
inline void over(Pixel& d, Pixel s) {
  if (s >= 0xff000000u)
    d = s;
  else if (s != 0)
    d = s + byteMul(d, qAlpha(~s));
}

// A painter's opacity as the raster engine keeps it, 0..256.
inline int engineOpacity(double opacity) {
  return static_cast<int>(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
}

// A gradient's colours at 1024 positions, premultiplied, with `opacity` in
// their alpha; position i holds the colour at (i + 0.5) / 1024.
struct GradientTable {
  std::array<Pixel, 1024> colours{};

  GradientTable(const QGradientStops& stops, double opacity) {
    const double alphaScale = engineOpacity(opacity) / 256.0;
    struct Premultiplied {
      double at, r, g, b, a;
    };
    // On the stack: a table is built for every gradient of every frame, and
    // no gradient here has more than seven stops.
    QVarLengthArray<Premultiplied, 8> points;
    for (const QGradientStop& stop : stops) {
      const QColor& c = stop.second;
      const double a = c.alphaF() * alphaScale;
      points.push_back({stop.first, c.redF() * a, c.greenF() * a, c.blueF() * a, a});
    }
    if (points.empty()) return;
    qsizetype segment = 0;
    for (int i = 0; i < 1024; ++i) {
      const double at = i == 0 ? 0 : (i + 0.5) / 1024;
      Premultiplied c = points.front();
      if (at >= points.back().at) {
        c = points.back();
      } else if (at > points.front().at) {
        while (segment + 1 < points.size() && points[segment + 1].at <= at) ++segment;
        const Premultiplied& a = points[segment];
        const Premultiplied& b = points[std::min(segment + 1, points.size() - 1)];
        const double f = b.at > a.at ? (at - a.at) / (b.at - a.at) : 0;
        c = {at, a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f,
             a.a + (b.a - a.a) * f};
      }
      const auto byte = [](double v) {
        return static_cast<quint32>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      colours[static_cast<std::size_t>(i)] =
          (byte(c.a) << 24) | (byte(c.r) << 16) | (byte(c.g) << 8) | byte(c.b);
    }
  }
  // The colour at `t`, padded beyond both ends.
  Pixel at(double t) const {
    const double position = t * 1023 + 0.5;
    const int i = position <= 0 ? 0 : position >= 1023 ? 1023 : static_cast<int>(position);
    return colours[static_cast<std::size_t>(i)];
  }
};

inline QGradientStops stopsOf(const EclipseResources::Paint& paint) {
  const QGradient* g = paint.brush.gradient();
  return g ? g->stops() : QGradientStops();
}

// How much of each pixel a polygon covers, as exact areas: each edge adds
// its signed area to the cells it crosses, and a running sum along each row
// gives the coverage.
class CoverageRaster {
 public:
  // Calls `each(x, y, coverage 1..255)` for each pixel a triangle covers,
  // within [0, width) x [0, height).
  template <typename Each>
  void triangle(const std::array<QPointF, 3>& corners, int width, int height, const Each& each) {
    double minX = corners[0].x(), maxX = minX, minY = corners[0].y(), maxY = minY;
    for (const QPointF& c : corners) {
      minX = std::min(minX, c.x());
      maxX = std::max(maxX, c.x());
      minY = std::min(minY, c.y());
      maxY = std::max(maxY, c.y());
    }
    const int left = std::max(0, static_cast<int>(std::floor(minX)));
    const int top = std::max(0, static_cast<int>(std::floor(minY)));
    const int right = std::min(width, static_cast<int>(std::ceil(maxX)) + 1);
    const int bottom = std::min(height, static_cast<int>(std::ceil(maxY)));
    if (left >= right || top >= bottom) return;
    w_ = right - left + 2;
    h_ = bottom - top;
    cells_.assign(static_cast<std::size_t>(w_ * h_ + 2), 0.0);
    for (std::size_t i = 0; i < 3; ++i) {
      const QPointF& a = corners[i];
      const QPointF& b = corners[(i + 1) % 3];
      line(a.x() - left, a.y() - top, b.x() - left, b.y() - top);
    }
    for (int y = 0; y < h_; ++y) {
      double sum = 0;
      const double* row = &cells_[static_cast<std::size_t>(y * w_)];
      for (int x = 0; x < w_ && left + x < width; ++x) {
        sum += row[x];
        const double cover = std::min(std::abs(sum), 1.0);
        const int coverage = std::min(255, static_cast<int>(cover * 256));
        if (coverage > 0) each(left + x, top + y, static_cast<quint32>(coverage));
      }
    }
  }

 private:
  void line(double x0, double y0, double x1, double y1) {
    if (y0 == y1) return;
    double dir = 1;
    if (y0 > y1) {
      std::swap(x0, x1);
      std::swap(y0, y1);
      dir = -1;
    }
    const double dxdy = (x1 - x0) / (y1 - y0);
    double x = x0;
    if (y0 < 0) x -= y0 * dxdy;
    const int from = std::max(0, static_cast<int>(std::floor(y0)));
    const int to = std::min(h_, static_cast<int>(std::ceil(y1)));
    for (int y = from; y < to; ++y) {
      const double dy = std::min(y + 1.0, y1) - std::max(static_cast<double>(y), y0);
      const double next = x + dxdy * dy;
      const double d = dy * dir;
      const double lo = std::clamp(std::min(x, next), 0.0, static_cast<double>(w_ - 2));
      const double hi = std::clamp(std::max(x, next), 0.0, static_cast<double>(w_ - 2));
      const double loFloor = std::floor(lo);
      const int loCell = static_cast<int>(loFloor);
      const double hiCeil = std::ceil(hi);
      const int hiCell = static_cast<int>(hiCeil);
      double* row = &cells_[static_cast<std::size_t>(y * w_)];
      if (hiCell <= loCell + 1) {
        const double mid = 0.5 * (lo + hi) - loFloor;
        row[loCell] += d - d * mid;
        row[loCell + 1] += d * mid;
      } else {
        const double s = 1.0 / (hi - lo);
        const double loFrac = lo - loFloor;
        const double a0 = 0.5 * s * (1 - loFrac) * (1 - loFrac);
        const double hiFrac = hi - hiCeil + 1;
        const double am = 0.5 * s * hiFrac * hiFrac;
        row[loCell] += d * a0;
        if (hiCell == loCell + 2) {
          row[loCell + 1] += d * (1 - a0 - am);
        } else {
          const double a1 = s * (1.5 - loFrac);
          row[loCell + 1] += d * (a1 - a0);
          for (int c = loCell + 2; c < hiCell - 1; ++c) row[c] += d * s;
          const double a2 = a1 + (hiCell - loCell - 3) * s;
          row[hiCell - 1] += d * (1 - a2 - am);
        }
        row[hiCell] += d * am;
      }
      x = next;
    }
  }

  int w_ = 0, h_ = 0;
  std::vector<double> cells_;
};

}  // namespace qm::client::ui_kit::eclipse_detail
