#include "repo/fetch.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "base/escape.h"
#include "base/fail.h"
#include "base/interrupt.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "base/progress.h"
#include "repo/http.h"

std::string https_program;

namespace {

// Reads what a client wrote into a memory file, for the owner to replay.
std::string captured(int fd) {
  std::string text;
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Fails with "HTTPS download failed" after saying so when the client program
// is missing or cannot be run: the failure is the same either way.
[[noreturn]] void https_failed(const std::string &program) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0)
    download_note("%s\n", visible("HTTPS client " + program + " is missing", stderr).c_str());
  else if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    download_note("%s\n",
                  visible("HTTPS client " + program + " is not executable", stderr).c_str());
  fail("HTTPS download failed");
}

// Runs bin/https with its fixed argument vector and waits for it. Exit status
// 0 is its promise that the destination holds the complete body. On a worker
// thread the client's output goes to memory files, replayed later in plan
// order, and the owner may stop it through the context.
void https(const std::string &url, const std::string &destination, uint64_t max_bytes) {
  std::string maximum = std::to_string(max_bytes);
  std::string program = https_program.empty() ? path(https_client) : https_program;
  DownloadContext *context = download_context;
  Fd out, err;
  if (context) {
    out = Fd(memfd_create("https-stdout", MFD_CLOEXEC));
    err = Fd(memfd_create("https-stderr", MFD_CLOEXEC));
    if (!out.valid() || !err.valid()) fail("fork HTTPS client");
  }
  fflush(stdout);
  pid_t child;
  {
    std::unique_lock<std::mutex> hold;
    if (context) {
      hold = std::unique_lock<std::mutex>(context->lock);
      if (context->cancelled) fail("HTTPS download failed");
    }
    child = fork();
    if (child < 0) fail("fork HTTPS client");
    if (child == 0) {
      if (context) {
        dup2(out.get(), STDOUT_FILENO);
        dup2(err.get(), STDERR_FILENO);
        sigprocmask(SIG_SETMASK, &context->client_mask, nullptr);
      }
      execl(program.c_str(), "https", "--max-bytes", maximum.c_str(), "-o", destination.c_str(),
            url.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    if (context) context->child = child;
  }
  int status;
  if (context) {
    // Waited for without reaping first, so that the owner never signals a
    // process number that has been given to another process.
    siginfo_t info;
    while (waitid(P_PID, child, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> hold(context->lock);
      context->child = 0;
    }
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) fail("wait HTTPS client");
    }
    context->stdout_text += captured(out.get());
    context->output += captured(err.get());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) https_failed(program);
    return;
  }
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("wait HTTPS client");
    // Interrupted: the client goes first, so that nothing writes into the
    // transaction directory while it is discarded.
    if (pending_interrupt()) {
      kill(child, SIGTERM);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      check_interrupted();
    }
  }
  check_interrupted();  // a terminal's Ctrl-C reaches the client too
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) https_failed(program);
}

}  // namespace

void fetch(const std::string &url, const std::string &destination, uint64_t max_bytes, bool sync,
           HeldBytes *held) {
  if (held) held->held = false;
  download_note("Fetching %s\n", url.c_str());
  transfer(url, destination, max_bytes, sync, held);
}

void transfer(const std::string &url, const std::string &destination, uint64_t max_bytes,
              bool sync, HeldBytes *held) {
  if (held) held->held = false;
  if (url.starts_with("file://")) {
    std::string local = url.substr(7);
    struct stat st;
    if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > max_bytes)
      fail("invalid local download");
    Flush flush = sync ? Flush::now : Flush::never;
    // An archive that can be held is read into memory, hashed there and
    // staged from there: no copy of it is written only to be read back.
    if (held && !sync && read_file_held(local, *held)) return;
    if (held)
      copy_file_held(local, destination, 0600, true, flush, *held);
    else
      copy_file(local, destination, 0600, true, flush);
  } else if (url.starts_with("http://")) {
    http(url, destination, max_bytes, sync);
  } else if (url.starts_with("https://")) {
    https(url, destination, max_bytes);
  } else {
    fail("unsupported repository transport");
  }
}

void note_source_failed(const std::string &source, const std::string &failure) {
  // On a worker thread the line is kept, and replayed when no progress line
  // is shown; here and now, any progress line goes first.
  if (!download_context) erase_progress();
  download_note("%s\n", visible("Source " + source + " failed: " + failure, stderr).c_str());
}
