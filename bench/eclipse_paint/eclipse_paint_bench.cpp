#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "client/ui_kit/widgets/calyra_eclipse.hpp"

namespace {

using qm::client::ui_kit::CalyraOrbState;
using qm::client::ui_kit::EclipseFrame;
using qm::client::ui_kit::EclipseResources;
using qm::client::ui_kit::EclipseScene;
using qm::client::ui_kit::EclipseStyle;

// Paints frames of `look`, held still (no cross-fade), at `side`
// logical pixels and pixel ratio `ratio` with warm resources, the clocks
// advancing `step` seconds a frame (the orbit's too when `orbiting`).
void paintFrames(benchmark::State& state, CalyraOrbState look, double side, double ratio,
                 double ambient, double step, bool orbiting) {
  const int px = static_cast<int>(side * ratio);
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  const EclipseStyle style = EclipseStyle::forState(look);
  const EclipseScene scene{style, style, false};
  EclipseResources resources;
  EclipseFrame frame;
  frame.ambient = ambient;
  frame.mix = 1;
  double t = 0;
  for (auto _ : state) {
    t += step;
    frame.sceneTime = t;
    if (orbiting) frame.orbitTime = t;
    image.fill(Qt::transparent);
    QPainter painter(&image);
    qm::client::ui_kit::paintEclipse(painter, QSizeF(side, side), resources, scene, frame, false);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}

void BM_ConnectingFrame236AtRatio2(benchmark::State& state) {
  paintFrames(state, CalyraOrbState::connecting, 236, 2, 0, 1.0 / 60, true);
}
BENCHMARK(BM_ConnectingFrame236AtRatio2)->Unit(benchmark::kMillisecond);

// One frame of the connected orb breathing, as the home window on a plain
// display draws it (pixel ratio 1).
void BM_BreathingFrame236AtRatio1(benchmark::State& state) {
  paintFrames(state, CalyraOrbState::connected, 236, 1, 1, 1.0 / 30, false);
}
BENCHMARK(BM_BreathingFrame236AtRatio1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
