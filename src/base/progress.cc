/*
 * Draws a single self-replacing status line on standard error. ProgressLine::update() throttles
 * itself by the monotonic clock, has progress_text() lay out label and numbers for the current
 * terminal width, and writes the result between control codes. Whether a line is on the screen is
 * held in line_drawn, outside the objects, so that erase_progress() can clear it without knowing
 * which object drew it.
 */
#include "base/progress.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/escape.h"

namespace {

// The line on the screen, if any; only the main thread draws.
bool line_drawn = false;

constexpr int64_t redraw_every_ms = 200;

void write_all(const std::string &text) {
  size_t done = 0;
  // write() may take just part of the text, so the loop goes on from the first unsent byte.
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a progress line is not worth a failure
    done += static_cast<size_t>(n);
  }
}

std::string amount(double bytes) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at TiB, the last entry of the table. 5242880 is divided twice and prints as "5.0 MiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    unit++;
  }
  char text[32];
  if (unit == 0)
    snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
  else
    snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string duration(uint64_t seconds) {
  char text[32];
  // From 100 hours up no estimate is shown; below that, 4095 seconds print as "1:08:15".
  if (seconds >= 360000) return "--:--";
  if (seconds >= 3600)
    snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
             static_cast<unsigned long long>(seconds / 60 % 60),
             static_cast<unsigned long long>(seconds % 60));
  else
    snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
             static_cast<unsigned long long>(seconds % 60));
  return text;
}

int terminal_width() {
  winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string progress_text(const std::string &label, uint64_t bytes, uint64_t total,
                          int64_t elapsed_ms, int width) {
  double rate = elapsed_ms > 0 ? static_cast<double>(bytes) * 1000.0 / static_cast<double>(elapsed_ms) : 0;
  std::string numbers = amount(static_cast<double>(bytes));
  if (total > 0) {
    uint64_t shown = bytes > total ? total : bytes;
    numbers += " / " + amount(static_cast<double>(total));
    numbers += "  " + std::to_string(static_cast<unsigned>(shown * 100 / total)) + "%";
  }
  numbers += "  " + amount(rate) + "/s";
  if (total > 0) {
    // The guard keeps a zero rate out of the division, whose result must be finite to be converted
    // to an integer.
    if (rate >= 1 && bytes < total)
      numbers += "  " + duration(static_cast<uint64_t>(static_cast<double>(total - bytes) / rate)) + " left";
    else if (bytes < total)
      numbers += "  --:-- left";
  }
  // The name gives way first: the line must never wrap, or the next redraw
  // would start on a line of its own.
  int room = width - 1 - static_cast<int>(numbers.size()) - 2;
  std::string name = label;
  // Two spaces and one free column are already taken off room: width 60 with 45 characters of
  // numbers leaves 12, so a longer name keeps 9 characters plus "...". Below 4 the name is dropped
  // and the numbers are cut if they need it.
  if (room < 4) return numbers.size() < static_cast<size_t>(width) ? numbers : numbers.substr(0, width - 1);
  if (static_cast<int>(name.size()) > room) name = name.substr(0, room - 3) + "...";
  return name + "  " + numbers;
}

ProgressLine::ProgressLine(std::string label, uint64_t total)
    : label_(visible(label, true)), total_(total), started_(monotonic_ms()),
      enabled_(isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() { erase(); }

void ProgressLine::update(uint64_t bytes) {
  if (!enabled_) return;
  int64_t now = monotonic_ms();
  if (now - started_ < redraw_every_ms || now - drawn_at_ < redraw_every_ms) return;
  drawn_at_ = now;
  write_all("\r" + progress_text(label_, bytes, total_, now - started_, terminal_width()) + "\033[K");
  line_drawn = true;
}

void ProgressLine::erase() {
  // drawn_at_ is 0 while this object has nothing drawn, so such an object leaves another's line
  // alone. The reset makes the destructor's call after an explicit erase() do nothing.
  if (drawn_at_ != 0) erase_progress();
  drawn_at_ = 0;
}

void erase_progress() {
  if (!line_drawn) return;
  line_drawn = false;
  write_all("\r\033[K");
}
