/*
 * Runs the Limine rewrite, the vendrel.txt rewrite, the build.txt check and the ELF check against
 * tables of named cases. Accepted inputs are compared with the full expected text where there is
 * one, and refused inputs with the message they must fail with, which also pins the order of the
 * checks. The ELF tests start from a small executable built by the system compiler; each case
 * patches its own copy through get and put, using the helpers that locate program headers. Those
 * helpers read the image as it currently stands, so the order of edits within a case matters.
 */
#include "txn/kernel.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_support.h"

namespace {

using base_test::fails_with;

// ---------------------------------------------------------------------------
// Limine configuration

constexpr char new_version[] = "2.0.0-r1";
// These three repeat the wording used in limine_rewrite and have to change together with it.
constexpr char unsupported[] = "unsupported Limine configuration";
constexpr char no_entries[] = "no boot entries in Limine configuration";
// Covers an empty body, a missing protocol line, and any number of path lines other than one.
constexpr char bad_entry[] = "first boot entry must contain one Limine kernel path";

// The title and path line every new entry for new_version gets.
const std::string new_title = "/TalvenixOS 2.0.0-r1\n";
// Indented by four spaces whatever the copied entry uses, because limine_rewrite writes this line
// itself.
const std::string new_path = "    path: boot():/boot/kernels/2.0.0-r1/kernel\n";

// A configuration as an installer writes it: options and a comment, then the
// running kernel's entry and a fallback entry.
const std::string options = "timeout: 5\n# Boot entries follow\n\n";
// The cmdline after the path line shows that copying goes on past the replaced line.
const std::string first_entry =
    "/Talvenix 1.0.0-r1\n"
    "    protocol: limine\n"
    "    path: boot():/boot/kernels/1.0.0-r1/kernel\n"
    "    cmdline: quiet loglevel=3\n";
// Follows the first entry directly, so a copy that ran past its end would show up as extra lines
// in the result.
const std::string fallback_entry =
    "/Fallback\n"
    "    protocol: limine\n"
    "    path: boot():/boot/kernels/0.9.0-r1/kernel\n";
// Boots 1.0.0-r1 and 0.9.0-r1 but not new_version, so the rewrite does not return it unchanged.
const std::string installed_config = options + first_entry + fallback_entry;

// An entry that would be acceptable as the first one.
const std::string good_later_entry =
    "/Later\n"
    "  protocol: limine\n"
    "  path: boot():/boot/kernels/1.0.0-r1/kernel\n";

// Where an entry is added, the expected text is whatever came before the first entry, the new
// title, the first entry's body with its path line replaced, and then the original text from the
// first entry on, untouched.
TEST(LimineRewrite, PutsACopyOfTheFirstEntryBeforeIt) {
  struct Case {
    const char *what;
    std::string config;
    std::string expected;
  };
  // Rows sit on both sides of each matching rule. For 2.0.0-r10 the search text has a slash where
  // the configuration has a 0, so an entry is added. The last three rows come back unchanged: the
  // search covers the whole text, comments included. Their first entries are nevertheless valid,
  // since presence is looked at only after that check.
  const Case cases[] = {
      {"options and comments stay before the new entry; the option line keeps its place",
       installed_config,
       options + new_title + "    protocol: limine\n" + new_path +
           "    cmdline: quiet loglevel=3\n" + first_entry + fallback_entry},
      {"an entry at the very start", first_entry,
       new_title + "    protocol: limine\n" + new_path + "    cmdline: quiet loglevel=3\n" +
           first_entry},
      {"lines before the first entry that only look like entries",
       "timeout: 5 /not-an-entry\n  /indented\n\t/tabbed\n" + first_entry,
       "timeout: 5 /not-an-entry\n  /indented\n\t/tabbed\n" + new_title + "    protocol: limine\n" +
           new_path + "    cmdline: quiet loglevel=3\n" + first_entry},
      {"tab-indented path line, option between path and protocol",
       "/A\n\tpath: boot():/boot/a\n  cmdline: x\n\tprotocol: limine\n",
       new_title + new_path + "  cmdline: x\n\tprotocol: limine\n" +
           "/A\n\tpath: boot():/boot/a\n  cmdline: x\n\tprotocol: limine\n"},
      {"blank, short, comment and indented slash lines are copied, not taken as paths",
       "/A\n  protocol: limine\n\n  ab\n  # path: not this one\n   /sub\n"
       "  path: boot():/boot/a\n  path\n\t \n" +
           good_later_entry,
       new_title + "  protocol: limine\n\n  ab\n  # path: not this one\n   /sub\n" + new_path +
           "  path\n\t \n" +
           "/A\n  protocol: limine\n\n  ab\n  # path: not this one\n"
           "   /sub\n  path: boot():/boot/a\n  path\n\t \n" +
           good_later_entry},
      {"path: alone is a path line; Path: is not",
       "/A\n  Path: boot():/boot/x\n  path:\n  protocol: limine\n",
       new_title + "  Path: boot():/boot/x\n" + new_path + "  protocol: limine\n" +
           "/A\n  Path: boot():/boot/x\n  path:\n  protocol: limine\n"},
      {"a protocol line with more after it counts",
       "/A\n  protocol: limine # the boot protocol\n  path: boot():/boot/a\n",
       new_title + "  protocol: limine # the boot protocol\n" + new_path +
           "/A\n  protocol: limine # the boot protocol\n  path: boot():/boot/a\n"},
      {"an option as the last line without a newline gets one",
       "/A\n  protocol: limine\n  path: boot():/boot/a\n  cmdline: x",
       new_title + "  protocol: limine\n" + new_path + "  cmdline: x\n" +
           "/A\n  protocol: limine\n  path: boot():/boot/a\n  cmdline: x"},
      {"the path as the last line without a newline",
       "/A\n  protocol: limine\n  path: boot():/boot/a",
       new_title + "  protocol: limine\n" + new_path +
           "/A\n  protocol: limine\n  path: boot():/boot/a"},
      {"carriage returns are kept on copied lines; the path line is written anew",
       "/A\r\n  protocol: limine\r\n  path: boot():/boot/a\r\n",
       new_title + "  protocol: limine\r\n" + new_path +
           "/A\r\n  protocol: limine\r\n  path: boot():/boot/a\r\n"},
      {"a version that merely starts with the new one does not count as present",
       "/A\n  protocol: limine\n  path: boot():/boot/kernels/2.0.0-r10/kernel\n",
       new_title + "  protocol: limine\n" + new_path +
           "/A\n  protocol: limine\n  path: boot():/boot/kernels/2.0.0-r10/kernel\n"},
      {"a path line with other spacing does not count as present",
       "/A\n  protocol: limine\n  path:  boot():/boot/kernels/2.0.0-r1/kernel\n",
       new_title + "  protocol: limine\n" + new_path +
           "/A\n  protocol: limine\n  path:  boot():/boot/kernels/2.0.0-r1/kernel\n"},
      // The version is already installed: the text stays as it is.
      {"present in a later entry",
       installed_config +
           "/Old\n  protocol: limine\n  path: boot():/boot/kernels/2.0.0-r1/kernel\n",
       installed_config +
           "/Old\n  protocol: limine\n  path: boot():/boot/kernels/2.0.0-r1/kernel\n"},
      {"present in the first entry, without a final newline",
       "/TalvenixOS 2.0.0-r1\n\tprotocol: limine\n\tpath: boot():/boot/kernels/2.0.0-r1/kernel",
       "/TalvenixOS 2.0.0-r1\n\tprotocol: limine\n\tpath: boot():/boot/kernels/2.0.0-r1/kernel"},
      {"present only in a comment", "# path: boot():/boot/kernels/2.0.0-r1/kernel\n" + first_entry,
       "# path: boot():/boot/kernels/2.0.0-r1/kernel\n" + first_entry},
  };
  for (const Case &c : cases) {
    // Names the row in a failure report; the EXPECT macros then let the remaining rows run.
    SCOPED_TRACE(c.what);
    std::string result;
    // The lambda hands its result out by reference. After a failure the string stays empty and the
    // comparison below fails as well.
    EXPECT_TRUE(base_test::succeeds([&] { result = limine_rewrite(c.config, new_version); }));
    EXPECT_EQ(result, c.expected);
  }
}

// The checks run from the whole text, to the existence of an entry, to the first entry. Many rows
// break one stage and satisfy the earlier ones, often through a comment or a good later entry, so
// the message shows which stage refused.
TEST(LimineRewrite, RefusesWhatItCannotRewrite) {
  struct Case {
    const char *what;
    std::string config;
    const char *message;
  };
  // As a comment line this satisfies both the "boot():/boot/" test and the search for the
  // installed version. Rows using it show that an installed version does not excuse a missing or
  // unusable first entry.
  const std::string already = "# path: boot():/boot/kernels/2.0.0-r1/kernel\n";
  // Strings with a NUL byte are built with an explicit length, as the constructor would otherwise
  // stop at the NUL: "/Fallback" is 9 characters, and the NUL and newline make 11. In the two rows
  // whose title ends the text, the body starts at the end of the configuration and is therefore
  // empty.
  const Case cases[] = {
      {"empty", "", unsupported},
      {"NUL byte in a later entry",
       options + first_entry + std::string("/Fallback\0\n", 11) + "  protocol: limine\n",
       unsupported},
      {"NUL byte before any entry", std::string("\0", 1) + installed_config, unsupported},
      {"no boot():/boot/ anywhere",
       "/A\n  protocol: limine\n  path: boot():/kernels/1.0.0-r1/kernel\n", unsupported},
      {"boot():/Boot/ is not boot():/boot/",
       "/A\n  protocol: limine\n  path: boot():/Boot/kernels/1.0.0-r1/kernel\n", unsupported},
      {"no protocol: limine anywhere",
       "/A\n  protocol: linux\n  path: boot():/boot/kernels/1.0.0-r1/kernel\n", unsupported},
      {"NUL byte and no entries: the text check comes first",
       std::string("protocol: limine boot():/boot/\0", 31), unsupported},
      {"no entries", "timeout: 5\n# protocol: limine\n# boot():/boot/\n", no_entries},
      {"only indented entry-like lines", "  /A\n  protocol: limine\n  path: boot():/boot/a\n",
       no_entries},
      {"no entries, although the version is present", already + "# protocol: limine\n", no_entries},
      {"first entry without a path line, later entry qualifies",
       "/A\n  protocol: limine\n  cmdline: boot():/boot/x\n" + good_later_entry, bad_entry},
      {"first entry with two path lines",
       "/A\n  protocol: limine\n  path: boot():/boot/a\n  path: boot():/boot/b\n", bad_entry},
      {"first entry without a protocol line, later entry qualifies",
       "/A\n  path: boot():/boot/a\n" + good_later_entry, bad_entry},
      {"first entry with another protocol, later entry qualifies",
       "/A\n  protocol: linux\n  path: boot():/boot/a\n" + good_later_entry, bad_entry},
      {"protocol matching is case-sensitive",
       "/A\n  protocol: Limine\n  path: boot():/boot/a\n" + good_later_entry, bad_entry},
      {"protocol:limine without the space",
       "/A\n  protocol:limine\n  path: boot():/boot/a\n" + good_later_entry, bad_entry},
      {"first entry with an empty body, later entry qualifies", "/A\n" + good_later_entry,
       bad_entry},
      {"title at the end of the text", "# protocol: limine boot():/boot/\n/A", bad_entry},
      {"title and newline at the end of the text", "# protocol: limine boot():/boot/\n/A\n",
       bad_entry},
      {"version present, first entry with two path lines",
       already + "/A\n  protocol: limine\n  path: boot():/boot/a\n  path: boot():/boot/b\n",
       bad_entry},
      {"version present, first entry without a protocol line",
       already + "/A\n  path: boot():/boot/a\n" + good_later_entry, bad_entry},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(fails_with([&] { limine_rewrite(c.config, new_version); }, c.message));
  }
}

// ---------------------------------------------------------------------------
// Build identity

TEST(VendrelRewrite, KeepsOtherLinesAndReplacesTheIdentity) {
  struct Case {
    const char *what;
    std::string text;
    bool keep_commit;  // the package has no build.txt
    std::string expected;
  };
  // The identity lines come first here, so the expected text also shows that they move behind the
  // other lines.
  const std::string typical = "commit=0123456789abcdef\nversion=1.0.0-r1\nname=TalvenixOS\n";
  // In the row with empty lines, the text ends in two newlines: the first ends "version=v" and the
  // second is an empty line of its own, which is kept. Rows with build.txt expect no identity
  // lines, because verify_staged_kernel adds them later. The file of one newline holds one empty
  // line and so comes back as it was.
  const Case cases[] = {
      {"commit, version and another line, no build.txt", typical, true,
       "name=TalvenixOS\ncommit=0123456789abcdef\nversion=2.0.0-r1\n"},
      {"commit, version and another line, with build.txt", typical, false, "name=TalvenixOS\n"},
      {"order of the other lines and empty lines are kept", "a=1\n\ncommit=c1\nb=2\nversion=v\n\n",
       true, "a=1\n\nb=2\n\ncommit=c1\nversion=2.0.0-r1\n"},
      {"a last line without a newline gets one", "name=T\ncommit=c1", true,
       "name=T\ncommit=c1\nversion=2.0.0-r1\n"},
      {"a last other line without a newline, with build.txt", "commit=c1\nname=T", false,
       "name=T\n"},
      {"the first of two commit lines is kept; both are dropped",
       "commit=first\nx\ncommit=second\n", true, "x\ncommit=first\nversion=2.0.0-r1\n"},
      {"an empty commit line is still a commit line", "commit=\nversion=1\n", true,
       "commit=\nversion=2.0.0-r1\n"},
      {"lines that only resemble identity lines are carried over",
       "commits=1\nxcommit=2\nVersion=3\nversion2=4\n commit=5\ncommit=6\n", true,
       "commits=1\nxcommit=2\nVersion=3\nversion2=4\n commit=5\ncommit=6\nversion=2.0.0-r1\n"},
      {"no commit line is fine with build.txt", "version=1.0.0-r1\nname=T\n", false, "name=T\n"},
      {"a file of one newline, with build.txt", "\n", false, "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string result;
    EXPECT_TRUE(
        base_test::succeeds([&] { result = vendrel_rewrite(c.text, new_version, c.keep_commit); }));
    EXPECT_EQ(result, c.expected);
  }
}

// An empty text or a NUL byte is refused in both modes, while a missing commit line matters only
// when the old one has to be kept. The file of one newline shows the difference: it is refused
// here and accepted with build.txt in the test above.
TEST(VendrelRewrite, RefusesAnUnusableFile) {
  struct Case {
    const char *what;
    std::string text;
    bool keep_commit;
    const char *message;
  };
  // The lengths given for the NUL rows include the NUL: 20 for the commit and version text, 8 for
  // "name=T" with its newline and NUL.
  const Case cases[] = {
      {"empty, no build.txt", "", true, "invalid /boot/vendrel.txt"},
      {"empty, with build.txt", "", false, "invalid /boot/vendrel.txt"},
      {"NUL byte", std::string("commit=c\0\nversion=1\n", 20), true, "invalid /boot/vendrel.txt"},
      {"NUL byte, with build.txt", std::string("name=T\n\0", 8), false,
       "invalid /boot/vendrel.txt"},
      {"no commit line and no build.txt", "version=1.0.0-r1\nname=T\n", true,
       "missing boot build identity"},
      {"commit= not at the start of a line", "name=T commit=c1\n xcommit=c2\n", true,
       "missing boot build identity"},
      {"a file of one newline and no build.txt", "\n", true, "missing boot build identity"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(
        fails_with([&] { vendrel_rewrite(c.text, new_version, c.keep_commit); }, c.message));
  }
}

// The messages follow the order of the checks: first the overall shape (no NUL, commit first, the
// exact version line somewhere), then the digits, then their number, then whatever follows the
// commit line.
TEST(KernelBuildIdentity, AcceptsExactlyCommitAndVersion) {
  const std::string hex16 = "0123456789abcdef";
  // The same 16 digits twice and then 8 more, which makes 40.
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const std::string version_line = "version=2.0.0-r1\n";
  struct Case {
    const char *what;
    std::string text;
    const char *message;  // nullptr: accepted
  };
  // With no digits the first newline is at 7, so the digit loop never runs and the length check
  // refuses. With the version line twice, the search for it succeeds, and only the final
  // comparison of everything after the commit line notices the second one.
  const Case cases[] = {
      {"16 digits", "commit=" + hex16 + "\n" + version_line, nullptr},
      {"40 digits", "commit=" + hex40 + "\n" + version_line, nullptr},
      {"39 digits", "commit=" + hex40.substr(1) + "\n" + version_line,
       "invalid kernel commit length"},
      {"17 digits", "commit=" + hex16 + "0\n" + version_line, "invalid kernel commit length"},
      {"15 digits", "commit=" + hex16.substr(1) + "\n" + version_line,
       "invalid kernel commit length"},
      {"41 digits", "commit=" + hex40 + "8\n" + version_line, "invalid kernel commit length"},
      {"no digits", "commit=\n" + version_line, "invalid kernel commit length"},
      {"upper case", "commit=0123456789ABCDEF\n" + version_line, "invalid kernel commit"},
      {"a letter beyond f", "commit=0123456789abcdeg\n" + version_line, "invalid kernel commit"},
      {"upper case in 39 digits: the digits are checked first",
       "commit=" + hex40.substr(1, 37) + "A\n" + version_line, "invalid kernel commit"},
      {"an extra line after the version", "commit=" + hex16 + "\n" + version_line + "extra=1\n",
       "invalid kernel build metadata fields"},
      {"an empty line after the version", "commit=" + hex16 + "\n" + version_line + "\n",
       "invalid kernel build metadata fields"},
      {"a line between commit and version", "commit=" + hex16 + "\nname=x\n" + version_line,
       "invalid kernel build metadata fields"},
      {"the version line twice", "commit=" + hex16 + "\n" + version_line + version_line,
       "invalid kernel build metadata fields"},
      {"another version", "commit=" + hex16 + "\nversion=1.0.0-r1\n",
       "invalid kernel build identity"},
      {"a version line without its newline", "commit=" + hex16 + "\nversion=2.0.0-r1",
       "invalid kernel build identity"},
      {"version before commit", version_line + "commit=" + hex16 + "\n",
       "invalid kernel build identity"},
      {"empty", "", "invalid kernel build identity"},
      {"NUL byte at the end", "commit=" + hex16 + "\n" + version_line + std::string(1, '\0'),
       "invalid kernel build identity"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The message doubles as the verdict: a null pointer sends the row to the acceptance check.
    if (c.message == nullptr)
      EXPECT_TRUE(base_test::succeeds([&] { check_build_identity(c.text, new_version); }));
    else
      EXPECT_TRUE(fails_with([&] { check_build_identity(c.text, new_version); }, c.message));
  }
}

// ---------------------------------------------------------------------------
// Kernel image

// Field offsets of the ELF64 file and program headers, written down here so
// that the edits below do not depend on the code under test.
constexpr size_t e_type = 16, e_machine = 18, e_version = 20, e_entry = 24, e_phoff = 32,
                 e_ehsize = 52, e_phentsize = 54, e_phnum = 56;
// Relative to the start of a program header, unlike the e_ offsets above, which count from the
// start of the file. The gap at 24 is the physical address, which check_kernel_elf does not read.
constexpr size_t p_type = 0, p_flags = 4, p_offset = 8, p_vaddr = 16, p_filesz = 32, p_memsz = 40,
                 p_align = 48;
// Also the only e_phentsize that check_kernel_elf accepts.
constexpr size_t phdr_size = 56;
constexpr uint32_t pt_load = 1, pt_dynamic = 2, pt_interp = 3, pf_x = 1;

// Little-endian like the image: the bytes 3e 00 give 62, the x86-64 machine number. The access
// through at() throws when a case goes past the end of the image.
uint64_t get(const std::string &image, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int k = bytes - 1; k >= 0; k--)
    value = value << 8 | static_cast<unsigned char>(image.at(offset + k));
  return value;
}

// The counterpart of get, lowest byte first. Bits beyond the field are dropped: 183 in two bytes
// is stored as b7 00.
void put(std::string &image, size_t offset, int bytes, uint64_t value) {
  for (int k = 0; k < bytes; k++) image.at(offset + k) = static_cast<char>(value >> (8 * k));
}

// Offset of program header n.
size_t phdr(const std::string &image, size_t n) {
  // The table position is read from the image each time, so the result stays right after
  // move_phdrs_to_end.
  return get(image, e_phoff, 8) + n * phdr_size;
}

size_t phnum(const std::string &image) {
  return get(image, e_phnum, 2);
}

// Offset of the first program header that matches, or SIZE_MAX.
size_t find_phdr(const std::string &image, const std::function<bool(size_t)> &match) {
  // SIZE_MAX must not be used as a header position: adding a field offset wraps round to a small
  // index, where at() would not object. SetUp rules this out for the three searches below on the
  // unedited image.
  for (size_t n = 0; n < phnum(image); n++)
    if (match(phdr(image, n))) return phdr(image, n);
  return SIZE_MAX;
}

// The first loadable segment with the execute bit, where the edits place or misplace the entry
// point.
size_t exec_load(const std::string &image) {
  return find_phdr(image, [&](size_t h) {
    return get(image, h + p_type, 4) == pt_load && (get(image, h + p_flags, 4) & pf_x);
  });
}

// Tests only for the absence of the execute bit, so a read-only segment qualifies too. Edits here
// leave the segment with the entry point alone.
size_t data_load(const std::string &image) {
  return find_phdr(image, [&](size_t h) {
    return get(image, h + p_type, 4) == pt_load && !(get(image, h + p_flags, 4) & pf_x);
  });
}

// Any type but PT_LOAD will do. check_kernel_elf ignores such a header unless its type marks
// dynamic linking.
size_t other_phdr(const std::string &image) {
  return find_phdr(image, [&](size_t h) { return get(image, h + p_type, 4) != pt_load; });
}

// Appends a copy of the program header table, padded with PT_NULL headers to
// `count` entries, at the end of the image and points the ELF header at it.
void move_phdrs_to_end(std::string &image, size_t count) {
  // Taken before the ELF header changes, because phdr and phnum read the very fields that are
  // overwritten below.
  std::string table = image.substr(phdr(image, 0), phnum(image) * phdr_size);
  // Zero bytes give a type of 0, PT_NULL, which the check skips. A count below the current number
  // would cut off real headers.
  table.resize(count * phdr_size, '\0');
  // The size before the append is exactly where the new table begins, so this has to precede the
  // last line.
  put(image, e_phoff, 8, image.size());
  put(image, e_phnum, 2, count);
  image += table;
}

// A tiny static x86-64 executable, built once by the system compiler.
class ElfCheck : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Without a compiler it leaves `compiled` false,
  // and SetUp turns that into a skip.
  static void SetUpTestSuite() {
    if (system("command -v cc >/dev/null 2>&1") != 0) return;
    base_test::TempDir *dir = new base_test::TempDir;
    const std::string source = *dir / "k.c", output = *dir / "k";
    // With -nostdlib there is no startup code, so the source supplies _start itself. The program
    // is only inspected, never run.
    base_test::put_file(source, "void _start(void) { for (;;) {} }\n");
    const std::string command = "cc -static -nostdlib -o '" + output + "' '" + source + "'";
    compiled = system(command.c_str()) == 0;
    // The bytes are kept in memory, so the tests do not need the output file afterwards.
    if (compiled) image = base_test::file_content(output);
    delete dir;
  }

  void SetUp() override {
    // Asks for the compiler again in order to tell a machine without one, where the test is
    // skipped, from a compiler that failed, where it must not pass unnoticed.
    if (system("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no system C compiler";
    ASSERT_TRUE(compiled) << "cc -static -nostdlib failed";
    // A failed assertion here keeps the test body from running. These three also guarantee at
    // least three program headers, which the cases that edit the first and the last one rely on.
    ASSERT_NE(exec_load(image), SIZE_MAX) << "the compiled image has no executable segment";
    ASSERT_NE(data_load(image), SIZE_MAX) << "the compiled image has no data segment";
    ASSERT_NE(other_phdr(image), SIZE_MAX) << "the compiled image has no other header";
  }

  static bool compiled;
  // Shared by the tests of the suite, which therefore edit copies only.
  static std::string image;
};

bool ElfCheck::compiled = false;
std::string ElfCheck::image;

// Most edits push one value to the last position the check still allows; the refusing test below
// has the neighbouring value for several of them.
TEST_F(ElfCheck, AcceptsTheCompiledImageAndEditsThatKeepItValid) {
  struct Case {
    const char *what;
    std::function<void(std::string &)> edit;
  };
  // A table moved to the end leaves exactly phnum * 56 bytes after e_phoff, so the division in the
  // check comes out equal to phnum. With 1024 headers the count is at its upper limit, and the
  // added ones are skipped as PT_NULL. Alignment 0 and 1 both mean none; 2^63 is the largest power
  // of two the field can hold.
  const Case cases[] = {
      {"unchanged", [](std::string &) {}},
      {"a shared object (e_type 3)", [](std::string &m) { put(m, e_type, 2, 3); }},
      {"entry at the last byte of the executable segment",
       [](std::string &m) {
         size_t h = exec_load(m);
         // The distance from the segment start is p_memsz - 1, the largest one still inside.
         put(m, e_entry, 8, get(m, h + p_vaddr, 8) + get(m, h + p_memsz, 8) - 1);
       }},
      {"entry in the zero-filled part of the executable segment",
       [](std::string &m) {
         size_t h = exec_load(m);
         // Makes 0x100 bytes of memory without file content and puts the entry 0x10 into them.
         // This passes only because the check measures against p_memsz rather than p_filesz.
         put(m, h + p_memsz, 8, get(m, h + p_filesz, 8) + 0x100);
         put(m, e_entry, 8, get(m, h + p_vaddr, 8) + get(m, h + p_filesz, 8) + 0x10);
       }},
      {"segment starting at the end of the file with no file bytes",
       [](std::string &m) {
         size_t h = data_load(m);
         // The offset equals the file size, which leaves 0 bytes, and p_filesz asks for 0: both
         // comparisons sit exactly on their limit.
         put(m, h + p_offset, 8, m.size());
         put(m, h + p_filesz, 8, 0);
       }},
      {"segment covering the whole file",
       [](std::string &m) {
         size_t h = data_load(m);
         put(m, h + p_offset, 8, 0);
         put(m, h + p_filesz, 8, m.size());
         // Raised along with p_filesz, since a memory size below the file size would be refused
         // for its own reason.
         put(m, h + p_memsz, 8, m.size());
       }},
      {"alignment 0", [](std::string &m) { put(m, data_load(m) + p_align, 8, 0); }},
      {"alignment 1", [](std::string &m) { put(m, data_load(m) + p_align, 8, 1); }},
      {"alignment 2^63", [](std::string &m) { put(m, data_load(m) + p_align, 8, 1ull << 63); }},
      {"segment ending at the last address",
       [](std::string &m) {
         size_t h = data_load(m);
         // Start plus size gives exactly UINT64_MAX, which has not wrapped yet. One more is the
         // overflow case in the next test.
         put(m, h + p_vaddr, 8, UINT64_MAX - get(m, h + p_memsz, 8));
       }},
      {"headers of other types are not checked",
       [](std::string &m) {
         size_t h = other_phdr(m);
         // Each of these values would be refused in a loadable segment.
         put(m, h + p_offset, 8, UINT64_MAX);
         put(m, h + p_filesz, 8, UINT64_MAX);
         put(m, h + p_vaddr, 8, UINT64_MAX);
         put(m, h + p_align, 8, 3);
       }},
      {"program headers at the very end of the file",
       [](std::string &m) { move_phdrs_to_end(m, phnum(m)); }},
      {"1024 program headers", [](std::string &m) { move_phdrs_to_end(m, 1024); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so that edits do not add up.
    std::string edited = image;
    c.edit(edited);
    EXPECT_TRUE(base_test::succeeds([&] { check_kernel_elf(edited); }));
  }
}

// Where several fields depend on each other, an edit adjusts the others too, so that the intended
// condition is the one that fails.
TEST_F(ElfCheck, RefusesBrokenImagesWithTheirMessage) {
  constexpr char truncated[] = "truncated kernel ELF";
  constexpr char invalid[] = "invalid x86_64 kernel ELF";
  constexpr char dynamic[] = "kernel must be statically linked";
  constexpr char segment[] = "invalid kernel segment";
  constexpr char entry[] = "kernel entry point is outside executable segments";
  struct Case {
    const char *what;
    std::function<void(std::string &)> edit;
    const char *message;
  };
  // The 1025 headers of one row are really there, so only the limit of 1024 can refuse them. For
  // an e_phoff near 2^64, the comparison with the file size must fail before the subtraction is
  // evaluated, as that would wrap to a small number. In the segment rows the ELF header stays
  // valid, which is what lets the loop reach the segment.
  const Case cases[] = {
      {"63 bytes", [](std::string &m) { m.resize(63); }, truncated},
      {"empty", [](std::string &m) { m.clear(); }, truncated},
      {"63 bytes of garbage", [](std::string &m) { m.assign(63, 'x'); }, truncated},
      {"only the 64-byte header", [](std::string &m) { m.resize(64); }, invalid},
      {"wrong magic", [](std::string &m) { m[0] = 0x7e; }, invalid},
      {"lower-case magic", [](std::string &m) { m[1] = 'e'; }, invalid},
      {"32-bit class", [](std::string &m) { m[4] = 1; }, invalid},
      {"class 0", [](std::string &m) { m[4] = 0; }, invalid},
      {"big-endian", [](std::string &m) { m[5] = 2; }, invalid},
      {"identification version 0", [](std::string &m) { m[6] = 0; }, invalid},
      {"relocatable file", [](std::string &m) { put(m, e_type, 2, 1); }, invalid},
      {"core file", [](std::string &m) { put(m, e_type, 2, 4); }, invalid},
      {"i386 machine", [](std::string &m) { put(m, e_machine, 2, 3); }, invalid},
      {"AArch64 machine", [](std::string &m) { put(m, e_machine, 2, 183); }, invalid},
      {"e_version 0", [](std::string &m) { put(m, e_version, 4, 0); }, invalid},
      {"e_version 2", [](std::string &m) { put(m, e_version, 4, 2); }, invalid},
      {"32-bit header size", [](std::string &m) { put(m, e_ehsize, 2, 52); }, invalid},
      {"32-bit program header size", [](std::string &m) { put(m, e_phentsize, 2, 32); }, invalid},
      {"program header size 57", [](std::string &m) { put(m, e_phentsize, 2, 57); }, invalid},
      {"e_phnum 0", [](std::string &m) { put(m, e_phnum, 2, 0); }, invalid},
      {"e_phnum 1025, all present", [](std::string &m) { move_phdrs_to_end(m, 1025); }, invalid},
      {"e_phnum 1025", [](std::string &m) { put(m, e_phnum, 2, 1025); }, invalid},
      {"program headers beyond the file", [](std::string &m) { put(m, e_phoff, 8, m.size() + 1); },
       invalid},
      {"program header offset near 2^64",
       [](std::string &m) { put(m, e_phoff, 8, UINT64_MAX - 8); }, invalid},
      {"last program header one byte short",
       [](std::string &m) {
         // Moving the table first makes its last byte the last byte of the file. Dropping that
         // byte leaves 56 * n - 1 bytes, which divide to n - 1 headers, one too few.
         move_phdrs_to_end(m, phnum(m));
         m.pop_back();
       },
       invalid},
      {"PT_INTERP", [](std::string &m) { put(m, other_phdr(m) + p_type, 4, pt_interp); }, dynamic},
      {"PT_DYNAMIC", [](std::string &m) { put(m, other_phdr(m) + p_type, 4, pt_dynamic); },
       dynamic},
      {"PT_INTERP as the first program header",
       [](std::string &m) { put(m, phdr(m, 0) + p_type, 4, pt_interp); }, dynamic},
      {"a broken segment before PT_INTERP is reported first",
       [](std::string &m) {
         put(m, phdr(m, 0) + p_type, 4, pt_load);
         // 3 is no power of two: 3 & 2 is 2, not 0. The loop meets header 0 before the PT_INTERP
         // in the last one, so the segment message wins.
         put(m, phdr(m, 0) + p_align, 8, 3);
         put(m, phdr(m, phnum(m) - 1) + p_type, 4, pt_interp);
       },
       segment},
      {"segment offset beyond the file",
       [](std::string &m) {
         size_t h = data_load(m);
         put(m, h + p_offset, 8, m.size() + 1);
         // With no file bytes the size cannot be at fault, which leaves the offset, one past the
         // file size, as the reason.
         put(m, h + p_filesz, 8, 0);
       },
       segment},
      {"segment file size beyond the file",
       [](std::string &m) {
         size_t h = data_load(m);
         put(m, h + p_offset, 8, 0);
         put(m, h + p_filesz, 8, m.size() + 1);
         // Kept equal to p_filesz, so that the row fails on the file size and not on p_memsz <
         // p_filesz.
         put(m, h + p_memsz, 8, m.size() + 1);
       },
       segment},
      {"segment file size overflowing with its offset",
       [](std::string &m) {
         size_t h = data_load(m);
         put(m, h + p_offset, 8, 16);
         // The offset 16 plus this size is 2^64 + 7, which wraps to 7 and would look like a small
         // end position. The check compares the size with what remains after the offset, so it is
         // not misled.
         put(m, h + p_filesz, 8, UINT64_MAX - 8);
         put(m, h + p_memsz, 8, UINT64_MAX - 8);
       },
       segment},
      {"executable segment beyond the file",
       [](std::string &m) { put(m, exec_load(m) + p_offset, 8, m.size()); }, segment},
      {"p_memsz < p_filesz",
       [](std::string &m) {
         size_t h = exec_load(m);
         // One byte less memory than file content.
         put(m, h + p_memsz, 8, get(m, h + p_filesz, 8) - 1);
       },
       segment},
      {"alignment 3", [](std::string &m) { put(m, data_load(m) + p_align, 8, 3); }, segment},
      {"alignment 0x1001", [](std::string &m) { put(m, data_load(m) + p_align, 8, 0x1001); },
       segment},
      {"alignment 2^64 - 1", [](std::string &m) { put(m, exec_load(m) + p_align, 8, UINT64_MAX); },
       segment},
      {"vaddr + memsz overflows",
       [](std::string &m) {
         size_t h = data_load(m);
         // One higher than in the accepting case: start plus size is 2^64, which wraps to 0 and
         // falls below the start.
         put(m, h + p_vaddr, 8, UINT64_MAX - get(m, h + p_memsz, 8) + 1);
       },
       segment},
      {"entry just past the executable segment",
       [](std::string &m) {
         size_t h = exec_load(m);
         // The distance from the start is now p_memsz itself, the first one outside.
         put(m, e_entry, 8, get(m, h + p_vaddr, 8) + get(m, h + p_memsz, 8));
       },
       entry},
      {"entry just before the executable segment",
       [](std::string &m) { put(m, e_entry, 8, get(m, exec_load(m) + p_vaddr, 8) - 1); }, entry},
      {"entry in a loadable segment that is not executable",
       [](std::string &m) { put(m, e_entry, 8, get(m, data_load(m) + p_vaddr, 8)); }, entry},
      {"entry segment not executable",
       [](std::string &m) {
         size_t h = exec_load(m);
         // Clears the execute bit alone. The entry point still lies in the segment's range, so the
         // flag is what decides.
         put(m, h + p_flags, 4, get(m, h + p_flags, 4) & ~uint64_t{pf_x});
       },
       entry},
      {"entry in an executable header that is not loadable",
       [](std::string &m) {
         size_t h = other_phdr(m);
         // The header is given the execute bit and the range 0x10000 to 0x10fff with the entry at
         // its start. Only its type keeps it from counting, because the check passes over it
         // before looking at the flags.
         put(m, h + p_flags, 4, pf_x);
         put(m, h + p_vaddr, 8, 0x10000);
         put(m, h + p_memsz, 8, 0x1000);
         put(m, e_entry, 8, 0x10000);
       },
       entry},
      {"no loadable segment at all",
       [](std::string &m) {
         // Changes types only, not the table's size or place, so the loop bounds hold while it
         // edits. The check then skips these headers and finds no segment for the entry.
         for (size_t n = 0; n < phnum(m); n++)
           if (get(m, phdr(m, n) + p_type, 4) == pt_load) put(m, phdr(m, n) + p_type, 4, 0);
       },
       entry},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string edited = image;
    c.edit(edited);
    // The row's message has to match as well, since a refusal for another reason would mean that
    // the edit missed its target.
    EXPECT_TRUE(fails_with([&] { check_kernel_elf(edited); }, c.message));
  }
}

}  // namespace
