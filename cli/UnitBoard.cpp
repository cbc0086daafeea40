#include "cli/UnitBoard.h"

#include "app/TextColumns.h"
#include "cli/ConsoleStop.h"

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

int TerminalColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
#endif
}

std::string FitRow(const std::string& text) {
    const int columns = TerminalColumns();
    return columns > 1 ? FitToColumns(text, columns - 1) : text;
}

UnitBoard::UnitBoard(std::vector<std::string> ports, bool terminal)
    : ports_(std::move(ports)), rows_(ports_.size()), terminal_(terminal) {}

std::string UnitBoard::Prefix(size_t unit) const {
    return "[" + ports_.at(unit) + "] ";
}

void UnitBoard::EraseRows() {
    if (!terminal_ || !drawn_)
        return;
    // Up to the first row, then clear everything below.
    std::cout << "\033[" << rows_.size() << "F\033[J";
    drawn_ = false;
}

void UnitBoard::DrawRows() {
    if (!terminal_)
        return;
    for (size_t unit = 0; unit < rows_.size(); ++unit)
        std::cout << "\033[K" << FitRow(Prefix(unit) + rows_[unit]) << '\n';
    std::cout << std::flush;
    drawn_ = true;
}

void UnitBoard::Line(size_t unit, const std::string& text, bool error) {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseRows();
    std::string line = Prefix(unit) + text + '\n';
    (error ? std::cerr : std::cout) << line << std::flush;
    DrawRows();
}

void UnitBoard::LineAndNote(size_t unit, const std::string& text, const std::string& note) {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseRows();
    std::cout << Prefix(unit) + text + '\n' + note + '\n' << std::flush;
    DrawRows();
}

void UnitBoard::Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseRows();
    std::cout << text + '\n' << std::flush;
    DrawRows();
}

void UnitBoard::Progress(size_t unit, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.at(unit) = text;
    if (!terminal_)
        return; // plain output shows the steps as lines
    EraseRows();
    DrawRows();
}

void UnitBoard::Prompt(size_t unit, const std::string& text) {
    std::lock_guard<std::mutex> asking(promptMutex_);
    // A unit that waited for its turn while the run was being stopped asks no one.
    if (RunStopRequested())
        return;
    Line(unit, text + " [Enter]");
    WaitForEnter();
}

void UnitBoard::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rows show steps under way; once every unit has ended, what they last said is
    // stale, and the closing table says how each ended.
    EraseRows();
    std::cout << std::flush;
}
