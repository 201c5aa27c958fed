/*
 * Gets the user's consent to a plan, leaving through fail() when it is refused.
 */
#include "cli/confirm.h"

#include <stdio.h>
#include <unistd.h>

#include "base/fail.h"
#include "cli/driver.h"

void confirm_plan() {
  if (yes) return;
  if (!isatty(STDIN_FILENO)) fail("noninteractive operation requires --yes");
  fputs("Apply this plan? [y/N] ", stderr);
  char answer[32];
  // Only the first character counts: "yep" passes, " y" cancels.
  if (!fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y'))
    fail("cancelled");
}
