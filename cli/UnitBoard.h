#pragma once

#include <mutex>
#include <string>
#include <vector>

// The width of the terminal on standard output right now (it follows a resize), or 0 when
// it is not known.
int TerminalColumns();

// A row redrawn in place must take exactly one screen line: the text cut to the terminal's
// width (one column spare, so no terminal wraps at its edge).
std::string FitRow(const std::string& text);

// The console shared by several units. Without a terminal every line goes out whole with
// its unit's port in front; on a terminal each unit has one progress row, redrawn in
// place under the lines that scroll above. Any thread may call; a line is never torn.
class UnitBoard {
public:
    UnitBoard(std::vector<std::string> ports, bool terminal);

    void Line(size_t unit, const std::string& text, bool error = false);
    // A unit's line with a line of all the units' after it (no port in front), never apart.
    void LineAndNote(size_t unit, const std::string& text, const std::string& note);
    // A line of the whole run's, without a port in front.
    void Note(const std::string& text);
    void Progress(size_t unit, const std::string& text);
    // A question that waits for Enter, or for the run to be stopped; one unit asks at a time.
    void Prompt(size_t unit, const std::string& text);
    // Takes the rows off the screen: every unit has ended.
    void Finish();

private:
    void EraseRows();
    void DrawRows();
    std::string Prefix(size_t unit) const;

    std::mutex mutex_;
    std::mutex promptMutex_;
    std::vector<std::string> ports_;
    std::vector<std::string> rows_;
    bool terminal_;
    bool drawn_ = false;
};
