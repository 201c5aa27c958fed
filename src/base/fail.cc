#include "base/fail.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

std::string last_failure;
const char *program_name = "quarn";

void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string message;
  if (n < 0) {
    message = "failure";
  } else if (static_cast<size_t>(n) < sizeof small) {
    message.assign(small, n);
  } else {
    message.resize(n + 1);
    vsnprintf(message.data(), message.size(), format, again);
    message.resize(n);
  }
  va_end(again);
  last_failure = message;

  std::string line = std::string(program_name) + ": " + message + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  throw Failure{};
}
