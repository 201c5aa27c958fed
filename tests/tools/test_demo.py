"""scripts/demo runs to completion with the binaries under test, so that the
first thing a newcomer runs cannot rot."""
import re

from toolsupport import REPO_ROOT, quarn_path, run


def test_demo_runs_every_step(bindir, tmp_path):
    result = run([REPO_ROOT / "scripts/demo"], cwd=tmp_path, timeout=600,
                 env={"QUARN_DEMO_NO_BUILD": "1", "QUARN_BIN": str(quarn_path()),
                      "TMPDIR": str(tmp_path), "QUARN_TEST_STOP_AFTER": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    lines = out.splitlines()
    for line in [
        "$ quarn --root $W/root update",
        "Repository demo: generation 1 verified",
        "$ quarn --root $W/root install hello --yes",
        "Hello, world!",
        "Modified config: etc/hello.conf",
        "Published generation 2 of demo with 5 packages",
        "Repository demo: generation 2 verified",
        "Upgrade hello 1.1.0-r1 (demo)",
        "Hello, TalvenixOS!",
        "Preserve modified config etc/hello.conf",
        "$ env QUARN_TEST_STOP_AFTER=2 quarn --root $W/root install cowsay-lite --yes",
        "Applied 2/5: usr/libexec/cowsay-lite",
        "quarn: unfinished transaction: run quarn recover",
        "Interrupted transaction rolled back",
    ]:
        assert line in lines, line
    assert re.search(r"^Applied \d+/\d+: etc/hello\.conf\.quarn-new$", out, re.M)
    assert lines[-1] == "demo: every step behaved as expected"
    assert "\033[" not in out, "colour codes without a terminal"
    # The work directory, with the repository, keys and target root, is gone.
    assert list(tmp_path.iterdir()) == []
