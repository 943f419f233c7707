# Makes the Windows release: the two modules stripped, their debug
# information kept beside them in the build tree (MODULE.debug, linked from
# the stripped copy), modhost.exe stripped with the libsndfile DLL it needs,
# and what a user reads beside them (README.txt, the install guide, the
# manual, the example patches, the licences, the changes), zipped in one
# folder.
# Arguments: BUILD_DIR (the win32 build), NAME (the folder and zip name),
# SOURCE_DIR (the project), VERSION, GUIDE (the install guide), LICENSES
# (NAME=FILE pairs joined by commas: the libraries' licence texts), OBJCOPY
# (i686-w64-mingw32-objcopy), ZIP (file).
cmake_minimum_required(VERSION 3.25)

foreach(argument BUILD_DIR NAME SOURCE_DIR VERSION GUIDE LICENSES OBJCOPY ZIP)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "release_zip: ${argument} not given")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "release_zip: ${command}: ${error}")
  endif()
endfunction()

set(staging ${BUILD_DIR}/release)
set(folder ${staging}/${NAME})
file(REMOVE_RECURSE ${staging})
file(MAKE_DIRECTORY ${folder})

foreach(file Module.sep Module.dll modhost.exe)
  set(built ${BUILD_DIR}/${file})
  run(${OBJCOPY} --only-keep-debug ${built} ${built}.debug)
  # The link is made from the debug file's folder, so it names the file alone.
  run(${OBJCOPY} --strip-all ${built} ${folder}/${file})
  run(${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
      ${OBJCOPY} --add-gnu-debuglink=${file}.debug ${folder}/${file})
endforeach()
file(COPY_FILE ${GUIDE} ${folder}/INSTALL.md)
# libsndfile's own build, unchanged but for its symbols.
run(${OBJCOPY} --strip-all ${BUILD_DIR}/libsndfile.dll ${folder}/libsndfile.dll)

# The plain texts a Windows user opens in Notepad get CRLF line endings.
function(copy_text source target)
  file(READ ${source} text)
  if(ARGN STREQUAL "WITH_VERSION")
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${target} "${text}")
endfunction()
copy_text(${SOURCE_DIR}/packaging/README.txt.in ${folder}/README.txt WITH_VERSION)
copy_text(${SOURCE_DIR}/LICENSE ${folder}/LICENSE.txt)
copy_text(${SOURCE_DIR}/CHANGES ${folder}/CHANGES.txt)
string(REPLACE "," ";" licenses "${LICENSES}")
foreach(license ${licenses})
  string(REGEX MATCH "^([^=]+)=(.+)$" matched "${license}")
  if(NOT matched)
    message(FATAL_ERROR "release_zip: '${license}' is no NAME=FILE licence")
  endif()
  copy_text(${CMAKE_MATCH_2} ${folder}/licenses/${CMAKE_MATCH_1}.txt)
endforeach()

# The manual with the plots and report pictures it shows, and the examples in a folder of their
# own: a patch's bare library names are found beside modhost.exe.
file(COPY ${SOURCE_DIR}/docs/modules.md ${SOURCE_DIR}/docs/plots ${SOURCE_DIR}/docs/reports
  DESTINATION ${folder}/docs)
file(GLOB examples ${SOURCE_DIR}/examples/*.json)
file(COPY ${examples} DESTINATION ${folder}/examples)

# A zip made in the staging folder holds NAME/ and what is in it.
file(REMOVE ${ZIP})
run(${CMAKE_COMMAND} -E chdir ${staging} ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${NAME})
message(STATUS "release_zip: ${ZIP}")
