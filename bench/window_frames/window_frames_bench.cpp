// Frames, processor time and wake-ups a second of the home page in a window,
// connected and disconnected. Offscreen, or on a display without a graphics
// card, there is no vertical sync: the window draws as often as it is asked
// to, so the figures show how often the page asks.
//
//   bench_window_frames [seconds per phase, default 5]
//
// Runs offscreen with Qt Quick's software renderer unless the environment
// names a platform (QT_QPA_PLATFORM) and a backend (QT_QUICK_BACKEND).

#include <sys/resource.h>

#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client/app/app/qml_modules.hpp"
#include "client/ui_kit/style/calyra_controls_style.hpp"

namespace {

struct Usage {
  std::chrono::microseconds processor{0};
  long wakeUps = 0;  // voluntary context switches: a thread went to sleep and woke again
};

Usage usage() {
  rusage now{};
  getrusage(RUSAGE_SELF, &now);
  const auto of = [](const timeval& t) {
    return std::chrono::seconds{t.tv_sec} + std::chrono::microseconds{t.tv_usec};
  };
  return {of(now.ru_utime) + of(now.ru_stime), now.ru_nvcsw};
}

void waitFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// Shows the page in `phase`, lets it settle, then counts frames and
// processor time over `span`.
void measure(const char* phase, std::chrono::seconds span) {
  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view.rootContext()->setContextProperty(QStringLiteral("benchPhase"), QString::fromLatin1(phase));
  view.setSource(QUrl::fromLocalFile(QStringLiteral(QM_WINDOW_FRAMES_DIR "/ConnectedHome.qml")));
  if (view.status() != QQuickView::Ready) {
    std::fprintf(stderr, "the page did not load\n");
    std::exit(1);
  }
  view.resize(1040, 720);
  view.show();
  // The orb's cross-fade into its state and the page's own transitions end.
  waitFor(std::chrono::milliseconds{2500});
  long frames = 0;
  QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&frames] { ++frames; });
  const Usage before = usage();
  const auto wallBefore = std::chrono::steady_clock::now();
  waitFor(span);
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore);
  const Usage after = usage();
  const auto cpu = std::chrono::duration<double>(after.processor - before.processor);
  std::printf("%-12s %8.1f frames/s %8.1f %% CPU %8.0f wake-ups/s\n", phase, frames / wall.count(),
              100.0 * cpu.count() / wall.count(), (after.wakeUps - before.wakeUps) / wall.count());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5;
  if (seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr, "usage: %s [seconds per phase, 1..3600]\n", argv[0]);
    return 2;
  }
  // Qt keeps its runtime files there; without one it leaves a folder of
  // its own in the shared temporary folder.
  QTemporaryDir runtime;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  QGuiApplication app(argc, argv);
  qm::client::app::registerClientQmlModules();
  qm::client::ui_kit::useCalyraControlsStyle();
  std::printf("home page, 1040 x 720, platform %s, scene graph %s, %ld s per phase\n",
              qPrintable(QGuiApplication::platformName()),
              qPrintable(qEnvironmentVariable("QT_QUICK_BACKEND", QStringLiteral("default"))),
              seconds);
  measure("connected", std::chrono::seconds{seconds});
  measure("disconnected", std::chrono::seconds{seconds});
  return 0;
}
