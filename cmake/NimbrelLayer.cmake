# Ninja reruns moc only for headers it saw last time; when a target gains or
# loses a header, drop moc's stamp so the new one is scanned.
function(nimbrel_rescan_moc target hdrs)
  string(SHA1 hdr_hash "${hdrs}")
  if(NOT "${hdr_hash}" STREQUAL "${NIMBREL_HDRS_${target}}")
    get_target_property(bindir ${target} BINARY_DIR)
    file(REMOVE ${bindir}/${target}_autogen/timestamp)
    set(NIMBREL_HDRS_${target} "${hdr_hash}" CACHE INTERNAL "")
  endif()
endfunction()

# A layer is every .cpp/.h directly in its folder. An empty layer is an
# interface library so later layers can already name it.
function(nimbrel_layer name)
  cmake_parse_arguments(L "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${L_DIR}/*.cpp ${CMAKE_SOURCE_DIR}/${L_DIR}/*.h
       ${CMAKE_SOURCE_DIR}/${L_DIR}/*.ui ${CMAKE_SOURCE_DIR}/${L_DIR}/*.qrc)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  if(srcs)
    file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_DIR}/*.h)
    add_library(${name} STATIC ${srcs} ${hdrs})
    nimbrel_rescan_moc(${name} "${hdrs}")
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    target_compile_definitions(${name} PUBLIC NIMBREL_VERSION="${PROJECT_VERSION}")
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
    target_compile_definitions(${name} INTERFACE NIMBREL_VERSION="${PROJECT_VERSION}")
  endif()
endfunction()

# Every tests/<dir>/tst_*.cpp is one QtTest executable registered with CTest.
# It runs through run_test.sh, which gives it a private HOME and XDG folders.
function(nimbrel_tests dir)
  cmake_parse_arguments(T "" "" "LIBS;EXTRA" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(target ${dir}_${base})
    add_executable(${target} ${src} ${T_EXTRA})
    target_link_libraries(${target} PRIVATE ${T_LIBS} testsupport Qt6::Test)
    add_test(NAME ${dir}/${base}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/run_test.sh $<TARGET_FILE:${target}>)
    set_tests_properties(${dir}/${base} PROPERTIES TIMEOUT 300
      ENVIRONMENT "NIMBREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};NIMBREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
