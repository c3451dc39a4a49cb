#!/usr/bin/env python3
"""Puts into an AppDir the libraries and data the program needs that a base desktop may lack.

    bundle.py --appdir <dir> [--sysroot <root>] [--webkit-api 4.1|4.0] <ELF file>...

The given ELF files (the program, the module and web-process extension inside it, the bridge
server) and the web engine's helper programs, the tray library (loaded at run time, so no scan
finds it), the image loaders and GIO modules are scanned with ldd; every library they need is
copied into <dir>/usr/lib, except those that belong to the system itself:

- the C library and its loader (an image must use the host's),
- the C++ and GCC run-time libraries (the host's graphics drivers link them, and need the
  newest, which is the host's),
- the graphics stack (OpenGL, EGL, GBM, DRM: the host's drivers) and what it links itself: the
  X11 client libraries, Wayland, expat, zlib and zstd,
- the font configuration and rasteriser (fontconfig reads the host's configuration, which an
  older copy would not understand),
- the media framework (GStreamer and its ORC compiler, with its plugins on the host),
- GLib (GStreamer and the graphics drivers of the host link it, and need the host's, which is
  at least as new as the base's).

Every library the image needs and does not carry is written to usr/share/rururav/host-libraries
(soname per line), which AppRun checks before starting the program.

With --sysroot, the libraries and data are taken from that root (the release the portable image
is built on: scripts/portable-root) instead of this machine, and dependencies are read from the
ELF files themselves rather than with ldd.

The web engine starts its helper processes from a directory compiled into its library. That path
is rewritten, with the same length, to a relative one ("././/lib/..."), which AppRun makes
resolve inside the image by running the program with <dir>/usr as its working directory. The
image loaders' cache lists its modules relative to that same directory.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

MULTIARCH = "x86_64-linux-gnu"
# Where libraries are on the system (a root's, with --sysroot), and the engine's directory as
# compiled into its library.
SYSROOT = Path("/")
SYSTEM_LIB = Path("/usr/lib") / MULTIARCH
WEBKIT_COMPILED_DIR = Path("/usr/lib") / MULTIARCH / "webkit2gtk-4.1"
WEBKIT_DIR = SYSTEM_LIB / "webkit2gtk-4.1"
WEBKIT_LIBRARY = "libwebkit2gtk-4.1.so.0"
WEBKIT_LIBRARIES = {"4.1": "libwebkit2gtk-4.1.so.0", "4.0": "libwebkit2gtk-4.0.so.37"}
TRAY_LIBRARY = "libayatana-appindicator3.so.1"
PIXBUF_DIR = SYSTEM_LIB / "gdk-pixbuf-2.0"
PIXBUF_VERSION = "2.10.0"
GIO_MODULES = ("libgiognutls.so", "libdconfsettings.so")
# Image loaders left out: the toolkit shows icons (PNG, SVG, XPM, ICO and the like) and never a
# TIFF image, and the web engine decodes the page's images itself. The TIFF loader alone brings
# libtiff, libjbig and libdeflate (0.7 MB).
LEFT_OUT_LOADERS = ("libpixbufloader-tiff.so",)
# Opened by name at run time (not in any file's dependencies) and left to the host: the engine's
# GL loader opens these.
HOST_OPENED = ("libEGL.so.1", "libGLESv2.so.2")

EXCLUDED = re.compile(
    r"^(ld-linux.*|linux-vdso.*|libc|libm|libdl|libpthread|librt|libresolv|libutil|libanl|libmvec"
    r"|libnsl|libBrokenLocale|libthread_db|libnss_.*"
    r"|libstdc\+\+|libgcc_s|libatomic"
    r"|libGL|libEGL|libGLX|libGLdispatch|libOpenGL|libGLESv2|libgbm|libdrm|libglapi|libvulkan"
    r"|libwayland-egl|libwayland-client|libwayland-cursor|libwayland-server"
    r"|libX11|libX11-xcb|libxcb.*|libXau|libXdmcp|libXext|libXfixes|libXxf86vm|libxshmfence"
    r"|libexpat|libz|libzstd|libfontconfig|libfreetype"
    r"|libglib-2\.0|libgobject-2\.0|libgio-2\.0|libgmodule-2\.0|libgthread-2\.0"
    r"|libgst.*|liborc-0\.4)\.so(\..*)?$")


def excluded(soname):
    return EXCLUDED.match(soname) is not None


def library_directories():
    return [SYSROOT / "usr/lib" / MULTIARCH, SYSROOT / "lib" / MULTIARCH,
            SYSROOT / "usr/lib", SYSROOT / "lib"]


def direct_needs(elf):
    """The sonames elf names as its own dependencies (DT_NEEDED), read from the file."""
    result = subprocess.run(["readelf", "-d", "-W", str(elf)], capture_output=True, text=True,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
    if result.returncode != 0:
        sys.exit(f"bundle.py: readelf failed on {elf}: {result.stderr.strip()}")
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", result.stdout)


def needed_libraries(elf, direct):
    """(soname, resolved path) of every library elf needs, in its order; `direct` is what it
    names itself (direct_needs)."""
    if SYSROOT != Path("/"):
        found = []
        for soname in direct:
            if excluded(soname):
                continue
            path = next((d / soname for d in library_directories() if (d / soname).exists()), None)
            if path is None:
                sys.exit(f"bundle.py: {elf} needs {soname}, which {SYSROOT} does not have")
            found.append((soname, path))
        return found
    result = subprocess.run(["ldd", str(elf)], capture_output=True, text=True,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
    if result.returncode != 0:
        sys.exit(f"bundle.py: ldd failed on {elf}: {result.stderr.strip()}")
    found = []
    for line in result.stdout.splitlines():
        match = re.match(r"\s*(\S+) => (\S+) \(0x", line)
        if match:
            found.append((match.group(1), Path(match.group(2))))
        elif "not found" in line:
            sys.exit(f"bundle.py: {elf} needs a library this machine does not have: {line.strip()}")
    return found


def copy_libraries(roots, lib_dir):
    """Copies the closure of the roots' libraries into lib_dir; returns the sonames copied and
    those left to the host."""
    copied = {}
    from_host = set(HOST_OPENED)
    pending = list(roots)
    seen = set()
    while pending:
        elf = pending.pop()
        if elf in seen:
            continue
        seen.add(elf)
        direct = direct_needs(elf)
        from_host.update(soname for soname in direct if excluded(soname))
        for soname, path in needed_libraries(elf, direct):
            if excluded(soname) or soname in copied:
                continue
            target = lib_dir / soname
            shutil.copyfile(path.resolve(), target)
            os.chmod(target, 0o644)
            copied[soname] = path
            pending.append(path.resolve())
    return copied, from_host


def rewrite_webkit_directory(library):
    """Replaces the web engine's compiled-in helper directory with a relative path of the same
    length, resolved against the working directory AppRun sets (<AppDir>/usr)."""
    absolute = str(WEBKIT_COMPILED_DIR).encode()
    relative = b"././/" + absolute[len(b"/usr/"):]
    assert len(relative) == len(absolute)
    data = library.read_bytes()
    # Only whole strings: the directory itself, or a path below it.
    pattern = re.compile(re.escape(absolute) + rb"(?=[\0/])")
    rewritten, count = pattern.subn(relative, data)
    if count == 0:
        sys.exit(f"bundle.py: {library.name} does not name {WEBKIT_COMPILED_DIR}; cannot relocate it")
    library.write_bytes(rewritten)
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--appdir", required=True, type=Path)
    parser.add_argument("--sysroot", type=Path, default=Path("/"))
    parser.add_argument("--webkit-api", choices=sorted(WEBKIT_LIBRARIES),
                        help="the engine's API generation (default: the one the system has)")
    parser.add_argument("elf", nargs="+", type=Path)
    args = parser.parse_args()
    global SYSROOT, SYSTEM_LIB, WEBKIT_COMPILED_DIR, WEBKIT_DIR, WEBKIT_LIBRARY, PIXBUF_DIR
    SYSROOT = args.sysroot.resolve()
    SYSTEM_LIB = SYSROOT / "usr/lib" / MULTIARCH
    if args.webkit_api is None:
        args.webkit_api = "4.1" if (SYSTEM_LIB / WEBKIT_LIBRARIES["4.1"]).exists() else "4.0"
    WEBKIT_COMPILED_DIR = Path("/usr/lib") / MULTIARCH / f"webkit2gtk-{args.webkit_api}"
    WEBKIT_DIR = SYSTEM_LIB / f"webkit2gtk-{args.webkit_api}"
    WEBKIT_LIBRARY = WEBKIT_LIBRARIES[args.webkit_api]
    PIXBUF_DIR = SYSTEM_LIB / "gdk-pixbuf-2.0"
    usr = args.appdir / "usr"
    lib_dir = usr / "lib"
    lib_dir.mkdir(parents=True, exist_ok=True)

    roots = [p.resolve() for p in args.elf]
    # The web engine's helper programs and injected bundle, at the relocated directory.
    webkit_target = usr / "lib" / MULTIARCH / WEBKIT_DIR.name
    (webkit_target / "injected-bundle").mkdir(parents=True, exist_ok=True)
    for helper in ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess"):
        if (WEBKIT_DIR / helper).exists():
            shutil.copy2(WEBKIT_DIR / helper, webkit_target / helper)
            roots.append(webkit_target / helper)
    bundle = WEBKIT_DIR / "injected-bundle" / "libwebkit2gtkinjectedbundle.so"
    shutil.copy2(bundle, webkit_target / "injected-bundle" / bundle.name)
    roots.append(webkit_target / "injected-bundle" / bundle.name)

    # The tray library, opened by name at run time.
    tray = SYSTEM_LIB / TRAY_LIBRARY
    roots.append(tray)
    shutil.copyfile(tray.resolve(), lib_dir / TRAY_LIBRARY)

    # Image loaders (newer systems build PNG and JPEG into the image library) and GIO modules (TLS,
    # the desktop's settings).
    loaders_target = lib_dir / "gdk-pixbuf-2.0" / PIXBUF_VERSION / "loaders"
    loaders_target.mkdir(parents=True, exist_ok=True)
    for loader in sorted((PIXBUF_DIR / PIXBUF_VERSION / "loaders").glob("*.so")):
        if loader.name in LEFT_OUT_LOADERS:
            continue
        shutil.copy2(loader, loaders_target / loader.name)
        roots.append(loaders_target / loader.name)
    gio_target = lib_dir / "gio" / "modules"
    gio_target.mkdir(parents=True, exist_ok=True)
    for module in GIO_MODULES:
        if (SYSTEM_LIB / "gio" / "modules" / module).exists():
            shutil.copy2(SYSTEM_LIB / "gio" / "modules" / module, gio_target / module)
            roots.append(gio_target / module)

    copied, from_host = copy_libraries(roots, lib_dir)
    if WEBKIT_LIBRARY not in copied:
        sys.exit(f"bundle.py: {WEBKIT_LIBRARY} was not among the libraries found")
    rewrite_webkit_directory(lib_dir / WEBKIT_LIBRARY)

    # The loaders' cache, with paths relative to <AppDir>/usr.
    query = PIXBUF_DIR / "gdk-pixbuf-query-loaders"
    cache = subprocess.run([str(query), *sorted(str(p) for p in loaders_target.glob("*.so"))],
                           capture_output=True, text=True, check=True,
                           env=dict(os.environ, LD_LIBRARY_PATH=str(lib_dir))).stdout
    cache = cache.replace(f'"{usr}/', '"')
    (loaders_target.parent / "loaders.cache").write_text(cache)

    # GSettings schemas of the toolkit and the desktop, compiled for the bundled GIO.
    schemas = usr / "share" / "glib-2.0" / "schemas"
    schemas.mkdir(parents=True, exist_ok=True)
    for schema in (SYSROOT / "usr/share/glib-2.0/schemas").iterdir():
        if schema.suffix in (".xml", ".override"):
            shutil.copy2(schema, schemas / schema.name)
    subprocess.run(["glib-compile-schemas", str(schemas)], check=True)
    # GIO reads only the compiled file; the sources were its input.
    for source in schemas.iterdir():
        if source.name != "gschemas.compiled":
            source.unlink()

    # Input methods: only the toolkit's built-in ones (an empty module list); the host's modules
    # are built for the host's toolkit.
    immodules = lib_dir / "gtk-3.0" / "3.0.0"
    immodules.mkdir(parents=True, exist_ok=True)
    (immodules / "immodules.cache").write_text("")

    # What the host must have, for AppRun to check before anything is loaded.
    share = usr / "share" / "rururav"
    share.mkdir(parents=True, exist_ok=True)
    (share / "host-libraries").write_text("".join(f"{name}\n" for name in sorted(from_host)))

    for soname in sorted(copied):
        print(soname)


if __name__ == "__main__":
    main()
