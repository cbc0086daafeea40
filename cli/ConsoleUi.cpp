/*
 * Shows an update's log lines, messages, progress bar and prompts on the console, or hands them to
 * a shared board when one is set in the options. Setters for title, gauge and address store the
 * step's state, and on a terminal DrawBar renders it as one row that is redrawn in place. Text
 * printed directly first clears that row. Without a terminal no bar is drawn, and labels come out
 * as ordinary lines.
 */
#include "cli/ConsoleUi.h"

#include "cli/ConsoleStop.h"
#include "cli/UnitBoard.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

bool IsNgResultLine(std::string_view text) {
    auto startsWith = [&](std::string_view p) { return text.substr(0, p.size()) == p; };
    // The size test comes first because subtracting a longer suffix from a shorter text would wrap
    // around.
    auto endsWith = [&](std::string_view s) {
        return text.size() >= s.size() && text.substr(text.size() - s.size()) == s;
    };
    return startsWith("NG:") || startsWith("NG :") || endsWith(": NG");
}

} // namespace

void ConsoleLog::AppendLine(const std::string& text) {
    ui_.Line(text);
    ++lines_;
    // Once set, the flag stays set, so a later good line does not hide an earlier NG.
    sawNg_ = sawNg_ || IsNgResultLine(text);
    history_.push_back(text);
}

bool ConsoleLog::SawLineStarting(const std::string& prefix) const {
    // rfind with position 0 tests only the start of the line instead of searching all of it.
    for (const auto& line : history_)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

void ConsoleUi::ClearBar() {
    if (!barVisible_)
        return;
    // The carriage return goes back to the row's start and the escape sequence erases to its end,
    // so the next text does not land behind bar remnants.
    std::cout << "\r\033[K" << std::flush;
    barVisible_ = false;
}

void ConsoleUi::Line(const std::string& text, bool error) {
    if (options_.board != nullptr) {
        options_.board->Line(options_.unit, text, error);
        return;
    }
    ClearBar();
    (error ? std::cerr : std::cout) << text << '\n' << std::flush;
}

void ConsoleUi::ShowMessage(const std::string& text) {
    Line(text, true);
    messagesShown = true;
}

void ConsoleUi::ShowErrorMessage(const std::string& text) {
    Line("エラー: " + text, true);
    messagesShown = true;
}

PortDialogAnswer ConsoleUi::ShowPortDialog(const PortDialogRequest& request) {
    // Not asked on the console; should it be, the port offered is taken.
    return {true, request.entries, request.selected, false, request.rewriteMode};
}

void ConsoleUi::SetProgressLabel(const std::string& label) {
    if (!options_.terminal) {
        Line(label);
        return;
    }
    step_ = label;
    percent_ = 0;
    DrawBar();
}

void ConsoleUi::SetStatusTitle(const std::string& text) {
    // Repeating the current title must not restart the clock and byte count, or rate and ETA would
    // begin again in mid-step.
    if (text.empty() || text == step_)
        return;
    step_ = text;
    percent_ = 0;
    bytesDone_ = 0;
    stepStarted_ = std::chrono::steady_clock::now();
    if (options_.terminal)
        DrawBar();
}

void ConsoleUi::SetUpdateBigText(const std::string& text) {
    if (!options_.terminal) {
        Line(text);
        return;
    }
    SetStatusTitle(text);
}

void ConsoleUi::SetGauge(int percent) {
    percent_ = percent;
    if (options_.terminal)
        DrawBar();
}

void ConsoleUi::SetAddressText(const std::string& text) {
    if (!text.empty())
        bytesDone_ += 256; // one page per address shown
}

void ConsoleUi::DrawBar() {
    using namespace std::chrono;
    double seconds = duration<double>(steady_clock::now() - stepStarted_).count();
    // percent_ must not be negative, as filled becomes a string length. At 40 percent after 20
    // seconds, 12 of 30 cells are filled and the ETA is 20 * 60 / 40 = 30 seconds.
    int filled = percent_ * 30 / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(30, '.');
    char line[256];
    // Both divisions are guarded, since a step starts with no elapsed time and at 0 percent.
    double rate = seconds > 0 ? static_cast<double>(bytesDone_) / seconds : 0;
    double eta = percent_ > 0 ? seconds * (100 - percent_) / percent_ : 0;
    std::snprintf(line, sizeof line, "%s [%s] %3d%%  %6.0f B/s  ETA %3.0fs", step_.c_str(),
                  bar.c_str(), percent_, rate, eta);
    if (options_.board != nullptr) {
        options_.board->Progress(options_.unit, line);
        return;
    }
    std::cout << "\r\033[K" << FitRow(line) << std::flush;
    barVisible_ = true;
}

void ConsoleUi::ShowUpdateResult(bool ok, const std::string& hint) {
    resultShown = true;
    resultOk = ok;
    Line(std::string(ok ? "OK" : "NG") + "  " + hint);
}

void ConsoleUi::ShowPowerCyclePrompt(const std::string& caption, const std::string& line1,
                                     const std::string& line2) {
    // With a board the prompt goes through it, so this unit does not write to the console or read
    // Enter itself.
    if (options_.board != nullptr) {
        const std::string text = "[" + caption + "] " + line1 + " " + line2;
        if (options_.assumeYes)
            options_.board->Line(options_.unit, text + " (--yes)");
        else
            options_.board->Prompt(options_.unit, text);
        return;
    }
    ClearBar();
    std::cout << "[" << caption << "] " << line1 << '\n' << line2;
    if (options_.assumeYes) {
        std::cout << " (--yes)\n" << std::flush;
        return;
    }
    std::cout << " [Enter]" << std::flush;
    // A stop ends the wait unanswered: the next line starts on its own.
    if (!WaitForEnter())
        std::cout << '\n' << std::flush;
}
