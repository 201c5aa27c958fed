"""The line or lines that say why a command failed, printed on standard error just
before the failure line, which stays exactly as it was: the causes the dependency
search met, and what each download, repository or setting failure was about."""
import pytest

from support import assert_explained, spkg
from support.repo import offer

NO_SOLUTION = ("no dependency solution (missing package, incompatible constraints, source, "
               "ABI, conflict or cycle)")


# Why a plan failed.

def pkg(name, version="1.0.0-r1", **fields):
    return spkg.package(name, version, **fields)


SOLVER_CASES = {
    "missing package": (
        [], [pkg("app")], ["nothing"],
        ["Package nothing is not offered by any repository"]),
    "missing dependency": (
        [], [pkg("app", depends=["lib >=1.0.0-r0"])], ["app"],
        ["app 1.0.0-r1 needs lib >=1.0.0-r0",
         "Package lib is not offered by any repository"]),
    "conflict with an installed package": (
        [("main", True, pkg("bar"))], [pkg("bar"), pkg("foo", conflicts=["bar"])], ["foo"],
        ["foo conflicts with bar"]),
    "conflict declared by the installed package": (
        [("main", True, pkg("bar", conflicts=["foo"]))], [pkg("foo")], ["foo"],
        ["bar conflicts with foo"]),
    "version constraint nobody meets": (
        [], [pkg("app", depends=["lib >=2.0.0-r0"]), pkg("lib", "1.0.0-r1"),
             pkg("lib", "1.5.0-r1")], ["app"],
        ["app 1.0.0-r1 needs lib >=2.0.0-r0",
         "No version of lib satisfies >=2.0.0-r0"]),
    "two constraints nobody meets together": (
        [], [pkg("app", depends=["lib >=2.0.0-r0", "tool"]),
             pkg("tool", depends=["lib <2.0.0-r0"]),
             pkg("lib", "1.0.0-r1"), pkg("lib", "2.0.0-r1")], ["app"],
        ["tool 1.0.0-r1 needs lib <2.0.0-r0"]),
    "dependency constraints nobody meets together": (
        [], [pkg("app", depends=["tool", "lib >=2.0.0-r0"]),
             pkg("tool", depends=["lib <2.0.0-r0"]),
             pkg("lib", "1.0.0-r1"), pkg("lib", "2.0.0-r1")], ["app"],
        ["app 1.0.0-r1 needs lib >=2.0.0-r0",
         "No version of lib satisfies <2.0.0-r0 and >=2.0.0-r0"]),
    "requested version not offered": (
        [], [pkg("foo", "1.0.0-r1")], ["foo=3.0.0-r1"],
        ["No version of foo satisfies =3.0.0-r1"]),
    "dependency that needs a downgrade": (
        [("main", False, pkg("lib", "2.0.0-r1"))],
        [pkg("app", depends=["lib <2.0.0-r0"]), pkg("lib", "1.0.0-r1"), pkg("lib", "2.0.0-r1")],
        ["app"],
        ["No version of lib satisfies <2.0.0-r0",
         "lib 2.0.0-r1 is installed and is downgraded only when named as lib=VERSION"]),
    "cycle": (
        [], [pkg("a", depends=["b"]), pkg("b", depends=["a"])], ["a"],
        ["a is part of a dependency cycle"]),
    "package not for this system": (
        [], [pkg("foo", abi="other-abi")], ["foo"],
        ["No offered version of foo may be installed here (source, ABI or repository)"]),
}


@pytest.mark.parametrize("installed, offered, names, causes", SOLVER_CASES.values(),
                         ids=SOLVER_CASES.keys())
def test_solver_causes(target, package_repository, installed, offered, names, causes):
    if installed:
        spkg.place(target, installed)
    offer(target, package_repository, 1, offered)
    assert_explained(target.run("install", "--yes", *names), causes, NO_SOLUTION)


def test_solver_causes_at_most_ten(target, package_repository):
    """Versions of app that each need another missing library: every version is a
    dead end with two causes, and only the first ten causes are shown."""
    versions = [f"{n}.0.0-r1" for n in range(9, 0, -1)]
    offer(target, package_repository, 1,
          [pkg("app", v, depends=[f"lib{v[0]}"]) for v in versions])
    causes = []
    for v in versions[:5]:
        causes += [f"app {v} needs lib{v[0]}", f"Package lib{v[0]} is not offered by any repository"]
    assert_explained(target.run("install", "--yes", "app"), causes, NO_SOLUTION)
