// libFuzzer target for the package archive reader: arbitrary bytes as the
// downloaded archive of one fixed index record.
//
// Besides the memory and undefined-behaviour errors the sanitizers find, it
// checks what a hostile archive must never achieve, whatever extract()
// decides: nothing appears beside the archive and the staging directory, and
// the staging directory holds only regular files named f<k> for regular-file
// entries k, without set-id or sticky bits, each holding exactly the entry's
// promised data with the entry's mode (a file is staged only after its digest
// matched). After a successful call every regular-file entry is staged.
//
// Each input is written to a file in a private directory under /dev/shm,
// where the fsync of every staged file is cheap.
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/spkg.h"
#include "base/fail.h"
#include "base/json.h"
#include "pkg/manifest.h"

#include "fuzz_support.h"

namespace {

// The index record's manifest: a directory and two files, the data of which
// follow. The seed corpus (tests/archive/make_extract_corpus.py) is written
// for exactly this record.
constexpr char manifest_text[] =
    R"({"format":1,"name":"fz","version":"1.0.0-r1","description":"fuzz","kind":"tool",)"
    R"("arch":"x86_64","abi":"talvenix-x86_64-v1","depends":[],"conflicts":[],"files":[)"
    R"({"path":"usr/share/fz","type":"directory","size":0,"sha256":)"
    R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","mode":493,)"
    R"("config":false},)"
    R"({"path":"usr/share/fz/a","type":"file","size":2,"sha256":)"
    R"("87428fc522803d31065e7bce3cf03fe475096631e5e07bbd7a0fde60c4cf25c7","mode":420,)"
    R"("config":false},)"
    R"({"path":"bin/fz","type":"file","size":10,"sha256":)"
    R"("a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf","mode":493,)"
    R"("config":false}]})";
const std::string promised[] = {"", "a\n", "#!/bin/sh\n"};


std::string work;  // the private directory

std::vector<std::string> names(const std::string &path) {
  std::vector<std::string> out;
  if (DIR *dir = opendir(path.c_str())) {
    while (dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(dir);
  }
  return out;
}

// Removes path and everything below it, never following a symbolic link.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string &name : names(path)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void remove_work() {
  if (!work.empty()) remove_tree(work);
}

Package &record() {
  static std::unique_ptr<Package> package = [] {
    std::unique_ptr<JsonDoc> doc = parse_json(manifest_text, sizeof manifest_text - 1);
    return parse_package(*doc, 0);
  }();
  return *package;
}

std::string content(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

void write_input(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "archive file can be written");
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    check(n > 0, "archive file can be written");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

// fail() writes one line to standard error for every refused input, which
// would flood the log of a fuzz run. libFuzzer's close_fd_mask=2 discards
// file descriptor 2 while it keeps printing its own and the sanitizers'
// reports to a duplicate of it; flags are read after this function returns.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quiet_failures(argc, argv);

  char pattern[] = "/dev/shm/quarn-extract-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    perror("mkdtemp /dev/shm");
    exit(1);
  }
  work = pattern;
  atexit(remove_work);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Package &package = record();
  // The length check passes whenever the input is a whole number of blocks.
  // The index never gives a size below 1024 bytes.
  package.size = size < 1024 ? 1024 : size;

  std::string archive = work + "/archive.spkg";
  std::string stage = work + "/stage";
  std::string staging = stage + "/pkg0";
  write_input(archive, data, size);

  bool ok = true;
  try {
    extract(package, archive, staging);
  } catch (const Failure &) {
    ok = false;
  }

  for (const std::string &name : names(work))
    check(name == "archive.spkg" || name == "stage", "nothing beside the archive and the staging");
  for (const std::string &name : names(stage)) check(name == "pkg0", "nothing beside the staging");
  std::vector<std::string> staged = names(staging);
  bool seen[3] = {false, false, false};
  for (const std::string &name : staged) {
    int k = name == "f1" ? 1 : name == "f2" ? 2 : -1;
    check(k > 0, "only f<k> of regular-file entries are staged");
    check(!seen[k], "each staged once");
    seen[k] = true;
    std::string path = staging + "/" + name;
    struct stat st;
    check(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "staged files are regular files");
    check((st.st_mode & 07000) == 0, "no set-id or sticky bit");
    check((st.st_mode & 07777) == package.files[k].mode, "staged with the entry's mode");
    check(content(path) == promised[k], "staged with the promised data");
  }
  if (ok) check(seen[1] && seen[2], "a successful call stages every regular file");

  remove_tree(stage);
  return 0;
}
