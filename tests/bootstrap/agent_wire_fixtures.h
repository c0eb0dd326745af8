// Hand-written envelopes of the agent exchange, field by field, for the envelope, session
// and channel tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Bytes from hexadecimal text; blanks, line ends and "|" (field separators) are skipped.
inline std::vector<uint8_t> hex_bytes(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c == ' ' || c == '\n' || c == '|') continue;
    else throw std::invalid_argument("bad hex fixture");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex fixture");
  return out;
}

// The 48 bytes of ids 3 to 8, and the 48 reserved bytes: all zero.
inline const std::string kZero48 =
    "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000";

// The name-service request: session value 0x0007, envelope id 0x0000000100000002, no
// peers, header data = kind 1 and message 4736, empty body. 158 bytes.
inline std::vector<uint8_t> nms_request_fixture() {
  return hex_bytes(
      "0000009A |"                  // total length 154
      "0000008E |"                  // header length 142 = 130 block + 12 header data field
      "00000000 |"                  // reserved
      "0007 |"                      // session value
      "00000001 00000002 |"         // envelope id
      "00000000 00000000 |" +       // reply-to id
      kZero48 + "|" +               // ids 3 to 8
      kZero48 + "|"                 // reserved
      "00 | 00 | 00 | 00 |"         // class, type, name flag 0, flag
      "FFFFFFFF | FFFFFFFF |"       // no source, no destination peer
      "00000008 00000001 00001280 |"  // header data: kind 1, message 4736
      "00000000 |"                  // body length 0
      "00000000");                  // trailer
}

// The agent's answer with port 1239: session value 0x0009, envelope id 0x77, reply-to
// 0x0000000100000002, kind 3, message 4744, body 4 bytes. 162 bytes.
inline std::vector<uint8_t> nms_port_reply_fixture(const std::string& kind = "00000003",
                                                   const std::string& message = "00001288") {
  return hex_bytes(
      "0000009E |"                  // total length 158
      "0000008E |"                  // header length 142
      "00000000 |"
      "0009 |"
      "00000000 00000077 |"         // envelope id
      "00000001 00000002 |" +       // reply-to id: the request above
      kZero48 + "|" + kZero48 + "|"
      "00 | 00 | 00 | 00 |"
      "FFFFFFFF | FFFFFFFF |"
      "00000008" + kind + message + "|"
      "00000004 000004D7 |"         // body: port 1239
      "00000000");
}

// A control envelope of the connect exchange from the agent: class 1, the given type and
// flag, no peers, no header data, empty body. 150 bytes.
inline std::vector<uint8_t> control_fixture(const std::string& type, const std::string& flag) {
  return hex_bytes(
      "00000092 |"                  // total length 146 = 130 + 0 + 12 + 4
      "00000086 |"                  // header length 134 = 130 + 0 + 4
      "00000000 | 0000 |"
      "00000000 00000005 | 00000000 00000000 |" +
      kZero48 + "|" + kZero48 + "|"
      "01 |" + type + "| 00 |" + flag + "|"
      "FFFFFFFF | FFFFFFFF |"
      "FFFFFFFF |"                  // header data absent
      "00000000 | 00000000");
}
