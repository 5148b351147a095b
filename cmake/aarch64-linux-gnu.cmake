# Cross build for 64-bit ARM with Debian's aarch64-linux-gnu toolchain.
#
# The target libraries come from a sysroot of Debian arm64 packages
# unpacked with dpkg -x (scripts/cross-aarch64.sh makes one); the C and
# C++ runtime come from the toolchain's own /usr/aarch64-linux-gnu.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DACC_SYSROOT=/path/to/sysroot ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ACC_CROSS_TRIPLET aarch64-linux-gnu CACHE STRING "GNU triplet of the cross toolchain")
set(CMAKE_C_COMPILER ${ACC_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ACC_CROSS_TRIPLET}-g++)

set(ACC_SYSROOT "$ENV{ACC_SYSROOT}" CACHE PATH "unpacked arm64 packages (usr/include, usr/lib/<triplet>)")
if(NOT ACC_SYSROOT OR NOT IS_DIRECTORY "${ACC_SYSROOT}/usr/include")
    message(FATAL_ERROR "ACC_SYSROOT must name an unpacked arm64 sysroot (got '${ACC_SYSROOT}')")
endif()
# try_compile projects re-read this file; hand the setting on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ACC_SYSROOT ACC_CROSS_TRIPLET)

set(_acc_libdirs "${ACC_SYSROOT}/usr/lib/${ACC_CROSS_TRIPLET}" "${ACC_SYSROOT}/lib/${ACC_CROSS_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH "${ACC_SYSROOT}" "/usr/${ACC_CROSS_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The .pc files name /usr/include; the multiarch header directory
# (opensslconf.h, curlbuild.h, ...) is added here. -idirafter keeps the
# toolchain's own libc and C++ headers first.
set(_acc_inc "-idirafter ${ACC_SYSROOT}/usr/include/${ACC_CROSS_TRIPLET} -idirafter ${ACC_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_acc_inc}")
set(CMAKE_CXX_FLAGS_INIT "${_acc_inc}")
set(_acc_ld "")
foreach(d ${_acc_libdirs})
    string(APPEND _acc_ld " -L${d} -Wl,-rpath-link,${d}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_acc_ld}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_acc_ld}")

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ACC_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${ACC_SYSROOT}/usr/lib/${ACC_CROSS_TRIPLET}/pkgconfig:${ACC_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Lets CMake run target programs (try_run, gtest discovery) on the build host.
find_program(ACC_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(ACC_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${ACC_QEMU};-L;/usr/${ACC_CROSS_TRIPLET}")
endif()
