#pragma once
// Following a driver view's walk through the installed client of a main job
// world: waiting on the client's output, and reading the lines the driver
// printed ("<driver>: step: ..." and "<driver>: texts: ...").

#include <QDeadlineTimer>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <functional>
#include <string>

#include "client/host/tests/main_job_world.hpp"

namespace qm::host::testing {

// Polls `done` until it holds or `guardMs` runs out; whether it held.
inline bool waitUntil(const std::function<bool()>& done, int guardMs) {
  QDeadlineTimer guard(guardMs);
  while (!guard.hasExpired()) {
    if (done()) return true;
    QThread::msleep(100);
  }
  return done();
}

// Reads the client's output in `outputFile` while the client runs, until
// `seen` accepts it or `guardMs` runs out.
inline void awaitClientOutput(const MainJobWorld& world, const QString& outputFile, int guardMs,
                              const std::function<bool(const QString&)>& seen) {
  QDeadlineTimer guard(guardMs);
  while (!guard.hasExpired() && world.clientRunning()) {
    if (seen(MainJobWorld::fileText(outputFile))) break;
    QThread::msleep(100);
  }
}

// Whether the driver whose lines begin with `prefix` ("home-driver: ") said
// in `output` that its walk is done or stopped.
inline bool walkEnded(const QString& output, QLatin1String prefix) {
  const QString step = QString(prefix) + QLatin1String("step: ");
  return output.contains(step + QLatin1String("done")) ||
         output.contains(step + QLatin1String("stopped"));
}

// The steps and the texts a driver printed.
struct DriverReport {
  QStringList steps;
  QStringList texts;

  // The steps and the last texts the window showed, for a failure message.
  std::string summary() const {
    return "driver steps:\n" + steps.join(QLatin1Char('\n')).toStdString() +
           "\nthe last texts the window showed:\n" +
           texts.mid(std::max<qsizetype>(0, texts.size() - 6))
               .join(QLatin1Char('\n'))
               .toStdString();
  }
};

// The lines of `output` that the driver whose lines begin with `prefix` printed.
inline DriverReport driverReport(const QString& output, QLatin1String prefix) {
  DriverReport report;
  for (const QString& raw : output.split(QLatin1Char('\n'))) {
    const qsizetype at = raw.indexOf(prefix);
    if (at < 0) continue;
    const QString rest = raw.mid(at + prefix.size());
    if (rest.startsWith(QLatin1String("step: "))) report.steps << rest.mid(6);
    if (rest.startsWith(QLatin1String("texts: "))) report.texts << rest.mid(7);
  }
  return report;
}

}  // namespace qm::host::testing
