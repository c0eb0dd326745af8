// The ntxdr socket stream over a connected socket pair.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "toolkit/transport/ntxdr.h"

namespace {

// Exercises the ntxdr stream over a Unix socket pair, with the stream on one end and the test
// reading or writing raw bytes on the other. Encoded bytes collect in an 8192-byte buffer and
// reach the peer when it fills, on an explicit flush or when the stream is destroyed. Each test
// declares the pair before the stream, so the stream is destroyed first and its last flush still
// finds an open descriptor.
struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
  // Everything the peer can read right now.
  std::string drain() const {
    std::string data;
    char buf[65536];
    // MSG_DONTWAIT makes an empty queue return -1 instead of blocking, so the loop ends there as
    // well as at end of stream.
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) data.append(buf, static_cast<size_t>(n));
    return data;
  }
};

struct Stream {
  XDR xdr{};
  Stream(int fd, xdr_op op) { ntxdr_create(&xdr, fd, op); }
  ~Stream() { xdr_destroy(&xdr); }
};

}  // namespace

TEST(NtxdrStream, BuffersUntilTheBufferIsFullThenSendsItWhole) {
  SocketPair pair;
  Stream out(pair.ours, XDR_ENCODE);
  std::vector<char> data(8191, 'a');
  ASSERT_TRUE(XDR_PUTBYTES(&out.xdr, data.data(), 8191));
  EXPECT_EQ(pair.drain().size(), 0u) << "8191 bytes stay in the buffer";
  char one = 'b';
  ASSERT_TRUE(XDR_PUTBYTES(&out.xdr, &one, 1));
  const std::string sent = pair.drain();
  EXPECT_EQ(sent.size(), 8192u);
  EXPECT_EQ(sent.back(), 'b');
  EXPECT_TRUE(ntxdr_flush_cache_buffer(&out.xdr));
  EXPECT_EQ(pair.drain().size(), 0u) << "nothing more after an exact fill";
}

TEST(NtxdrStream, AProdIsExactlyOneBigEndianInt) {
  SocketPair pair;
  {
    Stream out(pair.ours, XDR_ENCODE);
    int prod = 0;
    ASSERT_TRUE(xdr_int_nointr(&out.xdr, &prod));
    ASSERT_TRUE(ntxdr_flush_cache_buffer(&out.xdr));
    EXPECT_EQ(pair.drain(), std::string("\x00\x00\x00\x00", 4));
    int value = 0x01020304;
    ASSERT_TRUE(xdr_int_nointr(&out.xdr, &value));
  }
  // Destroying the stream flushes what is left.
  EXPECT_EQ(pair.drain(), std::string("\x01\x02\x03\x04", 4));
}

TEST(NtxdrStream, ReceivesExactCountsAndFailsOnAShortPeer) {
  SocketPair pair;
  Stream in(pair.ours, XDR_DECODE);
  // Big-endian input: FF FF FF FE decodes to -2 and 00 00 01 2C to 300, leaving three bytes for
  // the four-byte read at the end.
  const char wire[] = {'\xFF', '\xFF', '\xFF', '\xFE', 0x00, 0x00, 0x01, 0x2C, 'x', 'y', 'z'};
  ASSERT_EQ(send(pair.peer, wire, sizeof wire, 0), static_cast<ssize_t>(sizeof wire));
  int value = 0;
  ASSERT_TRUE(xdr_int_nointr(&in.xdr, &value));
  EXPECT_EQ(value, -2);
  ASSERT_TRUE(xdr_int_nointr(&in.xdr, &value));
  EXPECT_EQ(value, 300);
  char bytes[4] = {};
  EXPECT_TRUE(XDR_GETBYTES(&in.xdr, bytes, 0));
  close(pair.peer);
  // Keeps the destructor from closing the same descriptor number a second time.
  pair.peer = -1;
  EXPECT_FALSE(XDR_GETBYTES(&in.xdr, bytes, 4)) << "3 bytes then end of stream";
}

// When the socket takes only part of a full buffer, what reaches the peer afterwards is
// still exactly the written bytes in order: nothing repeated, nothing skipped.
TEST(NtxdrStream, PartialSendsKeepTheByteStreamIntact) {
  SocketPair pair;
  int small = 4096;
  setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Non-blocking mode with small socket buffers makes a send stop early or be refused instead of
  // waiting for the peer.
  fcntl(pair.ours, F_SETFL, fcntl(pair.ours, F_GETFL) | O_NONBLOCK);
  Stream out(pair.ours, XDR_ENCODE);

  std::string pattern;
  // The period of 251 does not divide 8192 (remainder 160), so a repeated or skipped buffer shifts
  // the pattern and shows up in the comparison.
  for (int i = 0; i < 300000; ++i) pattern += static_cast<char>(i % 251);
  size_t accepted = 0;
  std::string received;
  bool failed_once = false;
  const size_t chunk = 1000;
  while (accepted < pattern.size() && received.size() < pattern.size()) {
    if (XDR_PUTBYTES(&out.xdr, pattern.data() + accepted, chunk)) {
      accepted += chunk;
    } else {
      failed_once = true;
      // The failed chunk is not counted; write it again once the peer has read.
      received += pair.drain();
      for (int tries = 0; tries < 1000 && !ntxdr_flush_cache_buffer(&out.xdr); ++tries) received += pair.drain();
      // The stream's own copy of the failed chunk may have gone out: continue after it.
      received += pair.drain();
      // Once the flush has succeeded and the peer is drained, the received length is the position
      // in the pattern, however much of the failed chunk was buffered.
      accepted = received.size();
    }
    received += pair.drain();
    // Stopping here keeps each 1000-byte read inside the 300000-byte pattern.
    if (accepted > 200000) break;
  }
  for (int tries = 0; tries < 1000 && !ntxdr_flush_cache_buffer(&out.xdr); ++tries) received += pair.drain();
  received += pair.drain();
  ASSERT_TRUE(failed_once) << "the socket never refused a send; the test saw no partial send";
  ASSERT_GE(received.size(), 8192u);
  EXPECT_EQ(received, pattern.substr(0, received.size()));
}

TEST(NtxdrStream, AClosedPeerFailsTheSendWithoutEndingTheProcess) {
  // With the default action a SIGPIPE would kill the test program, so reaching the checks below
  // proves that the failed send raised none.
  signal(SIGPIPE, SIG_DFL);
  SocketPair pair;
  Stream out(pair.ours, XDR_ENCODE);
  close(pair.peer);
  pair.peer = -1;
  // Exactly one full buffer, so the put itself has to send and can report the failure.
  std::vector<char> data(8192, 'a');
  EXPECT_FALSE(XDR_PUTBYTES(&out.xdr, data.data(), 8192));
  EXPECT_FALSE(ntxdr_flush_cache_buffer(&out.xdr));
}
