// quarn-repo: builds package archives and publishes signed repositories that
// quarn accepts.
//
//   quarn-repo keygen NAME
//   quarn-repo pack --manifest M.json --payload DIR -o OUT.spkg
//   quarn-repo publish REPO_DIR --id ID --key NAME.key [--expires DURATION]
//                      [--generation N] PKG.spkg...
//
// Every output is written under a temporary name, flushed and renamed into
// place, so a failure leaves no partial file. A repository generation is
// never rewritten, and current.json is replaced only once the snapshot it
// names is complete on disk.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/spkg.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/sha.h"
#include "pkg/manifest.h"
#include "txn/fileops.h"

namespace {

constexpr char usage_text[] =
    "usage: quarn-repo keygen NAME\n"
    "       quarn-repo pack --manifest M.json --payload DIR -o OUT.spkg\n"
    "       quarn-repo publish REPO_DIR --id ID --key NAME.key [--expires DURATION]\n"
    "                          [--generation N] PKG.spkg...\n";

constexpr uint64_t archive_limit = 134217728;
constexpr uint64_t manifest_limit = 4194304;
constexpr uint64_t index_limit = 4194304;

// Names created by this run that must go if it fails.
std::vector<std::string> pending;

void forget(const std::string &name) {
  pending.erase(std::remove(pending.begin(), pending.end(), name), pending.end());
}

// Writes `data` to `final_name` through a temporary name: written, flushed,
// renamed, and the directory flushed.
void publish_file(const std::string &final_name, const std::string &data, mode_t mode) {
  std::string temporary = final_name + ".tmp";
  unlink(temporary.c_str());
  pending.push_back(temporary);
  write_bytes(temporary, data.data(), data.size(), mode);
  if (rename(temporary.c_str(), final_name.c_str()) != 0)
    fail("rename %s: %s", final_name.c_str(), strerror(errno));
  forget(temporary);
  sync_parent(final_name);
}

std::string absolute(const std::string &name) {
  if (!name.empty() && name[0] == '/') return name;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) fail("getcwd: %s", strerror(errno));
  return std::string(cwd) + "/" + name;
}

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

std::string read_text(const std::string &name, uint64_t limit) { return read_bytes(absolute(name), limit); }

// ---- keygen ----

void keygen(const std::string &name) {
  if (name.empty()) fail("keygen needs a NAME");
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES],
      sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  std::string key_file = absolute(name + ".key"), pub_file = absolute(name + ".pub");
  struct stat st;
  if (lstat(key_file.c_str(), &st) == 0) fail("%s exists; refusing to overwrite a key", key_file.c_str());
  if (lstat(pub_file.c_str(), &st) == 0) fail("%s exists; refusing to overwrite a key", pub_file.c_str());
  std::string secret = hex(seed) + "\n";
  std::string pub = hex(pk) + "\n";
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  publish_file(key_file, secret, 0600);
  sodium_memzero(secret.data(), secret.size());
  publish_file(pub_file, pub, 0644);
  printf("Wrote %s (keep it secret) and %s\n", key_file.c_str(), pub_file.c_str());
}

void load_secret(const std::string &name, unsigned char *sk, unsigned char *pk) {
  // A secret key is only ever kept private; this also catches a public key
  // file given by mistake, which would sign with an unrelated key.
  struct stat st;
  if (lstat(absolute(name).c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    fail("key file %s is readable by others; a secret key must have mode 0600", name.c_str());
  std::string text = read_text(name, 256);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  unsigned char seed[crypto_sign_SEEDBYTES];
  if (unhex(text, seed, sizeof seed) != 0) fail("invalid key file %s", name.c_str());
  crypto_sign_seed_keypair(pk, sk, seed);
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(text.data(), text.size());
}

// ---- pack ----

struct Tar {
  std::string data;

  // width - 1 octal digits with leading zeros, then a NUL.
  static void octal_field(char *field, size_t width, uint64_t value) {
    for (size_t k = width - 1; k-- > 0; value >>= 3) field[k] = static_cast<char>('0' + (value & 7));
    field[width - 1] = 0;
  }

  void member(const std::string &name, bool directory, uint32_t mode, std::string_view content) {
    char header[512] = {};
    std::string stored = directory ? name + "/" : name;
    std::string prefix, base = stored;
    if (base.size() >= 100) {
      // Split at a slash so that the prefix and the name both fit with a NUL.
      size_t cut = std::string::npos;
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
    memcpy(header + 257, "ustar\0" "00", 8);
    memcpy(header + 265, "root", 4);
    memcpy(header + 297, "root", 4);
    memcpy(header + 345, prefix.data(), prefix.size());
    memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    octal_field(header + 148, 7, sum);
    header[155] = ' ';
    data.append(header, sizeof header);
    data.append(content);
    data.append((512 - content.size() % 512) % 512, '\0');
  }

  void finish() { data.append(1024, '\0'); }
};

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
    if (lstat((top + "/" + rel).c_str(), &st) != 0) fail("inspect payload %s", rel.c_str());
    if (S_ISDIR(st.st_mode))
      walk(top, rel, files);
    else if (S_ISREG(st.st_mode))
      files.insert(rel);
    else
      fail("payload %s is a link or special file; packages hold only files and directories",
           rel.c_str());
  }
}

void pack(const std::string &manifest_file, const std::string &payload_dir, const std::string &out) {
  std::string text = read_text(manifest_file, manifest_limit);
  std::unique_ptr<JsonDoc> doc = parse_json(text);
  object_fields(*doc, 0,
                "|format||name||version||description||kind||arch||abi||depends||conflicts||files|");
  int files = json_get(*doc, 0, "files");
  if (files < 0 || doc->tokens[files].kind != JSON_ARRAY) fail("expected array files");
  std::string payload = absolute(payload_dir);

  std::vector<PayloadEntry> entries;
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
    int flag = json_get(*doc, e, "config");
    if (flag >= 0 && json_boolean(*doc, flag, &config) != 0) fail("invalid config flag");
    entry.config = config;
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
    if (st.st_mode & 07000) fail("payload %s has a set-id or sticky bit", entry.path.c_str());
    if (!entry.directory) entry.content = read_bytes(source, archive_limit);
    entries.push_back(std::move(entry));
  }
  std::set<std::string> on_disk;
  walk(payload, "", on_disk);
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
  if (tar.data.size() > archive_limit) fail("package archive larger than 128 MiB");
  publish_file(absolute(out), tar.data, 0644);
  printf("Packed %s %s into %s (%zu bytes)\n", package->name.c_str(), package->version.c_str(),
         out.c_str(), tar.data.size());
}

// ---- publish ----

uint64_t parse_number(const std::string &text, const char *what) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    fail("invalid %s %s", what, text.c_str());
  return strtoull(text.c_str(), nullptr, 10);
}

int64_t parse_duration(const std::string &text) {
  if (text.empty()) fail("invalid duration");
  char unit = text.back();
  int64_t scale = 1;
  std::string digits = text;
  if (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd') {
    scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
    digits.pop_back();
  }
  uint64_t n = parse_number(digits, "duration");
  if (n == 0 || n > 36500ull * 86400 / static_cast<uint64_t>(scale)) fail("invalid duration %s", text.c_str());
  return static_cast<int64_t>(n) * scale;
}

struct Entry {
  std::string name, version, manifest, sha256, url;
  uint64_t size;
};

// The manifest text of an archive, after checking the whole archive exactly
// as quarn will.
Entry read_archive(const std::string &file) {
  std::string data = read_bytes(absolute(file), archive_limit);
  if (data.size() < 1024 || data.size() % 512 != 0) fail("%s is not a package archive", file.c_str());
  uint64_t size = octal(data.data() + 124, 12);
  if (strncmp(data.data(), "manifest.json", 100) != 0 || size > data.size() - 512)
    fail("%s does not begin with its manifest", file.c_str());
  Entry e;
  e.manifest.assign(data.data() + 512, size);
  std::unique_ptr<JsonDoc> doc = parse_json(e.manifest);
  std::unique_ptr<Package> p = parse_package(*doc, 0);
  p->size = data.size();
  char staging[] = "/tmp/quarn-repo-XXXXXX";
  if (!mkdtemp(staging)) fail("mkdtemp: %s", strerror(errno));
  pending.push_back(staging);
  extract(*p, absolute(file), std::string(staging) + "/stage");
  remove_tree(staging);
  forget(staging);
  e.name = p->name;
  e.version = p->version;
  e.sha256 = sha_bytes(data.data(), data.size());
  e.url = "packages/" + e.sha256 + ".spkg";
  e.size = data.size();
  return e;
}

void publish(const std::string &repo_dir, const std::string &id, const std::string &key_file,
             const std::string &expires_text, const std::string &generation_text,
             const std::vector<std::string> &archives) {
  if (!valid_name(id)) fail("invalid repository id %s", id.c_str());
  if (archives.empty()) fail("publish needs package archives");
  unsigned char sk[crypto_sign_SECRETKEYBYTES], pk[crypto_sign_PUBLICKEYBYTES];
  load_secret(key_file, sk, pk);
  int64_t lifetime = parse_duration(expires_text.empty() ? "30d" : expires_text);
  std::string repo = absolute(repo_dir);

  // The current generation and its entries, which the next one carries over.
  uint64_t current = 0;
  bool have_current = false;
  std::vector<Entry> entries;
  struct stat st;
  if (lstat((repo + "/current.json").c_str(), &st) == 0) {
    std::string pointer = read_bytes(repo + "/current.json", 4096);
    std::unique_ptr<JsonDoc> doc = parse_json(pointer);
    current = static_cast<uint64_t>(jnum(*doc, 0, "generation"));
    have_current = true;
    std::string index =
        read_bytes(repo + "/snapshots/" + std::to_string(current) + "/index.json", index_limit);
    std::unique_ptr<JsonDoc> idoc = parse_json(index, json_tokens_for(index.size()));
    int packages = json_get(*idoc, 0, "packages");
    if (packages < 0 || idoc->tokens[packages].kind != JSON_ARRAY) fail("invalid package index");
    for (int e = packages + 1; e < idoc->tokens[packages].next; e = idoc->tokens[e].next) {
      int m = json_get(*idoc, e, "manifest");
      std::unique_ptr<Package> p = parse_package(*idoc, m);
      Entry old;
      old.name = p->name;
      old.version = p->version;
      old.manifest.assign(index.data() + idoc->tokens[m].start, idoc->tokens[m].end - idoc->tokens[m].start);
      old.sha256 = jstr(*idoc, e, "sha256", 65);
      old.url = jstr(*idoc, e, "url", 128);
      old.size = static_cast<uint64_t>(jnum(*idoc, e, "size"));
      entries.push_back(old);
    }
  }
  uint64_t generation = have_current ? current + 1 : 1;
  if (!generation_text.empty()) {
    generation = parse_number(generation_text, "generation");
    if (have_current && generation <= current)
      fail("generation %llu is not higher than the current generation %llu",
           static_cast<unsigned long long>(generation), static_cast<unsigned long long>(current));
  }
  std::string snapshot = repo + "/snapshots/" + std::to_string(generation);
  if (lstat(snapshot.c_str(), &st) == 0)
    fail("generation %llu already exists; published generations are never rewritten",
         static_cast<unsigned long long>(generation));

  // Every archive is checked before anything is stored, so a bad one leaves
  // the repository as it was.
  std::vector<Entry> added;
  for (const std::string &file : archives) added.push_back(read_archive(file));
  mkdirs(repo + "/packages");
  mkdirs(repo + "/snapshots");
  for (size_t k = 0; k < added.size(); k++) {
    const Entry &e = added[k];
    // A new archive of the same name and version replaces the old entry.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry &o) { return o.name == e.name && o.version == e.version; }),
                  entries.end());
    std::string stored = repo + "/" + e.url;
    if (lstat(stored.c_str(), &st) != 0) {
      std::string temporary = stored + ".tmp";
      unlink(temporary.c_str());
      pending.push_back(temporary);
      copy_file(absolute(archives[k]), temporary, 0644, true);
      if (rename(temporary.c_str(), stored.c_str()) != 0)
        fail("rename %s: %s", stored.c_str(), strerror(errno));
      forget(temporary);
      sync_parent(stored);
    }
    entries.push_back(e);
  }

  int64_t now = static_cast<int64_t>(time(nullptr));
  std::string index = "{\"format\":1,\"repo\":\"" + id + "\",\"generation\":" + std::to_string(generation) +
                      ",\"created\":" + std::to_string(now) + ",\"expires\":" +
                      std::to_string(now + lifetime) + ",\"packages\":[";
  for (size_t k = 0; k < entries.size(); k++) {
    const Entry &e = entries[k];
    index += (k ? "," : "") + std::string("{\"manifest\":") + e.manifest + ",\"sha256\":\"" + e.sha256 +
             "\",\"size\":" + std::to_string(e.size) + ",\"url\":\"" + e.url + "\"}";
  }
  index += "]}";
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(index.data()),
                       index.size(), sk);
  sodium_memzero(sk, sizeof sk);
  std::string sig_hex;
  for (size_t k = 0; k < sizeof signature; k += 32) sig_hex += hex(signature + k);

  // The snapshot is built under a temporary name and renamed into place
  // whole; only then does the pointer name it.
  std::string building = snapshot + ".tmp";
  remove_tree(building);
  pending.push_back(building);
  mkdirs(building);
  write_bytes(building + "/index.json", index.data(), index.size(), 0644);
  write_bytes(building + "/index.sig", sig_hex.data(), sig_hex.size(), 0644);
  sync_parent(building + "/index.json");
  if (rename(building.c_str(), snapshot.c_str()) != 0)
    fail("rename %s: %s", snapshot.c_str(), strerror(errno));
  forget(building);
  sync_parent(snapshot);
  publish_file(repo + "/current.json", "{\"format\":1,\"generation\":" + std::to_string(generation) + "}\n",
               0644);
  printf("Published generation %llu of %s with %zu packages\n",
         static_cast<unsigned long long>(generation), id.c_str(), entries.size());
}

[[noreturn]] void usage() {
  fputs(usage_text, stderr);
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  program_name = "quarn-repo";
  if (argc < 2) usage();
  std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    fputs(usage_text, stdout);
    return 0;
  }
  if (sodium_init() < 0) {
    fputs("quarn-repo: cannot initialise libsodium\n", stderr);
    return 1;
  }
  try {
    std::vector<std::string> positional;
    std::string manifest, payload, out, id, key, expires, generation;
    for (int i = 2; i < argc; i++) {
      std::string arg = argv[i];
      auto value = [&](std::string &into) {
        if (i + 1 >= argc) usage();
        into = argv[++i];
      };
      if (arg == "--manifest") value(manifest);
      else if (arg == "--payload") value(payload);
      else if (arg == "-o") value(out);
      else if (arg == "--id") value(id);
      else if (arg == "--key") value(key);
      else if (arg == "--expires") value(expires);
      else if (arg == "--generation") value(generation);
      else if (arg.starts_with("-")) usage();
      else positional.push_back(arg);
    }
    if (command == "keygen") {
      if (positional.size() != 1) usage();
      keygen(positional[0]);
    } else if (command == "pack") {
      if (!positional.empty() || manifest.empty() || payload.empty() || out.empty()) usage();
      pack(manifest, payload, out);
    } else if (command == "publish") {
      if (positional.size() < 2 || id.empty() || key.empty()) usage();
      publish(positional[0], id, key, expires, generation,
              std::vector<std::string>(positional.begin() + 1, positional.end()));
    } else {
      usage();
    }
  } catch (const Failure &) {
    for (const std::string &name : pending) remove_tree(name);
    return 1;
  }
  return 0;
}
