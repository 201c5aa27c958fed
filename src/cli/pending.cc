#include "cli/pending.h"

#include "base/fail.h"

void plan_remove(const std::vector<std::string> &) { fail("remove is not available yet"); }
void solve(const std::vector<std::string> &, int) { fail("dependency resolution is not available yet"); }
void substitute_reinstall(const std::vector<std::string> &) { fail("reinstall is not available yet"); }
void transact() { fail("transactions are not available yet"); }
void recover() { fail("recover is not available yet"); }
