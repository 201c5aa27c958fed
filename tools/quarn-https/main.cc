// quarn-https: the HTTPS client that quarn runs as bin/https under the target
// root for "https://" repository addresses.
//
//   quarn-https --max-bytes N -o DEST URL
//
// Exit status 0 means DEST holds the complete body of a 200 response for URL,
// at most N bytes, on disk. Any failure prints one line "quarn-https: reason"
// on standard error, removes DEST if this run created it, and exits 1.
//
// Policy: HTTPS only (redirects only to https, at most 5); certificate and
// host name always verified; TLS 1.2 or later; no proxy unless
// QUARN_HTTPS_PROXY=1 (then the usual proxy environment applies); no cookies,
// no .netrc, no credentials in URLs; "Accept-Encoding: identity" is sent and a
// coded response (any Content-Encoding but identity) is refused, as quarn
// expects of a static file server; the size bound is enforced while receiving
// and holds for the final response alone (a redirect's body is read and dropped).
//
// Trust store: QUARN_HTTPS_CA_FILE if set; else etc/quarn/https-ca.pem under
// the target root when present (the root is the directory above the one that
// holds this program, bin/https); else the system's CA bundle.
// Time-outs: QUARN_HTTPS_CONNECT_TIMEOUT (seconds, default 15) and
// QUARN_HTTPS_TIMEOUT (whole transfer, default 600); a transfer slower than
// 1 byte/s for 30 s is abandoned.
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/filenames.h"

namespace {

constexpr int max_redirects = 5;

struct Transfer {
  int fd = -1;
  unsigned long long max_bytes = 0;
  unsigned long long received = 0;
  bool too_large = false;
  bool write_failed = false;
  // Of the response being received:
  long status = 0;
  bool coded = false;
  bool framed = false;  // a Content-Length or chunked coding marks its end
};

std::string destination;
bool created = false;

[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));

void die(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (created) unlink(destination.c_str());
  std::string line = std::string("quarn-https: ") + message + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
  _exit(1);
}

[[noreturn]] void usage() { die("usage: quarn-https --max-bytes N -o DEST URL"); }

bool parse_count(const char *text, unsigned long long *out) {
  if (!*text) return false;
  unsigned long long value = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (ULLONG_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

long seconds_from(const char *name, long fallback) {
  const char *text = getenv(name);
  unsigned long long value;
  if (!text) return fallback;
  if (!parse_count(text, &value) || value == 0 || value > 86400) {
    std::string line = std::string("quarn-https: ") + name +
                       " must be a whole number of seconds from 1 to 86400\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    }
    die("invalid %s", name);
  }
  return static_cast<long>(value);
}

size_t on_body(char *data, size_t size, size_t count, void *context) {
  Transfer &t = *static_cast<Transfer *>(context);
  size_t length = size * count;
  if (t.status >= 300 && t.status < 400) return length;  // a redirect's body is dropped
  if (t.coded) return 0;
  if (length > t.max_bytes - t.received) {
    t.too_large = true;
    return 0;
  }
  for (size_t done = 0; done < length;) {
    ssize_t n = write(t.fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t.write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  t.received += length;
  return length;
}

// The value of header `name` (lower case, with its colon) in `line`, trimmed.
bool header_value(const std::string &line, const char *name, std::string *value) {
  size_t n = strlen(name);
  if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return false;
  std::string rest = line.substr(n);
  size_t start = rest.find_first_not_of(" \t");
  size_t end = rest.find_last_not_of(" \t\r\n");
  *value = start == std::string::npos ? "" : rest.substr(start, end - start + 1);
  return true;
}

// Follows the headers of each response: its status, a content coding, and
// whether its body has a marked end.
size_t on_header(char *data, size_t size, size_t count, void *context) {
  Transfer &t = *static_cast<Transfer *>(context);
  size_t length = size * count;
  std::string line(data, length), value;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins; HTTP/2 and later frame every body themselves.
    size_t space = line.find(' ');
    t.status = space == std::string::npos ? 0 : strtol(line.c_str() + space + 1, nullptr, 10);
    t.coded = false;
    t.framed = line.rfind("HTTP/1", 0) != 0;
  } else if (header_value(line, "content-encoding:", &value)) {
    if (strcasecmp(value.c_str(), "identity") != 0) t.coded = true;
  } else if (header_value(line, "content-length:", &value)) {
    t.framed = true;
    // A redirect's body is dropped, so only the final answer's announced length is
    // held against the bound; a longer body is refused before any of it arrives.
    unsigned long long announced;
    if (!(t.status >= 300 && t.status < 400) && parse_count(value.c_str(), &announced) &&
        announced > t.max_bytes) {
      t.too_large = true;
      return 0;
    }
  } else if (header_value(line, "transfer-encoding:", &value)) {
    if (strcasecmp(value.c_str(), "chunked") == 0) t.framed = true;
  }
  return length;
}

std::string trust_store() {
  if (const char *file = getenv("QUARN_HTTPS_CA_FILE")) return file;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string program = self;
  size_t bin = program.rfind('/');
  if (bin == std::string::npos) return "";
  size_t top = program.rfind('/', bin - 1);
  if (top == std::string::npos || bin == 0) return "";
  std::string candidate = program.substr(0, top) + "/" + https_ca_file;
  struct stat st;
  return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? candidate : "";
}

// Refuses anything but a plain https address without credentials.
void check_url(const char *url) {
  if (strncmp(url, "https://", 8) != 0) die("only https:// addresses are accepted");
  CURLU *u = curl_url();
  if (!u || curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK) die("invalid URL %s", url);
  char *user = nullptr, *password = nullptr;
  bool credentials = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
                     curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(user);
  curl_free(password);
  curl_url_cleanup(u);
  if (credentials) die("credentials in URLs are refused");
}

}  // namespace

int main(int argc, char **argv) {
  const char *max_text = nullptr, *out = nullptr, *url = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--max-bytes") == 0 && i + 1 < argc && !max_text) {
      max_text = argv[++i];
    } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc && !out) {
      out = argv[++i];
    } else if (argv[i][0] != '-' && !url) {
      url = argv[i];
    } else {
      usage();
    }
  }
  Transfer t;
  if (!max_text || !out || !url || !parse_count(max_text, &t.max_bytes)) usage();
  check_url(url);

  destination = out;
  t.fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (t.fd < 0) die("create %s: %s", out, strerror(errno));
  created = true;

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) die("cannot initialise libcurl");
  CURL *curl = curl_easy_init();
  if (!curl) die("cannot initialise libcurl");
  char error[CURL_ERROR_SIZE] = "";
  curl_slist *headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  std::string ca = trust_store();
  const char *proxy = getenv("QUARN_HTTPS_PROXY");
  bool use_proxy = proxy && strcmp(proxy, "1") == 0;

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are followed here, not by libcurl, so that every address is
  // checked like the first one.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  if (!use_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quarn-https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds_from("QUARN_HTTPS_CONNECT_TIMEOUT", 15));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds_from("QUARN_HTTPS_TIMEOUT", 600));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

  std::string current = url;
  long status = 0;
  for (int hop = 0;; hop++) {
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char *location = nullptr;
    bool redirect = status >= 300 && status < 400 &&
                    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
                    location;
    if (!redirect && t.coded) die("content coding refused; serve static files");
    if (t.too_large || result == CURLE_FILESIZE_EXCEEDED)
      die("response larger than %llu bytes", t.max_bytes);
    if (t.write_failed) die("write %s: %s", out, strerror(errno));
    if (result != CURLE_OK) die("%s", error[0] ? error : curl_easy_strerror(result));
    if (!redirect) break;
    if (hop == max_redirects) die("too many redirects for %s", url);
    current = location;
    check_url(current.c_str());
  }
  if (status != 200) die("HTTP status %ld for %s", status, url);
  // A body that only the closing connection ends could have been cut short.
  if (!t.framed) die("response without a Content-Length or chunked coding for %s", url);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (fsync(t.fd) != 0 || close(t.fd) != 0) die("sync %s: %s", out, strerror(errno));
  return 0;
}
