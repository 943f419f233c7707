# The oscillator's benchmark peers held to the module's outputs.
modhost_test(oscillator_peer_tests oscillator_peer_tests.cpp)
target_link_libraries(oscillator_peer_tests PRIVATE bench_peers)
target_include_directories(oscillator_peer_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(oscillator_peer_tests lfo_module)
