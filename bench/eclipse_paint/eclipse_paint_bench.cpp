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

void BM_ConnectingFrame236AtRatio2(benchmark::State& state) {
  constexpr double kSide = 236;
  constexpr double kRatio = 2;
  QImage image(static_cast<int>(kSide * kRatio), static_cast<int>(kSide * kRatio),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(kRatio);
  const EclipseStyle connecting = EclipseStyle::forState(CalyraOrbState::connecting);
  const EclipseScene scene{connecting, connecting, false};
  EclipseResources resources;
  EclipseFrame frame;
  frame.ambient = 0;
  frame.mix = 1;
  double t = 0;
  for (auto _ : state) {
    t += 1.0 / 60;
    frame.sceneTime = t;
    frame.orbitTime = t;
    image.fill(Qt::transparent);
    QPainter painter(&image);
    qm::client::ui_kit::paintEclipse(painter, QSizeF(kSide, kSide), resources, scene, frame, false);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_ConnectingFrame236AtRatio2)->Unit(benchmark::kMillisecond);

// One frame of the connected orb breathing, as the home window on a plain
// display draws it (pixel ratio 1).
void BM_BreathingFrame236AtRatio1(benchmark::State& state) {
  constexpr int kSide = 236;
  QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  const EclipseStyle connected = EclipseStyle::forState(CalyraOrbState::connected);
  const EclipseScene scene{connected, connected, false};
  EclipseResources resources;
  EclipseFrame frame;
  frame.ambient = 1;
  frame.mix = 1;
  double t = 0;
  for (auto _ : state) {
    t += 1.0 / 30;
    frame.sceneTime = t;
    image.fill(Qt::transparent);
    QPainter painter(&image);
    qm::client::ui_kit::paintEclipse(painter, QSizeF(kSide, kSide), resources, scene, frame, false);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_BreathingFrame236AtRatio1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
