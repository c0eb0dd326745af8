/*
 * Carries XDR items over a connected socket, with writes gathered in a buffer and reads taken
 * straight from the socket. Creation ties a private record and the operation table to the stream,
 * and the XDR library then calls in through that table. Encoded bytes leave when the buffer fills,
 * on a flush or on destroy, so a writer that waits for an answer must flush first.
 */
#include "toolkit/transport/ntxdr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>

#include "toolkit/transport/socket_layer.h"

namespace {

ntxdr_private* private_of(XDR* stream) { return static_cast<ntxdr_private*>(stream->x_private); }

// Sends the whole buffer, following partial sends. On a failure the bytes that did go
// out are dropped from the front, so the buffer still holds exactly what is unsent.
bool send_buffer(ntxdr_private* p) {
  int32_t sent = 0;
  while (sent < p->buffered) {
    ssize_t n = send(p->socket, p->buffer + sent, static_cast<size_t>(p->buffered - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The unsent tail moves to the front, so a retry neither repeats nor skips bytes: with 8192
      // buffered and 3000 sent, 5192 remain. The ranges may overlap, hence memmove.
      std::memmove(p->buffer, p->buffer + sent, static_cast<size_t>(p->buffered - sent));
      p->buffered -= sent;
      return false;
    }
    sent += static_cast<int32_t>(n);
  }
  p->buffered = 0;
  return true;
}

// Copies in pieces that fit the free room. With 8000 bytes buffered and 500 to add, 192 fill the
// buffer, 8192 are sent, and the other 308 start the next one. False may come after part of the
// data was taken in, so repeating the whole item could duplicate bytes.
bool buffered_write(XDR* stream, const char* data, u_int n) {
  ntxdr_private* p = private_of(stream);
  while (n > 0) {
    // A buffer left full by a failed send goes out before anything is added.
    if (p->buffered == kNtxdrBufferBytes && !send_buffer(p)) return false;
    u_int room = static_cast<u_int>(kNtxdrBufferBytes - p->buffered);
    u_int take = n < room ? n : room;
    std::memcpy(p->buffer + p->buffered, data, take);
    p->buffered += static_cast<int32_t>(take);
    data += take;
    n -= take;
    if (p->buffered == kNtxdrBufferBytes && !send_buffer(p)) return false;
  }
  return true;
}

// Loops because a stream socket may return less than asked. A peer that closes midway gives false,
// and the bytes already read are gone from the socket.
bool exact_receive(XDR* stream, char* out, u_int n) {
  ntxdr_private* p = private_of(stream);
  while (n > 0) {
    ssize_t got = recv(p->socket, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<u_int>(got);
  }
  return true;
}

bool_t ntxdr_getlong(XDR* stream, long* value) {
  uint32_t net = 0;
  if (!exact_receive(stream, reinterpret_cast<char*>(&net), sizeof net)) return FALSE;
  *value = static_cast<long>(static_cast<int32_t>(ntohl(net)));
  return TRUE;
}

bool_t ntxdr_putlong(XDR* stream, const long* value) {
  // Only the low 32 bits travel, in network order; ntxdr_getlong extends the sign again, so -1
  // goes out as FFFFFFFF and comes back as -1.
  uint32_t net = htonl(static_cast<uint32_t>(*value));
  return buffered_write(stream, reinterpret_cast<const char*>(&net), sizeof net) ? TRUE : FALSE;
}

bool_t ntxdr_getbytes(XDR* stream, char* out, u_int n) { return exact_receive(stream, out, n) ? TRUE : FALSE; }

bool_t ntxdr_putbytes(XDR* stream, const char* data, u_int n) {
  return buffered_write(stream, data, n) ? TRUE : FALSE;
}

u_int ntxdr_getpostn(XDR*) { return 0; }
bool_t ntxdr_setpostn(XDR*, u_int) { return FALSE; }
// A null answer makes the XDR routines fall back to the item by item calls.
int32_t* ntxdr_inline(XDR*, u_int) { return nullptr; }
bool_t ntxdr_control(XDR*, int, void*) { return FALSE; }

// The last flush is a best effort, as its result has nowhere to go. Clearing x_private makes a
// second destroy harmless.
void ntxdr_destroy(XDR* stream) {
  if (stream->x_private == nullptr) return;
  ntxdr_flush_cache_buffer(stream);
  delete private_of(stream);
  stream->x_private = nullptr;
}

const XDR::xdr_ops kNtxdrOps = {ntxdr_getlong, ntxdr_putlong,  ntxdr_getbytes, ntxdr_putbytes, ntxdr_getpostn,
                           ntxdr_setpostn, ntxdr_inline, ntxdr_destroy,  ntxdr_control};

}  // namespace

bool ntxdr_create(XDR* stream, int socket, xdr_op operation) {
  if (stream == nullptr) return false;
  ignore_broken_pipe_signal();
  auto* p = new (std::nothrow) ntxdr_private;
  if (p == nullptr) return false;
  p->socket = socket;
  // The record is allocated without initial values, so the count must be set before the first
  // write.
  p->buffered = 0;
  stream->x_op = operation;
  stream->x_ops = &kNtxdrOps;
  stream->x_public = nullptr;
  stream->x_private = p;
  stream->x_base = nullptr;
  stream->x_handy = 0;
  return true;
}

bool ntxdr_flush_cache_buffer(XDR* stream) {
  if (stream == nullptr || stream->x_private == nullptr) return false;
  ntxdr_private* p = private_of(stream);
  return p->buffered == 0 || send_buffer(p);
}

bool_t xdr_int_nointr(XDR* stream, int* value) { return xdr_int(stream, value); }
