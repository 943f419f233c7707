/*
 * Tells from a library's exports which interface version it speaks, and hands loading to that
 * version's class, so the caller holds either one through the same base type.
 */
#include "module_instance.h"

#include "shared_library.h"
#include "v1_host.h"
#include "v2_host.h"

namespace modhost {

std::vector<HostRequestRecord> RequestsMatching(const std::vector<HostRequestRecord> &requests,
                                               int32_t opcode)
{
    std::vector<HostRequestRecord> matching;
    for (const HostRequestRecord &request : requests)
        if (request.opcode == opcode)
            matching.push_back(request);
    return matching;
}

int32_t ExportedVersion(const SharedLibrary &library)
{
    // One of the pair alone does not count; the answer then rests on main.
    if (library.Symbol("getModuleProperties") && library.Symbol("makeModule"))
        return 2;
    if (library.Symbol("main"))
        return 1;
    return 0;
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string &path, int32_t version,
                                                   std::string *error)
{
    if (version == 2)
        return V2Library::Load(path, error);
    // Every version but 2 lands here, including ExportedVersion's 0.
    return V1Library::Load(path, error);
}

} // namespace modhost
