"""Builds the korvat wheel: CMake compiles the module korvat._korvat (with the
acquisition library and the simulated board linked in) and generates the
version file; the rest of python/korvat is copied as it is.

    /usr/bin/python3 -m pip wheel . --no-deps --no-build-isolation --no-index -w dist

KORVAT_CMAKE_ARGS adds arguments to the CMake configure step (for example a
toolchain file); CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs.
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*korvat\s+VERSION\s+([0-9][0-9.]*)", text)
    if found is None:
        raise RuntimeError("no project(korvat VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the _korvat target in the build's temporary
    folder, then puts the module and the generated _version.py in the
    package."""

    def build_extension(self, ext: Extension) -> None:
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKORVAT_BUILD_PYTHON=ON",
            "-DKORVAT_BUILD_TESTS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("KORVAT_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_korvat"], check=True)

        built = build / "python" / "korvat"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        module = built / target.name
        if not module.exists():
            raise RuntimeError(f"CMake made no {target.name} in {built} (another Python?)")
        shutil.copyfile(module, target)
        shutil.copyfile(built / "_version.py", target.parent / "_version.py")


setup(
    version=project_version(),
    packages=["korvat"],
    package_dir={"korvat": "python/korvat"},
    package_data={"korvat": ["py.typed", "_korvat.pyi"]},
    ext_modules=[Extension("korvat._korvat", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
