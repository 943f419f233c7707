modhost_test(lfo_tests lfo_tests.cpp)
add_dependencies(lfo_tests lfo_module)

# The shipped library's boundary: file format, exported names and imported
# libraries, read from the built file itself.
if(WIN32)
  find_program(MODHOST_PE_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
  add_test(NAME lfo_abi
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:lfo_module> "-DEXPORTS=getModuleProperties;makeModule"
            -DOBJDUMP=${MODHOST_PE_OBJDUMP}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/abi_pe_module.cmake)
else()
  find_program(MODHOST_NM NAMES nm REQUIRED)
  add_test(NAME lfo_abi
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:lfo_module> "-DEXPORTS=getModuleProperties;makeModule"
            -DNM=${MODHOST_NM}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/abi_elf_module.cmake)
endif()
