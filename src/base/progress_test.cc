// Tests of the progress line's text: what it shows and that it never wraps.
#include "base/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProgressText, ShowsAmountsPercentRateAndTimeLeft) {
  struct Case {
    const char *label;
    uint64_t bytes, total;
    int64_t elapsed_ms;
    int width;
    std::string text;
  } cases[] = {
      {"hello", 5 << 20, 20 << 20, 5000, 80, "hello  5.0 MiB / 20.0 MiB  25%  1.0 MiB/s  0:15 left"},
      {"tiny", 512, 1024, 1000, 80, "tiny  512 B / 1.0 KiB  50%  512 B/s  0:01 left"},
      // Nothing yet: no rate, no estimate.
      {"idle", 0, 1024, 300, 80, "idle  0 B / 1.0 KiB  0%  0 B/s  --:-- left"},
      // Unknown total: bytes and rate only.
      {"index.json", 3 << 20, 0, 1000, 80, "index.json  3.0 MiB  3.0 MiB/s"},
      {"slow", 1 << 20, 4ull << 30, 1000, 80, "slow  1.0 MiB / 4.0 GiB  0%  1.0 MiB/s  1:08:15 left"},
      // Complete, and past an announced total that was wrong: never over 100%.
      {"done", 1024, 1024, 1000, 80, "done  1.0 KiB / 1.0 KiB  100%  1.0 KiB/s"},
      {"more", 1536, 1024, 1000, 80, "more  1.5 KiB / 1.0 KiB  100%  1.5 KiB/s"},
      // The name gives way on a narrow terminal.
      {"a-very-long-package-name", 5 << 20, 20 << 20, 5000, 60,
       "a-very-lo...  5.0 MiB / 20.0 MiB  25%  1.0 MiB/s  0:15 left"},
  };
  for (const Case &c : cases) {
    std::string text = progress_text(c.label, c.bytes, c.total, c.elapsed_ms, c.width);
    EXPECT_EQ(text, c.text) << c.label;
    EXPECT_LT(text.size(), static_cast<size_t>(c.width)) << c.label;
  }
}

TEST(ProgressText, NeverWiderThanTheTerminal) {
  for (int width : {1, 2, 10, 20, 40}) {
    std::string text = progress_text("name", 5 << 20, 20 << 20, 5000, width);
    EXPECT_LT(text.size(), static_cast<size_t>(width > 1 ? width : 2)) << width;
  }
}

}  // namespace
