/*
 * Drives a pending-byte buffer against a real pipe, so that return values and buffer fields can be
 * checked beside the bytes that arrive. The fixture opens the pipe, each test points the buffer's
 * handle at the write end, and drain reads the other end. A write sends bytes from offset onward
 * and takes them off pending. Bad field pairs yield 0 and a closed descriptor yields -1, while the
 * forced write reports both as 0.
 */
#include "toolkit/xdr/pipe_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

class PipeStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  std::string drain(size_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(read(fds_[0], out.data(), n), static_cast<ssize_t>(n));
    return out;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeStream, WritesPendingBytesUpToTheLimitAndResetsWhenEmpty) {
  pipe_stream_buffer b{};
  b.handle = fds_[1];
  std::memcpy(b.data, "xxhello", 7);
  // Offset 2 skips "xx": the limit of 3 sends "hel", leaving offset 5 and pending 2, and the
  // forced write sends "lo".
  b.offset = 2;
  b.pending = 5;
  EXPECT_TRUE(pipe_stream_has_pending(&b));
  EXPECT_EQ(pipe_stream_write_pending(&b, 3), 3);
  EXPECT_EQ(b.offset, 5);
  EXPECT_EQ(b.pending, 2);
  EXPECT_EQ(force_write_buffer(&b), 1);
  EXPECT_EQ(b.offset, 0);
  EXPECT_FALSE(pipe_stream_has_pending(&b));
  EXPECT_EQ(drain(5), "hello");
}

TEST_F(PipeStream, BuffersThatDoNotDescribeTheirOwnBytesAreNotWritten) {
  struct Case {
    int32_t pending, offset, pending_after, offset_after;
  };
  const Case cases[] = {
      {0, 0, 0, 0},  {-4, 3, 0, 3},   {337, 0, 337, 0}, {5, 336, 5, 0},
      {5, -1, 5, 0}, {10, 330, 10, 330},  // the run would end past the buffer
  };
  for (const Case& c : cases) {
    pipe_stream_buffer b{};
    b.handle = fds_[1];
    b.pending = c.pending;
    b.offset = c.offset;
    EXPECT_EQ(pipe_stream_write_pending(&b, 336), 0) << c.pending << "/" << c.offset;
    EXPECT_EQ(b.pending, c.pending_after);
    EXPECT_EQ(b.offset, c.offset_after);
  }
  pipe_stream_buffer bad{};
  bad.handle = fds_[1];
  bad.pending = 10;
  bad.offset = 330;
  EXPECT_EQ(force_write_buffer(&bad), 0);
}

TEST_F(PipeStream, WriteErrorIsReported) {
  close(fds_[1]);
  pipe_stream_buffer b{};
  b.handle = fds_[1];
  // Marks the end as closed so TearDown does not close the descriptor twice.
  fds_[1] = -1;
  b.pending = 1;
  EXPECT_EQ(pipe_stream_write_pending(&b, 336), -1);
  EXPECT_EQ(force_write_buffer(&b), 0);
}

}  // namespace
