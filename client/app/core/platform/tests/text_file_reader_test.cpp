/*
 * Runs readTextFileStrict against real files, links, FIFOs and a device in a temporary folder. A
 * helper folds the returned text and the thrown errors into one string, so a table can state
 * either outcome. The second test uses the reader's hook before the open to swap the file at the
 * last moment, which shows that the check is made on what was opened and not on the earlier name.
 */
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/app/core/platform/file_picker.hpp"
#include "client/core/testing/swapped_name.hpp"

namespace qm::client::platform {
namespace {

using client::testing::SwappedName;

// File text and error words share one return value, so a test file must not contain one of the
// error messages. The two exception types are siblings and each needs its own handler; another
// exception would escape and fail the test.
std::string outcome(const QString& path, qint64 maxBytes = 1024,
                    const std::function<void()>& beforeOpen = {}) {
  try {
    return readTextFileStrict(path, maxBytes, beforeOpen).toStdString();
  } catch (const FileTooLargeException&) {
    return "too large";
  } catch (const FileReadException& e) {
    return e.message().toStdString();
  }
}

QString qpath(const std::filesystem::path& p) {
  return QFile::decodeName(p.c_str());
}

TEST(TextFileReader, ReadsOnlyRegularUtf8TextWithinTheCap) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path root = QFile::encodeName(dir.path()).toStdString();
  const auto write = [&](const char* name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(root / name, std::ios::binary) << bytes;
    return qpath(root / name);
  };
  const QString text = write("a.conf", "caf\xc3\xa9\n");
  std::filesystem::create_symlink(root / "a.conf", root / "link.conf");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(root / "fifo", root / "fifo-link");
  struct Case {
    const char* name;
    QString path;
    qint64 maxBytes;
    std::string expected;
  };
  // The text is 6 bytes, as the accented letter takes two: a cap of 6 lets it through and 5 does
  // not. A cap of 0 is a limit of zero bytes, not the absence of a limit. In "latin.conf" the
  // final byte opens a UTF-8 sequence that never continues, so decoding reports an error.
  const Case cases[] = {
      {"text", text, 1024, "caf\xc3\xa9\n"},
      {"a link to text is followed", qpath(root / "link.conf"), 1024, "caf\xc3\xa9\n"},
      {"exactly the cap", text, 6, "caf\xc3\xa9\n"},
      {"one byte over the cap", text, 5, "too large"},
      {"no cap", text, 0, "too large"},
      {"not UTF-8", write("latin.conf", "caf\xe9"), 1024, "not UTF-8 text"},
      {"missing", qpath(root / "absent"), 1024, "cannot open"},
      {"a folder", qpath(root), 1024, "not a regular file"},
      {"a FIFO", qpath(root / "fifo"), 1024, "not a regular file"},
      {"a link to a FIFO", qpath(root / "fifo-link"), 1024, "not a regular file"},
      {"a device", QStringLiteral("/dev/zero"), 1024, "not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.path, c.maxBytes), c.expected) << c.name;
}

// The name held a regular file when the person picked it; another process
// that owns the folder swaps in a FIFO before the open. The reader must
// refuse it at once rather than wait for a writer (the window would hang).
TEST(TextFileReader, AFifoSwappedInAfterThePickIsRefusedWithoutWaiting) {
  // Both forms matter because the reader follows links: the FIFO must be recognised whether the
  // name is the FIFO or leads to it.
  for (const auto into : {SwappedName::Into::fifo, SwappedName::Into::linkToFifo}) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SwappedName name(QFile::encodeName(dir.path()).toStdString(), into);
    EXPECT_EQ(outcome(qpath(name.path()), 1024, [&] { name.swap(); }), "not a regular file")
        << (into == SwappedName::Into::fifo ? "fifo" : "link to a fifo");
    // Confirms that the hook really ran, so the refusal above is about the swapped entry.
    EXPECT_TRUE(name.swapped());
  }
}

}  // namespace
}  // namespace qm::client::platform
