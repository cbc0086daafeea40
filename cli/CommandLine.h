#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The console's options as declarations: the parser reads the command line by them and the
// help is printed from them, so that an option lives in one place, its command's file.
// Our own parser rather than a library's: the Windows build is a MinGW cross build, and the
// error texts and exit codes scripts already rely on stay exactly as they are.

// Where the help shows an option; the sections come in this order.
enum class HelpSection { PortAndSearch, Update, Station, Report, Database, Settings };

struct Option {
    // "--port"; empty: a note of the section, its help printed as it is.
    std::string_view name{};
    // The values that follow it; 0: a flag.
    int values = 0;
    // What the help shows after the name: the value's name, and on a row shared with other
    // options a short note ("INDEX (0-4)").
    std::string_view shown{};
    // The help's text column for it, line by line ('\n'), as it is to read.
    std::string_view help{};
    // Shown on the row of the option before it, rowGap spaces after that one.
    bool sameRow = false;
    int rowGap = 3;
    // One form of an option whose first value says how many values follow (--serial scan,
    // --serial list FILE): that first value. values counts the form's values, this one
    // included.
    std::string_view form{};
};

// Options that one command or several read, and the section they are shown in.
struct OptionGroup {
    HelpSection section = HelpSection::PortAndSearch;
    std::vector<Option> options{};
};

// The command line as read: the words (the command and its operands) and every option
// given, with its values.
class Arguments {
public:
    std::vector<std::string> words;

    bool Has(std::string_view name) const { return given_.find(name) != given_.end(); }
    // The first value of the option's last use; fallback when it was not given.
    std::string Value(std::string_view name, const std::string& fallback = "") const;
    // Every value of the option's last use (--serial list FILE: "list", FILE).
    std::vector<std::string> Values(std::string_view name) const;
    // The first value of each use, in order (every --port).
    std::vector<std::string> EveryValue(std::string_view name) const;

    void Add(const std::string& name, std::vector<std::string> values);

private:
    std::map<std::string, std::vector<std::vector<std::string>>, std::less<>> given_;
};

// Reads the command line by the options of the groups (an option may be declared in more
// than one, alike). False with the error on an option it does not know ("unknown option
// --x") or a value missing at the end ("--port needs a value"). A form's further values
// missing at the end are left out: the command that reads them says what it wants.
bool ParseArguments(const std::vector<const OptionGroup*>& groups,
                    const std::vector<std::string>& argv, Arguments& out, std::string& error);

// The help's rows for a section's options: two spaces in, the text from column 24 (three
// spaces after a longer row).
std::string OptionRows(const std::vector<Option>& options);
// A row of the help's list of commands, or of an option: name, then text, same columns.
std::string HelpRow(const std::string& label, std::string_view text);
