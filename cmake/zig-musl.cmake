# Static build for <arch>-linux-musl with zig's clang (the router build).
#
# scripts/cross-musl.sh sets it up: the compiler wrappers in
# ACC_MUSL_TOOLS and the static libraries in ACC_MUSL_PREFIX.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-musl.cmake -DACC_MUSL_TRIPLET=aarch64-linux-musl \
#         -DACC_MUSL_TOOLS=/path/to/wrappers -DACC_MUSL_PREFIX=/path/to/prefix ...
set(ACC_MUSL_TRIPLET "aarch64-linux-musl" CACHE STRING "zig target of the static build")
set(ACC_MUSL_TOOLS "" CACHE PATH "directory of the cc, c++, ar and ranlib wrappers")
set(ACC_MUSL_PREFIX "" CACHE PATH "prefix of the static libraries")
if(NOT IS_DIRECTORY "${ACC_MUSL_TOOLS}" OR NOT IS_DIRECTORY "${ACC_MUSL_PREFIX}/lib")
    message(FATAL_ERROR "ACC_MUSL_TOOLS and ACC_MUSL_PREFIX must name the wrappers and the prefix "
        "(got '${ACC_MUSL_TOOLS}', '${ACC_MUSL_PREFIX}'); scripts/cross-musl.sh makes both")
endif()
# try_compile projects re-read this file; hand the settings on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ACC_MUSL_TRIPLET ACC_MUSL_TOOLS ACC_MUSL_PREFIX)

string(REGEX MATCH "^[^-]+" _acc_arch "${ACC_MUSL_TRIPLET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_acc_arch})
set(CMAKE_C_COMPILER ${ACC_MUSL_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${ACC_MUSL_TOOLS}/c++)
set(CMAKE_AR ${ACC_MUSL_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ACC_MUSL_TOOLS}/ranlib CACHE FILEPATH "")
# With CMAKE_INTERPROCEDURAL_OPTIMIZATION the archives hold zig's LLVM
# bitcode: the host's older llvm-ar cannot index it.
foreach(_acc_lang C CXX)
    set(CMAKE_${_acc_lang}_COMPILER_AR ${ACC_MUSL_TOOLS}/ar CACHE FILEPATH "")
    set(CMAKE_${_acc_lang}_COMPILER_RANLIB ${ACC_MUSL_TOOLS}/ranlib CACHE FILEPATH "")
endforeach()

set(CMAKE_FIND_ROOT_PATH "${ACC_MUSL_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Static programs need the libraries' own dependencies too (Libs.private).
set(ENV{PKG_CONFIG_LIBDIR} "${ACC_MUSL_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# musl takes a new thread's stack size from the program header; zig's
# default would give each thread 8 MiB of address space.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,stack-size=1048576 -Wl,--gc-sections")

# Lets CMake run target programs (gtest discovery) on the build host.
if(NOT _acc_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    find_program(ACC_QEMU NAMES qemu-${_acc_arch}-static qemu-${_acc_arch})
    if(ACC_QEMU)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${ACC_QEMU}")
    endif()
endif()
