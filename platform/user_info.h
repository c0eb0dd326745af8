// Facts about the user and the machine that the host connection asks the runtime for:
// the current user's name, the local host name, the user's local application-data
// folder and the text helpers around them. Narrow texts are UTF-8; every text is
// bounded and cut only between UTF-8 sequences.
#pragma once

#include <cstddef>
#include <string>

// The local host name cut at its first "." into out (size bytes, always terminated when
// size > 0). False when the name cannot be read or is empty ("" is stored then).
bool get_local_host_name(char* out, size_t size);

// The current user's login name, upper-cased (ASCII letters; other bytes as they are),
// at most max_bytes bytes. From the user database, else $USER, else $LOGNAME; "" when
// none names the user.
std::string get_user_name_upper(size_t max_bytes);

// A copy of text with the ASCII letters upper-cased; bytes of UTF-8 sequences unchanged,
// so a valid UTF-8 text stays valid. At most max_bytes bytes, cut between sequences.
std::string to_upper_case(const char* text, size_t max_bytes);

// The value of an environment variable cut at max_bytes bytes (between UTF-8 sequences);
// false when it is not set.
bool bounded_getenv(const char* name, size_t max_bytes, std::string* out);
