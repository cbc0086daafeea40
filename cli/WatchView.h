#pragma once

#include "app/Station.h"
#include "cli/UnitBoard.h"

#include <string>
#include <vector>

// The lot's counts as the console says them: "合計 3  OK 2  NG 1  済 0  歩留まり 66.7%".
// With records not yet forwarded to the records place, "  未転送 2" after them.
std::string CountsText(const StationCounts& counts, size_t backlog = 0);

// A port's update lines, as the several-unit run shows them.
class BoardLog : public LogSink {
public:
    BoardLog(UnitBoard& board, size_t unit) : board_(board), unit_(unit) {}
    int LineCount() const override { return lines_; }
    void Clear() override { lines_ = 0; }
    void AppendLine(const std::string& text) override;

private:
    UnitBoard& board_;
    size_t unit_;
    int lines_ = 0;
};

// The station's tiles as rows (on a terminal) or lines, a line per result with the counts.
class WatchView : public StationView {
public:
    WatchView(UnitBoard& board, size_t ports) : board_(board), steps_(ports) {}
    void TileChanged(size_t port, const StationTile& tile) override;
    void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override;
    // Said when the place goes away and when what waited has reached it.
    void RecordsForwarded(size_t backlog, const std::string& away) override;

private:
    UnitBoard& board_;
    std::mutex mutex_;
    size_t backlog_ = 0;
    std::string away_;
    StationCounts counts_;
    std::vector<StationStep> steps_;
};
