// The monotonic clock that every deadline and rate of quarn is measured on.
#pragma once

#include <stdint.h>

// Monotonic clock in milliseconds.
int64_t monotonic_ms();
