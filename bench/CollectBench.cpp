// Times vx7update-cli collect loading 200,000 records (four stations' files) into an empty
// PostgreSQL database of its own (goal: at least 20,000 records a second), a second collect
// that finds nothing new, and the lot report from the database beside the one from files.
#include "app/UpdateReport.h"
#include "bench/SampleUnit.h"
#include "support/PostgresServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

// Deals units to the stations in turn: unit 5 becomes host line-1, sequence 2, serial 100005. main
// picks the file by the same unit % 4, so each file holds one station's records in sequence order.
std::string UnitLine(int unit) {
    UpdateReport r = SampleUnit(unit);
    r.host = "line-" + std::to_string(unit % 4);
    r.station.station = r.host;
    r.station.sequence = unit / 4 + 1;
    r.station.serial = std::to_string(100000 + unit);
    // The last group is the unit number in 12 hex digits (unit 255 ends in 0000000000ff), so ids
    // are unique within a run and the same in the next. The text is 36 characters and its
    // terminator.
    char id[40];
    std::snprintf(id, sizeof id, "6d2b9e1a-3c4f-4a8e-b1d7-%012x", unit);
    // Records carry their id first, as the stations write them.
    std::string line = "{\"id\":\"";
    line += id;
    line += "\",";
    // Copies from position 1, leaving out the opening brace, so that the report's fields follow
    // the id in the same object; the closing brace and line feed come along.
    line.append(RecordLine(r), 1);
    return line;
}

// The CPU time of the programs this one has waited for.
double ChildrenCpuSeconds() {
    // These figures only grow, and a child counts once it has ended and been waited for, so a
    // single program's share is the difference of two readings.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The wall time of a program's run, and its CPU time.
double Seconds(const std::vector<std::string>& argv, int& code, double* cpu = nullptr) {
    const double cpuBefore = ChildrenCpuSeconds();
    // The steady clock is not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    code = RunProcess(argv);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpu)
        *cpu = ChildrenCpuSeconds() - cpuBefore;
    return wall;
}

} // namespace

int main(int argc, char** argv) {
    const int units = argc > 1 ? std::atoi(argv[1]) : 200000;
    // The command-line tool is expected in the same folder as this program.
    const std::string cli = (fs::path(argv[0]).parent_path() / "vx7update-cli").string();
    const fs::path folder = fs::temp_directory_path() / "vx7-collect-bench";
    // Files left by an earlier run would be collected as well and spoil the record count and the
    // size.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The process id keeps the server folders of separate runs apart.
    PostgresServer server("/tmp/vx7pg-bench-" + std::to_string(::getpid()));
    std::string error;
    if (!server.Start(error) || !server.CreateDatabase("records", error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    {
        // The inner block closes the streams at its end, so every line is flushed before the sizes
        // are taken and the collector reads the files.
        std::vector<std::ofstream> files;
        for (int station = 0; station < 4; ++station)
            files.emplace_back(folder / ("records-line-" + std::to_string(station) + ".jsonl"),
                               std::ios::binary);
        for (int unit = 0; unit < units; ++unit)
            files[static_cast<size_t>(unit % 4)] << UnitLine(unit);
    }
    double bytes = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        bytes += static_cast<double>(fs::file_size(entry.path()));
    const std::string url = server.Url("records");
    int code = 0;
    double loadCpu = 0;
    const double load =
        Seconds({cli, "collect", "--records", folder.string(), "--database", url}, code, &loadCpu);
    const std::string held = server.Value("records", "SELECT count(*) FROM vx7_records");
    int again = 0;
    // Same folder and same database as before, so this times recognising records that are already
    // held.
    const double nothing =
        Seconds({cli, "collect", "--records", folder.string(), "--database", url}, again);
    int fromFiles = 0, fromDatabase = 0;
    const double filesReport = Seconds({cli, "report", "--records", folder.string()}, fromFiles);
    const double databaseReport = Seconds({cli, "report", "--database", url}, fromDatabase);
    // Only now, as the report from files still needed the folder.
    fs::remove_all(folder);
    // Based on wall time, process start included: 200,000 records in 8 s make 25,000 a second.
    const double rate = units / load;
    std::printf("records: %d units in 4 stations' files, %.1f MB\n", units, bytes / 1e6);
    std::printf("collect into an empty database: %.2f s, %.0f records/s (goal >= 20000), "
                "%s records held, exit %d\n",
                load, rate, held.c_str(), code);
    std::printf("  the collector's own CPU time:  %.2f s (the rest is the server's)\n", loadCpu);
    std::printf("collect again (nothing new):    %.2f s, exit %d\n", nothing, again);
    std::printf("lot report from the files:      %.2f s, exit %d\n", filesReport, fromFiles);
    std::printf("lot report from the database:   %.2f s, exit %d\n", databaseReport, fromDatabase);
    // Success needs both collects to exit 0, exactly as many rows as units, and the goal rate: for
    // 200,000 units, 10 s just passes and 10.1 s fails. The exit codes of the two reports are
    // printed but do not count here.
    return code == 0 && again == 0 && held == std::to_string(units) && rate >= 20000 ? 0 : 1;
}
