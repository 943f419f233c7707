/*
 * Turns the two module files into instances ready to be set up. Each New function asks its Library
 * function, whose static pointer loads the file on the first call and keeps it until the program
 * exits, so later instances share one load. Callers need no null checks, since a failure does not
 * return.
 */
#include "bench_modules.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

using namespace modhost;

void Fail(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

namespace {

template <class Library>
std::unique_ptr<Library> LoadBeside(const char *file)
{
    std::string error;
    // The file name is joined on as it is, so ExecutableDir() has to end in a path separator.
    auto loaded = Library::Load(ExecutableDir() + file, &error);
    if (!loaded)
        Fail(error);
    return loaded;
}

template <class Instance, class Library, class Options>
std::unique_ptr<Instance> NewInstance(const Library &library)
{
    std::string error;
    auto instance = Instance::Create(library, Options{}, &error);
    if (!instance)
        Fail(error);
    return instance;
}

} // namespace

const V1Library &FilterLibrary()
{
    static const std::unique_ptr<V1Library> library = LoadBeside<V1Library>("Module.dll");
    return *library;
}

const V2Library &LfoLibrary()
{
    static const std::unique_ptr<V2Library> library = LoadBeside<V2Library>("Module.sep");
    return *library;
}

std::unique_ptr<V1Instance> NewFilter()
{
    return NewInstance<V1Instance, V1Library, V1Options>(FilterLibrary());
}

std::unique_ptr<V2Instance> NewLfo()
{
    return NewInstance<V2Instance, V2Library, V2Options>(LfoLibrary());
}

} // namespace bench
