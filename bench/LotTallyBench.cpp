// Times how long a station takes to read a year of production before it starts: a records
// file of 200,000 units (records as the station writes them, several lots), read once for
// the lot's counts and numbers (StationStore) and once for every lot (the window's
// counters). Goal: at most 1 s each.
#include "app/StationStore.h"
#include "app/UpdateReport.h"
#include "bench/SampleUnit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

UpdateReport UnitRecord(int unit) {
    UpdateReport r = SampleUnit(unit);
    r.host = "line-3";
    if (!r.ok)
        r.advice = {"モジュールを取り外し、接続と状態を確認してから取り付け直してください。"};
    r.station.station = "line-3";
    r.station.sequence = unit % 5000 + 1;
    return r;
}

template <typename Work> double Seconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int units = argc > 1 ? std::atoi(argv[1]) : 200000;
    const fs::path folder = fs::temp_directory_path() / "vx7-lot-tally-bench";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string path = (folder / "records.jsonl").string();
    {
        std::ofstream out(path, std::ios::binary);
        for (int unit = 0; unit < units; ++unit)
            out << RecordLine(UnitRecord(unit));
    }
    const std::string lot = "ロット-" + std::to_string((units - 1) / 5000);
    StationCounts counts;
    const double store = Seconds([&] { counts = StationStore(path, lot).Counts(); });
    size_t lots = 0;
    const double every = Seconds([&] { lots = ReadLotTallies(path).size(); });
    std::printf("records file: %d units, %.1f MB\n", units,
                static_cast<double>(fs::file_size(path)) / 1e6);
    std::printf("a station's start (one lot, %d units): %.3f s   (goal <= 1 s)\n", counts.total,
                store);
    std::printf("every lot's counts (%zu lots):         %.3f s   (goal <= 1 s)\n", lots, every);
    fs::remove_all(folder);
    return store <= 1.0 && every <= 1.0 ? 0 : 1;
}
