/*
 * Runs the diagnostics archive writer against a real temporary directory with a fixed clock. Tests
 * feed it a JSON text and a support packet intake, then look at the thrown code or at the zip left
 * on disk, which unzip and a Python script read independently of the client's code. Exporters made
 * by one fixture share a directory and an archive name, so a later write in the same test meets
 * the archive of the earlier one; several checks depend on that. The final test calls the
 * checksum, timestamp and path helpers directly and touches no files.
 */
#include "client/app/features/diagnostics/data/diagnostics_file_exporter.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "client/app/core/observability/redaction.hpp"
#include "client/app/core/observability/tests/leak_cases.hpp"
#include "client/app/features/diagnostics/domain/support_packet.hpp"

namespace qm::client::diagnostics {
namespace {

// A run of JSON members without the surrounding braces, so that a test can place it between other
// members or wrap it itself. It has no leading or trailing comma; the text around it must supply
// them. A document without it is refused with support_diagnostics_privacy_proof_missing.
constexpr char kPrivacy[] =
    R"("privacy":{"privacy_mode":true,"endpoint_values_masked":true,)"
    R"("raw_runtime_bundle_included":false,"raw_contact_included":false,)"
    R"("raw_credentials_included":false,"raw_hwid_included":false,)"
    R"("raw_subscription_links_included":false,"raw_vpn_profile_uris_included":false,)"
    R"("raw_network_identifiers_included":false})";

// A document of exactly `bytes` UTF-8 bytes, padded with two-byte letters.
QString documentOfSize(qsizetype bytes) {
  const QString head = QStringLiteral(R"({ "format" : "quellmark.diagnostics.v1", )") +
                       QString::fromLatin1(kPrivacy) + QStringLiteral(R"(, "pad":")");
  const QString tail = QStringLiteral(R"("})");
  // Both ends are measured in UTF-8 bytes, the unit of the limit. The requested size must be at
  // least their sum, or no padding can make the result exact.
  qsizetype room = bytes - head.toUtf8().size() - tail.toUtf8().size();
  // The letter is one QChar but two bytes in UTF-8, so a limit that counted characters would let
  // an oversized document through.
  QString pad = QString(room / 2, QChar(0x044F));  // "я"
  // An odd remainder needs one single-byte letter: with room 7, three two-byte letters fill 6
  // bytes and the 'a' fills the last.
  if (room % 2) pad += u'a';
  return head + pad + tail;
}

SupportPacketIntake exportIntake() {
  return SupportPacketIntake(SupportIssueType::diagnostics, std::nullopt, std::nullopt,
                             product_truth::resolveClientStatusPresentation({}), {});
}

// Turns the outcome of one write into a comparable value: the refusal's code, or a null string
// when the archive was written. An exception that is not a DiagnosticsFileExportException passes
// through and fails the calling test.
QString exportCode(const DiagnosticsFileExporter& exporter, const QString& text) {
  try {
    exporter.writeDiagnosticsBundle(text, exportIntake());
  } catch (const DiagnosticsFileExportException& e) {
    return e.code();
  }
  return {};
}

// GoogleTest builds a new fixture for each test, so archives do not carry over between tests, and
// QTemporaryDir removes its directory when the fixture goes.
struct DiagnosticsFileExporterTest : ::testing::Test {
  QTemporaryDir root;
  // A subdirectory that does not exist at first. Tests that write without creating it rely on the
  // exporter to do so.
  QString dir() const { return root.filePath(QStringLiteral("tmp")); }
  // The default time has an odd second and a fraction on purpose: ISO text keeps both, while a zip
  // timestamp can hold neither.
  DiagnosticsFileExporter exporter(const char* at = "2026-05-06T07:08:09.5Z") const {
    // The parse result is dereferenced unchecked, so the argument must be a valid ISO 8601 time.
    const UtcMicros t = *parseIso8601(QString::fromLatin1(at));
    // Directory and time are captured by value, so the exporter does not refer back to this
    // function's locals.
    return DiagnosticsFileExporter([d = dir()] { return std::optional<QString>(d); },
                                   [t] { return t; });
  }
  QString archivePath() const { return dir() + QStringLiteral("/quellmark-diagnostics.zip"); }
};

TEST_F(DiagnosticsFileExporterTest, SizeLimitAndRefusals) {
  const auto e = exporter();
  const QString exact = documentOfSize(kMaxDiagnosticsJsonBytes);
  // Checks the helper before relying on it: if the text were a byte short, the acceptance below
  // would say nothing about the limit.
  ASSERT_EQ(exact.toUtf8().size(), kMaxDiagnosticsJsonBytes);
  EXPECT_EQ(exportCode(e, exact), QString());
  // The file is closed when the lambda returns, before later writes to the same path. A failed
  // open gives an empty array, which the size comparison below then reports.
  const QByteArray first = [&] {
    QFile f(archivePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  // Entries are stored uncompressed, so the archive must be larger than the document it carries.
  EXPECT_GT(first.size(), kMaxDiagnosticsJsonBytes);

  // Some rows break more than one rule and so fix the order of the checks. The document with
  // "hwid":"x" also lacks the privacy members, yet must be refused for the secret field; the v2
  // document lacks them too, yet must be refused for its format.
  const std::pair<QString, const char*> refused[] = {
      {documentOfSize(kMaxDiagnosticsJsonBytes + 1), "diagnostics_json_too_large"},
      {QStringLiteral("{"), "diagnostics_json_malformed"},
      {QStringLiteral("[]"), "diagnostics_json_not_object"},
      {QStringLiteral(R"({"format":"quellmark.diagnostics.v2"})"),
       "diagnostics_json_format_unsupported"},
      {QStringLiteral(R"({"format":"quellmark.diagnostics.v1","hwid":"x"})"),
       "diagnostics_secret_field_not_redacted"},
      // A repeated key: the decoded document keeps only the last value,
      // while the stored text would still carry the first.
      {QStringLiteral(
           R"({"format":"quellmark.diagnostics.v1","n":{"a":"bob@example.com","a":1},)") +
           QString::fromLatin1(kPrivacy) + u'}',
       "diagnostics_secret_field_not_redacted"},
      {QStringLiteral(R"({"format":"quellmark.diagnostics.v1","hwid":"raw","hwid":null,)") +
           QString::fromLatin1(kPrivacy) + u'}',
       "diagnostics_secret_field_not_redacted"},
      {QStringLiteral(R"({"format":"quellmark.diagnostics.v1"})"),
       "support_diagnostics_privacy_proof_missing"},
  };
  for (const auto& [text, code] : refused) EXPECT_EQ(exportCode(e, text).toStdString(), code);
  QFile f(archivePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Eight refusals later, the archive of the accepted document must be unchanged byte for byte: a
  // refused write may neither replace nor truncate it.
  EXPECT_EQ(f.readAll(), first);
}

TEST_F(DiagnosticsFileExporterTest, ArchiveReadsInCommonZipTools) {
  // Uneven spacing, a final newline and Cyrillic letters would not survive parsing and printing
  // again, so they show whether the archive keeps the given bytes.
  const QString text = QStringLiteral("{\n  \"format\":   \"quellmark.diagnostics.v1\",\n  ") +
                       QString::fromLatin1(kPrivacy) + QStringLiteral(",\"note\":\"Привет\"\n}\n");
  const auto result = exporter().writeDiagnosticsBundle(text, exportIntake());
  EXPECT_EQ(result.path, archivePath());
  EXPECT_EQ(result.fileName, QStringLiteral("quellmark-diagnostics.zip"));
  EXPECT_TRUE(result.supportPacketJson.startsWith(QStringLiteral("{\n  \"format\": ")));
  QFile(archivePath()).setPermissions(QFile::ReadOwner | QFile::WriteOwner);

  QProcess unzip;
  unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archivePath()});
  // The wait also returns false when the program cannot be started, so a machine without unzip
  // fails here and not at the exit code.
  ASSERT_TRUE(unzip.waitForFinished(30000));
  EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardOutput().toStdString();

  // The script compares the archived entry with this copy. It lies in the root, outside the export
  // directory, and is closed before Python starts so that its bytes are flushed.
  QFile doc(root.filePath(QStringLiteral("doc.json")));
  ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
  doc.write(text.toUtf8());
  doc.close();
  // Arguments are the archive, the original document, the expected zip timestamp as six
  // comma-separated numbers and the expected ISO creation time. A failed assert ends Python with a
  // non-zero code and a traceback on standard error, which runPython adds to the failure message.
  const char* script = R"(
import hashlib, json, sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
infos = z.infolist()
assert [i.filename for i in infos] == ["quellmark-diagnostics.json", "quellmark-support-packet.json", "manifest.json"], infos
for i in infos:
    assert i.compress_type == zipfile.ZIP_STORED
    assert i.CRC == zlib.crc32(z.read(i.filename))
    assert i.date_time == tuple(int(x) for x in sys.argv[3].split(",")), i.date_time
given = open(sys.argv[2], "rb").read()
assert z.read("quellmark-diagnostics.json") == given
manifest = json.loads(z.read("manifest.json"))
packet = json.loads(z.read("quellmark-support-packet.json"))
sha = hashlib.sha256(given).hexdigest()
assert manifest["diagnostics_sha256"] == sha and manifest["diagnostics_byte_size"] == len(given)
assert packet["attachments"][0]["sha256"] == sha
assert manifest["created_at"] == packet["created_at"] == sys.argv[4], manifest["created_at"]
assert manifest["entries"][1]["size_bytes"] == len(z.read("quellmark-support-packet.json"))
)";
  // Reads whatever archive lies at the fixed path at that moment, so each call checks the latest
  // write.
  const auto runPython = [&](const QString& stamp, const QString& created) {
    QProcess python;
    // The system interpreter first: a version manager's shim on the search
    // path adds seconds to every start.
    QString program =
        QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (program.isEmpty()) program = QStringLiteral("python3");
    python.start(program, {QStringLiteral("-c"), QString::fromLatin1(script), archivePath(),
                           doc.fileName(), stamp, created});
    EXPECT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  };
  // Zip times count in steps of two seconds, rounded down: 9.5 s becomes 8, while created_at keeps
  // the milliseconds.
  runPython(QStringLiteral("2026,5,6,7,8,8"), QStringLiteral("2026-05-06T07:08:09.500Z"));

  // Zip dates start in 1980. The year is raised to 1980 with month and day kept, and 59 s becomes
  // 58; created_at still has to show 1979.
  exporter("1979-12-31T23:59:59Z").writeDiagnosticsBundle(text, exportIntake());
  runPython(QStringLiteral("1980,12,31,23,59,58"), QStringLiteral("1979-12-31T23:59:59.000Z"));
}

// A host export holding every secret of a real support log, masked as the
// diagnostics view model masks it: the archive holds none of them. A
// document that masking cannot make clean is refused, and nothing is left.
TEST_F(DiagnosticsFileExporterTest, ArchiveHoldsNoSecretOfTheHostExport) {
  using json = nlohmann::ordered_json;
  json host = json::parse(std::string("{") + kPrivacy + "}");
  host["format"] = "quellmark.diagnostics.v1";
  json lines = json::array();
  for (const auto& c : testing::kLeakCases) lines.push_back(c.in);
  host["ring_log"] = lines;
  // One secret sits under a telling header name, the other inside free text under a harmless name,
  // so masking has to look at keys and at values.
  host["headers"] = {{"X-Api-Key", "HEADERSECRET"}, {"note", testing::kLeakCases[0].in}};
  host["secret"] = "KEYEDSECRET";
  const json masked = redactHostDiagnostics(host);
  const auto result =
      exporter().writeDiagnosticsBundle(QString::fromStdString(masked.dump(2)), exportIntake());

  QProcess unzip;
  // With -p, unzip prints the contents of the entries to standard output, so the searches below
  // cover the support packet and the manifest as well as the document.
  unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), result.path});
  ASSERT_TRUE(unzip.waitForFinished(30000));
  ASSERT_EQ(unzip.exitCode(), 0);
  const QByteArray contents = unzip.readAllStandardOutput();
  // Guards the absence checks below, which empty output would satisfy too.
  EXPECT_TRUE(contents.contains("quellmark.diagnostics.v1"));
  for (const auto& c : testing::kLeakCases) EXPECT_FALSE(contents.contains(c.secret)) << c.in;
  EXPECT_FALSE(contents.contains("HEADERSECRET"));
  EXPECT_FALSE(contents.contains("KEYEDSECRET"));

  // Nested deeper than the clean proof walks: masking cannot make it clean.
  json deep = "DEEPSECRET";
  // json::array adds a level on each pass; bare braces around one value may be taken as a plain
  // copy. The secret ends up inside 40 arrays.
  for (int i = 0; i < 40; ++i) deep = json::array({deep});
  host["nested"] = deep;
  // The archive written above has to go first, or the directory could not be empty after the
  // refusal.
  ASSERT_TRUE(QFile::remove(result.path));
  EXPECT_EQ(exportCode(exporter(), QString::fromStdString(redactHostDiagnostics(host).dump())),
            QStringLiteral("diagnostics_secret_field_not_redacted"));
  // Hidden entries are listed too, so a leftover temporary file with a dot name would be noticed.
  EXPECT_TRUE(
      QDir(dir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

// Puts a symbolic link where the archive belongs, pointing at a file outside the export directory.
// The writer must fail with a file system exception, leave the target's contents alone and keep
// the link as it was.
TEST_F(DiagnosticsFileExporterTest, PlantedLinkIsRefused) {
  ASSERT_TRUE(QDir().mkpath(dir()));
  const QString target = root.filePath(QStringLiteral("victim.txt"));
  QFile victim(target);
  ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
  victim.write("keep");
  victim.close();
  ASSERT_TRUE(QFile::link(target, archivePath()));
  const QString text = QStringLiteral(R"({"format":"quellmark.diagnostics.v1",)") +
                       QString::fromLatin1(kPrivacy) + u'}';
  EXPECT_THROW(exporter().writeDiagnosticsBundle(text, exportIntake()),
               DiagnosticsFileSystemException);
  ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
  EXPECT_EQ(victim.readAll(), QByteArray("keep"));
  EXPECT_EQ(QFileInfo(archivePath()).symLinkTarget(), target);
  // The single entry is the link itself, so the failed write left no temporary file beside it.
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1);
}

TEST(ZipTest, ChecksumsStampsAndPaths) {
  // 0xCBF43926 is the well-known CRC-32 check value for these nine digits; the CRC of no bytes is
  // 0.
  EXPECT_EQ(zipCrc32(QByteArray("123456789")), 0xCBF43926u);
  EXPECT_EQ(zipCrc32(QByteArray()), 0u);
  const auto t = *parseIso8601(u"2107-12-31T23:59:59Z");
  // The year is stored as an offset from 1980 in seven bits: 2107 - 1980 = 127, the largest that
  // fits. The month starts at bit 5 and the day at bit 0.
  EXPECT_EQ(zipDosDate(t), (127 << 9) | (12 << 5) | 31);
  // Seconds are halved to fit five bits: 59 / 2 = 29.
  EXPECT_EQ(zipDosTime(t), (23 << 11) | (59 << 5) | 29);
  // A year past 2107 is held at 127 with its month and day kept, and does not spill out of the
  // field.
  EXPECT_EQ(zipDosDate(*parseIso8601(u"2200-01-02T00:00:00Z")), (127 << 9) | (1 << 5) | 2);
  // A directory that already ends in a separator gets no second one, and one without gets a slash,
  // as the next check shows.
  EXPECT_EQ(joinDiagnosticsExportPath(QStringLiteral("C:\\Temp\\"), QStringLiteral("a.zip")),
            QStringLiteral("C:\\Temp\\a.zip"));
  EXPECT_EQ(joinDiagnosticsExportPath(QStringLiteral("/tmp/x"), QStringLiteral("a.zip")),
            QStringLiteral("/tmp/x/a.zip"));
}

}  // namespace
}  // namespace qm::client::diagnostics
