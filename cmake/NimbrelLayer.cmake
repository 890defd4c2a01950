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

# nimbrel_layer(<name> DIR <folder> [PLAIN] [DEPS <layers and libraries>...] [FORMS <folders>...]
#               [ONLY | EXCLUDE <file base names>...])
# A layer is one static library of every .cpp, .h, .ui and .qrc directly in
# its folder; a subfolder (push/pipwell, ui/tray) is a layer of its own. FORMS
# names further folders whose .ui files the layer's sources use. ONLY or
# EXCLUDE splits a folder whose files are built in variants: the variant
# files once per variant, the rest once for all. PLAIN marks a layer without
# Qt, which takes no part in the layers' precompiled header. Resources
# in a static library reach a program only when it registers them with
# Q_INIT_RESOURCE(<the .qrc file's base name>). An empty layer is an interface
# library so later layers can already name it.
#
# Each layer may include the headers of its own folder and of the layers in
# its DEPS (and theirs); ${CMAKE_BINARY_DIR}/layers.txt records that for the
# include check (cmake/CheckLayerIncludes.cmake), a line per layer:
# "<folder>:<folders it may include, its own first, comma-separated>".
function(nimbrel_layer name)
  cmake_parse_arguments(L "PLAIN" "DIR" "DEPS;FORMS;ONLY;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${L_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.qrc ${dir}/*.ui)
  file(GLOB hdrs CONFIGURE_DEPENDS ${dir}/*.h)
  if(L_ONLY OR L_EXCLUDE)
    string(REPLACE ";" "|" names "${L_ONLY}${L_EXCLUDE}")
    if(L_ONLY)
      set(keep INCLUDE)
    else()
      set(keep EXCLUDE)
    endif()
    list(FILTER srcs ${keep} REGEX "/(${names})\\.[a-z]+$")
    list(FILTER hdrs ${keep} REGEX "/(${names})\\.h$")
  endif()
  set(form_dirs "")
  foreach(forms ${L_FORMS})
    file(GLOB forms_ui CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${forms}/*.ui)
    list(APPEND srcs ${forms_ui})
    list(APPEND form_dirs ${CMAKE_SOURCE_DIR}/${forms})
  endforeach()
  # .ui files alone make headers, no code.
  set(code ${srcs})
  list(FILTER code INCLUDE REGEX "\\.(cpp|qrc)$")
  if(code)
    add_library(${name} STATIC ${srcs} ${hdrs})
    nimbrel_rescan_moc(${name} "${hdrs}")
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    if(form_dirs)
      set_target_properties(${name} PROPERTIES AUTOUIC_SEARCH_PATHS "${form_dirs}")
    endif()
    if(TARGET layerpch AND NOT L_PLAIN)
      target_precompile_headers(${name} REUSE_FROM layerpch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()

  set(uses ${L_DIR})
  foreach(dep ${L_DEPS})
    get_property(dep_uses GLOBAL PROPERTY NIMBREL_LAYER_USES_${dep})
    list(APPEND uses ${dep_uses})
  endforeach()
  list(REMOVE_DUPLICATES uses)
  set_property(GLOBAL PROPERTY NIMBREL_LAYER_USES_${name} ${uses})
  string(REPLACE ";" "," uses_line "${uses}")
  set_property(GLOBAL APPEND_STRING PROPERTY NIMBREL_LAYER_MAP "${L_DIR}:${uses_line}\n")
  get_property(map GLOBAL PROPERTY NIMBREL_LAYER_MAP)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${map}")
endfunction()

# Every tests/<dir>/tst_*.cpp is one QtTest executable registered with CTest.
# It runs through run_test.sh, which gives it a private HOME and XDG folders;
# started by hand, the linked-in sandbox (tests/support/TestSandbox.cpp)
# does the same before main().
function(nimbrel_tests dir)
  cmake_parse_arguments(T "" "" "LIBS;EXTRA" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(target ${dir}_${base})
    add_executable(${target} ${src} ${T_EXTRA} $<TARGET_OBJECTS:testsandbox>)
    target_link_libraries(${target} PRIVATE ${T_LIBS} testsupport Qt6::Test)
    nimbrel_add_test(${dir}/${base} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/run_test.sh $<TARGET_FILE:${target}>)
  endforeach()
endfunction()

# nimbrel_add_test(<name> COMMAND <command>...)
# Registers a test program's run with the time limit every test gets; the
# command is kept for nimbrel_test_entries.
function(nimbrel_add_test name)
  cmake_parse_arguments(T "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "NIMBREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};NIMBREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  nimbrel_test_limit(${name} 300)
  set_property(GLOBAL PROPERTY NIMBREL_TEST_COMMAND_${name} "${T_COMMAND}")
endfunction()

# nimbrel_test_limit(<test> <seconds>)
# A test's time limit, there to catch a hang, never to judge speed: at least
# six times what it takes alone on a quiet machine. A QtTest program keeps
# it itself (NIMBREL_TEST_LIMIT, tests/support/TestTimeLimit.h), so that a
# hang ends saying where; ctest's kill stays behind it.
function(nimbrel_test_limit test seconds)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION "NIMBREL_TEST_LIMIT=set:${seconds}")
endfunction()

# nimbrel_test_entries(<test> ENTRY <name> <seconds> <function>... [ENTRY ...])
# Splits a long test program into ctest entries that run side by side:
# <test>/<name> runs the functions named, with its own time limit, and
# <test> itself every function no entry names (the harness lists them at
# run time), so every function runs in exactly one entry. Entries run in
# the same folder and each gets its own home and temporary folder
# (run_test.sh).
function(nimbrel_test_entries test)
  get_property(command GLOBAL PROPERTY NIMBREL_TEST_COMMAND_${test})
  if(NOT command)
    message(FATAL_ERROR "nimbrel_test_entries: ${test} was not registered with nimbrel_add_test")
  endif()
  get_test_property(${test} ENVIRONMENT environment)
  set(named "")
  set(entry "")
  # A trailing ENTRY closes the last group.
  foreach(arg ${ARGN} ENTRY)
    if(arg STREQUAL "ENTRY")
      if(entry)
        list(POP_FRONT entry name seconds)
        if(NOT entry)
          message(FATAL_ERROR "nimbrel_test_entries: ${test}/${name} names no function")
        endif()
        foreach(function ${entry})
          if(function IN_LIST named)
            message(FATAL_ERROR "nimbrel_test_entries: ${function} of ${test} is named twice")
          endif()
        endforeach()
        list(APPEND named ${entry})
        add_test(NAME ${test}/${name} COMMAND ${command} ${entry})
        set_tests_properties(${test}/${name} PROPERTIES ENVIRONMENT "${environment}")
        nimbrel_test_limit(${test}/${name} ${seconds})
      endif()
      set(entry "")
    else()
      list(APPEND entry ${arg})
    endif()
  endforeach()
  list(JOIN named " " except)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION "NIMBREL_TEST_EXCEPT=set:${except}")
endfunction()
