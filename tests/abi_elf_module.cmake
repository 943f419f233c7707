# Checks a native plug-in library: its dynamic symbol table defines exactly
# the names in EXPORTS, nothing of the framework or the C++ runtime.
# Arguments: MODULE (file), EXPORTS (list), NM (nm).
cmake_minimum_required(VERSION 3.25)

foreach(argument MODULE EXPORTS NM)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "abi_elf_module: ${argument} not given")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm cannot read ${MODULE}: ${nm_error}")
endif()

set(defined "")
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
foreach(line IN LISTS lines)
  # "address type name", or "type name" for absolute symbols without address
  string(REGEX REPLACE "^([0-9a-fA-F]+ )?[A-Za-z] " "" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND defined "${name}")
endforeach()
list(SORT defined)
set(wanted ${EXPORTS})
list(SORT wanted)
list(JOIN defined ", " defined_text)
if(NOT defined STREQUAL wanted)
  list(JOIN wanted ", " wanted_text)
  message(FATAL_ERROR "${MODULE} defines (${defined_text}) in its dynamic symbol table, "
                      "expected exactly (${wanted_text})")
endif()
message(STATUS "${MODULE}: exports ${defined_text}")
