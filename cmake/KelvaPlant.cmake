# kelva_plant_test(NAME name SRCS ... [DEPS ...] SCENARIO scenario
#                  [LABELS integration|e2e])
#   A GoogleTest executable whose cases run against the simulated plant of
#   sim/scenarios/<scenario>. It links kelva::plant, whose main() moves the
#   process into the plant's PC network namespace. Every case requires the
#   CTest fixture plant-<scenario> (set up by `sim/kelva-sim up`, cleaned up
#   by `down`) and holds the resource lock plant-<scenario>, so the cases of
#   one scenario run one at a time while other scenarios run beside them.
#   Labelled "root" as well. Not built in the sanitizer build.

if(NOT KELVA_SANITIZE AND NOT TARGET kelva_plant)
  add_library(kelva_plant STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/sim/testing/plant.cc)
  add_library(kelva::plant ALIAS kelva_plant)
  target_include_directories(kelva_plant PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(kelva_plant PRIVATE
    KELVA_SIM_TOOL="${PROJECT_SOURCE_DIR}/sim/kelva-sim")
  target_link_libraries(kelva_plant PUBLIC GTest::gmock GTest::gtest Threads::Threads)
endif()

# The fixture plant-<scenario>: defined once, by the first test that needs it.
function(_kelva_plant_fixture scenario labels)
  get_property(defined GLOBAL PROPERTY KELVA_PLANT_FIXTURE_${scenario})
  if(defined)
    return()
  endif()
  set_property(GLOBAL PROPERTY KELVA_PLANT_FIXTURE_${scenario} TRUE)
  set(tool ${PROJECT_SOURCE_DIR}/sim/kelva-sim)
  set(package ${CMAKE_BINARY_DIR}/webapp/kelva-web.tar.gz)
  # Release hosts take their certificates from this tree's test kit, which
  # this tree's updater trusts.
  set(kit ${CMAKE_BINARY_DIR}/release-test)
  # Controllers that run cropctlbasic run this build's native one.
  set(runtime ${CMAKE_BINARY_DIR}/runtime/cropctlbasic)
  add_test(NAME plant-${scenario}-up
    COMMAND /bin/sh -c "if [ -f '${package}' ]; then export KELVA_WEB_PACKAGE='${package}'; fi; if [ -f '${kit}/ca.pem' ]; then export KELVA_RELEASE_TEST_KIT='${kit}'; fi; if [ -z \"$KELVA_RUNTIME_BINARY\" ] && [ -x '${runtime}' ]; then export KELVA_RUNTIME_BINARY='${runtime}'; fi; exec '${tool}' --plant '${scenario}' up '${scenario}'")
  add_test(NAME plant-${scenario}-down COMMAND ${tool} --plant ${scenario} down)
  set_tests_properties(plant-${scenario}-up PROPERTIES
    FIXTURES_SETUP plant-${scenario} RESOURCE_LOCK plant-${scenario}
    LABELS "${labels}" TIMEOUT 120)
  set_tests_properties(plant-${scenario}-down PROPERTIES
    FIXTURES_CLEANUP plant-${scenario} RESOURCE_LOCK plant-${scenario}
    LABELS "${labels}" TIMEOUT 60)
endfunction()

function(kelva_plant_test)
  cmake_parse_arguments(K "" "NAME;SCENARIO" "SRCS;DEPS;LABELS" ${ARGN})
  if(KELVA_SANITIZE)
    return()
  endif()
  if(NOT K_SCENARIO)
    message(FATAL_ERROR "kelva_plant_test(${K_NAME}): SCENARIO is required")
  endif()
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/sim/scenarios/${K_SCENARIO})
    message(FATAL_ERROR "kelva_plant_test(${K_NAME}): no scenario sim/scenarios/${K_SCENARIO}")
  endif()
  if(NOT K_LABELS)
    set(K_LABELS integration)
  endif()
  list(APPEND K_LABELS root)
  add_executable(${K_NAME} ${K_SRCS})
  target_include_directories(${K_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${K_NAME} PRIVATE ${K_DEPS} kelva::plant)
  _kelva_plant_fixture(${K_SCENARIO} "${K_LABELS}")
  gtest_discover_tests(${K_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_LIST ${K_NAME}_TESTS
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests flattens list values given as PROPERTIES (the labels):
  # set the properties from a file CTest reads after the discovered tests.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${K_NAME}_plant.cmake)
  file(WRITE ${props}
    "foreach(t IN LISTS ${K_NAME}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${K_LABELS}\"\n"
    "    FIXTURES_REQUIRED plant-${K_SCENARIO} RESOURCE_LOCK plant-${K_SCENARIO}\n"
    "    ENVIRONMENT KELVA_SIM_PLANT=${K_SCENARIO})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()
