# kelva_library(NAME name SRCS ... [DEPS ...] [PRIVATE_DEPS ...])
#   A library of one package: target kelva_<name>, alias kelva::<name>. The
#   package's directory's parent is the include root, so code includes
#   "internal/<name>/header.h".
# kelva_test(NAME name SRCS ... [DEPS ...] [LABELS unit|integration|e2e] [ROOT])
#   A GoogleTest executable; each test case becomes one CTest test.
#   Unit tests are part of kelva-unit-tests (built and run under the
#   sanitizers); other labels are skipped in the sanitizer build. ROOT marks
#   tests that need root (namespaces). One label per test (see below).

function(kelva_library)
  cmake_parse_arguments(K "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kelva_${K_NAME} STATIC ${K_SRCS})
  add_library(kelva::${K_NAME} ALIAS kelva_${K_NAME})
  target_include_directories(kelva_${K_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kelva_${K_NAME} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE_DEPS})
endfunction()

function(kelva_test)
  cmake_parse_arguments(K "ROOT" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT K_LABELS)
    set(K_LABELS unit)
  endif()
  if(KELVA_SANITIZE AND NOT "unit" IN_LIST K_LABELS)
    return()
  endif()
  # gtest_discover_tests cannot pass a list as a property value, so a test
  # carries exactly one label. ROOT only documents that the test needs root;
  # every label other than "unit" runs in the root stage.
  list(GET K_LABELS 0 K_LABEL)
  add_executable(${K_NAME} ${K_SRCS})
  target_include_directories(${K_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${K_NAME} PRIVATE ${K_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${K_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${K_LABEL}
    DISCOVERY_TIMEOUT 60)
  if(K_LABEL STREQUAL "unit")
    add_dependencies(kelva-unit-tests ${K_NAME})
  endif()
endfunction()
