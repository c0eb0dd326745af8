// The bootstrap answers the platform's statuses; the table lives with the platform.
#pragma once

#include "platform/platform_status.h"
