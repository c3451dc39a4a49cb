# Builds the program against the libraries of an older Debian root (a "sysroot") with this
# machine's compiler, for the AppImage: what it is linked against there is what it needs of the
# host at run time, so the oldest base it is built on is the oldest system it runs on.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/portable-toolchain.cmake -DRURURAV_SYSROOT=<root> ...
#
# The root must hold the development packages scripts/portable-root installs. The C++ standard
# library is this compiler's, linked statically (the root's is older than the language the
# program is written in); the root's C library, GLib, GTK and web engine are linked dynamically.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(NOT RURURAV_SYSROOT)
    set(RURURAV_SYSROOT $ENV{RURURAV_SYSROOT})
endif()
if(NOT RURURAV_SYSROOT OR NOT EXISTS "${RURURAV_SYSROOT}/usr/include/stdio.h")
    message(FATAL_ERROR "RURURAV_SYSROOT must name a root with development packages "
                        "(scripts/portable-root makes one)")
endif()
# (The compiler checks configure projects of their own: they get the root too.)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RURURAV_SYSROOT)
set(CMAKE_SYSROOT ${RURURAV_SYSROOT})
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_FIND_ROOT_PATH ${RURURAV_SYSROOT})
# The compiler's own library directories include this machine's /usr/lib/x86_64-linux-gnu, which
# it searches before the root's: the root's come first, or the newer C library is linked.
# The same holds for the C library's start files (-B).
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${RURURAV_SYSROOT}/usr/lib/x86_64-linux-gnu/ \
-L${RURURAV_SYSROOT}/usr/lib/x86_64-linux-gnu -L${RURURAV_SYSROOT}/lib/x86_64-linux-gnu")
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${RURURAV_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${RURURAV_SYSROOT}/usr/lib/x86_64-linux-gnu/pkgconfig:${RURURAV_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(RURURAV_PORTABLE ON CACHE BOOL "Build for the portable image" FORCE)
