// Statuses of the bootstrap and of the application framework it stands on (event bus,
// registries, service manager, logging configuration, installer queries): 0 is success,
// every other value names one failure. One table for the whole area; a piece answers these
// values and nothing else.
#pragma once

#include <cstdint>

using platform_status = int32_t;

constexpr platform_status E_OK = 0;
constexpr platform_status E_ERROR = 1;
constexpr platform_status E_INTERNAL_ERROR = 2;
// A wait cut short, or a step refused, because the process is ending (an end signal came).
constexpr platform_status E_INTERRUPTED = 4;
constexpr platform_status E_NOT_IMPLEMENTED = 32;
constexpr platform_status E_NOT_INITIALIZED = 33;
constexpr platform_status E_INVALID_ARG = 35;
constexpr platform_status E_INVALID_SIZE = 37;
constexpr platform_status E_NOT_FOUND = 43;
constexpr platform_status E_INIT_FAILED = 44;
constexpr platform_status E_NO_MEMORY = 112;
constexpr platform_status E_MODULE_NOT_FOUND = 156;
constexpr platform_status E_NO_CHANGE = 161;
constexpr platform_status E_IN_PROGRESS = 162;
constexpr platform_status E_TRY_AGAIN = 165;
constexpr platform_status E_IO_FAILURE = 225;
constexpr platform_status E_STREAM_CLOSED = 234;
constexpr platform_status E_BAD_STREAM_STATE = 236;
constexpr platform_status E_NOT_FILE = 256;
constexpr platform_status E_ALREADY_EXISTS = 261;
constexpr platform_status E_PARSE_ERROR = 432;
