/*
 * Turns one official kernel package into boot partition operations and checks the files staged for
 * it. plan_kernel derives both replacement boot texts in memory, leaves them in boot_marker and
 * boot_config, and queues the image copy. verify_staged_kernel then reads the staged files and,
 * when the package has a build.txt, completes boot_marker from it, so that text is final only
 * after this call. add_boot_operations queues the replacement of the two boot files. The rewriting
 * and checking functions work on strings alone and share no state; refusals go through fail.
 */
#include "txn/kernel.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <new>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "base/sha.h"
#include "repo/repo_config.h"
#include "txn/fileops.h"

int kernel_pending = 0;
std::string boot_config;
std::string boot_marker;

namespace {

constexpr uint64_t vendrel_limit = 4096;
constexpr uint64_t limine_limit = 65536;
constexpr uint64_t image_limit = 134217728;
constexpr uint64_t build_limit = 256;
// Asked for on top of the image size in plan_kernel's space check: 1 MiB.
constexpr uint64_t boot_reserve = 1048576;

constexpr char entry_limine_bad[] = "first boot entry must contain one Limine kernel path";

std::string kernel_file(std::string_view version) {
  return std::string(kernel_store) + "/" + std::string(version) + "/kernel";
}

std::string boot_kernel(std::string_view version) {
  return std::string(boot_kernels) + "/" + std::string(version) + "/kernel";
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Reads a little-endian number starting from its highest byte: the bytes 34 12 give 0x1234. There
// is no bounds check, so callers must first make sure that offset + bytes lies within data.
uint64_t le(std::string_view data, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int k = bytes - 1; k >= 0; k--)
    value = value << 8 | static_cast<unsigned char>(data[offset + k]);
  return value;
}

// Reserves text capacity, reporting exhaustion as the program does.
void reserve(std::string &text, size_t capacity) {
  try {
    text.reserve(capacity);
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
}

}  // namespace

std::string limine_rewrite(std::string_view config, std::string_view version) {
  // Looks at the text as a whole, so a match in a comment or a later entry is enough here; the
  // first entry itself is judged further down.
  if (has_nul(config) || config.find("protocol: limine") == std::string_view::npos ||
      config.find("boot():/boot/") == std::string_view::npos)
    fail("unsupported Limine configuration");
  size_t start;
  if (!config.empty() && config[0] == '/') {
    start = 0;
  } else {
    // Only a slash in the first column opens an entry. The search finds the newline before it,
    // hence the step forward.
    start = config.find("\n/");
    if (start == std::string_view::npos) fail("no boot entries in Limine configuration");
    start++;
  }
  size_t title_end = config.find('\n', start);
  size_t body = title_end == std::string_view::npos ? config.size() : title_end + 1;
  // Starting one character early includes the title's own newline. With "/A\n/B" the body would
  // start at 3 and the match is at 2, so body_end is also 3 and the empty entry is refused.
  size_t next = config.find("\n/", body == 0 ? 0 : body - 1);
  size_t body_end = next == std::string_view::npos ? config.size() : next + 1;
  if (body >= body_end) fail("%s", entry_limine_bad);

  std::string out;
  reserve(out, 2 * config.size() + 1024);
  out.append(config.substr(0, start));
  out.append("/TalvenixOS ").append(version).append("\n");
  bool limine = false;
  int paths = 0;
  for (size_t at = body; at < body_end;) {
    size_t newline = config.find('\n', at);
    size_t stop = newline == std::string_view::npos || newline >= body_end ? body_end : newline + 1;
    std::string_view line = config.substr(at, stop - at);
    at = stop;
    std::string_view content = line;
    if (content.ends_with('\n')) content.remove_suffix(1);
    size_t indent = content.find_first_not_of(" \t");
    std::string_view trimmed = indent == std::string_view::npos ? std::string_view() : content.substr(indent);
    // The old path line is replaced whole, including its indentation and any carriage return,
    // while the other lines are copied byte for byte.
    if (trimmed.size() >= 5 && trimmed.starts_with("path:")) {
      out.append("    path: boot():/boot/kernels/").append(version).append("/kernel\n");
      paths++;
      continue;
    }
    if (trimmed.size() >= 5 && trimmed.starts_with("protocol: limine")) limine = true;
    out.append(line);
  }
  if (!limine || paths != 1) fail("%s", entry_limine_bad);
  if (out.back() != '\n') out.push_back('\n');
  out.append(config.substr(start));
  std::string present = "path: boot():/boot/kernels/" + std::string(version) + "/kernel";
  // Tested last, so a configuration that already has the version must still have a usable first
  // entry. The "/kernel" ending keeps 2.0.0-r10 from passing for 2.0.0-r1.
  if (config.find(present) != std::string_view::npos) return std::string(config);
  return out;
}

std::string vendrel_rewrite(std::string_view text, std::string_view version, bool keep_commit) {
  if (text.empty() || has_nul(text)) fail("invalid /boot/vendrel.txt");
  std::string out;
  reserve(out, text.size() + 512);
  std::string_view commit;
  bool found = false;
  for (size_t at = 0; at < text.size();) {
    size_t newline = text.find('\n', at);
    size_t stop = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(at, stop - at);
    // Steps over the newline; a final newline therefore ends the last line and does not produce an
    // extra empty one.
    at = stop + 1;
    if (line.starts_with("commit=")) {
      // The first commit line wins. It is a view into text, which outlives its use below.
      if (!found) commit = line, found = true;
      continue;
    }
    if (line.starts_with("version=")) continue;
    out.append(line).push_back('\n');
  }
  if (keep_commit) {
    if (!found) fail("missing boot build identity");
    out.append(commit).push_back('\n');
    out.append("version=").append(version).push_back('\n');
  }
  return out;
}

void check_kernel_elf(std::string_view image) {
  if (image.size() < 64) fail("truncated kernel ELF");
  const uint64_t size = image.size();
  bool ok = memcmp(image.data(), "\x7f" "ELF", 4) == 0 && image[4] == 2 && image[5] == 1 &&
            image[6] == 1;
  uint64_t type = le(image, 16, 2), machine = le(image, 18, 2), version = le(image, 20, 4);
  uint64_t ehsize = le(image, 52, 2), phentsize = le(image, 54, 2), phnum = le(image, 56, 2);
  uint64_t phoff = le(image, 32, 8), entry = le(image, 24, 8);
  // Dividing the remaining bytes avoids the overflow that phoff + phnum * 56 could have, and phoff
  // <= size has to come first so that the subtraction cannot wrap.
  ok = ok && (type == 2 || type == 3) && machine == 62 && version == 1 && ehsize == 64 &&
       phentsize == 56 && phnum >= 1 && phnum <= 1024 && phoff <= size &&
       (size - phoff) / 56 >= phnum;
  if (!ok) fail("invalid x86_64 kernel ELF");
  bool entry_found = false;
  for (uint64_t n = 0; n < phnum; n++) {
    size_t h = static_cast<size_t>(phoff + n * 56);
    uint64_t p_type = le(image, h, 4);
    if (p_type == 2 || p_type == 3) fail("kernel must be statically linked");
    if (p_type != 1) continue;
    uint64_t flags = le(image, h + 4, 4), offset = le(image, h + 8, 8),
             vaddr = le(image, h + 16, 8), filesz = le(image, h + 32, 8),
             memsz = le(image, h + 40, 8), align = le(image, h + 48, 8);
    // The order matters: size - offset is meaningful only once offset <= size is known. The sum
    // vaddr + memsz is smaller than vaddr exactly when it wrapped.
    if (offset > size || filesz > size - offset || memsz < filesz || vaddr + memsz < vaddr ||
        (align > 1 && (align & (align - 1)) != 0))
      fail("invalid kernel segment");
    // Measured against memsz, so an entry point in the zero-filled tail counts as inside.
    if ((flags & 1) && entry >= vaddr && entry - vaddr < memsz) entry_found = true;
  }
  if (!entry_found) fail("kernel entry point is outside executable segments");
}

void check_build_identity(std::string_view text, std::string_view version) {
  std::string expected = "version=" + std::string(version) + "\n";
  if (has_nul(text) || !text.starts_with("commit=") || text.find(expected) == std::string_view::npos)
    fail("invalid kernel build identity");
  // A newline exists, because the version line found above ends with one.
  size_t newline = text.find('\n');
  for (size_t k = 7; k < newline; k++) {
    char c = text[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) fail("invalid kernel commit");
  }
  // "commit=" takes 7 characters, so 16 digits put the newline at 23 and 40 digits put it at 47.
  if (newline != 23 && newline != 47) fail("invalid kernel commit length");
  if (text.substr(newline + 1) != expected) fail("invalid kernel build metadata fields");
}

void plan_kernel(const Package &p, int i) {
  if (kernel_pending || p.name != "kernel" || !repos[p.repository].official)
    fail("kernel update requires one official kernel package");
  auto is_plain = [](const PackageFile &f, const std::string &want) {
    return f.path == want && !f.directory && !f.config;
  };
  if ((p.nfiles != 1 && p.nfiles != 2) || !is_plain(p.files[0], kernel_file(p.version)))
    fail("invalid kernel payload layout");
  bool has_build = p.nfiles == 2;
  if (has_build &&
      !is_plain(p.files[1], std::string(kernel_store) + "/" + p.version + "/build.txt"))
    fail("invalid kernel build metadata");

  // With a build.txt both identity lines are left out here, since verify_staged_kernel appends the
  // package's own. Without one, the old commit line is carried over.
  boot_marker = vendrel_rewrite(read_bytes(path(vendrel_path), vendrel_limit), p.version, !has_build);
  boot_config = limine_rewrite(read_bytes(path(limine_conf_path), limine_limit), p.version);

  const PackageFile &image = p.files[0];
  std::string target = boot_kernel(p.version);
  std::string absolute = path(target);
  struct stat st;
  bool present = lstat(absolute.c_str(), &st) == 0;
  if (present && sha_file(absolute) != image.sha256)
    fail("kernel version already exists with different content");
  struct statvfs fs;
  if (statvfs(path("boot").c_str(), &fs) == 0 && fs.f_frsize != 0) {
    // Counted in f_frsize blocks and rounded up: a 10 MiB image with 4096-byte blocks needs 2816 +
    // 1 = 2817. If statvfs fails, the check is skipped.
    uint64_t needed = (static_cast<uint64_t>(image.size) + boot_reserve) / fs.f_frsize + 1;
    if (fs.f_bavail < needed) fail("insufficient space on boot partition");
  }
  // An image already there has just been found to have the same hash, so no copy is queued, but
  // the boot texts are still replaced.
  if (!present) {
    Operation &op = add(target);
    op.new_mode = 0644;
    op.new_size = static_cast<uint64_t>(image.size);
    op.source = staged_file(i, 0);
  }
  kernel_pending = 1;
}

void add_boot_operations() {
  Operation &marker = add(vendrel_path);
  marker.new_mode = 0644;
  marker.source = txn_dir_path + "/vendrel.next";
  Operation &config = add(limine_conf_path);
  config.new_mode = 0644;
  config.source = txn_dir_path + "/limine.next";
}

void verify_staged_kernel(const Package &p, const std::string &staging) {
  check_kernel_elf(read_bytes(join_path(path_capacity, staging, "f0"), image_limit));
  if (p.nfiles != 2 || !kernel_pending) return;
  std::string identity = read_bytes(join_path(path_capacity, staging, "f1"), build_limit);
  check_build_identity(identity, p.version);
  // Appends, so a second call for the same package would record the identity twice.
  boot_marker.append(identity);
}
