// collect: the records of a folder of stations' files (or of one file) loaded into the
// factory's PostgreSQL database, once each; --follow keeps loading as the files grow.
#include "app/LotReport.h"
#include "app/RecordDatabase.h"
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "cli/ConsoleStop.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace {

constexpr int kDefaultPollMs = 2000;

struct Totals {
    int files = 0;
    CollectedFile done;
};

void SayFile(const std::string& file, const CollectedFile& done) {
    std::cout << "collect: " << file << ": " << done.added << " added, " << done.heldAlready
              << " held already, " << done.unreadable << " unreadable";
    if (done.lineWaiting)
        std::cout << " (its last line waits for its end)";
    std::cout << std::endl;
}

// One pass over the files: false when the database went away on the way.
bool CollectOnce(RecordDatabase& database, const std::string& records, bool follow, Totals& totals,
                 std::string& lastFileError) {
    for (const std::string& file : RecordsFilesOf(records)) {
        CollectedFile done;
        std::string error;
        if (!database.CollectFile(file, done, error)) {
            if (!database.Connected()) {
                std::cerr << "collect: the database went away: " << error << std::endl;
                return false;
            }
            // A file that cannot be read (a share away for a moment) is said once, and tried
            // again at the next pass.
            if (error != lastFileError)
                std::cerr << "collect: " << error << std::endl;
            lastFileError = error;
            ++totals.files;
            continue;
        }
        ++totals.files;
        totals.done.added += done.added;
        totals.done.heldAlready += done.heldAlready;
        totals.done.unreadable += done.unreadable;
        if (!follow || done.added > 0 || done.heldAlready > 0 || done.unreadable > 0)
            SayFile(file, done);
    }
    return true;
}

// Sleeps, unless the run is being stopped: false then.
bool Wait(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (RunStopRequested())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !RunStopRequested();
}

int Collect(const Arguments& args) {
    if (!args.Has("--records") || !args.Has("--database")) {
        std::cerr << "vx7update-cli: collect needs --records FOLDER|FILE and --database URL\n";
        return kUsage;
    }
    const std::string url = args.Value("--database");
    const std::string records = args.Value("--records");
    std::string error;
    if (!CheckDatabaseUrl(url, error)) {
        std::cerr << "vx7update-cli: " << error << '\n';
        return kUsage;
    }
    int pollMs = kDefaultPollMs;
    if (args.Has("--poll-ms") && (!ToInt(args.Value("--poll-ms"), pollMs) || pollMs < 10)) {
        std::cerr << "vx7update-cli: --poll-ms takes milliseconds, at least 10\n";
        return kUsage;
    }
    const bool follow = args.Has("--follow");
    const std::string shown = ShownDatabase(url);
    if (!follow) {
        const auto database = RecordDatabase::Connect(url, error);
        if (!database || !database->PrepareSchema(error)) {
            std::cerr << "vx7update-cli: " << error << '\n';
            return kNg;
        }
        Totals totals;
        std::string fileError;
        if (!CollectOnce(*database, records, false, totals, fileError))
            return kNg;
        std::cout << "collect: " << totals.files << " files into " << shown << ": "
                  << totals.done.added << " added, " << totals.done.heldAlready << " held already, "
                  << totals.done.unreadable << " unreadable" << std::endl;
        return fileError.empty() ? kOk : kNg;
    }
    // A service: stopped by SIGTERM between two passes or in a pass (a transaction cut
    // short is the database's to take back), whatever the database does meanwhile.
    StopOnInterrupt();
    IgnoreLostOutput();
    std::cout << "collect: following " << records << " into " << shown << ", every " << pollMs
              << " ms" << std::endl;
    std::unique_ptr<RecordDatabase> database;
    bool away = false; // said to be away, since it was last there
    bool lost = false; // went away in a pass
    std::string fileError;
    do {
        if (!database || !database->Connected()) {
            database = RecordDatabase::Connect(url, error);
            if (database && !database->PrepareSchema(error)) {
                if (database->Connected()) {
                    // Not a database that is away: one this program cannot load into.
                    std::cerr << "vx7update-cli: " << error << '\n';
                    return kNg;
                }
                database.reset();
            }
            if (!database) {
                if (!away)
                    std::cerr << "collect: the database is away (" << error
                              << "); trying again every " << pollMs << " ms" << std::endl;
                away = true;
                continue;
            }
            if (away || lost)
                std::cout << "collect: the database is back" << std::endl;
            away = lost = false;
        }
        Totals totals;
        if (!CollectOnce(*database, records, true, totals, fileError)) {
            database.reset();
            lost = true;
        }
    } while (Wait(pollMs));
    std::cout << "collect: stopped" << std::endl;
    return kOk;
}

} // namespace

const Command& CollectCommand() {
    static const Command command{
        .name = "collect",
        .summary = "load the records of --records FOLDER|FILE into the\n"
                   "PostgreSQL database --database names, each once",
        .options = {HelpSection::Database,
                    {
                        {.name = "--database",
                         .values = 1,
                         .shown = "URL",
                         .help = "postgresql://USER@HOST/DB?sslmode=... or key=value\n"
                                 "pairs; never a password (~/.pgpass, PGPASSFILE)"},
                        {.name = "--follow",
                         .help = "collect: keep loading what the files gain, through\n"
                                 "the database going away and coming back"},
                        {.name = "--poll-ms",
                         .values = 1,
                         .shown = "MS",
                         .help = "collect --follow: how often it looks (2000)"},
                    }},
        .run = Collect,
    };
    return command;
}
