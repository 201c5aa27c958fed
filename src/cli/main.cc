#include <malloc.h>

#include "cli/driver.h"

int main(int argc, char **argv) {
  // Reading a full installed database and index makes hundreds of thousands
  // of small allocations, on several threads. Growing each heap a few pages
  // at a time costs a system call per step, and every step stops the other
  // threads' page faults: grow in large steps instead. Untouched pages cost
  // nothing.
  mallopt(M_TOP_PAD, 64 << 20);
  return quarn_main(argc, argv);
}
