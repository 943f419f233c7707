#include <algorithm>
#include <cstdio>

#include "check_battery.h"
#include "commands.h"
#include "loaded_module.h"
#include "plug_values.h"

namespace modhost::tools {

namespace {

// A list plug's default shown with the choice it names: "sine (0)".
std::string DefaultCell(const PlugInfo &plug)
{
    if (!plug.default_value)
        return "-";
    if (plug.datatype == se2::DT_LIST && plug.range_text) {
        auto choices = ParseChoiceList(*plug.range_text, nullptr);
        auto number = ParseWholeNumber(*plug.default_value);
        if (choices && number)
            for (const Choice &choice : *choices)
                if (choice.value == *number)
                    return choice.name + " (" + *plug.default_value + ")";
    }
    return *plug.default_value;
}

// Choice lists spelled out; other range texts as the module wrote them.
std::string RangeCell(const PlugInfo &plug)
{
    if (!plug.range_text)
        return "-";
    if (plug.datatype == se2::DT_LIST) {
        if (auto choices = ParseChoiceList(*plug.range_text, nullptr)) {
            std::string cell;
            for (const Choice &choice : *choices)
                cell += (cell.empty() ? "" : ", ") + choice.name + "=" +
                        std::to_string(choice.value);
            return cell;
        }
    }
    return *plug.range_text;
}

using Row = std::vector<std::string>;

void PrintTable(const std::vector<Row> &rows)
{
    std::vector<size_t> widths;
    for (const Row &row : rows)
        for (size_t column = 0; column < row.size(); ++column) {
            widths.resize(std::max(widths.size(), row.size()));
            widths[column] = std::max(widths[column], row[column].size());
        }
    for (const Row &row : rows) {
        std::string line = "  ";
        for (size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            if (column + 1 < row.size())
                line += std::string(widths[column] - row[column].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// The about text line by line, indented; the spaces that end its lines are
// not shown.
void PrintAbout(const char *about)
{
    std::string text = about ? about : "";
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s%s\n", line.empty() ? "" : "  ", line.c_str());
        begin = end + 1;
    }
}

} // namespace

std::optional<ModuleDescription> DescribeLibrary(const std::string &library_path,
                                                 std::string *error)
{
    auto module = LoadModule(library_path, error);
    if (!module)
        return std::nullopt;
    const auto texts = module->Describe();
    if (!texts) {
        *error = "library '" + library_path + "': " +
                 (module->Version() == 1 ? "the module gives no module properties"
                                         : "getModuleProperties describes no module 0");
        return std::nullopt;
    }
    ModuleDescription description;
    description.name = texts->name.value_or("-");
    description.unique_id = texts->unique_id.value_or("-");
    description.interface =
        module->Version() == 1 ? "version 1" : std::to_string(texts->interface_version);
    description.about = texts->about_text.value_or("");
    for (const PlugInfo &plug : module->Plugs())
        description.plugs.push_back({std::to_string(plug.index), "\"" + plug.name + "\"",
                                     DirectionName(plug.direction), DatatypeName(plug.datatype),
                                     DefaultCell(plug), RangeCell(plug)});
    return description;
}

bool RunInfo(const std::string &library_path, std::string *error)
{
    if (!LoadsInAChild(library_path, error))
        return false;
    const auto description = DescribeLibrary(library_path, error);
    if (!description)
        return false;
    std::printf("Module:     %s\n", description->name.c_str());
    std::printf("Unique id:  %s\n", description->unique_id.c_str());
    std::printf("Interface:  %s\n", description->interface.c_str());
    std::printf("About:\n");
    PrintAbout(description->about.c_str());
    std::printf("\nPlugs:\n");
    std::vector<Row> rows = {{"#", "Name", "Direction", "Type", "Default", "Range or choices"}};
    rows.insert(rows.end(), description->plugs.begin(), description->plugs.end());
    PrintTable(rows);
    return true;
}

} // namespace modhost::tools
