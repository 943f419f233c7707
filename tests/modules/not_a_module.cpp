// not_a_module: a shared library that is no module library of either
// version: it exports a function, but none a host looks for.
extern "C" __attribute__((visibility("default"))) int NotAModule() { return 42; }
