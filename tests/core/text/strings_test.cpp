#include "core/text/strings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace qvt {
namespace {

TEST(Strings, TrimTakesTheGivenCharacters) {
  struct Case { std::string text; std::string_view chars; std::string expected; };
  const Case cases[] = {
      {"  a b \t\r\n", ASCII_WHITESPACE, "a b"},
      {"\f\va\v\f", ASCII_WHITESPACE, "a"},
      {"\f a \v", BLANKS_AND_LINE_ENDS, "\f a \v"},
      {" \t\r\n", BLANKS_AND_LINE_ENDS, ""},
      {"", ASCII_WHITESPACE, ""},
      {"\"'1.8'\" ", " \"'", "1.8"},
      {"/a/b//", "/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.chars), c.expected) << '[' << c.text << ']';
  EXPECT_EQ(trim_right("  a b \n\v"), "  a b");
  EXPECT_EQ(trim_right("http://h///", "/"), "http://h");
  EXPECT_EQ(trim_right(" \t"), "");
}

TEST(Strings, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(to_lower_ascii("HTTP/1.1 ÀÉ Привет"), "http/1.1 ÀÉ Привет");
  EXPECT_EQ(to_upper_ascii("ftp-é-z"), "FTP-é-Z");
  EXPECT_EQ(to_lower_ascii("@[`{"), "@[`{");
}

TEST(Strings, JoinAndSplit) {
  const std::vector<std::string> words = {"a", "", "b"};
  EXPECT_EQ(join(words, ", "), "a, , b");
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::span(words).first(1), "/"), "a");

  struct Case { std::string text; std::vector<std::string> all; std::vector<std::string> nonempty; };
  const Case cases[] = {
      {"a/b", {"a", "b"}, {"a", "b"}},
      {"/a//b/", {"", "a", "", "b", ""}, {"a", "b"}},
      {"", {""}, {}},
      {"abc", {"abc"}, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, '/'), c.all) << c.text;
    EXPECT_EQ(split_nonempty(c.text, '/'), c.nonempty) << c.text;
    EXPECT_EQ(join(split(c.text, '/'), "/"), c.text) << "split and join are inverse";
  }
}

TEST(Strings, SplitWordsAtRunsOfWhiteSpace) {
  EXPECT_EQ(split_words(" a \t b\r\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_words(" \t ").empty());
  EXPECT_EQ(split_words("одно"), std::vector<std::string>{"одно"});
}

TEST(Strings, Utf8LossyDropsOrReplacesBrokenBytes) {
  const std::string R(UTF8_REPLACEMENT_CHARACTER);
  struct Case { std::string bytes; std::string dropped; std::string replaced; };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"Привет €𝄞", "Привет €𝄞", "Привет €𝄞"},
      {"a\xFF" "b", "ab", "a" + R + "b"},
      {"\xD0", "", R},                                      // cut in the middle of a character
      {"x\xE2\x82", "x", "x" + R + R},                      // three-byte form cut short
      {"\xC0\x80", "", R + R},                              // overlong NUL
      {"\xE0\x80\xAF", "", R + R + R},                      // overlong slash
      {"\xED\xA0\x80", "", R + R + R},                      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "", R + R + R + R},              // above U+10FFFF
      {"\xF5\x80", "", R + R},                              // no such lead byte
      {"\x80\xD0\x9F", "\xD0\x9F", R + "\xD0\x9F"},         // stray continuation, then П
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.dropped) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes, UTF8_REPLACEMENT_CHARACTER), c.replaced) << testing::PrintToString(c.bytes);
    // The first broken byte is where the replaced text first differs.
    const auto offset = utf8_invalid_offset(c.bytes);
    if (c.dropped == c.bytes) {
      EXPECT_FALSE(offset) << testing::PrintToString(c.bytes);
    } else {
      ASSERT_TRUE(offset) << testing::PrintToString(c.bytes);
      EXPECT_EQ(c.replaced.substr(*offset, R.size()), R) << testing::PrintToString(c.bytes);
      EXPECT_EQ(c.bytes.substr(0, *offset), c.replaced.substr(0, *offset));
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.replaced) << testing::PrintToString(c.bytes);
  }
}

// A socket pair with a small send buffer: writes of a large buffer come back
// short, and a signal with a handler that does not restart interrupts them.
TEST(Strings, WriteAllResumesShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};
  ::sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: a blocked write returns short or with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);

  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

  std::string received;
  const pthread_t writer_thread = ::pthread_self();
  std::thread reader([&] {
    char buf[1500];
    int reads = 0;
    while (received.size() < data.size()) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
      // Now and then, while the writer is blocked on a full buffer, interrupt it.
      if (++reads % 64 == 0) ::pthread_kill(writer_thread, SIGUSR1);
    }
  });
  const bool ok = write_all(fds[0], data);
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";

  // A write that fails is reported with its errno.
  errno = 0;
  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qvt
