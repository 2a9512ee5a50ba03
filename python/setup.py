# SPDX-License-Identifier: Apache-2.0
# Builds the extension noltcrypt._noltcrypt with CMake, from the project's own build files:
# the library as a static, position-independent archive with hidden symbols, linked into
# the module, which exports only its init function (python/CMakeLists.txt). The compiler
# flags are the project's Release flags, plus CXXFLAGS and LDFLAGS from the environment.
# Needs cmake (3.25 or later), ninja, a C++20 compiler, OpenSSL 3's headers (libssl-dev),
# pybind11 and this Python's headers: what scripts/ensure-deps.sh installs for `make test`.
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent  # the project: its CMakeLists.txt builds the library and the module
HEADER = ROOT / "pkg/noltcrypt/include/noltcrypt/noltcrypt.hpp"


def version():
    """The version's one home is the public header."""
    match = re.search(r'^#define NOLTCRYPT_VERSION "([0-9]+\.[0-9]+\.[0-9]+)"$',
                      HEADER.read_text(encoding="utf-8"), re.M)
    if not match:
        sys.exit(f"setup.py: no NOLTCRYPT_VERSION line in {HEADER}")
    return match.group(1)


def tool(name):
    path = shutil.which(name)
    if path is None:
        sys.exit(f"setup.py: {name} not found; on Debian: scripts/ensure-deps.sh build python")
    return path


class CMakeBuild(build_ext):
    """Builds each extension as a CMake target of the project."""

    def build_extension(self, ext):
        import pybind11  # a build requirement: Debian's python3-pybind11 under --no-isolation

        cmake = tool("cmake")
        package_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DNOLTCRYPT_BUILD_PYTHON=ON",
            "-DNOLTCRYPT_BUILD_TESTS=OFF", "-DNOLTCRYPT_BUILD_DEMO=OFF",
            "-DNOLTCRYPT_BUILD_CLI=OFF", "-DNOLTCRYPT_BUILD_POSTGRES=OFF",
            "-DNOLTCRYPT_INSTALL=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            f"-DNOLTCRYPT_PYTHON_PACKAGE_DIR={package_dir}",
        ]
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", str(build), "--target", "noltcrypt_python"], check=True)


setup(
    version=version(),
    ext_modules=[Extension("noltcrypt._noltcrypt", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
