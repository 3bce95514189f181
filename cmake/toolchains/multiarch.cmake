# Shared part of the Debian multiarch cross toolchains: set QV_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR, then include this file.
#
# Needs the cross compiler (crossbuild-essential-<arch>) and the :<arch> dev
# packages of GLib, dbus, dbus-glib and GoogleTest. Target programs run through
# binfmt_misc (qemu-user-static), so tests and CTest need no emulator prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_TRIPLET})

set(CMAKE_C_COMPILER ${QV_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_TRIPLET}-g++)

# The target's libraries and headers live beside the build machine's, in the
# multiarch folders of /usr (CMAKE_LIBRARY_ARCHITECTURE), and the cross C
# library in /usr/<triplet>; programs (pkg-config, dbus-daemon) are the build
# machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Only the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QV_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
