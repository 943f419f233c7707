# The Calvex filter plug-in, driven through its export with the version-1
# stand-in host. The tests design reference coefficients with the filter's own
# kernels, so they link them and round as the environment says.
modhost_test(filter_tests filter_tests.cpp)
target_link_libraries(filter_tests PRIVATE filter_kernels)
add_dependencies(filter_tests filter_module)

# The shipped library's boundary: one export, main, and no runtime DLLs.
if(WIN32)
  find_program(MODHOST_PE_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
  add_test(NAME filter_abi
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:filter_module> -DEXPORTS=main
            -DOBJDUMP=${MODHOST_PE_OBJDUMP}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/abi_pe_module.cmake)
else()
  find_program(MODHOST_NM NAMES nm REQUIRED)
  add_test(NAME filter_abi
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:filter_module> -DEXPORTS=main
            -DNM=${MODHOST_NM}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/abi_elf_module.cmake)
endif()

# The library against an independent model of the module, bit for bit. The
# model shares no code with filter/; it switches rounding modes itself.
modhost_test(filter_comparison_tests filter_comparison_tests.cpp)
target_compile_options(filter_comparison_tests PRIVATE -frounding-math -fno-math-errno)
add_dependencies(filter_comparison_tests filter_module)
