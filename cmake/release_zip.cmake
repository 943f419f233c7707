# Makes the Windows release: the two modules stripped, their debug
# information kept beside them in the build tree (MODULE.debug, linked from
# the stripped copy), modhost.exe stripped with the libsndfile DLL it needs,
# the licences of the libraries in it, and the install guide, zipped in one
# folder.
# Arguments: BUILD_DIR (the win32 build), NAME (the folder and zip name),
# GUIDE (the install guide), OBJCOPY (i686-w64-mingw32-objcopy), ZIP (file),
# LIBRARIES (scripts/win32_libraries.sh --prefix).
cmake_minimum_required(VERSION 3.25)

foreach(argument BUILD_DIR NAME GUIDE OBJCOPY ZIP LIBRARIES)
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
file(MAKE_DIRECTORY ${folder}/licenses)
foreach(licence libsndfile.txt kissfft.txt)
  file(COPY_FILE ${LIBRARIES}/licenses/${licence} ${folder}/licenses/${licence})
endforeach()

# A zip made in the staging folder holds NAME/ and what is in it.
file(REMOVE ${ZIP})
run(${CMAKE_COMMAND} -E chdir ${staging} ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${NAME})
message(STATUS "release_zip: ${ZIP}")
