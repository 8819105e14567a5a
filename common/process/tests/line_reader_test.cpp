#include "common/process/line_reader.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::process {
namespace {

// A pipe fed by a thread, so streams larger than the pipe's buffer work.
struct Feed {
  UniqueFd readEnd;
  std::jthread writer;
};

Feed feed(std::string data) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Feed f{UniqueFd(fds[0]), {}};
  f.writer = std::jthread([w = UniqueFd(fds[1]), data = std::move(data)] {
    // A reader that closes early must not end the test with SIGPIPE; the
    // signal stays pending on this thread, which then ends.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    std::size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = ::write(w.get(), data.data() + at, data.size() - at);
      if (n <= 0) return;  // the reader closed its end
      at += static_cast<std::size_t>(n);
    }
  });
  return f;
}

// Every line, then "<end>" or "<error: text>".
std::vector<std::string> readAll(LineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto line = r.next();
    if (!line) {
      out.push_back("<error: " + line.error().text() + ">");
      return out;
    }
    if (!*line) {
      out.push_back("<end>");
      return out;
    }
    out.push_back(**line);
  }
}

TEST(LineReaderTest, SplitsLinesAndRemovesTheCarriageReturn) {
  struct Case {
    std::string input;
    std::size_t maxLine;
    std::vector<std::string> want;
  };
  const std::string max(8, 'm');
  const std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"a\nb\r\nc", 8, {"a", "b", "c", "<end>"}},
      {"", 8, {"<end>"}},
      {"\n\r\n", 8, {"", "", "<end>"}},
      {"last\r", 8, {"last", "<end>"}},
      {"a\rb\n", 8, {"a\rb", "<end>"}},  // only a carriage return right before the line feed
      {max + "\r\n" + max, 8, {max, max, "<end>"}},
      {max + "x\nnext\n", 8, {"<error: line too long>"}},
      {max + "x", 8, {"<error: line too long>"}},
      {max + "\rx\n", 8, {"<error: line too long>"}},
      // The largest limit means "no limit"; its slack must not wrap around.
      {"a\nb\r\nc", kNoLimit, {"a", "b", "c", "<end>"}},
      {"", kNoLimit, {"<end>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Feed f = feed(c.input);
    LineReader r(std::move(f.readEnd), c.maxLine);
    EXPECT_EQ(readAll(r), c.want);
    // The end, or the failure, is final.
    EXPECT_EQ(readAll(r).back(), c.want.back());
  }
}

TEST(LineReaderTest, LongLinesAcrossReadsAndTheRestDiscarded) {
  // 1 MiB lines, as an engine's log may carry, spanning many reads.
  const std::size_t mib = std::size_t{1} << 20;
  const std::string big(mib, 'x');
  Feed f = feed(big + "\r\n" + big + "y\n" + std::string(4 * mib, 'z') + "\n");
  LineReader r(std::move(f.readEnd), mib);
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(**first == big);
  auto second = r.next();
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), lineTooLong()));
  // Past the failure the writer must still be able to finish.
  EXPECT_TRUE(r.discardRest());
  f.writer.join();

  // The first line only, the rest dropped.
  Feed g = feed("READY\nwarning: something\nmore\n");
  LineReader first2(std::move(g.readEnd));
  auto line = first2.next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "READY");
  EXPECT_TRUE(first2.discardRest());
  EXPECT_EQ(readAll(first2), std::vector<std::string>{"<end>"});

  // A closed reader is at its end, and the writer sees the pipe closed.
  Feed h = feed(std::string(8 * mib, 'q'));
  LineReader closed(std::move(h.readEnd));
  closed.close();
  EXPECT_EQ(readAll(closed), std::vector<std::string>{"<end>"});
  h.writer.join();

  // A reader of nothing is at its end.
  LineReader none{UniqueFd()};
  EXPECT_EQ(readAll(none), std::vector<std::string>{"<end>"});
}

}  // namespace
}  // namespace qm::process
