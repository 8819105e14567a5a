#include "service/host/logging.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "service/host/event_log_writer.hpp"
#include "service/host/protected_files.hpp"
#include "service/host/startup_trace.hpp"
#include "service/host/tests/test_env.hpp"

namespace qm::host {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::ServiceEnv;

TEST(RedactString, MasksEverySecretShape) {
  struct Case {
    std::string in;
    std::string want;
    std::string secret;  // must not survive
  };
  const Case cases[] = {
      // share links of the proxy schemes, whole
      {"link vless://0b1c@host.example:443?sni=x end", "link **** end", "0b1c@host"},
      {"SS://YWVzOnB3@1.2.3.4:8388", "****", "YWVzOnB3"},
      {"(hysteria2://pw@h:1)", "(****)", "pw@h"},
      // subscription-like web addresses, whole; plain ones stay
      {"fetch https://cdn.example/api/sub/abc?x=1 now", "fetch **** now", "/api/sub/abc"},
      {"HTTP://h.example/x?hwid=42", "****", "hwid=42"},
      {"see https://example.com/docs/page", "see https://example.com/docs/page", ""},
      // authorization headers keep the scheme word
      {"authorization: Bearer eyJhbGciOi.J9", "authorization: Bearer ****", "eyJhbGciOi"},
      {"\"Authorization\"=\"basic dXNlcjpwdw==\"", "\"Authorization\"=\"basic ****\"",
       "dXNlcjpwdw"},
      // PEM blocks after a private-key label
      {"private_key -----BEGIN PRIVATE KEY-----\nMIIEvQ\nAbC\n-----END PRIVATE KEY----- tail",
       "private_key **** tail", "MIIEvQ"},
      {"private key Zm9v", "private key Zm9v", ""},  // the label has no blank inside
      // key = value pairs, quotes kept
      {"password=\"hunter2\"", "password=\"****\"", "hunter2"},
      {"token=abc123 tokens=keep", "token=**** tokens=keep", "abc123"},
      {"secret_key: s3cr3t", "secret_key: ****", "s3cr3t"},
      {"X-Remnawave-Signature: 9f9f", "X-Remnawave-Signature: ****", "9f9f"},
      {"{'device_id': 'dev-1'}", "{'device_id': '****'}", "dev-1"},
      {"xray_subscription_link=ab/c", "xray_subscription_link=****", "ab/c"},
      // the key rule masks the value, then the bare-label rule masks the "="
      {"private_key = Zm9v+", "private_key **** ****", "Zm9v"},
      // a bare private-key label followed by its value
      {"PrivateKey qK3mZ+/w=", "PrivateKey ****", "qK3mZ"},
      {"nothing to hide here", "nothing to hide here", ""},
  };
  for (const auto& c : cases) {
    std::string got = RedactString(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    if (!c.secret.empty()) {
      EXPECT_EQ(got.find(c.secret), std::string::npos) << c.in;
    }
  }
}

TEST(RedactFieldValue, MasksByNameAndSearchesOnlyTexts) {
  std::string sid = "S-1-5-21-1004336348-1177238915-682003330-512";
  struct Case {
    std::string name;
    json value;
    json want;
  };
  const Case cases[] = {
      {"Access-Token", "abc", "****"},
      {"HWID", 123, "****"},
      {"authorization", json::object({{"k", "v"}}), "****"},
      {"caller_sid", sid, crypto::sha256Hex(sid).substr(0, 8)},
      {"sid", 42, "****"},
      {"sid", "", "****"},
      {"count", 7, 7},
      {"ok", true, true},
      {"note", "password=abc", "password=****"},
      {"list", json::array({"password=abc"}), json::array({"password=abc"})},
  };
  for (const auto& c : cases) EXPECT_EQ(redactFieldValue(c.name, c.value), c.want) << c.name;
  EXPECT_EQ(RedactSID(sid).size(), 8u);
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = std::make_shared<BufferWriter>();
    logger = Initialize("1", out);
    setEventLogWriter(
        [this](std::string_view level, const LogEvent& e, const std::optional<json>& f) {
          forwarded.push_back({std::string(level), e.id, f});
          return Status{};
        });
  }
  void TearDown() override { setEventLogWriter(nullptr); }

  std::vector<json> records() const {
    std::vector<json> out_;
    std::string all = out->contents();
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out_.push_back(json::parse(all.substr(start, nl - start)));
    }
    return out_;
  }

  struct Forwarded {
    std::string level;
    int id;
    std::optional<json> fields;
  };
  ServiceEnv env;
  std::shared_ptr<BufferWriter> out;
  Logger logger;
  std::vector<Forwarded> forwarded;
};

TEST_F(LoggingTest, WritesOneSortedCompactRecordPerLine) {
  logger.Component("tunnel").Info(events::ConnectRequested);
  logger.log("INFO", events::ServiceReady, "a<b>&c", {{"strict_signing", false}, {"", "dropped"}});

  std::string raw = out->contents();
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["message"], "connect requested");
  EXPECT_EQ(recs[0]["event_id"], 1300);
  EXPECT_EQ(recs[0]["event_name"], "ConnectRequested");
  EXPECT_EQ(recs[0]["component"], "tunnel");
  EXPECT_EQ(recs[0]["version"], "1");
  EXPECT_EQ(recs[0]["service_epoch"], ServiceEpoch());
  EXPECT_EQ(recs[0]["thread_id"], 0);
  EXPECT_EQ(recs[0]["process_id"], ::getpid());
  EXPECT_FALSE(recs[0].contains("fields"));
  EXPECT_TRUE(RE2::FullMatch(recs[0]["ts"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)"));
  EXPECT_TRUE(
      raw.starts_with("{\"component\":\"tunnel\",\"correlation_id\":\"\",\"event_id\":1300"))
      << "keys in byte order, compact";
  EXPECT_NE(raw.find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
  EXPECT_EQ(recs[1]["fields"], json({{"strict_signing", false}}));
  EXPECT_TRUE(forwarded.empty()) << "INFO never reaches the event log";
}

TEST_F(LoggingTest, AValueWithoutJsonFormGivesTheFallbackRecord) {
  logger.Warn(events::ServiceDegraded, {{"ratio", std::numeric_limits<double>::quiet_NaN()}});
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["message"], "failed to encode log record");
  EXPECT_EQ(recs[0]["event_id"], 1002);
  EXPECT_FALSE(recs[0].contains("fields"));
}

TEST_F(LoggingTest, EventLogGetsWarningsWithTheErrorCodeOnly) {
  logger.Warn(events::ServiceDegraded, {{"error_code", "token=abc"}, {"error", "boom"}});
  logger.Error(events::ConnectFailed, {{"error", "x"}});
  logger.Fatal(events::ServiceFatal);
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded[0].level, "WARN");
  EXPECT_EQ(forwarded[0].fields, json({{"error_code", "token=****"}}));
  EXPECT_FALSE(forwarded[1].fields);
  EXPECT_EQ(forwarded[2].level, "FATAL");

  EXPECT_EQ(formatWindowsEventLogMessage(events::ServiceDegraded, json{{"error_code", "x"}}),
            "ServiceDegraded: service degraded fields={\"error_code\":\"x\"}");
  LogEvent big{1, std::string_view(), std::string_view()};
  std::string name(30001 - 2, 'n');  // "<name>: " with an empty message is 30001 bytes
  big.name = name;
  std::string text = formatWindowsEventLogMessage(big, std::nullopt);
  EXPECT_EQ(text.size(), 29997u + 3u);
  EXPECT_TRUE(text.ends_with("\u2026"));
  // A character that would be split by the cut is left out whole.
  std::string wide =
      "n" + std::string(29995, 'n') + "\u00e9\u00e9\u00e9";  // é sits on bytes 29996-29997
  LogEvent accented{1, wide, std::string_view()};
  std::string cut = formatWindowsEventLogMessage(accented, std::nullopt);
  EXPECT_EQ(cut, wide.substr(0, 29996) + "\u2026");
  EXPECT_TRUE(text::isValidUtf8(cut));
  LogEvent exact{1, std::string_view(name).substr(1), std::string_view()};
  EXPECT_EQ(formatWindowsEventLogMessage(exact, std::nullopt).size(), 30000u)
      << "not cut at the limit";
}

TEST_F(LoggingTest, EventLogSinkRegistersTheSourceAndOpensOnce) {
  int opened = 0;
  EventLogRecordSink sink([&] {
    ++opened;
    return platform::makeFileEventLog(env.root() / "sim");
  });
  ASSERT_TRUE(sink.write("WARN", events::ServiceDegraded, json{{"error_code", "e1"}}));
  ASSERT_TRUE(sink.write("FATAL", events::ServiceFatal, std::nullopt));
  EXPECT_EQ(opened, 1);
  auto log = platform::makeFileEventLog(env.root() / "sim");
  auto source = log->readSource(kServiceName);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->typesSupported, 7u);
  EXPECT_EQ(source->customSource, 1u);
  std::string entries = readFile(env.root() / "sim" / "eventlog" / "Application.log");
  auto first = json::parse(entries.substr(0, entries.find('\n')));
  EXPECT_EQ(first["type"], "warning");
  EXPECT_EQ(first["event_id"], 1002);
  EXPECT_EQ(first["strings"][0],
            "ServiceDegraded: service degraded fields={\"error_code\":\"e1\"}");
  EXPECT_NE(entries.find("\"type\":\"error\""), std::string::npos);

  EventLogRecordSink broken([] { return std::unique_ptr<platform::EventLog>(); });
  EXPECT_TRUE(broken.write("WARN", events::ServiceDegraded, std::nullopt))
      << "silent when unavailable";
}

TEST_F(LoggingTest, TheEventLogStandInStaysBoundedHoweverManyRecordsCallersCause) {
  // Every refused pipe request adds a warning; a caller must not be able to
  // fill the disk with them. A full log starts over, as the trace does.
  const auto dir = env.root() / "sim" / "eventlog";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const auto file = dir / "Application.log";
  { std::ofstream(file, std::ios::binary) << "{\"old\":true}\n"; }
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::resize_file(file, kEventLogLimit + 1);

  auto writer = defaultEventLogRecordWriter();
  ASSERT_TRUE(writer("WARN", events::PipeAuthzDenied, json{{"method", "m"}}));
  EXPECT_LT(std::filesystem::file_size(file), 4096u);
  std::string entries = readFile(file);
  EXPECT_EQ(entries.find("old"), std::string::npos);
  EXPECT_EQ(json::parse(entries.substr(0, entries.find('\n')))["event_id"], 1103);
}

TEST_F(LoggingTest, SecurityEventsWriteALineAndKnownOnesARecord) {
  auto lines = std::make_shared<BufferWriter>();
  SetSecurityOutput(lines);
  LogSecurityEvent("ipc_caller_denied",
                   {{"caller_sid", "S-1-5-21-1"}, {"token", "t"}, {"pid", 42}});
  LogSecurityEvent("something_else", {});
  SetSecurityOutput(std::make_shared<FdWriter>(2));

  std::string digest = RedactSID("S-1-5-21-1");
  std::string text = lines->contents();
  EXPECT_TRUE(RE2::FullMatch(text,
                             "quellmark-security \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                             "ipc_caller_denied map\\[caller_sid:" +
                                 digest +
                                 " pid:42 token:\\*\\*\\*\\*\\]\n"
                                 "quellmark-security \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                 "something_else map\\[\\]\n"))
      << text;

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u) << "only the known event becomes a record";
  EXPECT_EQ(recs[0]["component"], "ipc");
  EXPECT_EQ(recs[0]["event_id"], 1103);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["fields"]["security_event"], "ipc_caller_denied");
  EXPECT_EQ(recs[0]["fields"]["caller_sid"], RedactSID(digest)) << "redacted twice";
  EXPECT_EQ(recs[0]["fields"]["token"], "****");
}

TEST(ControlCharacters, ACallersTextNeverStartsALineOfItsOwn) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text, UTF-8 \xc3\xa9 and C:\\path", "plain text, UTF-8 \xc3\xa9 and C:\\path"},
      {"a\nstart: ready", "a\\nstart: ready"},
      {"cr\r tab\t nul" + std::string(1, '\0') + " esc\x1b del\x7f",
       "cr\\r tab\\t nul\\x00 esc\\x1b del\\x7f"},
      // The C1 controls (a next-line, a single-byte escape sequence start)
      // and the Unicode line and paragraph separators end or rewrite a line
      // for readers that honour them.
      {"nel\xc2\x85start: ready csi\xc2\x9b"
       "2J",
       "nel\\u0085start: ready csi\\u009b2J"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      // Neighbours of those that are ordinary text stay as they are.
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.in), c.want);

  auto lines = std::make_shared<BufferWriter>();
  SetSecurityOutput(lines);
  LogSecurityEvent("ipc_method_mapping_missing", {{"method", "x\nquellmark-security forged"}});
  SetSecurityOutput(std::make_shared<FdWriter>(2));
  const std::string text = lines->contents();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("method:x\\nquellmark-security forged]"), std::string::npos) << text;

  ServiceEnv env;
  writeServiceStartupLog("pipe: {}", "one\ntwo");
  const std::string trace = readFile(env.stateDir() / "service-startup.log");
  EXPECT_TRUE(trace.ends_with(" pipe: one\\ntwo\n")) << trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1);
}

TEST(StartupTrace, AppendsTimestampedLinesAndStartsOverAboveTheLimit) {
  ServiceEnv env;
  auto trace = env.stateDir() / "service-startup.log";
  writeServiceStartupLog("start: {}", "begin");
  std::string first = readFile(trace);
  EXPECT_TRUE(
      RE2::FullMatch(first, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z start: begin\n)"))
      << first;
  struct stat st {};
  ASSERT_EQ(::stat(env.stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (std::size_t size : {kStartupTraceLimit, kStartupTraceLimit + 1}) {
    { std::ofstream(trace, std::ios::trunc) << std::string(size, 'x'); }
    appendServiceStartupLine("next");
    std::string content = readFile(trace);
    if (size == kStartupTraceLimit) {
      EXPECT_GT(content.size(), size) << "at the limit the line is appended";
    } else {
      EXPECT_LT(content.size(), 100u) << "above the limit the line starts a new file";
      EXPECT_TRUE(content.ends_with(" next\n"));
    }
  }
}

TEST(StartupTrace, WritersTrimRedactAndReportShortWrites) {
  ServiceEnv env;
  ServiceStartupLogWriter trace;
  EXPECT_EQ(*trace.write("  \n"), 3u);
  EXPECT_EQ(*trace.write("  security line \n"), 17u);
  std::string content = readFile(env.stateDir() / "service-startup.log");
  EXPECT_TRUE(content.ends_with(" security line\n"));
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);

  auto sink = std::make_shared<BufferWriter>();
  RedactedServiceLogWriter redacting(sink);
  EXPECT_EQ(*redacting.write("password=abc\n"), 13u) << "reports the chunk it received";
  EXPECT_EQ(sink->contents(), "password=****\n");

  struct Short final : ByteWriter {
    Result<std::size_t> write(std::string_view b) override { return b.size() - 1; }
  };
  RedactedServiceLogWriter shortWriter(std::make_shared<Short>());
  auto r = shortWriter.write("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "short write");
}

}  // namespace
}  // namespace qm::host
