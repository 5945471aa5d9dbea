// Pieces of a transfer collected into large blocks: the file gets every byte
// in order, with few writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/transfer/block_writer.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

// Write calls this process has made so far (/proc/self/io).
long long write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

TEST(BlockWriterTest, EveryByteInOrderWithFewWrites) {
  test::TempDir tmp;
  const auto file = tmp / "out.bin";
  std::string expected;
  // libcurl's pieces (16 KiB and odd sizes), then one piece larger than a block.
  std::vector<std::string> pieces;
  for (int i = 0; i < 256; ++i) pieces.emplace_back(i % 7 == 0 ? 1000 + i : 16384, static_cast<char>('a' + i % 26));
  pieces.emplace_back(BlockWriter::BLOCK_SIZE + 5, 'Z');
  pieces.emplace_back(10, 'e');
  for (const auto& p : pieces) expected += p;

  // In a child of its own, so that no other thread's writes are counted.
  auto r = test::run_forked([&] {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 2;
    BlockWriter writer(fd);
    const long long before = write_calls();
    for (const auto& p : pieces)
      if (!writer.append(p)) return 3;
    if (!writer.flush()) return 4;
    const long long calls = write_calls() - before;
    ::close(fd);
    std::printf("%lld", calls);
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::TempDir::read(file), expected);
  const long long calls = std::stoll(r.out);
  EXPECT_GE(calls, 1);
  // About 4 MiB of small pieces and one large one: about one write per block
  // (the 257 pieces written one by one would be 257 writes). The kernel may cut
  // a write to a file short on a loaded machine, and write_all then goes on
  // with the rest, so the bound leaves room for a few of those.
  EXPECT_LE(static_cast<std::size_t>(calls), 2 * (expected.size() / BlockWriter::BLOCK_SIZE + 2));

  // A failed write is reported and sticks.
  BlockWriter broken(-1);
  EXPECT_TRUE(broken.append("small"));
  EXPECT_FALSE(broken.flush());
  EXPECT_TRUE(broken.failed());
  EXPECT_FALSE(broken.append("more"));
}

}  // namespace
}  // namespace qvt
