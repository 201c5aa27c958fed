#include "cli/query.h"

#include <stdio.h>

#include "base/fail.h"
#include "cli/pending.h"
#include "pkg/installed_db.h"

void list_packages(const std::vector<std::string> &operands) {
  if (operands.size() > 1) fail("usage: quarn ls [-i|-u]");
  std::string selector = operands.empty() ? "" : operands[0];
  bool installed_only = selector == "-i" || selector == "--installed";
  bool not_installed = selector == "-u" || selector == "--not-installed";
  if (!installed_only && !not_installed && !selector.empty() && selector != "--available")
    fail("usage: quarn ls [-i|-u]");
  if (installed_only) {
    for (int i = 0; i < ninstalled; i++) {
      const Package &p = *installed[i];
      printf("%s %s %s%s\n", p.name.c_str(), p.version.c_str(), p.url.c_str(),
             p.is_explicit ? "" : " (dependency)");
    }
    return;
  }
  list_available(not_installed);
}
