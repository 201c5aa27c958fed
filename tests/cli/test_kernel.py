"""Kernel packages end to end: the image copied to the boot partition, a new first
Limine entry, the build identity, and what must never happen to earlier kernels.

The boot partition is the directory boot/ under the target root, prepared by each
test as an installed system has it: boot/vendrel.txt, boot/boot/limine/limine.conf
with one entry, and the kernel the system was installed with, which no package
owns. Kernel images are tiny static x86-64 executables built by the system C
compiler; package archives come from support.spkg. Installed kernels are laid out
by hand (spkg.place plus the boot files), never by an earlier quarn run, except
where a test is about two runs in a row.

After every run the boot partition is checked to hold a kernel for every path line
of its Limine configuration, and every earlier kernel still there.
"""
import hashlib
import json
import os
import struct

import pytest

from support import (TXN_DIR, assert_fails, build_library, configure, failure_line,
                     preload_environment, spkg, state_difference, tree_state)
from support.txn import DISCARDED, INSTALLED_DB, ROLLED_BACK

V0 = "0.9.0-r1"  # the kernel the system was installed with; no package owns it
V1 = "1.0.0-r1"
V2 = "2.0.0-r1"

LIMINE = "boot/boot/limine/limine.conf"
VENDREL = "boot/vendrel.txt"

NOTICE = (b"Transaction complete\n"
          b"New kernel prepared. Reboot to apply; previous kernels remain in Limine.\n")
NO_SOLUTION = ("no dependency solution (missing package, incompatible constraints, source, "
               "ABI, conflict or cycle)")
NOT_ADMITTED = "kernel update requires one official kernel package"

COMMIT16 = "0123456789abcdef"
COMMIT40 = "fedcba9876543210fedcba9876543210fedcba98"


def boot_kernel(version):
    return f"boot/boot/kernels/{version}/kernel"


def package_kernel(version):
    return f"usr/share/quarn/kernels/{version}/kernel"


def package_build(version):
    return f"usr/share/quarn/kernels/{version}/build.txt"


# Limine configurations and build identities.

OPTIONS = "timeout: 3\n# Written by the TalvenixOS installer\n\n"


def entry(version, title=None, option="    cmdline: quiet\n") -> str:
    """A boot entry for a kernel version, laid out the way quarn writes new ones."""
    title = f"TalvenixOS {version}" if title is None else title
    return (f"/{title}\n    protocol: limine\n"
            f"    path: boot():/boot/kernels/{version}/kernel\n{option}")


def config(*versions) -> str:
    """The configuration after installing kernels in the reverse of the given order:
    the first version's entry comes first."""
    return OPTIONS + "".join(entry(v) for v in versions)


VENDREL_TEXT = f"name=TalvenixOS\ncommit={COMMIT16}\nversion={V0}\nvariant=desktop\n"
OTHER_LINES = "name=TalvenixOS\nvariant=desktop\n"


def identity(version, commit=COMMIT16) -> str:
    return f"commit={commit}\nversion={version}\n"


# Kernel images.



def image_for(base, version) -> bytes:
    """A valid image of its own for each version: bytes after the last section are
    not part of any segment."""
    return base + f"kernel {version}\n".encode()


def program_headers(image) -> list:
    """(offset, type, flags, vaddr, memsz) of every program header."""
    phoff, = struct.unpack_from("<Q", image, 32)
    count, = struct.unpack_from("<H", image, 56)
    headers = []
    for n in range(count):
        offset = phoff + 56 * n
        p_type, flags = struct.unpack_from("<II", image, offset)
        vaddr, = struct.unpack_from("<Q", image, offset + 16)
        memsz, = struct.unpack_from("<Q", image, offset + 40)
        headers.append((offset, p_type, flags, vaddr, memsz))
    return headers


def patched(image, offset, fmt, value) -> bytes:
    data = bytearray(image)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def with_interpreter(image) -> bytes:
    offset = next(h[0] for h in program_headers(image) if h[1] != 1)
    return patched(image, offset, "<I", 3)


def with_entry_past_text(image) -> bytes:
    _, _, _, vaddr, memsz = next(h for h in program_headers(image) if h[1] == 1 and h[2] & 1)
    return patched(image, 24, "<Q", vaddr + memsz)


def as_32_bit(image) -> bytes:
    return image[:4] + b"\x01" + image[5:]


# Packages and the installed system.

def kernel_package(version, image, build=None, *, name="kernel", extra=None):
    """A kernel package: its image and, when build is given, its build.txt."""
    files = {package_kernel(version): image}
    if build is not None:
        files[package_build(version)] = build
    files.update(extra or {})
    return spkg.package(name, version, files, kind="kernel", description="TalvenixOS kernel")


def prepare_boot(target, base, *, limine=None, vendrel=VENDREL_TEXT):
    """The boot partition of a freshly installed system: kernel V0 and its entry."""
    target.write(boot_kernel(V0), image_for(base, V0))
    target.write(LIMINE, config(V0) if limine is None else limine)
    target.write(VENDREL, vendrel)


def place_kernels(target, base, installed, earlier=()):
    """A system on which `installed` (a kernel manifest) was installed through quarn
    after the kernels of `earlier` (versions): their package files stay on disk,
    unowned, and every one of them has its boot copy and its entry, newest first."""
    prepare_boot(target, base, limine=config(installed["version"], *reversed(earlier), V0),
                 vendrel=OTHER_LINES + identity(installed["version"]))
    for version in earlier:
        target.write(package_kernel(version), image_for(base, version))
        target.write(boot_kernel(version), image_for(base, version))
    spkg.place(target, [("main", True, installed)])
    target.write(boot_kernel(installed["version"]), installed.payload[package_kernel(
        installed["version"])])


def offer(target, repository, packages, *, official=True):
    """Publishes the packages as generation 1, configures the repository and updates."""
    repository.publish(1, packages)
    configure(target, repository, official=official)
    result = target.run("update")
    assert result.status == 0, str(result)


def archive_url(repository, manifest) -> str:
    digest = hashlib.sha256(spkg.archive(manifest)).hexdigest()
    return f"{repository.url}/packages/{digest}.spkg"


def transaction_log(repository, label, manifest, operations) -> bytes:
    """What a successful transaction that changes one package prints on standard error."""
    count = len(operations)
    lines = [f"{label} {manifest['name']} {manifest['version']} (main)",
             f"Plan: 1 package changes, {count} file operations, "
             f"{len(spkg.archive(manifest))} download bytes",
             f"Fetching {archive_url(repository, manifest)}",
             f"Verified {manifest['name']} {manifest['version']}"]
    lines += [f"Applied {n}/{count}: {path}" for n, path in enumerate(operations, 1)]
    return "".join(line + "\n" for line in lines).encode()


def file(content, mode=0o644):
    return ("file", mode, content.encode() if isinstance(content, str) else content)


def installed_packages(target) -> list:
    document = json.loads(target.path(INSTALLED_DB).read_bytes())
    return [(p["source"], p["manifest"]["name"], p["manifest"]["version"])
            for p in document["packages"]]


def assert_boot_consistent(target, kernels=()):
    """Every path line of the Limine configuration names a kernel on the boot
    partition, and every kernel of `kernels` (versions) is still there."""
    text = target.path(LIMINE).read_text()
    for line in text.splitlines():
        stripped = line.lstrip(" \t")
        if stripped.startswith("path: boot():/boot/"):
            # boot():/ is the partition, mounted at boot/ under the root.
            kernel = "boot/boot/" + stripped[len("path: boot():/boot/"):]
            assert target.path(kernel).is_file(), f"{line!r} names a missing kernel\n{text}"
    for version in kernels:
        assert target.path(boot_kernel(version)).is_file(), f"kernel {version} was removed"


def assert_unchanged(target, before, result):
    after = tree_state(target)
    assert after == before, f"{state_difference(before, after)}\n{result}"


# Installing kernels.

@pytest.mark.parametrize("build", [None, identity(V1, COMMIT16), identity(V1, COMMIT40)],
                         ids=["no-build-txt", "commit-16", "commit-40"])
def test_install_copies_the_image_and_writes_the_first_entry(target, package_repository,
                                                             elf_image, build):
    image = image_for(elf_image, V1)
    kernel = kernel_package(V1, image, build)
    prepare_boot(target, elf_image)
    offer(target, package_repository, [kernel])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    operations = [boot_kernel(V1), package_kernel(V1)]
    operations += [package_build(V1)] if build else []
    operations += [VENDREL, LIMINE]
    assert (result.status, result.stdout, result.stderr) == (
        0, NOTICE, transaction_log(package_repository, "Install", kernel, operations)), str(result)
    expected = dict(before)
    expected.update({
        boot_kernel(V1): file(image),
        LIMINE: file(config(V1, V0)),
        VENDREL: file(OTHER_LINES + (build or identity(V1))),
        package_kernel(V1): file(image),
        INSTALLED_DB: tree_state(target)[INSTALLED_DB],
    })
    if build:
        expected[package_build(V1)] = file(build)
    for directory in ("boot/boot/kernels/" + V1, "usr", "usr/share", "usr/share/quarn",
                      "usr/share/quarn/kernels", "usr/share/quarn/kernels/" + V1):
        expected[directory] = ("dir", 0o755)
    after = tree_state(target)
    assert after == expected, state_difference(expected, after)
    assert installed_packages(target) == [("main", "kernel", V1)]
    assert_boot_consistent(target, [V0, V1])


def test_a_second_kernel_keeps_the_first_ones_files_and_entry(target, package_repository,
                                                              elf_image):
    first = kernel_package(V1, image_for(elf_image, V1))
    second = kernel_package(V2, image_for(elf_image, V2), identity(V2, COMMIT40))
    prepare_boot(target, elf_image)
    offer(target, package_repository, [first])
    assert target.run("install", "kernel", "--yes").status == 0
    package_repository.publish(2, [first, second])
    assert target.run("update").status == 0

    result = target.run("upgrade", "--yes")

    # No operation removes a file of the kernel being replaced.
    operations = [boot_kernel(V2), package_kernel(V2), package_build(V2), VENDREL, LIMINE]
    assert (result.status, result.stdout, result.stderr) == (
        0, NOTICE, transaction_log(package_repository, "Upgrade", second, operations)), str(result)
    assert target.path(LIMINE).read_text() == config(V2, V1, V0)
    assert target.path(VENDREL).read_text() == OTHER_LINES + identity(V2, COMMIT40)
    for version in (V0, V1, V2):
        assert target.path(boot_kernel(version)).read_bytes() == image_for(elf_image, version)
    for version in (V1, V2):
        assert target.path(package_kernel(version)).read_bytes() == image_for(elf_image, version)
    assert installed_packages(target) == [("main", "kernel", V2)]
    assert_boot_consistent(target, [V0, V1, V2])


def test_reinstalling_the_same_version_leaves_the_configuration_byte_for_byte(
        target, package_repository, elf_image):
    kernel = kernel_package(V1, image_for(elf_image, V1))
    place_kernels(target, elf_image, kernel)
    # Spacing of the installer's own choosing, which a rewrite would not reproduce.
    odd = OPTIONS + entry(V1, option="\tcmdline:   quiet \n") + "\n\n" + entry(V0)
    target.write(LIMINE, odd)
    offer(target, package_repository, [kernel])

    result = target.run("reinstall", "kernel", "--yes")

    # The boot copy is already there: the configuration is still written back, last.
    operations = [package_kernel(V1), VENDREL, LIMINE]
    log = transaction_log(package_repository, "Reinstall", kernel, operations)
    assert (result.status, result.stdout, result.stderr) == (0, NOTICE, log), str(result)
    assert target.path(LIMINE).read_bytes() == odd.encode()
    assert target.path(VENDREL).read_text() == OTHER_LINES + identity(V1)
    assert_boot_consistent(target, [V0, V1])


@pytest.mark.parametrize("vendrel, build, expected", [
    # Other lines keep their order; the identity lines move to the end.
    (f"commit={COMMIT40}\nname=T\n\nversion={V0}\nbuild=7", None,
     f"name=T\n\nbuild=7\ncommit={COMMIT40}\nversion={V1}\n"),
    # Of two commit lines the first is kept.
    (f"commit=aaaa\nversion={V0}\ncommit=bbbb\n", None, f"commit=aaaa\nversion={V1}\n"),
    # With build.txt the old identity is not needed at all.
    ("name=T\n", identity(V1), "name=T\n" + identity(V1)),
    (f"commit={COMMIT16}\nversion={V0}\n", identity(V1, COMMIT40), identity(V1, COMMIT40)),
], ids=["moved-to-end", "first-commit", "build-without-old-commit", "only-identity"])
def test_build_identity_is_rewritten(target, package_repository, elf_image, vendrel, build,
                                     expected):
    prepare_boot(target, elf_image, vendrel=vendrel)
    offer(target, package_repository, [kernel_package(V1, image_for(elf_image, V1), build)])

    result = target.run("install", "kernel", "--yes")

    assert (result.status, result.stdout) == (0, NOTICE), str(result)
    assert target.path(VENDREL).read_text() == expected
    assert target.path(LIMINE).read_text() == config(V1, V0)


@pytest.mark.parametrize("limine, expected", [
    # Comments and options before the first entry stay before the new one; the
    # protocol and option lines keep their places, tabs and all.
    ("# top\n/Talvenix\n\tcmdline: a\n\tprotocol: limine\n\tpath: boot():/boot/kernels/"
     f"{V0}/kernel\n\tmodule_path: boot():/boot/initrd\n",
     f"# top\n/TalvenixOS {V1}\n\tcmdline: a\n\tprotocol: limine\n"
     f"    path: boot():/boot/kernels/{V1}/kernel\n\tmodule_path: boot():/boot/initrd\n"
     f"/Talvenix\n\tcmdline: a\n\tprotocol: limine\n\tpath: boot():/boot/kernels/{V0}/kernel\n"
     "\tmodule_path: boot():/boot/initrd\n"),
    # A configuration that ends without a newline.
    (f"/A\n  protocol: limine\n  path: boot():/boot/kernels/{V0}/kernel",
     f"/TalvenixOS {V1}\n  protocol: limine\n    path: boot():/boot/kernels/{V1}/kernel\n"
     f"/A\n  protocol: limine\n  path: boot():/boot/kernels/{V0}/kernel"),
], ids=["layout-kept", "no-final-newline"])
def test_new_entry_is_a_copy_of_the_first(target, package_repository, elf_image, limine,
                                          expected):
    prepare_boot(target, elf_image, limine=limine)
    offer(target, package_repository, [kernel_package(V1, image_for(elf_image, V1))])

    result = target.run("install", "kernel", "--yes")

    assert (result.status, result.stdout) == (0, NOTICE), str(result)
    assert target.path(LIMINE).read_text() == expected
    assert_boot_consistent(target, [V0, V1])


# Going back to a kernel installed before.

@pytest.mark.parametrize("damage, message", [
    (None, None),
    (package_kernel(V1), f"retained kernel content mismatch: {package_kernel(V1)}"),
    (boot_kernel(V1), "kernel version already exists with different content"),
], ids=["intact", "package-file-changed", "boot-copy-changed"])
def test_returning_to_an_earlier_kernel(target, package_repository, elf_image, damage, message):
    first = kernel_package(V1, image_for(elf_image, V1))
    second = kernel_package(V2, image_for(elf_image, V2))
    place_kernels(target, elf_image, second, [V1])
    if damage:
        target.write(damage, b"not the packaged kernel\n")
    offer(target, package_repository, [first, second])
    before = tree_state(target)

    result = target.run("install", f"kernel={V1}", "--yes")

    if message:
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", f"Upgrade kernel {V1} (main)\n".encode() + failure_line(message)), str(result)
        assert_unchanged(target, before, result)
        return
    # The files left behind by the first installation are taken over as they are,
    # and the entry that boots it is already there, so the configuration stays.
    operations = [package_kernel(V1), VENDREL, LIMINE]
    assert (result.status, result.stdout, result.stderr) == (
        0, NOTICE, transaction_log(package_repository, "Upgrade", first, operations)), str(result)
    assert target.path(LIMINE).read_text() == config(V2, V1, V0)
    assert target.path(VENDREL).read_text() == OTHER_LINES + identity(V1)
    assert installed_packages(target) == [("main", "kernel", V1)]
    assert target.path(package_kernel(V2)).read_bytes() == image_for(elf_image, V2)
    assert_boot_consistent(target, [V0, V1, V2])


@pytest.mark.parametrize("same", [True, False], ids=["same-content", "other-content"])
def test_kernel_version_already_on_the_boot_partition(target, package_repository, elf_image,
                                                      same):
    image = image_for(elf_image, V1)
    kernel = kernel_package(V1, image)
    prepare_boot(target, elf_image)
    present = image if same else image_for(elf_image, "another build")
    target.write(boot_kernel(V1), present, mode=0o600)
    offer(target, package_repository, [kernel])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    if not same:
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", f"Install kernel {V1} (main)\n".encode()
            + failure_line("kernel version already exists with different content")), str(result)
        assert_unchanged(target, before, result)
        return
    operations = [package_kernel(V1), VENDREL, LIMINE]
    log = transaction_log(package_repository, "Install", kernel, operations)
    assert (result.status, result.stdout, result.stderr) == (0, NOTICE, log), str(result)
    # The copy that was there stays as it was.
    assert tree_state(target)[boot_kernel(V1)] == file(image, 0o600)
    assert target.path(LIMINE).read_text() == config(V1, V0)


# Kernel packages that are not admitted.

def assert_invisible(result, name):
    """The solver's failure, after the line that says why: what is offered of the
    name may not be installed."""
    cause = f"No offered version of {name} may be installed here (source, ABI or repository)\n"
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", cause.encode() + failure_line(NO_SOLUTION)), str(result)


def test_kernel_from_a_repository_that_is_not_official_is_invisible(target, package_repository,
                                                                    elf_image):
    prepare_boot(target, elf_image)
    offer(target, package_repository, [kernel_package(V1, image_for(elf_image, V1))],
          official=False)
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    assert_invisible(result, "kernel")
    assert_unchanged(target, before, result)


def test_kernel_kind_package_with_another_name_is_invisible(target, package_repository,
                                                            elf_image):
    prepare_boot(target, elf_image)
    offer(target, package_repository,
          [kernel_package(V1, image_for(elf_image, V1), name="linux")])
    before = tree_state(target)

    result = target.run("install", "linux", "--yes")

    assert_invisible(result, "linux")
    assert_unchanged(target, before, result)


@pytest.mark.parametrize("name, official", [("kernel", False), ("linux", True)],
                         ids=["not-official", "another-name"])
def test_reinstall_does_not_bypass_kernel_admission(target, package_repository, elf_image, name,
                                                    official):
    # Installed before the rules applied, from the repository that still offers it:
    # reinstall takes the repository's archive without asking the solver.
    kernel = kernel_package(V1, image_for(elf_image, V1), name=name)
    place_kernels(target, elf_image, kernel)
    offer(target, package_repository, [kernel], official=official)
    before = tree_state(target)

    result = target.run("reinstall", name, "--yes")

    assert (result.status, result.stdout, result.stderr) == (
        1, b"", f"Reinstall {name} {V1} (main)\n".encode() + failure_line(NOT_ADMITTED)), \
        str(result)
    assert_unchanged(target, before, result)


# Kernel files are never removed.

def test_remove_kernel_is_refused(target, package_repository, elf_image):
    kernel = kernel_package(V1, image_for(elf_image, V1))
    place_kernels(target, elf_image, kernel)
    offer(target, package_repository, [kernel])
    before = tree_state(target)

    result = target.run("remove", "kernel", "--yes")

    assert_fails(result, "cannot remove protected package kernel")
    assert_unchanged(target, before, result)


def test_removing_a_kernel_kind_package_removes_none_of_its_files(target, package_repository,
                                                                  elf_image):
    kernel = kernel_package(V1, image_for(elf_image, V1), identity(V1), name="linux")
    place_kernels(target, elf_image, kernel)
    offer(target, package_repository, [])
    before = tree_state(target)

    result = target.run("remove", "linux", "--yes")

    assert (result.status, result.stdout, result.stderr) == (
        0, b"Transaction complete\n",
        f"Remove linux {V1}\nPlan: 1 package changes, 0 file operations, 0 download bytes\n"
        .encode()), str(result)
    after = tree_state(target)
    expected = dict(before, **{INSTALLED_DB: after[INSTALLED_DB]})
    assert after == expected, state_difference(expected, after)
    assert installed_packages(target) == []
    assert_boot_consistent(target, [V0, V1])


# Bad input changes nothing.

def bad_image_cases():
    """(id, image edit, build.txt, failure while staging)."""
    return [
        ("interpreter", with_interpreter, None, "kernel must be statically linked"),
        ("63-bytes", lambda m: m[:63], None, "truncated kernel ELF"),
        ("32-bit", as_32_bit, None, "invalid x86_64 kernel ELF"),
        ("entry-outside", with_entry_past_text, None,
         "kernel entry point is outside executable segments"),
        ("commit-39", None, identity(V1, COMMIT40[:39]), "invalid kernel commit length"),
        ("commit-upper", None, identity(V1, COMMIT16.upper()), "invalid kernel commit"),
        ("extra-line", None, identity(V1) + "branch=main\n",
         "invalid kernel build metadata fields"),
        ("other-version", None, identity(V2), "invalid kernel build identity"),
    ]


@pytest.mark.parametrize("edit, build, message", [c[1:] for c in bad_image_cases()],
                         ids=[c[0] for c in bad_image_cases()])
def test_bad_image_or_build_identity_is_refused_while_staging(target, package_repository,
                                                              elf_image, edit, build, message):
    image = image_for(elf_image, V1)
    if edit:
        image = edit(image)
    kernel = kernel_package(V1, image, build)
    prepare_boot(target, elf_image)
    offer(target, package_repository, [kernel])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    operations = 5 if build else 4
    head = (f"Install kernel {V1} (main)\nPlan: 1 package changes, {operations} file operations, "
            f"{len(spkg.archive(kernel))} download bytes\n"
            f"Fetching {archive_url(package_repository, kernel)}\n").encode()
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", head + failure_line(message) + DISCARDED), str(result)
    assert_unchanged(target, before, result)


ENTRY_NO_PATH = "/A\n    protocol: limine\n    cmdline: root=boot():/boot/x\n"


@pytest.mark.parametrize("limine, vendrel, build, message", [
    (ENTRY_NO_PATH + entry(V0), VENDREL_TEXT, None,
     "first boot entry must contain one Limine kernel path"),
    ("/A\n    protocol: limine\n    path: boot():/boot/a\n    path: boot():/boot/b\n",
     VENDREL_TEXT, None, "first boot entry must contain one Limine kernel path"),
    ("/A\n    path: boot():/boot/a\n" + entry(V0), VENDREL_TEXT, None,
     "first boot entry must contain one Limine kernel path"),
    (f"/A\n    protocol: limine\n    path: boot():/kernels/{V0}/kernel\n", VENDREL_TEXT, None,
     "unsupported Limine configuration"),
    (config(V0) + "\0", VENDREL_TEXT, None, "unsupported Limine configuration"),
    ("timeout: 3\n# protocol: limine\n# boot():/boot/\n", VENDREL_TEXT, None,
     "no boot entries in Limine configuration"),
    (config(V0), "", None, "invalid /boot/vendrel.txt"),
    (config(V0), "name=T\0\n", identity(V1), "invalid /boot/vendrel.txt"),
    (config(V0), f"name=T\nversion={V0}\n", None, "missing boot build identity"),
], ids=["no-path", "two-paths", "no-protocol", "no-boot-prefix", "nul", "no-entries",
        "empty-vendrel", "nul-vendrel", "no-commit"])
def test_unusable_boot_files_are_refused_while_planning(target, package_repository, elf_image,
                                                        limine, vendrel, build, message):
    prepare_boot(target, elf_image, limine=limine, vendrel=vendrel)
    offer(target, package_repository, [kernel_package(V1, image_for(elf_image, V1), build)])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    assert (result.status, result.stdout, result.stderr) == (
        1, b"", f"Install kernel {V1} (main)\n".encode() + failure_line(message)), str(result)
    assert_unchanged(target, before, result)


def padded(text, size, where="front"):
    """text with a comment line added in front (or at the end) to make it size bytes."""
    filler = "#" + "x" * (size - len(text) - 2) + "\n"
    return filler + text if where == "front" else text + filler


@pytest.mark.parametrize("name, content, message", [
    (VENDREL, padded(VENDREL_TEXT, 4096, "end"), None),
    (VENDREL, padded(VENDREL_TEXT, 4097, "end"), "invalid or oversized file {}"),
    (LIMINE, padded(config(V0), 65536), None),
    (LIMINE, padded(config(V0), 65537), "invalid or oversized file {}"),
    (VENDREL, None, "read {}: No such file or directory"),
    (LIMINE, None, "read {}: No such file or directory"),
], ids=["vendrel-4096", "vendrel-4097", "limine-65536", "limine-65537", "no-vendrel",
        "no-limine"])
def test_boot_files_are_read_within_bounds(target, package_repository, elf_image, name, content,
                                           message):
    prepare_boot(target, elf_image)
    if content is None:
        target.path(name).unlink()
    else:
        target.write(name, content)
    offer(target, package_repository, [kernel_package(V1, image_for(elf_image, V1))])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    if message is None:
        assert (result.status, result.stdout) == (0, NOTICE), str(result)
        assert_boot_consistent(target, [V0, V1])
        return
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", f"Install kernel {V1} (main)\n".encode()
        + failure_line(message.format(target.path(name)))), str(result)
    assert_unchanged(target, before, result)


LOOP = "Too many levels of symbolic links"


@pytest.mark.parametrize("link, message", [
    (LIMINE, "read {}: " + LOOP),
    (VENDREL, "read {}: " + LOOP),
    (boot_kernel(V1), "hash {}: " + LOOP),
], ids=["limine", "vendrel", "kernel"])
def test_boot_files_are_never_opened_through_a_link(target, package_repository, elf_image,
                                                    link, message):
    # The link points at a file with the right content outside the boot partition.
    image = image_for(elf_image, V1)
    prepare_boot(target, elf_image)
    content = image if link == boot_kernel(V1) else target.path(link).read_bytes()
    outside = target.aside / "outside"
    outside.write_bytes(content)
    target.path(link).unlink(missing_ok=True)
    target.path(link).parent.mkdir(parents=True, exist_ok=True)
    target.path(link).symlink_to(outside)
    offer(target, package_repository, [kernel_package(V1, image)])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    assert (result.status, result.stdout, result.stderr) == (
        1, b"", f"Install kernel {V1} (main)\n".encode()
        + failure_line(message.format(target.path(link)))), str(result)
    assert_unchanged(target, before, result)
    assert outside.read_bytes() == content


def test_boot_directory_below_a_link_is_refused(target, package_repository, elf_image):
    prepare_boot(target, elf_image)
    elsewhere = target.aside / "kernels"
    elsewhere.mkdir()
    os.replace(target.path("boot/boot/kernels/" + V0), elsewhere / V0)
    target.path("boot/boot/kernels").rmdir()
    target.path("boot/boot/kernels").symlink_to(elsewhere)
    offer(target, package_repository, [kernel_package(V1, image_for(elf_image, V1))])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    assert (result.status, result.stdout, result.stderr) == (
        1, b"", f"Install kernel {V1} (main)\n".encode() + failure_line(
            f"symlink/non-directory in destination {target.path('boot/boot/kernels')}")), \
        str(result)
    assert_unchanged(target, before, result)
    assert sorted(os.listdir(elsewhere)) == [V0]


@pytest.mark.parametrize("files, message", [
    ({"usr/share/quarn/kernels/9.9.9-r9/kernel": b"x"}, "invalid kernel payload layout"),
    ({package_build(V1): identity(V1), package_kernel(V1): b"x"},
     "invalid kernel payload layout"),
    ({package_kernel(V1): spkg.DIR}, "invalid kernel payload layout"),
    ({package_kernel(V1): b"x", package_build(V1): identity(V1), "usr/share/doc/k": b"x"},
     "invalid kernel payload layout"),
    ({}, "invalid kernel payload layout"),
    ({package_kernel(V1): b"x", "usr/share/quarn/kernels/1.0.0-r1/build": b"x"},
     "invalid kernel build metadata"),
    ({package_kernel(V1): b"x", package_build(V1): spkg.DIR}, "invalid kernel build metadata"),
], ids=["other-version", "build-first", "image-directory", "third-file", "no-files",
        "build-misnamed", "build-directory"])
def test_kernel_payload_layout_is_checked_while_planning(target, package_repository, elf_image,
                                                         files, message):
    kernel = spkg.package("kernel", V1, files, kind="kernel")
    prepare_boot(target, elf_image)
    offer(target, package_repository, [kernel])
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes")

    assert (result.status, result.stdout, result.stderr) == (
        1, b"", f"Install kernel {V1} (main)\n".encode() + failure_line(message)), str(result)
    assert_unchanged(target, before, result)


# Room on the boot partition.

@pytest.fixture(scope="session")
def boot_statvfs(tmp_path_factory):
    return build_library("statvfsshim.c", tmp_path_factory.mktemp("boot-statvfs"))


@pytest.mark.parametrize("present", [False, True], ids=["new-copy", "copy-present"])
@pytest.mark.parametrize("fragment, spare", [(4096, 0), (4096, -1), (512, 0), (512, -1), (0, -1)],
                         ids=["4096-exact", "4096-short", "512-exact", "512-short", "unknown"])
def test_boot_partition_space(target, package_repository, elf_image, boot_statvfs, present,
                              fragment, spare):
    image = image_for(elf_image, V1)
    prepare_boot(target, elf_image)
    if present:
        target.write(boot_kernel(V1), image)
    offer(target, package_repository, [kernel_package(V1, image)])
    # A file system that does not tell its fragment size is not checked.
    available = (len(image) + 1048576) // fragment + 1 + spare if fragment else 0
    env = preload_environment(boot_statvfs, STATVFS_SUFFIX="/boot", STATVFS_FRSIZE=fragment,
                              STATVFS_BAVAIL=available)
    before = tree_state(target)

    result = target.run("install", "kernel", "--yes", env=env)

    if fragment and spare < 0:
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", f"Install kernel {V1} (main)\n".encode()
            + failure_line("insufficient space on boot partition")), str(result)
        assert_unchanged(target, before, result)
    else:
        assert (result.status, result.stdout) == (0, NOTICE), str(result)
        assert target.path(boot_kernel(V1)).read_bytes() == image
        assert target.path(LIMINE).read_text() == config(V1, V0)


# Interrupted kernel upgrades.

@pytest.mark.parametrize("build", [None, identity(V2, COMMIT40)], ids=["no-build-txt", "build-txt"])
def test_interrupted_kernel_upgrade_leaves_the_boot_partition_untouched(
        target, package_repository, elf_image, build):
    first = kernel_package(V1, image_for(elf_image, V1))
    second = kernel_package(V2, image_for(elf_image, V2), build)
    place_kernels(target, elf_image, first)
    offer(target, package_repository, [first, second])
    before = tree_state(target)
    operations = 5 if build else 4
    # Parents that replace() creates for a new file are not journaled and stay.
    implicit = {"boot/boot/kernels/" + V2: ("dir", 0o755),
                "usr/share/quarn/kernels/" + V2: ("dir", 0o755)}

    for stop in range(operations + 1):
        env = {"QUARN_TEST_STOP_AFTER": str(stop)}
        result = target.run("install", "kernel", "--yes", env=env)
        assert result.status == 99, f"stop {stop}\n{result}"
        # The configuration is replaced last: until then it boots only what is there.
        assert_boot_consistent(target, [V0, V1])
        recovered = target.run("recover")
        assert (recovered.status, recovered.stdout, recovered.stderr) == (
            0, b"", ROLLED_BACK), f"stop {stop}\n{recovered}"
        after = tree_state(target)
        expected = dict(before, **{k: v for k, v in implicit.items() if k in after})
        assert after == expected, f"stop {stop}\n{state_difference(expected, after)}"
        assert_boot_consistent(target, [V0, V1])

    # A stop beyond the last operation never happens.
    result = target.run("install", "kernel", "--yes",
                        env={"QUARN_TEST_STOP_AFTER": str(operations + 1)})
    assert (result.status, result.stdout) == (0, NOTICE), str(result)
    assert not target.path(TXN_DIR).exists()
    after = tree_state(target)
    expected = dict(before)
    expected.update(implicit)
    expected.update({
        boot_kernel(V2): file(image_for(elf_image, V2)),
        package_kernel(V2): file(image_for(elf_image, V2)),
        LIMINE: file(config(V2, V1, V0)),
        VENDREL: file(OTHER_LINES + (build or identity(V2))),
        INSTALLED_DB: after[INSTALLED_DB],
    })
    if build:
        expected[package_build(V2)] = file(build)
    assert after == expected, state_difference(expected, after)
    assert installed_packages(target) == [("main", "kernel", V2)]
    assert_boot_consistent(target, [V0, V1, V2])



# A boot file that does not read back as staged.

@pytest.mark.parametrize("command, corrupted", [
    ("install", boot_kernel(V2)),
    ("install", VENDREL),
    ("install", LIMINE),
    ("reinstall", VENDREL),
    ("reinstall", LIMINE),
], ids=["upgrade-image", "upgrade-vendrel", "upgrade-limine", "reinstall-vendrel",
        "reinstall-limine"])
def test_boot_file_that_reads_back_wrong_rolls_back(target, package_repository, elf_image,
                                                    faultshim, command, corrupted):
    first = kernel_package(V1, image_for(elf_image, V1))
    second = kernel_package(V2, image_for(elf_image, V2), identity(V2, COMMIT40))
    place_kernels(target, elf_image, first)
    if command == "install":
        offer(target, package_repository, [first, second])
        label, kernel = "Upgrade", second
        operations = [boot_kernel(V2), package_kernel(V2), package_build(V2), VENDREL, LIMINE]
    else:
        # The database the transaction would write is the one already there, so a
        # failed reinstall must not be taken for a committed one.
        offer(target, package_repository, [first])
        label, kernel = "Reinstall", first
        operations = [package_kernel(V1), VENDREL, LIMINE]
    before = tree_state(target)
    # Each boot file is copied into <file>.quarn-tmp and renamed into place; the
    # first write of that copy lands with one byte flipped, and reports success.
    env = preload_environment(faultshim, FAULTSHIM_ACTION="CORRUPT",
                              FAULTSHIM_PATH=f"/{corrupted}.quarn-tmp")

    result = target.run(command, "kernel", "--yes", env=env)

    log = transaction_log(package_repository, label, kernel, operations)
    failed = operations.index(corrupted)
    head = log[:log.index(b"Applied 1/")] + b"".join(
        f"Applied {n}/{len(operations)}: {path}\n".encode()
        for n, path in enumerate(operations[:failed], 1))
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", head + failure_line(f"boot file readback mismatch: {corrupted}") + ROLLED_BACK), \
        str(result)
    # Parents that replace() creates for a new file are not journaled and stay:
    # those of the files copied up to the one that failed.
    expected = dict(before)
    for path in operations[:failed + 1]:
        expected.setdefault(os.path.dirname(path), ("dir", 0o755))
    after = tree_state(target)
    assert after == expected, f"{state_difference(expected, after)}\n{result}"
    assert not target.path(TXN_DIR).exists()
    assert_boot_consistent(target, [V0, V1])
