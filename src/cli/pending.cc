#include "cli/pending.h"

#include "base/fail.h"

void transact() { fail("transactions are not available yet"); }
void recover() { fail("recover is not available yet"); }
