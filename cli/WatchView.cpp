#include "cli/WatchView.h"

#include <cstdio>

std::string CountsText(const StationCounts& counts, size_t backlog) {
    return "合計 " + std::to_string(counts.total) + "  OK " + std::to_string(counts.ok) + "  NG " +
           std::to_string(counts.ng) + "  済 " + std::to_string(counts.skipped) + "  歩留まり " +
           YieldText(counts) + (backlog > 0 ? "  未転送 " + std::to_string(backlog) : "");
}

void WatchView::RecordsForwarded(size_t backlog, const std::string& away) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool reached = backlog == 0 && backlog_ > 0;
    const bool wentAway = !away.empty() && away_.empty();
    backlog_ = backlog;
    away_ = away;
    if (wentAway)
        board_.Note("記録の保存先に届きません (未転送 " + std::to_string(backlog) + "): " + away +
                    " 記録はこのコンピューターに残し、届きしだい転送します");
    else if (reached)
        board_.Note("記録を保存先に転送しました\n  " + CountsText(counts_));
}

void BoardLog::AppendLine(const std::string& text) {
    ++lines_;
    if (!text.empty())
        board_.Line(unit_, text);
}

void WatchView::TileChanged(size_t port, const StationTile& tile) {
    std::string text = StationStepText(tile);
    if (tile.step == StationStep::Writing)
        text += " #" + std::to_string(tile.sequence) + " " + std::to_string(tile.percent) + "%";
    // A new step is a line of its own; the percent only moves the row.
    if (steps_[port] != tile.step) {
        steps_[port] = tile.step;
        board_.Line(port, StationStepText(tile));
    }
    board_.Progress(port, text);
}

void WatchView::UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                          const StationCounts& counts) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", tile.seconds);
    std::string line = "#" + std::to_string(tile.sequence) + " ";
    if (!tile.serial.empty())
        line += tile.serial + " ";
    if (report.skipped)
        line += "SKIP  " + tile.romBefore + " 更新済み";
    else
        line += std::string(tile.lastOk.value_or(false) ? "OK" : "NG") + "  " + tile.romBefore +
                " -> " + (tile.romAfter.empty() ? "?" : tile.romAfter) + "  " + seconds;
    if (report.abandoned)
        line += "  (abandoned)";
    else if (report.interrupted)
        line += "  中断";
    else if (!report.failureStage.empty())
        line += "  (" + report.failureStage + ")";
    // The lot's counts on a line of their own: both fit an 80-column terminal.
    size_t backlog = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_ = counts;
        backlog = backlog_;
    }
    board_.LineAndNote(port, line, "  " + CountsText(counts, backlog));
}
