#pragma once

#include "app/Station.h"
#include "cli/UnitBoard.h"

#include <string>
#include <vector>

// The lot's counts as the console says them: "合計 3  OK 2  NG 1  済 0  歩留まり 66.7%".
std::string CountsText(const StationCounts& counts);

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

private:
    UnitBoard& board_;
    std::vector<StationStep> steps_;
};
