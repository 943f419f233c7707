// not_a_module: a shared library that is no module library of either
// version: it exports a function, but none a host looks for.
#if defined(_WIN32)
extern "C" __declspec(dllexport) int NotAModule() { return 42; }
#else
extern "C" __attribute__((visibility("default"))) int NotAModule() { return 42; }
#endif
