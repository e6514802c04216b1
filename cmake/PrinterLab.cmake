# Tests on the virtual printer LAN (lab/lan/lab.sh): each test command runs
# in the lab's manager namespace with N simulated printers around it; the LAN
# is made for the command and gone when it ends.
include_guard(GLOBAL)

# prnflash_lab_command(<var> PRINTERS <n> [CONFIG <file>]): the command prefix
# that runs a program on the LAN, as a list (for add_test or an emulator).
function(prnflash_lab_command var)
  cmake_parse_arguments(L "" "PRINTERS;CONFIG" "" ${ARGN})
  if(NOT L_PRINTERS)
    set(L_PRINTERS 4)
  endif()
  set(cmd bash ${PROJECT_SOURCE_DIR}/lab/lan/lab.sh --quiet --printers ${L_PRINTERS}
      --prnsim ${CMAKE_BINARY_DIR}/bin/prnsim)
  if(L_CONFIG)
    list(APPEND cmd --config ${L_CONFIG})
  endif()
  list(APPEND cmd --)
  set(${var} "${cmd}" PARENT_SCOPE)
endfunction()

# prnflash_add_lab_test(<name> [PRINTERS <n>] [CONFIG <file>] SOURCES ... [LIBS ...]):
# a GoogleTest executable whose every test case runs on a LAN of its own.
function(prnflash_add_lab_test name)
  cmake_parse_arguments(T "" "PRINTERS;CONFIG" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE testsupport GTest::gtest_main ${T_LIBS})
  add_dependencies(${name} prnsim)
  prnflash_lab_command(lab PRINTERS ${T_PRINTERS} CONFIG ${T_CONFIG})
  # The same command, but a listing of the test cases runs without a LAN.
  set(lab bash ${PROJECT_SOURCE_DIR}/cmake/lab-test-command.sh ${lab})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${lab}")
  # A site-sized LAN runs a simulator per printer, hundreds of processes that
  # all wake at each broadcast: it takes the whole machine, so it runs alone
  # rather than starve a test beside it past that test's time bounds.
  set(serial FALSE)
  if(T_PRINTERS GREATER 64)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS lab RUN_SERIAL ${serial})
endfunction()
