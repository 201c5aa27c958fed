"""Small LD_PRELOAD libraries that change what the binary sees of the system.

`build_library(source, directory)` compiles one of the C files beside this module
(or the one an absolute path names) with the system's C compiler;
`preload_environment(library, **variables)` is the environment of a run with it
loaded. A sanitizer build checks that its runtime
comes first among the loaded libraries and refuses to start otherwise, so the
check is switched off, keeping whatever options the test run gave.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


def build_library(source_name, directory) -> Path:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the preload library")
    output = Path(directory) / (Path(source_name).stem + ".so")
    done = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", "-Werror",
                           "-o", str(output), str(HERE / source_name), "-ldl"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"building {source_name} failed:\n{done.stderr}", pytrace=False)
    return output


def preload_environment(library, **variables) -> dict:
    options = os.environ.get("ASAN_OPTIONS", "")
    options = f"{options}:verify_asan_link_order=0" if options else "verify_asan_link_order=0"
    env = {"LD_PRELOAD": str(library), "ASAN_OPTIONS": options}
    env.update({name: str(value) for name, value in variables.items()})
    return env
