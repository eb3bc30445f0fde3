"""Builds the qvr package: the Python module and a C++ extension that compiles libqvr's own sources.

The extension takes the library's sources from the repository around this folder (../src and
../include), with the source list read from ../CMakeLists.txt so that both builds compile the
same files, so nothing but a C++20 compiler and the Python headers is needed: no installed libqvr
and nothing fetched. From the repository's root:

    python3 -m venv --system-site-packages .venv && .venv/bin/pip install ./python

(There is deliberately no pyproject.toml: with one, pip would build in an isolated environment
and fetch setuptools from the network; without it, pip uses the setuptools already installed.)
"""
import glob
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def library_sources():
    """The library's sources as CMakeLists.txt lists them, the platform file for this system."""
    cmake_path = os.path.join(ROOT, "CMakeLists.txt")
    try:
        with open(cmake_path, encoding="utf-8") as f:
            cmake = f.read()
    except OSError as e:
        sys.exit(f"qvr: {cmake_path}: {e.strerror}: the package builds from a checkout of the qvr repository")
    block = re.search(r"set\(QVR_LIBRARY_SOURCES(.*?)\)", cmake, re.S)
    family = "windows" if os.name == "nt" else "posix"
    platform = re.search(r"list\(APPEND QVR_LIBRARY_SOURCES \$\{PROJECT_SOURCE_DIR\}/(src/platform/%s_\w+\.cpp)\)"
                         % family, cmake)
    if block is None or platform is None:
        sys.exit(f"qvr: {cmake_path}: the library's source list (QVR_LIBRARY_SOURCES) was not found")
    sources = re.findall(r"\$\{PROJECT_SOURCE_DIR\}/(src/\S+\.cpp)", block.group(1)) + [platform.group(1)]
    # Relative to this folder: setuptools wants relative source paths, and pip runs this file here.
    return [os.path.relpath(os.path.join(ROOT, s), HERE) for s in sources]


def library_version():
    with open(os.path.join(ROOT, "include", "qvr.h"), encoding="utf-8") as f:
        return re.search(r'#define QVR_VERSION_STRING "([^"]+)"', f.read()).group(1)


def relative(path):
    return os.path.relpath(os.path.join(ROOT, path), HERE)


def library_headers():
    """Every header the sources may include: pip builds in place and setuptools rebuilds the
    extension only when a source or one of these is newer than it."""
    found = glob.glob(os.path.join(ROOT, "src", "**", "*.hpp"), recursive=True)
    return [os.path.relpath(h, HERE) for h in found] + [relative("include/qvr.h")]


class ParallelBuildExt(build_ext):
    """Compiles the sources side by side, one compiler per CPU: compiling the codec is most of the
    install's time, and setuptools on its own compiles one file after another."""

    def build_extensions(self):
        compile_serially = self.compiler.compile

        def compile_in_parallel(sources, *args, **kwargs):
            jobs = min(len(sources), os.cpu_count() or 1)
            if jobs < 2:
                return compile_serially(sources, *args, **kwargs)
            # The library's objects are named build/temp.*/../src/...: the compiler resolves that path
            # as written, so build/temp.* must exist too, not only the folder it normalises to. Made
            # here, before the compilers start, rather than by each of them at once.
            for obj in self.compiler.object_filenames(sources, output_dir=kwargs.get("output_dir", "")):
                os.makedirs(os.path.dirname(obj), exist_ok=True)
            with ThreadPoolExecutor(jobs) as pool:
                objects = pool.map(lambda source: compile_serially([source], *args, **kwargs), sources)
                return [o for one in objects for o in one]

        self.compiler.compile = compile_in_parallel
        super().build_extensions()


extension = Extension(
    "qvr._qvr",
    sources=["qvr/_qvr.cpp"] + library_sources(),
    include_dirs=[relative("include"), relative("src")],
    depends=library_headers(),
    define_macros=[("_FILE_OFFSET_BITS", "64"), ("NDEBUG", None)],
    # As the CMake build compiles the library: C++20, optimised, symbols hidden (only PyInit_ leaves
    # the module). -g0 after Python's own -g: a debug build of the codec is large and slow to link.
    extra_compile_args=["-std=c++20", "-O2", "-g0", "-fvisibility=hidden", "-fvisibility-inlines-hidden"],
    libraries=["pthread"],
    language="c++",
)

setup(
    name="qvr",
    version=library_version(),
    description="Python binding of libqvr: compress and restore bytes, streams and files",
    packages=["qvr"],
    ext_modules=[extension],
    cmdclass={"build_ext": ParallelBuildExt},
    python_requires=">=3.10",
)
