/*
 * Refuses names that are not installed before examining anything, then walks the installed table
 * in database order. Recorded directories are checked for their type, regular files also for their
 * digest. Each finding goes to standard error and into the report, which is printed before the
 * final failure so that its output is complete either way.
 */
#include "cli/verify.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fail.h"
#include "base/paths.h"
#include "base/sha.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "pkg/installed_db.h"

void verify(const std::vector<std::string> &names) {
  for (const std::string &name : names)
    if (find_installed(name) < 0) fail("package is not installed: %s", name.c_str());
  int differences = 0;
  VerifyReport report;
  for (int i = 0; i < ninstalled; i++) {
    const Package &p = *installed[i];
    // The loop runs over the table, not over the names, so a name given twice is still examined
    // once.
    if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
    for (const PackageFile &f : p.files) {
      std::string file = path(f.path);
      struct stat st;
      // lstat() does not follow links, so a symbolic link in place of a recorded file or directory
      // is "invalid".
      bool present = lstat(file.c_str(), &st) == 0;
      if (!present || (f.directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        fprintf(stderr, "Missing/invalid: %s\n", f.path.c_str());
        report.finding(p, f, present ? "invalid" : "missing");
        differences++;
      } else if (!f.directory && sha_file(file) != f.sha256) {
        fprintf(stderr, "Modified%s: %s\n", f.config ? " config" : "", f.path.c_str());
        report.finding(p, f, "modified");
        // "--ignore-config": an edited configuration file is shown, not counted.
        if (!f.config || !option_given("--ignore-config")) differences++;
      }
      // A new version waiting to be merged is news, not a difference.
      if (f.config && lstat((file + config_companion_suffix).c_str(), &st) == 0) {
        fprintf(stderr, "Unmerged config: %s%s\n", f.path.c_str(), config_companion_suffix);
        report.finding(p, f, "unmerged");
      }
    }
    if (report)
      report.checked(p);
    else
      printf("%s %s checked\n", p.name.c_str(), p.version.c_str());
  }
  report.print(differences);
  if (differences != 0) fail("%d installed file(s) differ", differences);
}
