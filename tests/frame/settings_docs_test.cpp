// The docs against the settings table: the README's "Settings" table and the man page's
// ENVIRONMENT list name every setting with its default, and no doc names a VORN_* variable the
// table lacks.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornd/frame/settings.h"

namespace vornd {
namespace {

std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(VORND_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trim(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    return text;
}

// Where each VORN_ name stands in text: "VORN_" and at least one of A-Z, 0-9 and "_" after it.
// (A scan by hand: std::regex trips GCC 12's warnings in the sanitizer builds.)
struct NameAt {
    size_t begin, end;
};
std::vector<NameAt> vorn_names(const std::string& text) {
    auto is_name_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::vector<NameAt> found;
    size_t at = 0;
    while ((at = text.find("VORN_", at)) != std::string::npos) {
        size_t end = at + 5;
        while (end < text.size() && is_name_char(text[end])) ++end;
        if (end > at + 5) found.push_back({at, end});
        at = end;
    }
    return found;
}

std::vector<std::string> names_in(const std::string& text) {
    std::vector<std::string> names;
    for (const NameAt& name : vorn_names(text))
        names.push_back(text.substr(name.begin, name.end - name.begin));
    return names;
}

// What a doc gives as the default of each setting it lists, as it spells it.
using DocDefaults = std::map<std::string, std::string>;

// The rows of the README's "Settings" table: | `NAME`[, `NAME`] | default | meaning |. A default
// in backquotes is a value, "unset" the absence of one.
DocDefaults readme_defaults(const std::string& readme) {
    DocDefaults defaults;
    bool in_settings = false;
    for (const std::string& line : lines_of(readme)) {
        if (line.rfind("## ", 0) == 0) in_settings = line == "## Settings";
        if (!in_settings || line.rfind("| `VORN_", 0) != 0) continue;
        size_t first = line.find('|', 1);
        size_t second = line.find('|', first + 1);
        std::string cell = trim(line.substr(first + 1, second - first - 1));
        if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`')
            cell = cell.substr(1, cell.size() - 2);
        for (const std::string& name : names_in(line.substr(0, first))) defaults[name] = cell;
    }
    return defaults;
}

// The entries of the man page's ENVIRONMENT section: ".TP", a line naming the variables
// (".B NAME" or ".BR NAME ", " NAME"), and a text with "Default:", then the value on the same
// line ("Default: unset.") or as the argument of the next line's font macro (".IR 30 .").
DocDefaults man_defaults(const std::string& man) {
    DocDefaults defaults;
    std::vector<std::string> lines = lines_of(man);
    bool in_environment = false;
    std::vector<std::string> entry;  // the names of the entry under way
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind(".SH", 0) == 0) in_environment = line == ".SH ENVIRONMENT";
        if (!in_environment) continue;
        if (line == ".TP" && i + 1 < lines.size()) {
            entry = names_in(lines[i + 1]);
            for (const std::string& name : entry) defaults[name] = "";  // none given yet
            continue;
        }
        size_t at = line.find("Default:");
        if (at == std::string::npos || entry.empty()) continue;
        std::string value = trim(line.substr(at + 8));
        if (value.empty() && i + 1 < lines.size()) {
            value = lines[i + 1];
            if (value.rfind(".I", 0) == 0 || value.rfind(".B", 0) == 0)
                value = value.substr(value.find(' ') + 1);
        }
        value = value.substr(0, value.find(' '));
        while (!value.empty() && (value.back() == '.' || value.back() == ',')) value.pop_back();
        for (size_t escape; (escape = value.find("\\-")) != std::string::npos;)
            value.erase(escape, 1);
        for (const std::string& name : entry) defaults[name] = value;
        entry.clear();
    }
    return defaults;
}

// Each setting of the table that the doc lacks or gives another default than the table's.
std::vector<std::string> default_problems(const DocDefaults& doc) {
    std::vector<std::string> problems;
    for (const Setting& setting : settings_table()) {
        auto found = doc.find(setting.name);
        if (found == doc.end())
            problems.push_back(std::string(setting.name) + " is missing");
        else if (found->second != setting_default_text(setting))
            problems.push_back(std::string(setting.name) + ": default \"" + found->second +
                               "\", the table's is \"" +
                               std::string(setting_default_text(setting)) + "\"");
    }
    return problems;
}

// The VORN_* names that libvornclient's public headers define: the C interface's constants,
// which the docs name for programs that read the page, not settings of the daemon.
std::set<std::string> client_library_names() {
    // A macro, or an enumerator with its value ("VORN_STATUS_OK = 0").
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    std::set<std::string> names;
    for (const char* header :
         {"libvornclient/include/vorn/client.h", "libvornclient/include/vorn/page.h"}) {
        std::string text = source_file(header);
        for (const NameAt& name : vorn_names(text)) {
            size_t before = name.begin;
            while (before > 0 && is_space(text[before - 1])) --before;
            bool macro =
                before < name.begin && before >= 7 && text.compare(before - 7, 7, "#define") == 0;
            size_t after = name.end;
            while (after < text.size() && is_space(text[after])) ++after;
            bool enumerator = after < text.size() && text[after] == '=';
            if (macro || enumerator) names.insert(text.substr(name.begin, name.end - name.begin));
        }
    }
    return names;
}

// Each VORN_* name in text that is neither a setting nor in also_allowed. A name followed by
// "*" ("the VORN_FLEET_* texts") stands for the settings it begins, and must begin one.
std::vector<std::string> unknown_names(const std::string& text,
                                       const std::set<std::string>& also_allowed) {
    std::vector<std::string> unknown;
    for (const NameAt& name : vorn_names(text)) {
        // A "*" after the name (or "\*", escaped for troff) makes it a prefix.
        size_t star = name.end;
        if (star < text.size() && text[star] == '\\' && star + 1 < text.size() &&
            text[star + 1] == '*')
            ++star;
        bool prefix_form = star < text.size() && text[star] == '*';
        std::string found =
            text.substr(name.begin, (prefix_form ? star + 1 : name.end) - name.begin);
        if (prefix_form) {
            std::string prefix = found.substr(0, found.find_first_of("\\*"));
            bool begins_one = false;
            for (const Setting& setting : settings_table())
                begins_one = begins_one || std::string_view(setting.name).starts_with(prefix);
            if (!begins_one) unknown.push_back(found);
        } else if (!find_setting(found) && !also_allowed.contains(found)) {
            unknown.push_back(found);
        }
    }
    return unknown;
}

std::string joined(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) text += "\n  " + problem;
    return text;
}

TEST(SettingsDocs, TheReadmeTableAndTheManPageGiveEverySettingWithItsDefault) {
    const std::pair<const char*, DocDefaults> docs[] = {
        {"README.md", readme_defaults(source_file("README.md"))},
        {"man/vornd.8", man_defaults(source_file("man/vornd.8"))},
    };
    for (const auto& [path, defaults] : docs) {
        // The readers find something at all: a doc they no longer understand fails here.
        EXPECT_GE(defaults.size(), settings_table().size()) << path;
        std::vector<std::string> problems = default_problems(defaults);
        EXPECT_TRUE(problems.empty()) << path << ":" << joined(problems);
    }
}

TEST(SettingsDocs, NoDocNamesAVariableTheTableLacks) {
    const std::set<std::string> client_names = client_library_names();
    ASSERT_TRUE(client_names.contains("VORN_STATUS_OK")) << "the headers' reader finds nothing";
    // Every doc that names settings: the README, both man pages (vornctl reads some of the
    // daemon's), the example environment file and the unit.
    for (const char* path : {"README.md", "man/vornd.8", "man/vornctl.1", "systemd/vornd.default",
                             "systemd/vornd.service"}) {
        std::string text = source_file(path);
        ASSERT_FALSE(text.empty()) << path;
        std::vector<std::string> unknown = unknown_names(text, client_names);
        EXPECT_TRUE(unknown.empty()) << path << " names what is no setting:" << joined(unknown);
    }
}

// The example environment file shows each setting commented out at its default, but sets
// some to recommended values and gives examples of what is unset by default: a commented-out
// line of a setting that has a default must show that one.
TEST(SettingsDocs, TheExampleEnvironmentFileShowsTheDefaultsItCommentsOut) {
    size_t shown = 0;
    for (const std::string& line : lines_of(source_file("systemd/vornd.default"))) {
        // "#NAME=value": a setting commented out.
        if (line.rfind("#VORN_", 0) != 0) continue;
        std::vector<NameAt> names = vorn_names(line);
        if (names.empty() || names[0].begin != 1 || names[0].end >= line.size() ||
            line[names[0].end] != '=')
            continue;
        const Setting* setting = find_setting(line.substr(1, names[0].end - 1));
        if (!setting || !setting->fallback) continue;  // unknown: the test above; unset: examples
        ++shown;
        EXPECT_EQ(line.substr(names[0].end + 1), setting->fallback) << line;
    }
    EXPECT_GT(shown, 0u) << "the reader finds no commented-out default";
}

// The readers themselves, on small docs with one fault each, so that a doc's fault can't pass
// for want of a reader that sees it.
TEST(SettingsDocs, TheReadersSeeAMissingSettingAWrongDefaultAndAnUnknownName) {
    const std::string readme =
        "## Settings\n"
        "| Variable | Default | Meaning |\n"
        "| `VORN_API_URL` | `https://other.example/time` | the URL |\n"
        "| `VORN_FLEET_CERT_FILE`, `VORN_FLEET_KEY_FILE` | unset | client certificate |\n"
        "## Operating\n"
        "| `VORN_BIND_PORT` | `9095` | a table of another section |\n";
    DocDefaults from_readme = readme_defaults(readme);
    EXPECT_EQ(from_readme, (DocDefaults{{"VORN_API_URL", "https://other.example/time"},
                                        {"VORN_FLEET_CERT_FILE", "unset"},
                                        {"VORN_FLEET_KEY_FILE", "unset"}}));
    std::string problems = joined(default_problems(from_readme));
    EXPECT_NE(problems.find("VORN_API_URL: default \"https://other.example/time\""),
              std::string::npos)
        << problems;
    EXPECT_NE(problems.find("VORN_BIND_PORT is missing"), std::string::npos) << problems;
    EXPECT_EQ(problems.find("VORN_FLEET_KEY_FILE"), std::string::npos) << problems;

    const std::string man =
        ".SH ENVIRONMENT\n"
        ".TP\n.B VORN_BIND_PORT\nTCP port.\nDefault:\n.IR 9096 .\n"
        ".TP\n.B VORN_CA_FILE\nA bundle.\nDefault: unset (the system store).\n"
        ".TP\n.BR VORN_FLEET_USER \", \" VORN_FLEET_PASSWORD\netcd user.\n"
        ".TP\n.B VORN_MIN_FETCH_INTERVAL_SEC\nThe guard.\nDefault:\n.I 0\n(off).\n"
        ".SH FILES\n"
        ".TP\n.B VORN_API_URL\nDefault:\n.IR https://api.vorn.example/time .\n";
    EXPECT_EQ(man_defaults(man), (DocDefaults{{"VORN_BIND_PORT", "9096"},
                                              {"VORN_CA_FILE", "unset"},
                                              {"VORN_FLEET_USER", ""},
                                              {"VORN_FLEET_PASSWORD", ""},
                                              {"VORN_MIN_FETCH_INTERVAL_SEC", "0"}}));

    EXPECT_EQ(unknown_names("VORN_BIND_PORT, VORN_BIND_PROT, the .B VORN_FLEET_* texts, "
                            "VORN_NOPE_* and VORN_STATUS_OK",
                            {"VORN_STATUS_OK"}),
              (std::vector<std::string>{"VORN_BIND_PROT", "VORN_NOPE_*"}));
}

}  // namespace
}  // namespace vornd
