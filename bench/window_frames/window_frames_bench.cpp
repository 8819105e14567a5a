// Frames, processor time and wake-ups a second of the home page in a window:
// connected and shown (the orb breathes), connected and hidden (as in the
// tray) and disconnected (nothing moves). On a display without a graphics
// card there is no vertical sync: the window draws as often as it is asked
// to, so the figures show how often the page asks and what each frame costs.
//
//   xvfb-run -a -s "-screen 0 1280x900x24" bench_window_frames [seconds per phase, default 5]
//
// The window draws with the scene graph the client would choose on the same
// display (client/host/renderer_choice.hpp); QT_QUICK_BACKEND overrides it as
// it does the client's. It needs a display (DISPLAY), or a platform the
// environment names (QT_QPA_PLATFORM=offscreen).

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
#include "client/host/renderer_choice.hpp"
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

// Shows the page in `phase`, lets it settle, hides it unless `shown`, then
// counts frames and processor time over `span`.
void measure(const char* phase, bool shown, std::chrono::seconds span) {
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
  if (!shown) {
    view.hide();
    waitFor(std::chrono::milliseconds{500});
  }
  long frames = 0;
  QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&frames] { ++frames; });
  const Usage before = usage();
  const auto wallBefore = std::chrono::steady_clock::now();
  waitFor(span);
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore);
  const Usage after = usage();
  const auto cpu = std::chrono::duration<double>(after.processor - before.processor);
  const double perSecond = frames / wall.count();
  const double wakeUps = (after.wakeUps - before.wakeUps) / wall.count();
  std::printf("%-12s %-7s %6.1f frames/s %6.1f %% CPU %7.0f wake-ups/s", phase,
              shown ? "shown" : "hidden", perSecond, 100.0 * cpu.count() / wall.count(), wakeUps);
  if (frames > 0) std::printf(" (%.1f a frame)", wakeUps / perSecond);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr,
                 "%s: no display; run it on one (xvfb-run -a %s) or name a platform "
                 "(QT_QPA_PLATFORM=offscreen)\n",
                 argv[0], argv[0]);
    return 2;
  }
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
  const qm::host::RendererChoice choice = qm::host::applySceneRendererChoice();
  std::printf("home page, 1040 x 720, platform %s, %ld s per phase\n%s\n",
              qPrintable(QGuiApplication::platformName()), seconds, qPrintable(choice.reason));
  measure("connected", true, std::chrono::seconds{seconds});
  measure("connected", false, std::chrono::seconds{seconds});
  measure("disconnected", true, std::chrono::seconds{seconds});
  return 0;
}
