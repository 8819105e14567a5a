/*
 * Pins how a raw updater failure becomes text fit to show and a kind that settles whether to try
 * again. Text is sanitised first: addresses, paths and credentials give way to placeholders, white
 * space is folded and long text is cut. The kind is then read from the cleaned message, not from
 * the raw one. The retry function takes an exception pointer and a clock and returns message,
 * kind, delay and next time together.
 */
#include "client/app/features/updates/domain/desktop_updater_errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {
namespace {

using settings::DesktopUpdaterErrorKind;
using Kind = DesktopUpdaterErrorKind;

TEST(DesktopUpdaterErrorsTest, SanitisedTextAndKind) {
  // The kind belongs to the sanitised message, so a change to a placeholder or to white space
  // folding can move a row to another kind.
  struct Case {
    QString text;
    QString message;
    Kind kind;
  };
  // Several rows hold words of two kinds and so pin which one wins. "publisher certificate timed
  // out" is trust, although "then a timeout" alone is transientNetwork. The status number counts
  // too: 429 is transient while 404 stays unknown. Blank text gets a fixed sentence, so the
  // message is not empty.
  const Case cases[] = {
      {QStringLiteral("download failed: HTTP status 404"),
       QStringLiteral("download failed: HTTP status 404"), Kind::unknown},
      {QStringLiteral("request refused, status code: 429"),
       QStringLiteral("request refused, status code: 429"), Kind::transientNetwork},
      {QStringLiteral("status 200, then a timeout"), QStringLiteral("status 200, then a timeout"),
       Kind::transientNetwork},
      {QStringLiteral("GET https://cdn.example.test/a/b?token=x) failed"),
       QStringLiteral("GET [URL]) failed"), Kind::unknown},
      {QStringLiteral("Authorization: Bearer abc.DEF-12/3= refused; basic dXNlcg== too"),
       QStringLiteral("Authorization: Bearer [REDACTED] refused; basic [REDACTED] too"),
       Kind::unknown},
      {QStringLiteral("access is denied at C:\\Users\\me\\AppData\\x.msi"),
       QStringLiteral("access is denied at [PATH]"), Kind::localEnvironment},
      {QStringLiteral("cannot open D:\\tmp\\a b.msi with the installer"),
       QStringLiteral("cannot open [PATH] with the installer"), Kind::localEnvironment},
      {QStringLiteral("could not read \\\\server\\share\\u.msi, giving up"),
       QStringLiteral("could not read [PATH], giving up"), Kind::localEnvironment},
      {QStringLiteral("missing /var/tmp/update.msi"), QStringLiteral("missing [PATH]"),
       Kind::localEnvironment},
      {QStringLiteral("(/opt/app/bin) is read-only"), QStringLiteral("([PATH]) is read-only"),
       Kind::localEnvironment},
      {QStringLiteral("Permission denied\n\t\u00a0 writing"),
       QStringLiteral("Permission denied writing"), Kind::permission},
      {QStringLiteral("  \n\t "), QStringLiteral("Unknown updater error."), Kind::unknown},
      {QStringLiteral("sha256 mismatch: expected %s, got %s"),
       QStringLiteral("sha256 mismatch: expected %s, got %s"), Kind::integrity},
      {QStringLiteral("publisher mismatch: expected %q in %q"),
       QStringLiteral("publisher mismatch: expected %q in %q"), Kind::trust},
      {QStringLiteral("publisher certificate timed out"),
       QStringLiteral("publisher certificate timed out"), Kind::trust},
      {QStringLiteral("No space left on device"), QStringLiteral("No space left on device"),
       Kind::disk},
      // A drive path ends at the end of its line, as at the end of the text.
      {QStringLiteral("Failed to move C:\\Users\\me\\x.msi\r\nAccess is denied."),
       QStringLiteral("Failed to move [PATH] Access is denied."), Kind::localEnvironment},
      {QStringLiteral("cannot open \\\\host\\share\\x.msi\u2028retrying"),
       QStringLiteral("cannot open [PATH] retrying"), Kind::localEnvironment},
      // A next-line character is not white space to the patterns.
      {QStringLiteral("a\u0085b c"), QStringLiteral("a\u0085b c"), Kind::unknown},
  };
  for (const Case& c : cases) {
    // The rows have no names; the raw text tells which one failed.
    SCOPED_TRACE(c.text.toStdString());
    const QString message = sanitizeDesktopUpdaterErrorMessage(c.text);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(classifyDesktopUpdaterErrorKind(message), c.kind);
  }
}

TEST(DesktopUpdaterErrorsTest, LongMessagesAreCut) {
  // The limit counts the kept characters and not the dots: 300 become 220 plus three dots, 223 in
  // all, while exactly 220 pass unchanged.
  const QString message = sanitizeDesktopUpdaterErrorMessage(QString(300, u'a'));
  EXPECT_EQ(message, QString(220, u'a') + QStringLiteral("..."));
  EXPECT_EQ(sanitizeDesktopUpdaterErrorMessage(QString(220, u'a')), QString(220, u'a'));
}

TEST(DesktopUpdaterErrorsTest, AHugeMessageIsStillSanitised) {
  // A slash-rooted path runs to the end of its line over every later slash;
  // a very long line must not make the matcher give up and keep the path.
  QString text = QStringLiteral("cannot open /home/me/secret.msi ");
  // Adds 200,000 characters without a line break, so the whole tail belongs to the path's line and
  // goes into the one placeholder.
  for (int i = 0; i < 100000; ++i) text += QStringLiteral("a/");
  EXPECT_EQ(sanitizeDesktopUpdaterErrorMessage(text), QStringLiteral("cannot open [PATH]"));

  // An address without white space is one match however long it is, so all 300,000 letters vanish
  // and the short result needs no cut.
  QString url = QStringLiteral("GET https://dl.example.test/") + QString(300000, u'x');
  EXPECT_EQ(sanitizeDesktopUpdaterErrorMessage(url), QStringLiteral("GET [URL]"));
}

TEST(DesktopUpdaterErrorsTest, ABrokenCharacterDoesNotStopTheSanitiser) {
  // A file name may hold half a surrogate pair; the matcher refuses such
  // text outright, which would leave every path and address in place.
  QString text = QStringLiteral("cannot open C:\\Users\\me\\a");
  // 0xD800 opens a surrogate pair, and the full stop after it cannot close one, so the text stays
  // malformed up to the sanitiser.
  text += QChar(0xD800);
  text += QStringLiteral(".msi and /home/me/b.msi from https://dl.example.test/x");
  EXPECT_EQ(sanitizeDesktopUpdaterErrorMessage(text),
            QStringLiteral("cannot open [PATH] and [PATH] from [URL]"));
}

TEST(DesktopUpdaterErrorsTest, OnlyAPassingNetworkFailureIsRetried) {
  // The exact comparison of nextRetryAt below needs two readings of this clock to agree, which a
  // running system clock would not give.
  const VirtualScheduler clock;
  // An error of no kind of ours prints as "Exception: ..."; the prefix goes.
  const auto unavailable = classifyDesktopUpdaterRetry(
      std::make_exception_ptr(std::runtime_error("download failed: HTTP status 503")), clock);
  EXPECT_EQ(unavailable.message, QStringLiteral("download failed: HTTP status 503"));
  EXPECT_EQ(unavailable.kind, Kind::transientNetwork);
  EXPECT_EQ(unavailable.retryDelayMs, 2000);
  // The delay is given twice, as 2000 ms and as a point in time; both must describe the same two
  // seconds.
  EXPECT_EQ(unavailable.nextRetryAt, clock.nowUtc() + std::chrono::seconds{2});

  const auto missing = classifyDesktopUpdaterRetry(
      std::make_exception_ptr(std::runtime_error("download failed: HTTP status 404")), clock);
  // Comparing with a decision built from the message alone shows that kind, delay and next time
  // all keep their defaults, so a 404 plans no retry.
  EXPECT_EQ(missing,
            (DesktopUpdaterRetryDecision{QStringLiteral("download failed: HTTP status 404")}));

  // Errors of the client's own kinds keep their type name.
  const auto state = classifyDesktopUpdaterRetry(
      std::make_exception_ptr(StateError(QStringLiteral("Exception: busy"))), clock);
  // The inner "Exception: " survives because the printed error starts with "StateError: "; the
  // prefix is dropped at the front only.
  EXPECT_EQ(state.message, QStringLiteral("StateError: Exception: busy"));
}

}  // namespace
}  // namespace qm::client::vpn
