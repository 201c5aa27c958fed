/*
 * Turns a manifest and a payload directory into one USTAR archive, built wholly in memory. The
 * input manifest decides which entries are loaded, and a walk of the directory then catches files
 * it does not list. A second manifest is generated with sizes and digests computed from the loaded
 * bytes, and it must parse as a package before the archive is assembled. The output path is
 * written last, so a refusal at an earlier step leaves it alone.
 */
#include "pack.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "archive/spkg.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/sha.h"
#include "files.h"
#include "pkg/manifest.h"

namespace repo_tool {

namespace {

constexpr uint64_t manifest_limit = 4194304;

// JSON string literal with the escapes the reader understands.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Members are appended in call order, and finish must come once, after the last of them. Times and
// owner ids are zero and the owner is root, so the bytes do not depend on who packs or when.
struct Tar {
  std::string data;

  // width - 1 octal digits with leading zeros, then a NUL.
  static void octal_field(char *field, size_t width, uint64_t value) {
    // Fills from the last digit backwards: 0644 in a field of width 8 becomes 0000644 and a NUL.
    // Digits that do not fit are dropped from the top.
    for (size_t k = width - 1; k-- > 0; value >>= 3) field[k] = static_cast<char>('0' + (value & 7));
    field[width - 1] = 0;
  }

  void member(const std::string &name, bool directory, uint32_t mode, std::string_view content) {
    char header[512] = {};
    std::string stored = directory ? name + "/" : name;
    std::string prefix, base = stored;
    // A name below 100 bytes fits its field with a NUL and needs no prefix.
    if (base.size() >= 100) {
      // Split at a slash so that the prefix and the name both fit with a NUL.
      size_t cut = std::string::npos;
      // Takes the first slash that leaves a short enough rest. With slashes at 7 and 30 in a
      // 120-byte name, the first leaves 112 bytes, the second 89, so the cut is at 30. The slash
      // itself is stored in neither part, and a directory's trailing slash cannot be the cut
      // because nothing follows it.
      for (size_t k = stored.find('/'); k != std::string::npos; k = stored.find('/', k + 1))
        if (k < 155 && stored.size() - k - 1 < 100 && stored.size() - k - 1 > 0) {
          cut = k;
          break;
        }
      if (cut == std::string::npos) fail("path too long for a package archive: %s", name.c_str());
      prefix = stored.substr(0, cut);
      base = stored.substr(cut + 1);
    }
    memcpy(header, base.data(), base.size());
    octal_field(header + 100, 8, mode);
    octal_field(header + 108, 8, 0);
    octal_field(header + 116, 8, 0);
    octal_field(header + 124, 12, content.size());
    octal_field(header + 136, 12, 0);
    header[156] = directory ? '5' : '0';
    // The literal is in two pieces because \0 followed directly by 00 would be read as one octal
    // escape.
    memcpy(header + 257, "ustar\0" "00", 8);
    memcpy(header + 265, "root", 4);
    memcpy(header + 297, "root", 4);
    memcpy(header + 345, prefix.data(), prefix.size());
    // The checksum is summed with its own field counted as eight spaces, so this must follow every
    // other header write. The result is stored as six digits, a NUL and a space.
    memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    octal_field(header + 148, 7, sum);
    header[155] = ' ';
    data.append(header, sizeof header);
    data.append(content);
    // Pads to a full 512-byte block: 700 bytes get 324 more. The outer remainder makes it 0 rather
    // than 512 for content that already ends on a block.
    data.append((512 - content.size() % 512) % 512, '\0');
  }

  // Two zero blocks mark the end of a tar archive.
  void finish() { data.append(1024, '\0'); }
};

// For a directory the content stays empty, which gives it size 0 in both the manifest and the tar
// header.
struct PayloadEntry {
  std::string path;
  bool directory;
  uint32_t mode;
  bool config;
  std::string content;
};

// Every regular file and link below the payload directory, relative to it.
void walk(const std::string &top, const std::string &relative, std::set<std::string> &files) {
  std::string dir = relative.empty() ? top : top + "/" + relative;
  std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.c_str()), closedir);
  if (!listing) fail("read payload %s: %s", dir.c_str(), strerror(errno));
  while (dirent *e = readdir(listing.get())) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string rel = relative.empty() ? e->d_name : relative + "/" + e->d_name;
    struct stat st;
    // lstat reports a link as itself, so the walk never follows one out of the payload directory.
    if (lstat((top + "/" + rel).c_str(), &st) != 0) fail("inspect payload %s", rel.c_str());
    // Directories are descended into but not recorded, so only files have to be listed.
    if (S_ISDIR(st.st_mode))
      walk(top, rel, files);
    else if (S_ISREG(st.st_mode))
      files.insert(rel);
    else
      fail("payload %s is a link or special file; packages hold only files and directories",
           rel.c_str());
  }
}

}  // namespace

void pack(const std::string &manifest_file, const std::string &payload_dir, const std::string &out) {
  std::string text = read_text(manifest_file, manifest_limit);
  std::unique_ptr<JsonDoc> doc = parse_json(text);
  object_fields(*doc, 0,
                "|format||name||version||description||kind||arch||abi||depends||conflicts||files|");
  int files = json_get(*doc, 0, "files");
  if (files < 0 || doc->tokens[files].kind != JSON_ARRAY) fail("expected array files");
  std::string payload = absolute(payload_dir);

  std::vector<PayloadEntry> entries;
  // An array's first element is the token after it, and next skips an element with all its nested
  // tokens.
  for (int e = files + 1; e < doc->tokens[files].next; e = doc->tokens[e].next) {
    object_fields(*doc, e, "|path||type||size||sha256||mode||config||target|");
    PayloadEntry entry;
    entry.path = jstr(*doc, e, "path", 512);
    std::string type = jstr(*doc, e, "type", 32);
    if (type != "file" && type != "directory") fail("unsupported payload type %s", type.c_str());
    entry.directory = type == "directory";
    int64_t mode = jnum(*doc, e, "mode");
    if (mode > 0777) fail("unsafe permissions for %s: set-id and sticky bits are refused", entry.path.c_str());
    entry.mode = static_cast<uint32_t>(mode);
    int config = 0;
    // An entry without a config flag counts as false.
    int flag = json_get(*doc, e, "config");
    if (flag >= 0 && json_boolean(*doc, flag, &config) != 0) fail("invalid config flag");
    entry.config = config;
    // The path is checked before it is joined to the payload directory and used on disk.
    if (!safe_path(entry.path)) fail("forbidden package path %s", entry.path.c_str());
    std::string source = payload + "/" + entry.path;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0)
      fail("payload %s: %s", entry.path.c_str(), strerror(errno));
    if (S_ISLNK(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
      fail("payload %s is a link or special file; packages hold only files and directories",
           entry.path.c_str());
    if (entry.directory != S_ISDIR(st.st_mode))
      fail("payload %s is not a %s", entry.path.c_str(), type.c_str());
    // The mode on disk is only checked for these bits; the archive records the manifest's mode.
    if (st.st_mode & 07000) fail("payload %s has a set-id or sticky bit", entry.path.c_str());
    if (!entry.directory && static_cast<uint64_t>(st.st_size) > archive_limit)
      explain("Payload %s is %llu bytes; a package holds at most %llu MiB", entry.path.c_str(),
              static_cast<unsigned long long>(st.st_size),
              static_cast<unsigned long long>(archive_limit >> 20));
    if (!entry.directory) entry.content = read_bytes(source, archive_limit);
    entries.push_back(std::move(entry));
  }
  std::set<std::string> on_disk;
  walk(payload, "", on_disk);
  // What remains after this is on disk but unlisted.
  for (const PayloadEntry &e : entries) on_disk.erase(e.path);
  if (!on_disk.empty())
    fail("payload file %s is not listed in the manifest", on_disk.begin()->c_str());

  // The manifest as it goes into the archive: the same members, with every
  // file entry's size and digest taken from the payload.
  auto member = [&](const char *key) {
    int v = json_get(*doc, 0, key);
    if (v < 0) fail("missing or invalid %s", key);
    return std::string(text.data() + doc->tokens[v].start, doc->tokens[v].end - doc->tokens[v].start);
  };
  std::string manifest = "{\"format\":" + member("format") + ",\"name\":" + member("name") +
                         ",\"version\":" + member("version") +
                         ",\"description\":" + member("description") + ",\"kind\":" + member("kind") +
                         ",\"arch\":" + member("arch") + ",\"abi\":" + member("abi") +
                         ",\"depends\":" + member("depends") + ",\"conflicts\":" + member("conflicts") +
                         ",\"files\":[";
  for (size_t k = 0; k < entries.size(); k++) {
    const PayloadEntry &e = entries[k];
    char head[64];
    // JSON has no octal numbers, so mode 0644 is written as 420.
    snprintf(head, sizeof head, ",\"mode\":%u,\"config\":%s}", e.mode, e.config ? "true" : "false");
    manifest += (k ? "," : "") + std::string("{\"path\":") + quote(e.path) + ",\"type\":" +
                (e.directory ? "\"directory\"" : "\"file\"") +
                ",\"size\":" + std::to_string(e.content.size()) + ",\"sha256\":\"" +
                sha_bytes(e.content.data(), e.content.size()) + "\"" + head;
  }
  manifest += "]}";
  // Exactly the checks quarn makes, before anything is written.
  std::unique_ptr<JsonDoc> check = parse_json(manifest);
  std::unique_ptr<Package> package = parse_package(*check, 0);

  Tar tar;
  tar.member("manifest.json", false, 0644, manifest);
  for (const PayloadEntry &e : entries) tar.member("payload/" + e.path, e.directory, e.mode, e.content);
  tar.finish();
  // The limit covers headers and padding too, so payloads that total slightly less can still be
  // refused.
  if (tar.data.size() > archive_limit) fail("package archive larger than 128 MiB");
  publish_file(absolute(out), tar.data, 0644);
  printf("Packed %s %s into %s (%zu bytes)\n", package->name.c_str(), package->version.c_str(),
         out.c_str(), tar.data.size());
}

}  // namespace repo_tool
