# Project build helpers.
#
# velmora_module(<name> SOURCES ... [UI ...] [RESOURCES ...] [LINKS ...] [QT ...] [LIBS ...])
#   One shared library per module, named libvelmora_<name>.so. LINKS names other modules
#   (velmoracore and appdefs are always linked); QT names extra Qt components; LIBS are
#   further link targets.
#
# velmora_test(<name> SOURCES ... [LINKS ...] [QT ...] [LIBS ...] [ENV ...] [TIMEOUT s] [LABELS ...] [WRAP script])
#   A Qt Test executable registered with CTest. Every test runs on the offscreen platform
#   with its own fresh HOME, so no test touches the real home folder. WRAP names a script of
#   scripts/ that runs the test inside it (with-secret-store.sh: a private secret service).

set(VELMORA_TEST_RUNNER ${CMAKE_SOURCE_DIR}/scripts/run-test.sh)

function(velmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;UI;RESOURCES;LINKS;QT;LIBS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES} ${M_UI} ${M_RESOURCES})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME velmora_${name}
    AUTOMOC ON AUTOUIC ON AUTORCC ON
    AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/.. ${CMAKE_CURRENT_BINARY_DIR})
  set(qt_libs Qt6::Core Qt6::Gui Qt6::Widgets)
  foreach(q ${M_QT})
    list(APPEND qt_libs Qt6::${q})
  endforeach()
  target_link_libraries(${name} PUBLIC velmoracore appdefs ${M_LINKS} ${qt_libs} ${M_LIBS})
endfunction()

function(velmora_test name)
  # GROUPS "label=fn1,fn2" ...: those functions run as the test ${name}_<label>, each group
  # within the same TIMEOUT, and ${name} runs every other function.
  cmake_parse_arguments(T "" "TIMEOUT;WRAP" "SOURCES;LINKS;QT;LIBS;ENV;LABELS;GROUPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  set(qt_libs Qt6::Core Qt6::Test)
  foreach(q ${T_QT})
    list(APPEND qt_libs Qt6::${q})
  endforeach()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LINKS} ${qt_libs} ${T_LIBS})
  # The shared check that the UI thread never waits on the secret store.
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:velmora_test_secret_check>)
  target_link_libraries(${name} PRIVATE velmoracore)
  # Every test's main ends the program's threads before it returns.
  target_compile_options(${name} PRIVATE "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/test_main.h")
  target_compile_definitions(${name} PRIVATE
    VELMORA_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    VELMORA_OUT_DIR="${VELMORA_OUT_DIR}")
  set(wrap)
  if(T_WRAP)
    set(wrap ${CMAKE_SOURCE_DIR}/scripts/${T_WRAP})
  endif()
  set(test_names ${name})
  set(grouped)
  foreach(g ${T_GROUPS})
    string(REPLACE "=" ";" parts "${g}")
    list(GET parts 0 label)
    list(GET parts 1 fns)
    string(REPLACE "," ";" fn_list "${fns}")
    add_test(NAME ${name}_${label} COMMAND ${VELMORA_TEST_RUNNER} ${wrap} $<TARGET_FILE:${name}> ${fn_list})
    list(APPEND test_names ${name}_${label})
    list(APPEND grouped ${fn_list})
  endforeach()
  if(grouped)
    string(REPLACE ";" "," except "${grouped}")
    add_test(NAME ${name} COMMAND ${VELMORA_TEST_RUNNER} --except ${except} ${wrap} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${VELMORA_TEST_RUNNER} ${wrap} $<TARGET_FILE:${name}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The sanitizers slow the code down several times over.
  if(VELMORA_SANITIZE STREQUAL "thread")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 6")
  elseif(VELMORA_SANITIZE STREQUAL "address")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  if(VELMORA_SANITIZE)
    # Seen by moc too, so that a test function that cannot run under the sanitizer is left out.
    target_compile_definitions(${name} PRIVATE VELMORA_SANITIZED_BUILD=1)
  endif()
  set(watchdog_env "")
  if(VELMORA_SANITIZE OR T_TIMEOUT GREATER 300)
    # Qt Test's own watchdog (five minutes a function) follows a longer bound too, since a wait
    # for an event may take up to the test's limit (tests/support/test_waits.h).
    math(EXPR function_msecs "${T_TIMEOUT} * 1000")
    set(watchdog_env "QTEST_FUNCTION_TIMEOUT=${function_msecs};")
  endif()
  # tests/support/test_waits.h bounds the waits for an event by this limit.
  set_tests_properties(${test_names} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMORA_TEST_TIMEOUT=${T_TIMEOUT};${watchdog_env}${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${test_names} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
