# GoogleTest for a cross build: Debian ships its sources (package googletest)
# but no ARM libraries, so the cross build compiles them itself. Pass
# -DGTest_DIR=<this directory> to a build that uses the arm-linux-gnueabihf
# toolchain file; find_package(GTest) then provides GTest::gtest, gtest_main,
# gmock and gmock_main built for the target.
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The sources are not ours: no warnings as errors for them.
  foreach(t gtest gtest_main gmock gmock_main)
    set_target_properties(${t} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  endforeach()
endif()
set(GTest_FOUND TRUE)
set(GTEST_FOUND TRUE)
set(GTest_VERSION 1.12.1)
