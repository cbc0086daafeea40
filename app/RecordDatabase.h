#pragma once

// The factory's PostgreSQL database of records (through libpq; Linux only): the schema made
// and upgraded in place, each records file loaded from where the database says it stopped,
// and the records read back as the lines they were.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_conn;

// The schema version this program makes (vx7_schema holds the database's).
constexpr int kRecordSchemaVersion = 1;

// False, with the reason, for a connection string that libpq cannot read or that holds a
// password: a password on the command line shows in the process list and in logs.
bool CheckDatabaseUrl(const std::string& url, std::string& error);
// The database as it may be shown in a log: user, host, port and database name, never a
// password.
std::string ShownDatabase(const std::string& url);

// What one pass over a file did.
struct CollectedFile {
    int64_t added = 0;        // records the database did not hold yet
    int64_t heldAlready = 0;  // records it held already (from another file or an earlier run)
    int64_t unreadable = 0;   // lines that are no JSON object, counted in the database
    bool lineWaiting = false; // a last line without its end yet: taken once it is whole
};

class RecordDatabase {
public:
    // Connects (the URL or connection string as libpq reads it; connection options such as
    // sslmode pass through); none, with the reason, when it cannot.
    static std::unique_ptr<RecordDatabase> Connect(const std::string& url, std::string& error);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    // Makes the schema, or upgrades it to this program's version; refuses a newer one.
    bool PrepareSchema(std::string& error);
    // The database's schema version: 0 before the first collect.
    std::optional<int> SchemaVersion(std::string& error);

    // Loads the records of one file that the database does not hold yet, from where it
    // stopped, in transactions of up to batchBytes of lines (the file's place moves with
    // each); a file whose first line changed starts over.
    bool CollectFile(const std::string& path, CollectedFile& done, std::string& error);
    // Each record line in the order the files hold them (by file name, then place), those of
    // one lot where a lot is given, and the unreadable lines counted while collecting.
    bool ReadRecordLines(const std::optional<std::string>& lot,
                         const std::function<void(std::string_view)>& take, int64_t& unreadable,
                         std::string& error);
    // False once the connection is lost.
    bool Connected() const;

    size_t batchBytes = 4 << 20;

private:
    explicit RecordDatabase(pg_conn* connection) : connection_(connection) {}
    pg_conn* connection_;
    bool stagingMade_ = false;
};
