/*
 * Refuses each transaction by failing with a fixed message.
 */
#include "cli/pending.h"

#include "base/fail.h"

void transact() { fail("transactions are not available yet"); }
