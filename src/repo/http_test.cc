// Tests of the HTTP client: address splitting, the response header rules, and
// the destination file, which the command line can only reach through a name
// it has just deleted. The rest of the network side (the exact request,
// truncated answers, the deadline) is exercised through the binary against
// real and scripted servers in tests/cli/test_http.py.
#include "repo/http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "repo/repo_test_support.h"

namespace {

using namespace std::string_view_literals;
using base_test::file_content;
using base_test::put_file;
using repo_test::fails_with;
using repo_test::OneShotServer;
using repo_test::succeeds;
using repo_test::TempDir;

// The text with control and non-ASCII bytes written as \xNN, for messages.
std::string shown(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte such as 0xff would be negative, fail the range test below for
    // the wrong reason and give digits a negative index; as unsigned char it is 255.
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      // The high half comes first, so CR, 0x0d, gives digits[0] and digits[13] and appears as
      // \x0d. A backslash in the text is printed as it stands, which is enough for a failure
      // message but does not let the original be rebuilt.
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

// The table compares all four parts for each address, so a change to one split, say where the host
// ends, also shows what it does to the Host field and the path.
TEST(HttpAddress, SplitsAcceptedAddresses) {
  struct Case {
    std::string url;
    std::string authority, host, port, path;
  };
  // The longest authority http_address takes: it refuses a size above 255.
  const std::string host255(255, 'a');
  // The limit covers the port as well: 250 characters and ":8080" make exactly 255.
  const std::string host250(250, 'b');
  const Case cases[] = {
      {"http://example.org", "example.org", "example.org", "80", "/"},
      {"http://example.org/", "example.org", "example.org", "80", "/"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1", "8080", "/"},
      {"http://127.0.0.1:8080/repo/current.json", "127.0.0.1:8080", "127.0.0.1", "8080",
       "/repo/current.json"},
      {"http://h:1/", "h:1", "h", "1", "/"},
      {"http://h:65535/x", "h:65535", "h", "65535", "/x"},
      // Resolution gets the plain number; the Host field keeps the text as written.
      {"http://h:00080/x", "h:00080", "h", "80", "/x"},
      {"http://h:065535/", "h:065535", "h", "65535", "/"},
      {"http://Mixed.Case:80/", "Mixed.Case:80", "Mixed.Case", "80", "/"},
      // Query and fragment are part of the path and are sent unchanged.
      {"http://h/a/b?c=d&e=f#frag", "h", "h", "80", "/a/b?c=d&e=f#frag"},
      {"http://h/?", "h", "h", "80", "/?"},
      // Only the authority is checked for "@", brackets and backslashes.
      {"http://h/u@v[w]x\\y%20!~", "h", "h", "80", "/u@v[w]x\\y%20!~"},
      {"http://h//double//", "h", "h", "80", "//double//"},
      {"http://" + host255, host255, host255, "80", "/"},
      {"http://" + host250 + ":8080/p", host250 + ":8080", host250, "8080", "/p"},
  };
  for (const Case &c : cases) {
    HttpAddress a;
    // A refused address leaves a without its parts, so the test ends here instead of comparing
    // them.
    ASSERT_TRUE(succeeds([&] { a = http_address(c.url); })) << c.url;
    EXPECT_EQ(a.authority, c.authority) << c.url;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.path, c.path) << c.url;
  }
}

TEST(HttpAddress, RefusesWithTheFirstProblem) {
  struct Case {
    std::string url;
    std::string message;
  };
  // One character past the limit. The case with 252 characters and ":8080" reaches 257, though its
  // host alone would fit.
  const std::string host256(256, 'a');
  // The port begins after the first colon, so "user:pass@h:80" offers "pass@h:80" as its port and
  // "[::1]:8080" offers ":1]:8080"; both fail as numbers before the authority's characters are
  // looked at. The last address holds a NUL and so gives its length, 12, since a plain literal
  // would end at "a".
  const Case cases[] = {
      // The authority's length comes first.
      {"http://", "invalid HTTP URL"},
      {"http:///x", "invalid HTTP URL"},
      {"http://" + host256, "invalid HTTP URL"},
      {"http://" + host256 + "/x", "invalid HTTP URL"},
      {"http://" + std::string(252, 'a') + ":8080/", "invalid HTTP URL"},
      {"http://" + host256 + ":0/", "invalid HTTP URL"},
      // Then the port.
      {"http://h:0/", "invalid HTTP port"},
      {"http://h:00/", "invalid HTTP port"},
      {"http://h:65536/", "invalid HTTP port"},
      {"http://h:99999999999999999999/", "invalid HTTP port"},
      {"http://h:18446744073709551697/", "invalid HTTP port"},  // 81 modulo 2^64
      {"http://h:", "invalid HTTP port"},
      {"http://h:/x", "invalid HTTP port"},
      {"http://h:80a/", "invalid HTTP port"},
      {"http://h:80x", "invalid HTTP port"},
      {"http://h:a80/", "invalid HTTP port"},
      {"http://h:-1/", "invalid HTTP port"},
      {"http://h:80:81/", "invalid HTTP port"},
      {"http://:/", "invalid HTTP port"},
      // The port is checked before the characters of the authority.
      {"http://u@h:x/", "invalid HTTP port"},
      {"http://[::1]:8080/", "invalid HTTP port"},
      {"http://h:8 0/", "invalid HTTP port"},
      // Then the authority's characters.
      {"http://user@h/", "invalid HTTP authority"},
      {"http://user:pass@h:80/", "invalid HTTP port"},
      {"http://user@h:80/", "invalid HTTP authority"},
      {"http://[fe80]/", "invalid HTTP authority"},
      {"http://h]/", "invalid HTTP authority"},
      {"http://h\\x/", "invalid HTTP authority"},
      {"http://h x/", "invalid HTTP authority"},
      {"http://h\tx/", "invalid HTTP authority"},
      {"http://h\r\nx/", "invalid HTTP authority"},
      {"http://h\n/", "invalid HTTP authority"},
      {"http://h@/a b", "invalid HTTP authority"},
      // Then the path: printable ASCII from "!" to "~" only.
      {"http://h/a b", "invalid HTTP path"},
      {"http://h/a\tb", "invalid HTTP path"},
      {"http://h/a\r\nHost: x", "invalid HTTP path"},
      {"http://h/\x7f", "invalid HTTP path"},
      {"http://h/\x80", "invalid HTTP path"},
      {"http://h/caf\xc3\xa9", "invalid HTTP path"},
      {"http://h/\xff", "invalid HTTP path"},
      {"http://h/\x01", "invalid HTTP path"},
      {std::string("http://h/a\0b", 12), "invalid HTTP path"},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(fails_with([&] { http_address(c.url); }, c.message)) << shown(c.url);
}

// One row for check_headers. An empty message marks a header that must be accepted; otherwise the
// message names the expected failure.
struct HeaderCase {
  // A view suffices because the rows point at string literals, which outlive the test. A header
  // with a NUL inside needs the sv suffix, or the view would stop at that byte.
  std::string_view header;
  uint64_t max;
  // Rows that expect a failure put 0 here as a filler, which is not compared.
  std::optional<uint64_t> length;  // when accepted; nothing: until the connection closes
  std::string message;  // empty when accepted
};

void check_headers(const HeaderCase *cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const HeaderCase &c = cases[i];
    if (c.message.empty()) {
      // Starts at 2^64 - 2, which no row expects, so a call that fails before assigning cannot
      // pass the comparison below by chance. UINT64_MAX itself would not do, as one row expects
      // it.
      std::optional<uint64_t> length = ~uint64_t{0} - 1;
      EXPECT_TRUE(succeeds([&] { length = http_header_length(c.header, c.max); }))
          << shown(c.header);
      // Two optionals are compared, so a length of 0 and no length at all are different results:
      // the first means an empty body, the second a body that runs until the connection closes.
      EXPECT_EQ(length, c.length) << shown(c.header);
    } else {
      EXPECT_TRUE(fails_with([&] { http_header_length(c.header, c.max); }, c.message))
          << shown(c.header);
    }
  }
}

// Repeats the text in http_header_length; a new wording there has to be made here too.
constexpr char not_200[] = "HTTP response is not 200";

// Acceptance rests on the first 13 characters, the space after 200 included. That space is what
// refuses "2000" and a line ending right after "200", while anything may follow it. An accepted
// status line is then skipped whole, so the colon in "200 x: y" does not make it a field. Each
// refused row also prints a "Server answered" line on standard error, because this thread has no
// DownloadContext to keep it.
TEST(HttpHeader, StatusLine) {
  const HeaderCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 5, ""},
      // Any reason phrase, or none after the space.
      {"HTTP/1.1 200 \r\nContent-Length: 5\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.1 200 Not Found\r\nContent-Length: 5\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.1 200 x: y\r\nContent-Length: 5\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.0 200\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 200\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1  200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1\t200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/2 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/2.0 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.2 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/0.9 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"http/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {" HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 5\r\n\r\n", 4096, 0,
       not_200},
      {"HTTP/1.0 304 Not Modified\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", 4096, 0, not_200},
      // The status is judged before any field line.
      {"HTTP/1.1 404 Not Found\r\nno colon here\r\n\r\n", 4096, 0, not_200},
      {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n", 4096, 0, not_200},
      {"\r\n\r\n", 4096, 0, not_200},
  };
  // The array decays to a pointer in the call, so its count has to travel beside it.
  check_headers(cases, std::size(cases));
}

// Given only when no field line was seen. One field of any name is enough to turn a missing length
// into "until the connection closes".
constexpr char required[] = "HTTP Content-Length required";
// The first character of the value separates this message from the next: "+5" does not start with
// a digit and is ambiguous, while "5x" does, fails in parse_decimal and is invalid. A repeated
// field is ambiguous before its value is read.
constexpr char ambiguous[] = "ambiguous HTTP length";
constexpr char invalid_length[] = "invalid HTTP length";

// Covers the three results of http_header_length for a 200 answer: a number, nothing, or a
// failure. The largest row shows the overflow test in parse_decimal: with 1844674407370955161 read
// so far, a last digit of 5 still fits, as (UINT64_MAX - 5) / 10 is that same number, but for 6
// the quotient is one less and the value is refused. Leading zeros leave the value at 0, so their
// count does not matter.
TEST(HttpHeader, ContentLength) {
  // The maximum is inclusive: 4096 passes with a maximum of 4096 and 4097 does not, and a maximum
  // of 0 still admits an empty body. In the last row the extra line ends only produce empty lines,
  // which do not count as fields.
  const HeaderCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n", 4096, 4096, ""},
      {"HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", 4096, 7, ""},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 7\r\n\r\n", 4096, 7, ""},
      {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 7\r\n\r\n", 4096, 7, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length:7\r\n\r\n", 4096, 7, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: \t \t7\r\n\r\n", 4096, 7, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 4096, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0007\r\n\r\n", 4096, 7, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", UINT64_MAX, UINT64_MAX,
       ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000000000000000042\r\n\r\n", 4096, 42, ""},
      // Fields around it, and values with colons, are ignored.
      {"HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 9\r\nLocation: http://h:1/x\r\n"
       "Content-Length-Extra: 3\r\nX-Content-Length: 4\r\n\r\n",
       4096, 9, ""},
      // Limits.
      {"HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n", 4096, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 0, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n", 4194304, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", UINT64_MAX, 0,
       invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", UINT64_MAX, 0,
       invalid_length},
      // 2^64 + 5, which wraps to 5 when overflow goes unnoticed.
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\n", 4096, 0, invalid_length},
      // The number fills the rest of the line: nothing is trimmed at the end.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5 \r\n\r\n", 4096, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\t\r\n\r\n", 4096, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\n", 4096, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", 4096, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", 4096, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5,5\r\n\r\n", 4096, 0, invalid_length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\0\r\n\r\n"sv, 4096, 0, invalid_length},
      // A value that does not start with a digit.
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", 4096, 0, ambiguous},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 4096, 0, ambiguous},
      {"HTTP/1.1 200 OK\r\nContent-Length: x5\r\n\r\n", 4096, 0, ambiguous},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 4096, 0, ambiguous},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 4096, 0, ambiguous},
      // A second line, whatever its value.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 4096, 0, ambiguous},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n", 4096, 0, ambiguous},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: x\r\nContent-Length: 5\r\n\r\n", 4096, 0,
       ambiguous},
      // The field name is not trimmed: these are other, ignored fields, and
      // the body then ends with the connection.
      {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", 4096, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\n Content-Length: 5\r\n\r\n", 4096, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\n\tContent-Length: 5\r\n\r\n", 4096, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nContent_Length: 5\r\n\r\n", 4096, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 4096, std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, std::nullopt, ""},
      // A bare status line is not a file server's answer.
      {"HTTP/1.1 200 OK\r\n\r\n", 4096, 0, required},
      {"HTTP/1.0 200 OK\r\n\r\n", 4096, 0, required},
      {"HTTP/1.0 200 OK\r\n\r\n\n\r\n", 4096, 0, required},
  };
  check_headers(cases, std::size(cases));
}

// Content-Encoding and Transfer-Encoding share this message, so a row does not tell which of the
// two fields caused the failure; its header does.
constexpr char unsupported[] = "unsupported HTTP encoding; serve static files";

// Content-Encoding passes only when the whole value, after leading blanks, is "identity" in any
// case: a trailing space, a list or an empty value is refused. Each such line is judged alone, so
// repeating it is allowed, unlike Content-Length. With a space before the colon the name is
// "Transfer-Encoding ", which matches nothing and is ignored.
TEST(HttpHeader, Encodings) {
  const HeaderCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 3\r\n\r\n", 4096, 3, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-encoding: IDENTITY\r\n\r\n", 4096, 3, ""},
      {"HTTP/1.1 200 OK\r\nCONTENT-ENCODING:\t IdEnTiTy\r\nContent-Length: 3\r\n\r\n", 4096, 3, ""},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Encoding: identity\r\n"
       "Content-Length: 3\r\n\r\n",
       4096, 3, ""},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Encoding: br\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: identity, gzip\r\nContent-Length: 3\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: identity \r\nContent-Length: 3\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: identit\r\nContent-Length: 3\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: identityx\r\nContent-Length: 3\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nContent-Encoding:\r\nContent-Length: 3\r\n\r\n", 4096, 0, unsupported},
      // Transfer-Encoding is refused whatever it says, even with a length.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ntransfer-encoding: chunked\r\n\r\n", 4096, 0,
       unsupported},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING:\r\n\r\n", 4096, 0, unsupported},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n", 4096, 3, ""},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 4096, 3, ""},
  };
  check_headers(cases, std::size(cases));
}

// The parser ends a line at either CR or LF, so CR LF yields a line and then an empty one, which
// is skipped. In "Content-Length: 5\rjunk" the length 5 is taken first, then "junk" has no colon
// and fails the whole header. A line of one space is not empty and fails the same way, whereas ":"
// has a colon and counts as a field with an empty name.
TEST(HttpHeader, LinesSplitAtEveryLineEnd) {
  const HeaderCase cases[] = {
      {"HTTP/1.1 200 OK\nContent-Length: 5\n\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.1 200 OK\rContent-Length: 5\r\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.1 200 OK\r\nServer: x\rContent-Length: 5\nDate: y\r\n\r\n", 4096, 5, ""},
      // Empty lines anywhere are dropped.
      {"HTTP/1.1 200 OK\r\n\r\n\n\rContent-Length: 5\r\n\r\n", 4096, 5, ""},
      // A lone CR ends the length's line, so what follows is a line of its own.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\rServer: x\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\rjunk\r\n\r\n", 4096, 0, "invalid HTTP header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\njunk\r\n\r\n", 4096, 0, "invalid HTTP header"},
      // A status line broken by a lone CR leaves its tail as a field line.
      {"HTTP/1.1 200 OK\rmore reason\r\nContent-Length: 5\r\n\r\n", 4096, 0, "invalid HTTP header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nno colon\r\n\r\n", 4096, 0, "invalid HTTP header"},
      {"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 5\r\n\r\n", 4096, 0, "invalid HTTP header"},
      {"HTTP/1.1 200 OK\r\n \r\nContent-Length: 5\r\n\r\n", 4096, 0, "invalid HTTP header"},
      {"HTTP/1.1 200 OK\r\n:\r\nContent-Length: 5\r\n\r\n", 4096, 5, ""},
      {"HTTP/1.1 200 OK\r\n: no name\r\nContent-Length: 5\r\n\r\n", 4096, 5, ""},
  };
  check_headers(cases, std::size(cases));
}

// Runs without a DownloadContext, so waitfd polls the one descriptor and has no cancel_fd to
// watch.
TEST(HttpWaitfd, ReportsReadinessAndTheDeadline) {
  int pipe_fds[2];
  // Without a pipe the two descriptors would be uninitialised, so nothing after this could run.
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Nothing to read: only the deadline ends the wait.
  EXPECT_EQ(waitfd(pipe_fds[0], POLLIN, monotonic_ms() + 20), -1);
  // A deadline equal to the present counts as passed, since waitfd compares with >=.
  EXPECT_EQ(waitfd(pipe_fds[0], POLLIN, monotonic_ms()), -1);
  // waitfd has to return before it polls here: the remaining time would be negative, and poll
  // takes a negative timeout as no limit.
  EXPECT_EQ(waitfd(pipe_fds[0], POLLIN, monotonic_ms() - 1000), -1);
  // A passed deadline wins even over a ready descriptor.
  EXPECT_EQ(waitfd(pipe_fds[1], POLLOUT, monotonic_ms() - 1), -1);
  // An empty pipe has room, so this returns at once; the 10 seconds are only an upper bound.
  EXPECT_EQ(waitfd(pipe_fds[1], POLLOUT, monotonic_ms() + 10000), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(waitfd(pipe_fds[0], POLLIN, monotonic_ms() + 10000), 0);
  char c;
  // Empties the pipe again, so that the hang-up alone can end the next wait.
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  // A hang-up counts as ready; the following read reports it.
  close(pipe_fds[1]);
  // poll reports a hang-up without being asked for it, and waitfd takes any report on the
  // descriptor as ready.
  EXPECT_EQ(waitfd(pipe_fds[0], POLLIN, monotonic_ms() + 10000), 0);
  close(pipe_fds[0]);
}

// The moment a body that flows at `rate` bytes a second, in pieces every
// `every_ms` until `stop_ms`, is failed by its pace; -1 if not within 120 s.
int64_t pace_fails_at(uint64_t rate, int64_t every_ms, int64_t stop_ms) {
  // Time here is only a number handed to the watch, so two minutes of transfer are checked without
  // waiting.
  BodyWatch watch(0);
  uint64_t total = 0;
  for (int64_t now = every_ms; now <= 120000; now += every_ms) {
    // The deadline is tested before the piece due at the same moment is recorded, the order
    // receive_body follows too. The deadline is returned rather than now, so the result is exact
    // even when it falls between two steps.
    if (now >= watch.deadline()) return watch.deadline();
    if (now <= stop_ms) {
      // Worked out from the time rather than added up, so rounding does not build up: at 1048576
      // bytes a second the first 10 ms give 10485. A rate of 0 keeps the total at 0, which
      // received() ignores as no new data.
      total = static_cast<uint64_t>(rate * static_cast<uint64_t>(now) / 1000);
      watch.received(now, total);
    }
  }
  return -1;
}

// Rows that never reach 30720 bytes fail at 30000, counted from the start of the body. The others
// fail one window after the earliest sample with fewer than 30720 bytes still to follow it.
TEST(HttpBodyWatch, FailsABodyThatStallsOrCrawls) {
  struct Case {
    const char *name;
    uint64_t rate;
    int64_t every_ms, stop_ms;
    // In milliseconds, or -1 when the pace holds for the whole 120 seconds.
    int64_t fails_at;
  } cases[] = {
      {"silence", 0, 1000, 0, 30000},
      {"a byte a second", 1, 1000, 120000, 30000},
      {"just under 1 KiB/s", 1000, 1000, 120000, 30000},
      {"2 KiB/s", 2048, 1000, 120000, -1},
      {"fast in small pieces", 1 << 20, 10, 120000, -1},
      // One burst, then nothing: the window after the burst fails.
      {"burst then silence", 1 << 20, 100, 100, 30100},
      // The average of the last 30 s falls below the bound before the
      // stream has been silent for 30 s.
      {"4000 B/s, then silence", 4000, 1000, 60000, 83000},
  };
  // In the last row the total stops at 240000 after 60 s. The sample at 52 s holds 208000, and
  // 208000 + 30720 does not exceed 240000; the one at 53 s holds 212000 and does, so the deadline
  // is 53000 + 30000 = 83000.
  for (const Case &c : cases) EXPECT_EQ(pace_fails_at(c.rate, c.every_ms, c.stop_ms), c.fails_at) << c.name;
}

// receive_body asks stalled() only to choose the wording of its note; the deadline is what ends
// the transfer.
TEST(HttpBodyWatch, TellsAStallFromACrawl) {
  BodyWatch watch(0);
  EXPECT_FALSE(watch.stalled(29999));
  EXPECT_TRUE(watch.stalled(30000));
  // The total has to differ from the last one, or received() returns without moving the time of
  // the last data.
  watch.received(20000, 10);
  // Only 10 seconds have passed since the bytes at 20000.
  EXPECT_FALSE(watch.stalled(30000));
  EXPECT_EQ(watch.deadline(), 30000);  // too slow, though not silent
  // Exactly one window after the last data, which is enough.
  EXPECT_TRUE(watch.stalled(50000));
}

// http() reads QUARN_HTTP_CONNECT_TIMEOUT and QUARN_HTTP_TIMEOUT, so a malformed value in the
// environment makes the download tests fail.
TEST(HttpDownload, WritesExactlyTheBodyIntoAPrivateFile) {
  TempDir dir;
  std::string body(40000, 'b');
  // Distinct first and last bytes make a shifted or shortened body visible in the comparison.
  body[0] = 'B';
  body.back() = 'E';
  // The five bytes after the declared length must not reach the file: http() asks for no more than
  // what is left of the length and stops when it is reached.
  OneShotServer server("HTTP/1.0 200 OK\r\nContent-Length: 40000\r\n\r\n" + body + "EXTRA");
  std::string destination = dir / "download";
  // The maximum equals the declared length, the largest body it admits.
  ASSERT_TRUE(succeeds([&] { http(server.url("/f"), destination, 40000); }));
  EXPECT_EQ(file_content(destination), body);
  struct stat st;
  ASSERT_EQ(lstat(destination.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The destination is opened with O_CREAT and O_EXCL, which refuse a name that exists, including a
// symbolic link whose target does not. Dropping O_EXCL would let the first row overwrite its file.
TEST(HttpDownload, NeverWritesThroughAnExistingName) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas below capture nothing; what they need
    // comes in as arguments.
    void (*make)(const TempDir &dir, const std::string &destination);
    const char *kept;  // a file in the directory that must still hold "old"
  };
  const Case cases[] = {
      {"regular file", [](const TempDir &, const std::string &d) { put_file(d, "old"); },
       "download"},
      {"link to a file",
       [](const TempDir &dir, const std::string &d) {
         put_file(dir / "aside", "old");
         // A failed ASSERT here leaves only the lambda, and the test body goes on.
         ASSERT_EQ(symlink((dir / "aside").c_str(), d.c_str()), 0);
       },
       "aside"},
      {"dangling link",
       [](const TempDir &dir, const std::string &d) {
         ASSERT_EQ(symlink((dir / "nothing").c_str(), d.c_str()), 0);
       },
       nullptr},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string destination = dir / "download";
    c.make(dir, destination);
    // The answer has to be acceptable, because http() opens the destination only after the header
    // has passed; a bad header would fail with another message.
    OneShotServer server("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nnew");
    EXPECT_TRUE(fails_with([&] { http(server.url("/f"), destination, 4096); },
                           "create download " + destination))
        << c.name;
    if (c.kept) {
      EXPECT_EQ(file_content(dir / c.kept), "old") << c.name;
    }
    // This matters for the dangling link: an open that followed it would have created the target.
    EXPECT_FALSE(std::filesystem::exists(dir / "nothing")) << c.name;
  }
}

TEST(HttpDownload, RequestTextOfAtMost4095Bytes) {
  // The request http() builds, with path and authority left out, 71 bytes in all. It has to change
  // together with the text there, or the sizes below miss the limit.
  const std::string_view fixed_text =
      "GET  HTTP/1.0\r\nHost: \r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  for (size_t request_size : {4094, 4095, 4096, 4097}) {
    TempDir dir;
    OneShotServer server("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::string authority = server.url("").substr(7);
    // The extra 1 is the leading slash. For 4095 bytes and an authority of 14 characters this
    // gives 4095 - 71 - 14 - 1 = 4009 times "p".
    std::string path =
        "/" + std::string(request_size - fixed_text.size() - authority.size() - 1, 'p');
    std::string destination = dir / "download";
    if (request_size <= 4095) {
      EXPECT_TRUE(succeeds([&] { http(server.url(path), destination, 4096); })) << request_size;
      EXPECT_EQ(file_content(destination), "ok") << request_size;
    } else {
      // The size is checked after connecting but before sending, so the server sees a connection
      // and no request, and the destination is not created.
      EXPECT_TRUE(fails_with([&] { http(server.url(path), destination, 4096); }, "URL too long"))
          << request_size;
    }
  }
}

}  // namespace
