"""Assertions on the observable output of one run."""
# The usage text: the list of the main commands and the options line, then one
# line per further command, its synopsis in a column of 22 and what it does.
USAGE_LIST = (b"quarn <command> [packages]\n"
              b"  update    search [TEXT]  info NAME    ls [-i|-u]\n"
              b"  install   reinstall     upgrade      remove    verify\n"
              b"  recover   repo list\n"
              b"Options: --yes, --dry-run\n")
MORE_COMMANDS = [
    ("autoremove", "remove dependencies nothing needs any more"),
    ("owner PATH...", "the package that installed each file"),
    ("files NAME...", "the files a package installed"),
    ("history [--last N]", "what each transaction changed, and when"),
    ("version", "the version of quarn"),
    ("hold NAME...", "keep packages at their installed version"),
    ("unhold NAME...", "let held packages change again"),
    ("mark NAME...", "record why packages are installed (--explicit or --dependency)"),
    ("config [keep|take]", "list or settle new versions of edited config files"),
    ("clean", "remove cached archives and snapshots nothing names"),
]
USAGE = USAGE_LIST + b"".join(f"  {synopsis:<22}{purpose}\n".encode()
                              for synopsis, purpose in MORE_COMMANDS)


def failure_line(message) -> bytes:
    """The one line a failure prints on standard error."""
    if isinstance(message, str):
        message = message.encode()
    return b"quarn: " + message + b"\n"


def assert_fails(result, message):
    """Exit status 1, nothing on standard output, exactly the one failure line."""
    assert (result.status, result.stdout, result.stderr) == (1, b"", failure_line(message)), \
        str(result)


def assert_explained(result, lines, message):
    """Exit status 1, nothing on standard output, and on standard error the lines
    that explain the failure, then its one failure line, nothing else."""
    expected = b"".join((line.encode() if isinstance(line, str) else line) + b"\n"
                        for line in lines) + failure_line(message)
    assert (result.status, result.stdout, result.stderr) == (1, b"", expected), str(result)


def assert_usage(result):
    """The usage text on standard output, exit status 0, nothing on standard error."""
    assert (result.status, result.stdout, result.stderr) == (0, USAGE, b""), str(result)
