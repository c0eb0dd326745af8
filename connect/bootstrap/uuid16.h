// 16-byte ids (interface, service, application, product and installer ids): the bytes of
// an RFC 4122 UUID in network order, the first byte first. The zero id means "not given".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "connect/bootstrap/platform_status.h"

using uuid16 = std::array<uint8_t, 16>;

// Reads the 36-character text form (8-4-4-4-12 hexadecimal digits of either case, dashes
// at characters 9, 14, 19 and 24, no braces) from the first 36 of the available bytes.
// E_INVALID_SIZE when fewer than 36 bytes are available, E_INVALID_ARG when they are not
// in that form; out is left unchanged on failure.
platform_status uuid_from_text(const char* text, size_t available, uuid16& out);
// The 36-character text form in upper case, without braces.
std::string uuid_to_text(const uuid16& id);
bool uuid_is_zero(const uuid16& id);
