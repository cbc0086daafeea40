/*
 * Turns argv into words and option uses by the declarations it is handed, and lays out the help
 * from the same declarations. ParseArguments stores each use of an option through Arguments::Add,
 * and the lookups read either the last use or all uses in order. OptionRows joins the names of a
 * row into a label, and HelpRow puts the text beside it in a fixed column.
 */
#include "cli/CommandLine.h"

namespace {

// The column the help's texts start in, after two spaces and the name.
constexpr size_t kTextColumn = 24;

// The pieces are views into text, so text must outlive them. Empty text gives no lines, and a
// final '\n' adds no empty one: "a\n" gives one line, "a\n\nb" three.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

std::string Arguments::Value(std::string_view name, const std::string& fallback) const {
    const auto it = given_.find(name);
    // A name found here has at least one use, since Add creates the entry and appends to it
    // together, so back() is valid. A flag's use holds no values and gives the fallback too.
    if (it == given_.end() || it->second.back().empty())
        return fallback;
    return it->second.back().front();
}

std::vector<std::string> Arguments::Values(std::string_view name) const {
    const auto it = given_.find(name);
    return it == given_.end() ? std::vector<std::string>{} : it->second.back();
}

std::vector<std::string> Arguments::EveryValue(std::string_view name) const {
    std::vector<std::string> values;
    if (const auto it = given_.find(name); it != given_.end())
        for (const auto& use : it->second)
            if (!use.empty())
                values.push_back(use.front());
    return values;
}

void Arguments::Add(const std::string& name, std::vector<std::string> values) {
    given_[name].push_back(std::move(values));
}

bool ParseArguments(const std::vector<const OptionGroup*>& groups,
                    const std::vector<std::string>& argv, Arguments& out, std::string& error) {
    // Each name's declarations: one, or one per form.
    std::map<std::string_view, std::vector<const Option*>> declared;
    // The map keeps views and pointers into the groups, which must stay unchanged during the
    // parse. Nameless notes are left out, so an empty argument is taken as a word.
    for (const OptionGroup* group : groups)
        for (const Option& option : group->options)
            if (!option.name.empty())
                declared[option.name].push_back(&option);
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const auto it = declared.find(arg);
        if (it == declared.end()) {
            if (arg.rfind("--", 0) == 0) {
                error = "unknown option " + arg;
                return false;
            }
            out.words.push_back(arg);
            continue;
        }
        const std::vector<const Option*>& forms = it->second;
        if (forms.front()->values == 0) {
            out.Add(arg, {});
            continue;
        }
        if (i + 1 >= argv.size()) {
            error = arg + " needs a value";
            return false;
        }
        // The next argument is the value whatever it looks like: in "--port --all", "--all"
        // becomes the port and is not read as an option.
        std::vector<std::string> values = {argv[++i]};
        int more = 0;
        // With a form "list" of values = 2, "--serial list FILE" gives more = 1 and FILE is taken
        // too. A first value that matches no form leaves more at 0, and the next argument is
        // parsed afresh.
        for (const Option* form : forms)
            if (form->form.empty() || form->form == values.front())
                more = form->values - 1;
        for (; more > 0 && i + 1 < argv.size(); --more)
            values.push_back(argv[++i]);
        out.Add(arg, std::move(values));
    }
    return true;
}

std::string HelpRow(const std::string& label, std::string_view text) {
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.empty())
        return label + '\n';
    std::string row = label;
    // A 10-character label gets 14 spaces; one of 24 or more would leave no gap, hence the fixed
    // three.
    row += label.size() < kTextColumn ? std::string(kTextColumn - label.size(), ' ') : "   ";
    row += lines.front();
    row += '\n';
    for (size_t i = 1; i < lines.size(); ++i) {
        row += std::string(kTextColumn, ' ');
        row += lines[i];
        row += '\n';
    }
    return row;
}

std::string OptionRows(const std::vector<Option>& options) {
    std::string rows;
    for (size_t i = 0; i < options.size();) {
        if (options[i].name.empty()) {
            for (const std::string_view line : Lines(options[i].help))
                rows += "  " + std::string(line) + '\n';
            ++i;
            continue;
        }
        // The row's options side by side; its text is the last one's.
        std::string label = "  ";
        std::string_view text;
        size_t last = i;
        // The j == i test lets an option marked sameRow start a row when it comes first or follows
        // a note.
        for (size_t j = i; j < options.size() && (j == i || options[j].sameRow); ++j) {
            if (j > i)
                label += std::string(static_cast<size_t>(options[j - 1].rowGap), ' ');
            label += options[j].name;
            if (!options[j].shown.empty()) {
                label += ' ';
                label += options[j].shown;
            }
            text = options[j].help;
            last = j;
        }
        rows += HelpRow(label, text);
        i = last + 1;
    }
    return rows;
}
