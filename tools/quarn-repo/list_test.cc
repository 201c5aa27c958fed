// Tests of the text that "list" prints.
#include "list.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "tool_test_support.h"

namespace repo_tool {

namespace {

using namespace tool_test;

TEST(UtcTime, IsTheCalendarTimeInUtc) {
  EXPECT_EQ(utc_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_time(1800000000), "2027-01-15T08:00:00Z");
  // The last second of year 9999 is still a date; one second later tm_year is 8100, past the limit
  // of 8099, and the number is printed instead.
  EXPECT_EQ(utc_time(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(utc_time(253402300800), "253402300800");
  // Here the year does not fit an int, so this takes the gmtime_r failure path.
  EXPECT_EQ(utc_time(INT64_MAX), "9223372036854775807");
}

TEST(Listing, NamesTheGenerationThenEveryEntry) {
  Generation g;
  ASSERT_TRUE(succeeds([&] {
    g = parse_index(index_json("demo", 12, {{"libgreet", "1.0.0-r1", 'a', 4096, ""},
                                            {"hello", "1.1.0-r1", 'b', 2048, ""}},
                               1800000000, 1802592000));
  }));
  EXPECT_EQ(listing(g),
            "generation=12 id=demo created=2027-01-15T08:00:00Z expires=2027-02-14T08:00:00Z\n"
            "libgreet 1.0.0-r1 4096 " + digest('a') + "\n"
            "hello 1.1.0-r1 2048 " + digest('b') + "\n");
  // Without entries the heading line remains, with its line end.
  g.entries.clear();
  EXPECT_EQ(listing(g), "generation=12 id=demo created=2027-01-15T08:00:00Z expires=2027-02-14T08:00:00Z\n");
}

}  // namespace

}  // namespace repo_tool
