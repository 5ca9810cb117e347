# Cross build for a Debian architecture with Debian's cross toolchain (crossbuild-essential-ARCH)
# and the target's libraries installed as multiarch packages (libfoo-dev:ARCH), which live in
# /usr/lib/TRIPLET beside the build machine's; no sysroot is needed.
#
#   cmake -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/DebianCross.cmake -DUVCBRIDGE_TARGET_ARCH=arm64
#
# Programs built here run on the build machine under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR),
# so CTest runs the tests as on the target.
set(UVCBRIDGE_TARGET_ARCH "arm64" CACHE STRING "Debian architecture to build for: arm64 or armhf")
# try_compile projects read this file again and need the choice too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UVCBRIDGE_TARGET_ARCH)

if(UVCBRIDGE_TARGET_ARCH STREQUAL "arm64")
  set(triplet aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(qemu qemu-aarch64-static)
elseif(UVCBRIDGE_TARGET_ARCH STREQUAL "armhf")
  set(triplet arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(qemu qemu-arm-static)
  # GCC notes at every std::vector of 64-bit elements that GCC 7.1 changed how armhf passes
  # them; everything here is built with one compiler, so the notes only bury the warnings.
  string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
else()
  message(FATAL_ERROR "UVCBRIDGE_TARGET_ARCH must be arm64 or armhf, not '${UVCBRIDGE_TARGET_ARCH}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(PKG_CONFIG_EXECUTABLE ${triplet}-pkg-config CACHE FILEPATH "pkg-config for the target")

# The target's programs run under qemu-user with the multiarch C library and loader of
# libc6:ARCH (the cross toolchain's own copy in /usr/TRIPLET is of another build, and threads hang
# with its loader). qemu looks up every path a program opens in its prefix first: tools/cross-test
# puts there what Debian does not install per architecture (see below).
set(UVCBRIDGE_QEMU_PREFIX "" CACHE PATH "qemu-user's prefix for the target's programs (none: /)")
if(UVCBRIDGE_QEMU_PREFIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L ${UVCBRIDGE_QEMU_PREFIX})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu})
endif()

# A cross linker does not follow the run paths of the libraries it links, so the dependencies of
# Debian's platform libraries are named: their own folder, and p7zip's 7z.so, which
# android-libbacktrace needs and which is installed for one architecture only (/usr/lib/p7zip),
# so the target's copy is in the prefix.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
       " -Wl,-rpath-link,/usr/lib/${triplet}/android"
       " -Wl,-rpath-link,${UVCBRIDGE_QEMU_PREFIX}/usr/lib/p7zip")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT
       " -Wl,-rpath-link,/usr/lib/${triplet}/android"
       " -Wl,-rpath-link,${UVCBRIDGE_QEMU_PREFIX}/usr/lib/p7zip")
