#pragma once
// The development backend program for tests that talk to it over HTTP:
// started on a free port in a folder of the test's own, read through the
// lines it prints (its address, its signing key, its lanes, the requests it
// served), and killed when the test is done with it.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTemporaryDir;

namespace qm::client::testing {

class DevBackendProgram {
 public:
  // Starts the program in `root` with `arguments` after its free-port
  // choice; a failed start is a test failure.
  explicit DevBackendProgram(const QTemporaryDir& root, const QStringList& arguments = {});
  ~DevBackendProgram();
  DevBackendProgram(const DevBackendProgram&) = delete;
  DevBackendProgram& operator=(const DevBackendProgram&) = delete;

  // Kills the program (for tests of a client whose backend has gone).
  void stop();

  // The value of the first complete output line that begins with `prefix`,
  // waited for until the program ends or the guard runs out.
  std::optional<QByteArray> line(const QByteArray& prefix) { return lineWhere(prefix, {}); }
  // The same, for the first such line whose value `wanted` accepts.
  std::optional<QByteArray> lineWhere(const QByteArray& prefix,
                                      const std::function<bool(const QByteArray&)>& wanted);
  // The values of the complete output lines that begin with `prefix`, once
  // there are at least `count` of them.
  QList<QByteArray> lines(const QByteArray& prefix, qsizetype count);
  // The address the program serves its API at; empty when it printed none.
  QString baseUrl();
  // The complete output lines printed so far.
  QList<QByteArray> printed();

 private:
  QProcess process_;
  QByteArray out_;
};

// Writes `text` as the file `name` in `root`, for the program's --queue or
// --script; its path.
QString writeBackendFile(const QTemporaryDir& root, const char* name, const char* text);

}  // namespace qm::client::testing
