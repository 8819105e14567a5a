/*
 * Runs the backend as a child process and turns its standard output into values a test can wait
 * for. Output gathers in one buffer that is never trimmed, and each wait scans it again from the
 * start, so a line printed before the call is found as well. Waits run the event loop and end on a
 * match, on the program's exit or at the guard.
 */
#include "client/testing/dev_backend_program.hpp"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::client::testing {
namespace {

// Only stops a hung test; no check waits on it.
constexpr int kProgramGuardMs = 20000;

}  // namespace

DevBackendProgram::DevBackendProgram(const QTemporaryDir& root, const QStringList& arguments) {
  process_.setWorkingDirectory(root.path());
  process_.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
  process_.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
  process_.start();
  EXPECT_TRUE(process_.waitForStarted(kProgramGuardMs));
}

DevBackendProgram::~DevBackendProgram() {
  stop();
}

void DevBackendProgram::stop() {
  // The state check lets stop() run twice, as when a test stops the program and the destructor
  // follows.
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(kProgramGuardMs);
  }
}

QList<QByteArray> DevBackendProgram::printed() {
  out_ += process_.readAllStandardOutput();
  // The split has one item more than there are newlines: "a\nb" gives "a" and "b", and "b" is held
  // back until its newline arrives. An empty buffer still gives one empty item, so removeLast()
  // has something to remove.
  QList<QByteArray> all = out_.split('\n');
  all.removeLast();  // the line still being written, or the empty rest
  return all;
}

std::optional<QByteArray> DevBackendProgram::lineWhere(
    const QByteArray& prefix, const std::function<bool(const QByteArray&)>& wanted) {
  std::optional<QByteArray> found;
  // The wait's own result is dropped because `found` already tells a match from an exit or
  // timeout.
  static_cast<void>(QTest::qWaitFor(
      [&] {
        for (const QByteArray& line : printed()) {
          if (!line.startsWith(prefix)) continue;
          const QByteArray value = line.mid(prefix.size());
          if (!wanted || wanted(value)) {
            found = value;
            break;
          }
        }
        return found.has_value() || process_.state() == QProcess::NotRunning;
      },
      kProgramGuardMs));
  return found;
}

QList<QByteArray> DevBackendProgram::lines(const QByteArray& prefix, qsizetype count) {
  QList<QByteArray> found;
  static_cast<void>(QTest::qWaitFor(
      [&] {
        // Every poll rescans the whole buffer, so without this clear the same lines would be
        // counted again on each round.
        found.clear();
        for (const QByteArray& line : printed()) {
          if (line.startsWith(prefix)) found.append(line.mid(prefix.size()));
        }
        // The result can hold more than `count` values, or fewer when the program ends or the
        // guard runs out, so callers check its size.
        return found.size() >= count || process_.state() == QProcess::NotRunning;
      },
      kProgramGuardMs));
  return found;
}

QString DevBackendProgram::baseUrl() {
  return QString::fromUtf8(line("base_url: ").value_or(QByteArray()));
}

QString writeBackendFile(const QTemporaryDir& root, const char* name, const char* text) {
  const QString path = root.filePath(QString::fromUtf8(name));
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  // Writes up to the terminating zero; the file is flushed and closed when `file` leaves scope,
  // before the caller can hand the path to the program.
  file.write(text);
  return path;
}

}  // namespace qm::client::testing
