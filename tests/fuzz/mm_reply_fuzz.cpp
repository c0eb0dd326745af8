// Peer bytes into the message-module reply and request coders (a peek list included),
// decoded into heap records of exactly their size, then freed. Byte 0 picks the record
// and the address mode; the rest is the reply as a module would send it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/net_mode.h"
#include "toolkit/session/mm_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_setup();
  set_ipv6_mode((data[0] & 0x10) ? 0 : kIpv4OnlyMode);
  switch (data[0] & 0x3) {
    case 0:
    case 1: {
      auto* reply = static_cast<mm_reply*>(std::calloc(1, sizeof(mm_reply)));
      fuzz_decode_and_free(data + 1, size - 1, [&](XDR* x) { return xdr_mm_reply(x, reply); });
      std::free(reply);
      break;
    }
    case 2: {
      auto* list = static_cast<mm_request_list*>(std::calloc(1, sizeof(mm_request_list)));
      fuzz_decode_and_free(data + 1, size - 1, [&](XDR* x) { return xdr_mm_request_list(x, list); });
      std::free(list);
      break;
    }
    default: {
      auto* request = static_cast<mm_request*>(std::calloc(1, sizeof(mm_request)));
      fuzz_decode_and_free(data + 1, size - 1, [&](XDR* x) { return xdr_mm_request(x, request); });
      std::free(request);
      break;
    }
  }
  set_ipv6_mode(kIpv4OnlyMode);
  return 0;
}
