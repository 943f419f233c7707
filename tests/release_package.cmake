# The Windows release zip as a user gets it: its listing, each module loaded
# from it by the modhost.exe beside it under wine, and the stripped files'
# exports, imports and debug links.
# Arguments: ZIP, NAME (its one folder), BUILD_DIR (where the .debug files
# stay), WORK (a scratch folder), WINE_RUN (cmake/wine-run.sh), OBJDUMP,
# ABI_SCRIPT (abi_pe_module.cmake).
cmake_minimum_required(VERSION 3.25)

foreach(argument ZIP NAME BUILD_DIR WORK WINE_RUN OBJDUMP ABI_SCRIPT)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "release_package: ${argument} not given")
  endif()
endforeach()

set(failures "")

# The listing: the folder, its files, nothing else (no debug files).
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP}
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "release_package: cannot list ${ZIP}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
list(REMOVE_ITEM entries "${NAME}/" "${NAME}" "${NAME}/licenses/" "${NAME}/licenses")
list(SORT entries)
set(wanted ${NAME}/INSTALL.md ${NAME}/Module.dll ${NAME}/Module.sep ${NAME}/libsndfile.dll
  ${NAME}/licenses/kissfft.txt ${NAME}/licenses/libsndfile.txt ${NAME}/modhost.exe)
if(NOT "${entries}" STREQUAL "${wanted}")
  list(APPEND failures "the zip holds (${entries}), expected (${wanted})")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -E chdir ${WORK} ${CMAKE_COMMAND} -E tar xf ${ZIP}
  RESULT_VARIABLE unpacked)
if(NOT unpacked EQUAL 0)
  message(FATAL_ERROR "release_package: cannot unpack ${ZIP}")
endif()
set(folder ${WORK}/${NAME})

# The licences are the libraries' own texts.
foreach(pair "libsndfile.txt:GNU LESSER GENERAL PUBLIC LICENSE" "kissfft.txt:BSD-3-Clause")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 licence)
  list(GET pair 1 words)
  if(EXISTS ${folder}/licenses/${licence})
    file(READ ${folder}/licenses/${licence} text)
    string(FIND "${text}" "${words}" at)
    if(at LESS 0)
      list(APPEND failures "licenses/${licence} does not hold \"${words}\"")
    endif()
  endif()
endforeach()

# The tool renders from the zip alone, with the libsndfile DLL beside it.
execute_process(COMMAND ${WINE_RUN} ${folder}/modhost.exe render ${folder}/Module.sep --seconds 0.1
                        -o ${WORK}/render.wav
  OUTPUT_VARIABLE rendered ERROR_VARIABLE render_error RESULT_VARIABLE render_result)
if(NOT render_result EQUAL 0 OR NOT EXISTS ${WORK}/render.wav)
  list(APPEND failures "modhost.exe render from the zip ended with ${render_result}: ${render_error}")
endif()

# Each module loads from the zip, through the tool from the zip alone.
foreach(pair "Module.sep:Undulo:2050" "Module.dll:Calvex:version 1")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 module)
  list(GET pair 1 module_name)
  list(GET pair 2 interface)
  execute_process(COMMAND ${WINE_RUN} ${folder}/modhost.exe info ${folder}/${module}
    OUTPUT_VARIABLE shown ERROR_VARIABLE shown_error RESULT_VARIABLE shown_result)
  if(NOT shown_result EQUAL 0)
    list(APPEND failures "modhost.exe info ${module} ended with ${shown_result}: ${shown_error}")
  elseif(NOT shown MATCHES "Module: +${module_name}" OR NOT shown MATCHES "Interface: +${interface}")
    list(APPEND failures "modhost.exe info ${module} shows:\n${shown}")
  endif()
endforeach()

# Stripped, yet exporting and importing what they must, and linked to their
# debug information in the build tree.
foreach(pair "Module.sep:getModuleProperties,makeModule" "Module.dll:main" "modhost.exe:"
             "libsndfile.dll:")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 exports)
  string(REPLACE "," ";" exports "${exports}")
  set(also "")
  if(file STREQUAL "modhost.exe")
    set(kind -DPROGRAM=ON)
    # The tool alone may import the libsndfile DLL beside it.
    set(also -DALSO_IMPORTS=libsndfile.dll)
  elseif(file STREQUAL "libsndfile.dll")
    set(kind -DANY_EXPORTS=ON)
  else()
    set(kind "-DEXPORTS=${exports}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${folder}/${file} "${kind}" ${also} -DOBJDUMP=${OBJDUMP}
                          -P ${ABI_SCRIPT}
    OUTPUT_VARIABLE abi ERROR_VARIABLE abi_error RESULT_VARIABLE abi_result)
  if(NOT abi_result EQUAL 0)
    list(APPEND failures "${abi_error}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${folder}/${file} OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.debug_")
    list(APPEND failures "${file} in the zip still carries debug sections")
  endif()
  if(file STREQUAL "libsndfile.dll")
    continue() # libsndfile's own build: no debug files of ours
  endif()
  if(NOT sections MATCHES "\\.gnu_debuglink")
    list(APPEND failures "${file} in the zip has no debug link")
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${BUILD_DIR}/${file}.debug OUTPUT_VARIABLE kept)
  if(NOT kept MATCHES "\\.debug_info")
    list(APPEND failures "${BUILD_DIR}/${file}.debug holds no debug information")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${ZIP}:\n  ${text}")
endif()
message(STATUS "${ZIP}: both modules load from it, modhost.exe renders from it; stripped, linked to their debug files")
