/*
 * Checks a USTAR package image held in memory against its index record and stages the contents of
 * its regular files. One loop steps through the archive header by header: it validates the header,
 * resolves the member to the manifest or to a declared entry, compares metadata and digest, and
 * only then writes. The manifest has to pass before a payload member is considered. Digests of
 * large members may be computed beforehand, but they only save time, since a missing one is
 * computed on demand. A failure partway leaves the files staged so far in place.
 */
#include "archive/spkg.h"

#include <string.h>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "base/sha.h"

namespace {

constexpr size_t block = 512;
constexpr uint64_t member_limit = 134217728;
constexpr uint64_t manifest_limit = manifest_size_limit;

// Header fields: offset and width.
struct Field {
  size_t offset, width;
};
constexpr Field name_field{0, 100}, mode_field{100, 8}, uid_field{108, 8}, gid_field{116, 8},
    size_field{124, 12}, chksum_field{148, 8}, prefix_field{345, 155};
constexpr size_t typeflag_offset = 156, magic_offset = 257;

uint64_t number(const char *header, Field f) {
  return octal(header + f.offset, f.width);
}

// A length of zero counts as all zero, so a member that exactly fills its blocks passes the
// padding check.
bool all_zero(const char *data, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (data[i] != 0) return false;
  return true;
}

// The text of a NUL-terminated field, or false when it has no NUL.
bool field_text(const char *header, Field f, std::string_view *out) {
  // The NUL has to lie inside the field, so a name that fills all 100 bytes is refused.
  const void *nul = memchr(header + f.offset, 0, f.width);
  if (!nul) return false;
  *out = std::string_view(header + f.offset, static_cast<const char *>(nul) - (header + f.offset));
  return true;
}

// Sums the header as unsigned bytes, with the checksum field itself counted as eight blanks
// because its value cannot be part of its own sum.
uint64_t checksum(const unsigned char *header) {
  uint64_t sum = 0;
  for (size_t i = 0; i < block; i++)
    sum +=
        i >= chksum_field.offset && i < chksum_field.offset + chksum_field.width ? ' ' : header[i];
  return sum;
}

// Parses an octal field; returns the failure message of octal(), or nullptr.
const char *parse_octal(const char *field, size_t width, uint64_t *out) {
  size_t i = 0;
  while (i < width && (field[i] == 0 || field[i] == ' ')) i++;
  uint64_t value = 0;
  for (; i < width; i++) {
    char c = field[i];
    if (c == 0 || c == ' ') break;
    // The bound is tested before multiplying: the largest value let through, 2^61 - 1, gives at
    // most (2^61 - 1) * 8 + 7 = 2^64 - 1, so the sum cannot wrap.
    if (c < '0' || c > '7' || value > (uint64_t{1} << 61) - 1) return "invalid tar number";
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  for (; i < width; i++)
    if (field[i] != 0 && field[i] != ' ') return "invalid tar number padding";
  *out = value;
  return nullptr;
}

}  // namespace

uint64_t octal(const char *field, size_t width) {
  uint64_t value = 0;
  if (const char *error = parse_octal(field, width, &value)) fail("%s", error);
  return value;
}

void MemberDigests::compute(const char *data, size_t length, size_t at_least) {
  members_.clear();
  for (size_t offset = 0; length - offset >= block;) {
    const char *header = data + offset;
    uint64_t size;
    // The order matters: size is set only when parse_octal returns nullptr, and the comparison
    // after it relies on that.
    if (all_zero(header, block) ||
        parse_octal(header + size_field.offset, size_field.width, &size) ||
        size > length - offset - block)
      break;
    char type = header[typeflag_offset];
    if ((type == 0 || type == '0') && size >= hash_worth_a_thread)
      members_.push_back({offset + block, size, {}});
    uint64_t padded = (size + block - 1) / block * block;
    // The data may fit while its padding does not, when length is no multiple of 512. Stopping
    // here keeps offset at or below length, so the unsigned subtraction in the loop condition
    // cannot wrap.
    if (padded > length - offset - block) break;
    offset += block + padded;
  }
  if (members_.size() < at_least) {
    members_.clear();
    return;
  }
  // Each task writes only the digest of its own element and the vector is not resized meanwhile,
  // so the tasks need no lock.
  parallel_for(
      members_.size(),
      [&](size_t i) {
        members_[i].digest = sha_bytes(data + members_[i].offset, members_[i].size);
      },
      2);
}

std::string MemberDigests::of(const char *data, size_t offset, size_t size) const {
  for (const Member &m : members_)
    if (m.offset == offset && m.size == size) return m.digest;
  return sha_bytes(data + offset, size);
}

std::string staged_file(const std::string &staging, int k) {
  return join_path(path_capacity, staging, "f" + std::to_string(k));
}

void extract(const Package &package, const std::string &archive, const std::string &staging,
             bool sync) {
  std::string data = read_bytes(archive, archive_limit);
  extract_archive(package, data.data(), data.size(), staging, sync);
}

void extract_archive(const Package &package, const char *archive, size_t length,
                     const std::string &staging, bool sync, const MemberDigests *known) {
  // Whole blocks are a precondition for the loop: they make the padding of a member lie inside the
  // archive whenever its data does.
  if (length != package.size || length % block != 0) fail("archive length mismatch");
  std::vector<int> seen(package.nfiles, 0);
  mkdirs(staging);

  // Entry positions by path, for archives of many files.
  std::unordered_map<std::string_view, int> entries;
  // The keys are views of the paths in package.files, which must stay unchanged while the map is
  // in use.
  entries.reserve(package.nfiles);
  for (int k = 0; k < package.nfiles; k++) entries.emplace(package.files[k].path, k);

  size_t offset = 0;
  bool any_member = false;
  // Index records are at least two blocks long; this keeps a shorter archive
  // from being read past its end.
  if (length < block) fail("incomplete archive");
  MemberDigests computed;
  // With fewer than two large members there is nothing to run side by side, so hashing is left to
  // the lookup in the loop.
  if (!known) computed.compute(archive, length, 2);
  const MemberDigests &digests = known ? *known : computed;
  // At the top of each pass at least one whole block remains at offset, so the header can be read
  // and length - offset - block cannot wrap.
  while (true) {
    const char *header = archive + offset;
    if (all_zero(header, block)) break;
    if (number(header, chksum_field) != checksum(reinterpret_cast<const unsigned char *>(header)))
      fail("tar checksum mismatch");
    if (memcmp(header + magic_offset, "ustar\0", 6) != 0) fail("only USTAR packages are accepted");
    uint64_t size = number(header, size_field);
    uint64_t mode = number(header, mode_field);
    if (size > member_limit || size > length - offset - block || mode > 0777)
      fail("invalid tar metadata");
    if (number(header, uid_field) != 0 || number(header, gid_field) != 0)
      fail("invalid tar metadata");
    std::string_view name, prefix;
    if (!field_text(header, name_field, &name) || !field_text(header, prefix_field, &prefix))
      fail("unterminated tar path");
    std::string member_path =
        prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    char type = header[typeflag_offset];
    bool directory = type == '5';
    if (directory) {
      if (!member_path.empty() && member_path.back() == '/') member_path.pop_back();
    } else if (type != 0 && type != '0') {
      fail("links/devices/PAX records are forbidden");
    }
    if (!safe_path(member_path)) fail("unsafe tar path");

    const char *content = header + block;
    if (member_path == "manifest.json") {
      // Requiring offset 0 also refuses a second manifest later in the archive.
      if (offset != 0 || size > manifest_limit || directory)
        fail("manifest must be the first regular tar member");
      // A manifest the index pins by digest must be that one, byte for byte.
      if (package.files_elsewhere() && sha_bytes(content, size) != package.manifest_sha256)
        fail("manifest does not match index");
      std::unique_ptr<JsonDoc> doc = parse_json(content, size);
      std::unique_ptr<Package> from_archive = parse_package(*doc, 0);
      if (!package_same(package, *from_archive)) fail("manifest does not match signed index");
    } else {
      // any_member is still false for the first member, so a payload ahead of the manifest is
      // refused. The 8 skipped below is the length of "payload/": "payload/etc/x" is looked up as
      // "etc/x".
      if (!any_member || !member_path.starts_with("payload/")) fail("unexpected tar member");
      auto found = entries.find(std::string_view(member_path).substr(8));
      if (found == entries.end() || seen[found->second] > 0)
        fail("undeclared or duplicate tar member");
      int k = found->second;
      seen[k]++;
      const PackageFile &entry = package.files[k];
      if (entry.directory != (directory ? 1 : 0) || static_cast<uint64_t>(entry.size) != size ||
          entry.mode != mode)
        fail("payload metadata mismatch");
      // The digest is compared before the write, so content that does not match never reaches the
      // staging directory.
      if (digests.of(archive, offset + block, size) != entry.sha256)
        fail("payload SHA256 mismatch");
      // Directories are checked and counted as seen, but nothing is staged for them.
      if (!directory)
        write_bytes(staged_file(staging, k), content, size, static_cast<mode_t>(mode),
                    sync ? Flush::now : Flush::later);
    }
    any_member = true;
    // Rounds up to whole blocks: 513 bytes take 1024, 512 take 512 and 0 take none.
    size_t padded = (size + block - 1) / block * block;
    if (!all_zero(content + size, padded - size)) fail("nonzero tar padding");
    offset += block + padded;
    if (length - offset < block) fail("incomplete archive");
  }
  // The loop stopped at a zero block, which is not enough: at least 1024 bytes must remain and all
  // of them must be zero, so no data can follow the end marker.
  if (length - offset < 2 * block || !all_zero(archive + offset, length - offset))
    fail("invalid tar end marker");
  // An archive of only zero blocks passes the end marker check and is refused here.
  if (!any_member) fail("incomplete archive");
  for (int k = 0; k < package.nfiles; k++)
    if (seen[k] == 0) fail("missing payload member %s", package.files[k].path.c_str());
}
