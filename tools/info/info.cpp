/*
 * Describes the module of a library in two forms, as text cells for a table and as one JSON text.
 * DescribeLibrary builds both from the same loaded module, and the small helpers that read a
 * plug's range and default serve both, so table and JSON agree. RunInfo goes on to load the
 * library in this process only when LoadsInAChild has succeeded, then prints one of the two forms.
 * A value that does not parse is no error: the table shows it as the module wrote it, and the JSON
 * keeps its text beside a null.
 */
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "check_battery.h"
#include "commands.h"
#include "loaded_module.h"
#include "plug_range.h"
#include "plug_text.h"
#include "version.h"

namespace modhost::tools {

namespace {

using Json = nlohmann::ordered_json;

// A list plug's choices, null for other plugs and for a list that does not parse.
std::optional<std::vector<Choice>> ChoicesOf(const PlugInfo &plug)
{
    if (plug.datatype != se2::DT_LIST || !plug.range_text)
        return std::nullopt;
    return ParseChoiceList(*plug.range_text, nullptr);
}

// The counterpart of ChoicesOf. The datatype decides which of the two applies, so a plug never has
// both a range and choices.
std::optional<PlugRange> RangeOf(const PlugInfo &plug)
{
    if (plug.datatype == se2::DT_LIST || !plug.range_text)
        return std::nullopt;
    return ParsePlugRange(*plug.range_text);
}

// The choice a list plug's default names, else null.
std::optional<Choice> DefaultChoice(const PlugInfo &plug)
{
    // With the choices sine=0 and triangle=1, the default "1" gives triangle; "7" names no choice
    // and gives null.
    const auto choices = ChoicesOf(plug);
    const auto number = plug.default_value ? ParseWholeNumber(*plug.default_value) : std::nullopt;
    if (choices && number)
        for (const Choice &choice : *choices)
            if (choice.value == *number)
                return choice;
    return std::nullopt;
}

// A list plug's default shown with the choice it names: "sine (0)".
std::string DefaultCell(const PlugInfo &plug)
{
    if (!plug.default_value)
        return "-";
    // A list default that names no choice falls through and is shown bare.
    if (const auto choice = DefaultChoice(plug))
        return choice->name + " (" + *plug.default_value + ")";
    return *plug.default_value;
}

// Choice lists spelled out, ranges as "0 to 10"; other texts as the module
// wrote them.
std::string RangeCell(const PlugInfo &plug)
{
    if (!plug.range_text)
        return "-";
    // A list text that does not parse gives null here and in RangeOf as well, so it reaches the
    // last line and is shown raw.
    if (auto choices = ChoicesOf(plug)) {
        std::string cell;
        for (const Choice &choice : *choices)
            cell += (cell.empty() ? "" : ", ") + choice.name + "=" + std::to_string(choice.value);
        return cell;
    }
    if (auto range = RangeOf(plug))
        return RangeWords(*range);
    return *plug.range_text;
}

// Both versions in one form: the version, the exports it is known by, and
// for version 2 the number its getModuleProperties writes.
std::string InterfaceWords(const LoadedModule &module, std::optional<int32_t> interface_version)
{
    std::string exports;
    for (const std::string &name : module.Library().Exports())
        exports += (exports.empty() ? "" : " and ") + name;
    std::string words = "version " + std::to_string(module.Version()) + " (exports " + exports;
    if (interface_version)
        words += "; interface_version " + std::to_string(*interface_version);
    return words + ")";
}

Json InterfaceJson(const LoadedModule &module, std::optional<int32_t> interface_version)
{
    // nlohmann turns a brace list made of pairs that start with a string into an object. The key
    // interface_version is left out, not null, when the module gives no such number.
    Json interface = {{"version", module.Version()}, {"exports", module.Library().Exports()}};
    if (interface_version)
        interface["interface_version"] = *interface_version;
    return interface;
}

// Null keeps a missing text apart from an empty one. Both branches are Json because the
// conditional needs one common type.
Json OptionalText(const std::optional<std::string> &text)
{
    return text ? Json(*text) : Json(nullptr);
}

// The default as written, and read as the plug reads it: a number, and for
// a list plug the choice it names.
Json DefaultJson(const PlugInfo &plug)
{
    // No default at all is a plain null in place of the object. Otherwise "text" is there even
    // when "value" is null because the text could not be read.
    if (!plug.default_value)
        return nullptr;
    Json value = {{"text", *plug.default_value}};
    if (plug.datatype == se2::DT_LIST) {
        const auto number = ParseWholeNumber(*plug.default_value);
        value["value"] = number ? Json(*number) : Json(nullptr);
        const auto choice = DefaultChoice(plug);
        value["choice"] = choice ? Json(choice->name) : Json(nullptr);
    } else {
        const auto number = ParseDisplayedNumber(*plug.default_value);
        value["value"] = number ? Json(*number) : Json(nullptr);
    }
    return value;
}

// Gives every plug the same keys, with null where one does not apply, so a reader of the JSON need
// not test for missing keys. The ordered_json type keeps them in the order written here.
Json PlugJson(const PlugInfo &plug)
{
    Json range = nullptr;
    if (auto parsed = RangeOf(plug))
        range = {{"low", parsed->low}, {"high", parsed->high}};
    Json choices = nullptr;
    if (auto parsed = ChoicesOf(plug)) {
        // Made an array before the loop, so that a list without choices would show as [] and not
        // as null.
        choices = Json::array();
        for (const Choice &choice : *parsed)
            choices.push_back({{"name", choice.name}, {"value", choice.value}});
    }
    return {{"index", plug.index},
            {"name", plug.name},
            {"direction", DirectionName(plug.direction)},
            {"datatype", DatatypeName(plug.datatype)},
            {"default", DefaultJson(plug)},
            {"range_text", OptionalText(plug.range_text)},
            {"range", range},
            {"choices", choices}};
}

using Row = std::vector<std::string>;

void PrintTable(const std::vector<Row> &rows)
{
    std::vector<size_t> widths;
    for (const Row &row : rows)
        for (size_t column = 0; column < row.size(); ++column) {
            // Only ever grows, so rows of different lengths can share one table.
            widths.resize(std::max(widths.size(), row.size()));
            widths[column] = std::max(widths[column], row[column].size());
        }
    for (const Row &row : rows) {
        std::string line = "  ";
        for (size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            // The last column gets no padding, so lines do not end in blanks. The others are
            // filled to the column's width plus two: "In" under "Direction" is followed by 7 + 2
            // blanks.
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
    // A std::string must not be built from a null pointer, hence the test.
    std::string text = about ? about : "";
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        // For a line of nothing but blanks find_last_not_of gives npos, and npos + 1 wraps to 0,
        // so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s%s\n", line.empty() ? "" : "  ", line.c_str());
        // Steps over the newline. A text that ends in one leaves begin at its size, so no extra
        // empty line is printed.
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
    // A library can load and still give no description; the library object then supplies the
    // reason.
    if (!texts) {
        *error = "library '" + library_path + "': " + module->Library().NoDescription();
        return std::nullopt;
    }
    ModuleDescription description;
    // A missing name or id shows as "-" in the table form, while a missing about text becomes
    // empty and prints no lines. The JSON below uses null for all three.
    description.name = texts->name.value_or("-");
    description.unique_id = texts->unique_id.value_or("-");
    description.interface = InterfaceWords(*module, texts->interface_version);
    description.about = texts->about_text.value_or("");
    // These six cells must keep the order of the header row in RunInfo. The name is quoted so that
    // blanks around it, as in "  Output", can be seen.
    for (const PlugInfo &plug : module->Plugs())
        description.plugs.push_back({std::to_string(plug.index), "\"" + plug.name + "\"",
                                     DirectionName(plug.direction), DatatypeName(plug.datatype),
                                     DefaultCell(plug), RangeCell(plug)});
    Json json = {{"modhost_version", ModhostVersion()},
                 {"library", library_path},
                 {"name", OptionalText(texts->name)},
                 {"unique_id", OptionalText(texts->unique_id)},
                 {"about", OptionalText(texts->about_text)},
                 {"interface", InterfaceJson(*module, texts->interface_version)},
                 {"plugs", Json::array()}};
    for (const PlugInfo &plug : module->Plugs())
        json["plugs"].push_back(PlugJson(plug));
    description.json = json.dump(2);
    return description;
}

bool RunInfo(const std::string &library_path, bool json, std::string *error)
{
    // Has to come before DescribeLibrary, which loads the library into this very process.
    if (!LoadsInAChild(library_path, error))
        return false;
    const auto description = DescribeLibrary(library_path, error);
    if (!description)
        return false;
    if (json) {
        std::printf("%s\n", description->json.c_str());
        return true;
    }
    std::printf("Module:     %s\n", description->name.c_str());
    std::printf("Unique id:  %s\n", description->unique_id.c_str());
    std::printf("Interface:  %s\n", description->interface.c_str());
    std::printf("About:\n");
    PrintAbout(description->about.c_str());
    std::printf("\nPlugs:\n");
    // The header is an ordinary first row, so its words count towards the column widths too.
    std::vector<Row> rows = {{"#", "Name", "Direction", "Type", "Default", "Range or choices"}};
    rows.insert(rows.end(), description->plugs.begin(), description->plugs.end());
    PrintTable(rows);
    return true;
}

} // namespace modhost::tools
