# Checks a 32-bit Windows plug-in library as the host's loader sees it:
# a PE32 DLL for i386 that exports exactly the names in EXPORTS and imports
# nothing but Windows system DLLs (no C++ or GCC runtime DLLs beside it).
# Arguments: MODULE (file), EXPORTS (list), OBJDUMP (i686-w64-mingw32-objdump).
# With PROGRAM set instead of EXPORTS, MODULE is a PE32 program for i386 whose
# imports are held to the same rule; with ANY_EXPORTS, a DLL whose exports are
# not looked at. ALSO_IMPORTS names DLLs beyond the system's that MODULE may
# import (modhost.exe's libsndfile.dll).
cmake_minimum_required(VERSION 3.25)

if(PROGRAM OR ANY_EXPORTS)
  set(EXPORTS "")
elseif(NOT DEFINED EXPORTS)
  message(FATAL_ERROR "abi_pe_module: EXPORTS not given")
endif()
foreach(argument MODULE OBJDUMP)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "abi_pe_module: ${argument} not given")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${MODULE}
  OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE dump_result)
if(NOT dump_result EQUAL 0)
  message(FATAL_ERROR "objdump cannot read ${MODULE}: ${dump_error}")
endif()

# Square brackets mean something in CMake lists: take them out of the text.
string(REPLACE "[" "<" dump "${dump}")
string(REPLACE "]" ">" dump "${dump}")

set(failures "")

if(NOT dump MATCHES "file format pei-i386")
  list(APPEND failures "not a PE image for i386")
endif()
if(NOT dump MATCHES "Magic[ \t]+010b[ \t]+\\(PE32\\)")
  list(APPEND failures "optional header is not PE32")
endif()
if(dump MATCHES "Characteristics[ \t]+(0x[0-9a-fA-F]+)")
  math(EXPR is_dll "${CMAKE_MATCH_1} & 0x2000")
  if(is_dll EQUAL 0 AND NOT PROGRAM)
    list(APPEND failures "characteristics ${CMAKE_MATCH_1} do not mark a DLL")
  elseif(NOT is_dll EQUAL 0 AND PROGRAM)
    list(APPEND failures "characteristics ${CMAKE_MATCH_1} mark a DLL, not a program")
  endif()
else()
  list(APPEND failures "no file characteristics")
endif()

# Exported names: the lines after the name pointer table's heading.
set(exported "")
if(dump MATCHES "<Ordinal/Name Pointer> Table\n(([ \t]+<[ 0-9]+> [^\n]*\n)*)")
  string(REGEX MATCHALL "> [^\n]+" entries "${CMAKE_MATCH_1}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^> " "" name "${entry}")
    string(STRIP "${name}" name)
    list(APPEND exported "${name}")
  endforeach()
endif()
list(SORT exported)
set(wanted ${EXPORTS})
list(SORT wanted)
if(NOT ANY_EXPORTS AND NOT "${exported}" STREQUAL "${wanted}")
  list(JOIN exported ", " exported_text)
  list(JOIN wanted ", " wanted_text)
  list(APPEND failures "exports are (${exported_text}), expected exactly (${wanted_text})")
endif()

# Imported DLLs: each must be part of Windows.
set(system_dlls
  kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll gdi32.dll shell32.dll
  ole32.dll oleaut32.dll ws2_32.dll ucrtbase.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imported "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imported "${dll}")
  string(TOLOWER "${dll}" lower)
  string(TOLOWER "${ALSO_IMPORTS}" also)
  if(NOT lower IN_LIST system_dlls AND NOT lower IN_LIST also AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND failures "imports ${dll}, which is not a Windows system DLL")
  endif()
endforeach()
if(imported STREQUAL "")
  list(APPEND failures "no import table found")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${MODULE}:\n  ${text}")
endif()
list(JOIN exported ", " exported_text)
list(JOIN imported ", " imported_text)
if(PROGRAM)
  message(STATUS "${MODULE}: PE32 i386 program; imports ${imported_text}")
else()
  message(STATUS "${MODULE}: PE32 i386 DLL, exports ${exported_text}; imports ${imported_text}")
endif()
