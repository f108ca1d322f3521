# A cross build for CI's emulated runs: Debian's cross compiler for the
# triplet in MORVANE_CROSS_TRIPLET, and the target's libraries unpacked from
# their Debian packages into MORVANE_CROSS_ROOT (the C library is the cross
# compiler's own). Tests run under qemu-user, named here, as no binfmt
# handler is registered. Read from the environment, which CMake's own
# compile checks see too, and kept in the cache for a later run of CMake
# that a build starts.
set(CMAKE_SYSTEM_NAME Linux)
foreach(setting TRIPLET ROOT)
    if(DEFINED ENV{MORVANE_CROSS_${setting}})
        set(MORVANE_CROSS_${setting} "$ENV{MORVANE_CROSS_${setting}}" CACHE INTERNAL "")
    endif()
    if(NOT MORVANE_CROSS_${setting})
        message(FATAL_ERROR "MORVANE_CROSS_${setting} is not set")
    endif()
endforeach()
set(triplet ${MORVANE_CROSS_TRIPLET})
set(root ${MORVANE_CROSS_ROOT})
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${triplet}")
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH ${root} /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The unpacked headers, the target's own ones (openssl/configuration.h) first.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${root}/usr/include/${triplet} -isystem ${root}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${root}/usr/lib/${triplet}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${root}/usr/lib/${triplet}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${root}/usr/lib/${triplet}")
set(ENV{PKG_CONFIG_LIBDIR} "${root}/usr/lib/${triplet}/pkgconfig:${root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${root}")
set(qemu_arch ${CMAKE_SYSTEM_PROCESSOR})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(qemu_arch arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_arch}-static -L /usr/${triplet})
