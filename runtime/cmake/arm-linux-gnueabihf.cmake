# Cross build of runtime/ for the controller (32-bit ARM, hard float):
#   cmake -S . -B build/arm -G Ninja -DKELVA_ONLY=runtime -DKELVA_RUNTIME_NO_TESTS=ON \
#     -DCMAKE_TOOLCHAIN_FILE=runtime/cmake/arm-linux-gnueabihf.cmake
# Needs g++-arm-linux-gnueabihf and libsqlite3-dev:armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)
# 64-bit time_t (and with it 64-bit file offsets, which glibc requires for
# it) in everything built for the controller, GoogleTest included, so wall
# times do not wrap in 2038. core/clock.cc refuses to build without it.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
