// Test helpers: capturing what a piece of code writes to a standard stream, and running
// a test body in a fresh child process (for process-wide state that is set once and never
// reset, such as the trace words and the handle key store).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/forked_child.h"

// Redirects a standard stream (1 or 2) into a temporary file until finish().
class stream_capture {
 public:
  explicit stream_capture(int fd) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(fd_);
    if (file_ != nullptr) dup2(fileno(file_), fd_);
  }
  stream_capture(const stream_capture&) = delete;
  stream_capture& operator=(const stream_capture&) = delete;
  ~stream_capture() { finish(); }

  // Restores the stream and returns everything written to it meanwhile.
  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    if (file_ != nullptr) {
      std::rewind(file_);
      char buffer[4096];
      size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// Runs body in a forked child; assertion failures inside it are printed by the child and
// fail the calling test through the child's exit status. A child that has not ended after
// a minute is killed, and the test fails saying so.
template <class Body>
void in_fresh_process(Body body) {
  ForkOptions options;
  options.name = "the fresh process";
  const ChildEnd end = run_child(
      [&body] {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      60000, options);
  ASSERT_TRUE(end.started) << end;
  EXPECT_TRUE(end.exited_with(0)) << "the child process failed: " << end;
}
