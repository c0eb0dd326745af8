// The ntxdr stream: an XDR stream written and read directly over a connected TCP socket,
// with an 8192-byte write buffer. Used to prod a peer through its prod port with one int.
#pragma once

#include <cstdint>
#include <rpc/rpc.h>

constexpr int kNtxdrBufferBytes = 8192;

struct ntxdr_private {
  int socket;        // not owned: the creator closes it
  int32_t buffered;  // bytes waiting in the buffer
  char buffer[kNtxdrBufferBytes];
};

// Fills the stream for encoding or decoding over the socket. False when out of memory.
bool ntxdr_create(XDR* stream, int socket, xdr_op operation);
// Sends the buffered bytes; true (and nothing left buffered) when all were sent.
bool ntxdr_flush_cache_buffer(XDR* stream);
// The library's XDR int routine.
bool_t xdr_int_nointr(XDR* stream, int* value);
