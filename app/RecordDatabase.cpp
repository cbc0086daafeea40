/*
 * Loads lines of records files into PostgreSQL through libpq and reads them back in file order. A
 * connection string is checked, a connection made and the schema brought up to date before files
 * are collected. CollectFile turns whole lines into COPY rows with PrepareBatch, sends them to a
 * temporary staging table, and inserts from there the records whose id is new. The file's place is
 * stored in the same transaction as its records, so both move or neither does. The connection is
 * shared by the methods, and only the reading of files runs on a second thread.
 */
#include "app/RecordDatabase.h"

#include "app/CollectedRecord.h"
#include "paths/Utf8Paths.h"

#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Schema changes, one list of statements per version, applied in order and never changed
// once released: a database of any earlier version is brought up to the last.
const std::vector<std::vector<const char*>>& SchemaSteps() {
    // The list at index 0 makes version 1, and the number of lists is the latest version. In
    // vx7_lot_figures, a serial with one failed record and a later OK one counts as 2 total, 1 ok,
    // 1 ng and a yield of 50.0, but a first-pass yield of 0.0. A lot with nothing but SKIP has no
    // yield, since nullif turns the zero divisor into NULL.
    static const std::vector<std::vector<const char*>> steps = {
        // 1: the records, each file's place, the lots' figures.
        {
            R"(CREATE TABLE vx7_record_files (
                 file_name text COLLATE "C" NOT NULL,
                 first_line_sha1 text NOT NULL,
                 byte_offset bigint NOT NULL DEFAULT 0,
                 unreadable_lines bigint NOT NULL DEFAULT 0,
                 collected_at timestamptz,
                 PRIMARY KEY (file_name, first_line_sha1)))",
            R"(CREATE TABLE vx7_records (
                 id uuid PRIMARY KEY,
                 started_at timestamptz,
                 ended_at timestamptz,
                 lot text,
                 serial text,
                 sequence integer,
                 station text,
                 host text,
                 port text,
                 verdict text,
                 failure_stage text,
                 interrupted boolean,
                 rom_before text,
                 rom_after text,
                 expected_version text,
                 seconds double precision,
                 boot_rate integer,
                 reader_speed integer,
                 model text,
                 cpu text,
                 image text,
                 image_crc text,
                 device_crc text,
                 power_cycle text,
                 mode text,
                 tool text,
                 record jsonb NOT NULL,
                 line text NOT NULL,
                 source_file text COLLATE "C" NOT NULL,
                 source_offset bigint NOT NULL,
                 collected_at timestamptz NOT NULL DEFAULT now()))",
            "CREATE INDEX vx7_records_lot ON vx7_records (lot)",
            "CREATE INDEX vx7_records_serial ON vx7_records (serial)",
            "CREATE INDEX vx7_records_started_at ON vx7_records (started_at)",
            "CREATE INDEX vx7_records_source ON vx7_records (source_file, source_offset)",
            // The units of the lot report: every record it reads, with the unit's verdict.
            R"(CREATE VIEW vx7_units AS
                 SELECT * FROM vx7_records WHERE verdict IS NOT NULL)",
            R"(CREATE VIEW vx7_lot_figures AS
               WITH firsts AS (
                 SELECT DISTINCT ON (lot, serial) lot, serial, verdict = 'OK' AS passed
                   FROM vx7_units
                  WHERE verdict <> 'SKIP' AND serial IS NOT NULL
                  ORDER BY lot, serial, started_at, source_file, source_offset),
               passes AS (
                 SELECT lot, round(100.0 * count(*) FILTER (WHERE passed) / count(*), 1)
                        AS first_pass_yield_percent
                   FROM firsts GROUP BY lot),
               lots AS (
                 SELECT lot,
                        count(*) AS total,
                        count(*) FILTER (WHERE verdict = 'OK') AS ok,
                        count(*) FILTER (WHERE verdict NOT IN ('OK', 'SKIP')) AS ng,
                        count(*) FILTER (WHERE verdict = 'SKIP') AS skipped,
                        percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)
                          FILTER (WHERE verdict <> 'SKIP') AS median_seconds,
                        percentile_cont(0.9) WITHIN GROUP (ORDER BY seconds)
                          FILTER (WHERE verdict <> 'SKIP') AS p90_seconds,
                        min(started_at) AS first_start,
                        max(coalesce(ended_at, started_at)) AS last_end
                   FROM vx7_units GROUP BY lot)
               SELECT l.lot, l.total, l.ok, l.ng, l.skipped,
                      round(100.0 * l.ok / nullif(l.ok + l.ng, 0), 1) AS yield_percent,
                      p.first_pass_yield_percent,
                      l.median_seconds, l.p90_seconds,
                      l.total * 3600.0 /
                        nullif(extract(epoch FROM l.last_end - l.first_start), 0)
                        AS units_per_hour,
                      l.first_start, l.last_end
                 FROM lots l LEFT JOIN passes p USING (lot))",
            R"(CREATE VIEW vx7_lot_ng_stages AS
                 SELECT lot, coalesce(failure_stage, '-') AS failure_stage, count(*) AS units
                   FROM vx7_units WHERE verdict NOT IN ('OK', 'SKIP')
                  GROUP BY lot, coalesce(failure_stage, '-'))",
        },
    };
    return steps;
}

// Taken by whoever makes or upgrades the schema, so two collectors starting at once do it
// one after the other.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7683770210945)";

// The columns stand in the order AppendRow writes them, because the COPY names none. The table
// belongs to one connection, and ON COMMIT DELETE ROWS leaves it empty for the next batch's
// transaction.
constexpr const char* kStaging = R"(CREATE TEMP TABLE IF NOT EXISTS vx7_staging (
    id uuid, started_at timestamptz, ended_at timestamptz, lot text, serial text,
    sequence integer, station text, host text, port text, verdict text, failure_stage text,
    interrupted boolean, rom_before text, rom_after text, expected_version text,
    seconds double precision, boot_rate integer, reader_speed integer, model text, cpu text,
    image text, image_crc text, device_crc text, power_cycle text, mode text, tool text,
    record jsonb, line text, source_file text, source_offset bigint) ON COMMIT DELETE ROWS)";

// Used for both the INSERT and the SELECT, so the two sides always pair up. collected_at is left
// out and takes its default, now(). A new column has to be added here, in kStaging and in
// AppendRow.
constexpr const char* kColumns =
    "id, started_at, ended_at, lot, serial, sequence, station, host, port, verdict, "
    "failure_stage, interrupted, rom_before, rom_after, expected_version, seconds, boot_rate, "
    "reader_speed, model, cpu, image, image_crc, device_crc, power_cycle, mode, tool, record, "
    "line, source_file, source_offset";

// Owns one PGresult and clears it at the end of the scope, so the early returns leak nothing. It
// cannot be copied, as two owners would clear the same result twice.
class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return result_; }
    // Clears what was held and leaves the other one empty; its destructor then calls PQclear on
    // null, which does nothing.
    void Take(Result& other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    // A null result, as libpq gives when it runs out of memory, has the status PGRES_FATAL_ERROR
    // and so is not Ok.
    bool Ok() const {
        const auto status = PQresultStatus(result_);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_IN;
    }

private:
    PGresult* result_;
};

// libpq ends its messages with a newline, which would break up the text they are put into.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The result's own message comes first; the connection's is used where the result is null or
// carries none.
std::string ErrorOf(pg_conn* connection, const Result& result) {
    const char* message = PQresultErrorMessage(result.get());
    return Trimmed(message && *message ? message : PQerrorMessage(connection));
}

// Runs a single statement, as PQexecParams takes no more than one. The parameters travel as text
// for $1, $2 and so on, and the server works out their types. On failure error is set and kept
// stays as it was; on success kept, if given, takes over the result.
bool Run(pg_conn* connection, const char* sql, std::string& error,
         const std::vector<std::string>& parameters = {}, Result* kept = nullptr) {
    std::vector<const char*> values;
    // These are pointers into the caller's strings, which outlive the call.
    for (const auto& parameter : parameters)
        values.push_back(parameter.c_str());
    auto* raw = PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
    Result result(raw);
    if (!result.Ok()) {
        error = ErrorOf(connection, result);
        return false;
    }
    if (kept)
        kept->Take(result);
    return true;
}

// Its own outcome is ignored, so the error that led here is the one reported. After a failed BEGIN
// there is no transaction and the server merely warns. On a lost connection nothing is sent, as
// the server drops the open transaction itself.
void RollBack(pg_conn* connection) {
    if (PQstatus(connection) == CONNECTION_OK)
        PQclear(PQexec(connection, "ROLLBACK"));
}

// A field of COPY's text format: \N for none, the backslash and the line's own separators
// escaped.
void AppendCopyField(std::string& out, const std::string* value, bool last = false) {
    // A null pointer means NULL, while an empty string writes an empty field, which is a different
    // value in the database.
    if (!value) {
        out += "\\N";
    } else {
        // A value of a, tab, b, backslash, c goes out as a\tb\\c. A value that is literally \N
        // becomes \\N, so it is not taken for NULL.
        for (char c : *value) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
            }
        }
    }
    out += last ? '\n' : '\t';
}

// Writes one row's fields in turn into a buffer owned by the caller. The order of the calls
// decides the column, so a skipped value still needs its None.
struct CopyRow {
    std::string& out;
    void Text(const std::string& value) { AppendCopyField(out, &value); }
    // For columns where an empty text means that the value is not known: it is stored as NULL.
    void TextOrNone(const std::string& value) {
        AppendCopyField(out, value.empty() ? nullptr : &value);
    }
    void None() { AppendCopyField(out, nullptr); }
    template <typename Value> void Number(std::optional<Value> value) {
        if (!value) {
            None();
            return;
        }
        Text(std::to_string(*value));
    }
};

// Writes the 30 fields of kStaging in their order: 29 end in a tab and the last in a newline. Both
// branches of each test on the report must write the same number of fields, or the later values
// land in the wrong columns and the COPY fails or stores them wrongly.
void AppendRow(std::string& out, const CollectedRecord& record, const std::string& line,
               const std::string& fileName, int64_t offset) {
    CopyRow row{out};
    row.Text(record.id);
    row.TextOrNone(record.startedAt);
    row.TextOrNone(record.endedAt);
    if (const auto& r = record.report) {
        // An empty lot stays an empty text, not NULL. A NULL lot marks a line without a report,
        // and ReadRecordLines relies on that to return such lines whatever the lot. The verdict is
        // written the same way, since vx7_units leaves out rows where it is NULL.
        row.Text(r->lot);
        row.TextOrNone(r->serial);
        // Zero and negative numbers count as no sequence and are stored as NULL.
        row.Number(r->sequence > 0 ? std::optional<int>(r->sequence) : std::nullopt);
        row.TextOrNone(r->station);
    } else {
        row.None();
        row.None();
        row.None();
        row.None();
    }
    row.TextOrNone(record.host);
    if (const auto& r = record.report) {
        row.TextOrNone(r->port);
        row.Text(r->verdict);
        row.TextOrNone(r->failureStage);
    } else {
        row.None();
        row.None();
        row.None();
    }
    if (record.interrupted)
        row.Text(*record.interrupted ? "t" : "f");
    else
        row.None();
    if (const auto& r = record.report) {
        row.TextOrNone(r->romBefore);
        row.TextOrNone(r->romAfter);
        row.TextOrNone(r->expectedVersion);
        char seconds[32];
        // 17 significant digits bring any double back unchanged: 0.1 goes out as
        // 0.10000000000000001. The longest such text has 24 characters, so 32 bytes hold it.
        std::snprintf(seconds, sizeof seconds, "%.17g", r->seconds);
        row.Text(seconds);
        row.Number(r->bootRate);
    } else {
        // Stands for rom_before, rom_after, expected_version, seconds and boot_rate.
        for (int i = 0; i < 5; ++i)
            row.None();
    }
    row.Number(record.readerSpeed);
    for (const std::string* text : {&record.model, &record.cpu, &record.image, &record.imageCrc,
                                    &record.deviceCrc, &record.powerCycle, &record.mode})
        row.TextOrNone(*text);
    if (record.report)
        row.TextOrNone(record.report->tool);
    else
        row.None();
    row.Text(record.json);
    row.Text(line);
    row.Text(fileName);
    const std::string place = std::to_string(offset);
    // The last field is written directly, because it ends the row with a newline where CopyRow
    // would write a tab.
    AppendCopyField(out, &place, true);
}

// Up to the end of the last whole line from offset on, at least one line where the file has
// one: the bytes read, without a cut last line.
bool ReadWholeLines(std::ifstream& file, int64_t offset, int64_t size, size_t batchBytes,
                    std::string& lines) {
    lines.clear();
    size_t wanted = batchBytes;
    while (true) {
        // The offset must not be past size, or the count below would be negative before its cast.
        // size is fixed by the caller, so lines appended meanwhile wait for a later read.
        const int64_t left = size - offset;
        const size_t count =
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(wanted)));
        lines.resize(count);
        // An earlier read that came up short leaves the stream failed, and seekg would then do
        // nothing.
        file.clear();
        file.seekg(offset);
        file.read(lines.data(), static_cast<std::streamsize>(count));
        // Fewer bytes than asked for can arrive if the file has shrunk since its size was taken.
        lines.resize(static_cast<size_t>(file.gcount()));
        // With 100 bytes read and newlines at 39 and 89, the first 90 bytes are kept; the other 10
        // are read again as the start of the next batch.
        const auto end = lines.rfind('\n');
        if (end != std::string::npos) {
            lines.resize(end + 1);
            return true;
        }
        if (lines.size() < wanted)
            return false; // the file ends in a cut line
        // A single line is longer than the batch: read again from the same offset with twice the
        // room, such as 4 MiB, then 8, then 16.
        wanted *= 2;
    }
}

// The whole lines of a file from a place on, up to about a batch's bytes, as COPY's rows.
struct Batch {
    // No stored place is negative, so an empty Batch never matches one and CollectFile reads the
    // first batch itself.
    int64_t from = -1;
    int64_t to = -1;  // the end of its last whole line; from when there is none
    int64_t size = 0; // the file's, when it was read
    bool read = false;
    std::string copy;
    int64_t records = 0;
    int64_t unreadable = 0;
};

// Runs on the calling thread or on CollectFile's second one, so it opens the file itself and does
// not touch the connection. A file that cannot be read comes back with read false; one with no
// whole line left comes back with to equal to from.
Batch PrepareBatch(const fs::path& filePath, const std::string& fileName, int64_t from,
                   size_t batchBytes) {
    Batch batch;
    batch.from = batch.to = from;
    std::ifstream file(filePath, std::ios::binary);
    std::error_code sizeError;
    batch.size = static_cast<int64_t>(fs::file_size(filePath, sizeError));
    if (!file || sizeError)
        return batch;
    batch.read = true;
    std::string lines;
    if (from >= batch.size || !ReadWholeLines(file, from, batch.size, batchBytes, lines))
        return batch;
    batch.to = from + static_cast<int64_t>(lines.size());
    // Each row holds the record's JSON as well as its line, besides the single columns, hence room
    // for two and a half times the input. Larger rows still fit, with the string growing.
    batch.copy.reserve(lines.size() * 2 + lines.size() / 2);
    CollectedRecord record;
    for (size_t at = 0; at < lines.size();) {
        // Always finds a newline, since ReadWholeLines cuts the text just after one.
        const size_t end = lines.find('\n', at);
        std::string_view line(lines.data() + at, end - at);
        const int64_t lineOffset = from + static_cast<int64_t>(at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blank lines count neither as records nor as unreadable, but their bytes are part of the
        // batch, so the place moves past them.
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        // An unreadable line does not stop the batch; its number is added to the file's total and
        // the line itself is not stored.
        if (!CollectRecordLine(line, record)) {
            ++batch.unreadable;
            continue;
        }
        AppendRow(batch.copy, record, std::string(line), fileName, lineOffset);
        ++batch.records;
    }
    return batch;
}

} // namespace

// Only parses the text and does not connect. The password test looks at what the string itself
// sets, so one from PGPASSWORD or the password file is not refused.
bool CheckDatabaseUrl(const std::string& url, std::string& error) {
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError);
    // libpq's own message quotes the text, which might hold a password: it is not shown.
    PQfreemem(parseError);
    if (!options) {
        error = "--database is no connection string libpq reads "
                "(postgresql://USER@HOST/DATABASE?OPTIONS, or key=value pairs)";
        return false;
    }
    // An empty password counts as none. The answer is kept in a flag because the options are freed
    // before it is used.
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (std::string(option->keyword) == "password" && option->val && *option->val)
            password = true;
    PQconninfoFree(options);
    if (password) {
        error = "--database must not hold the password (a command line shows in the process "
                "list and in logs): put it in the password file (~/.pgpass, or the file "
                "PGPASSFILE names, readable by its owner only), in a service file "
                "(PGSERVICEFILE, service=NAME) or in PGPASSWORD";
        return false;
    }
    return true;
}

std::string ShownDatabase(const std::string& url) {
    PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
    // The text is not repeated here, as it could not be taken apart to leave a password out.
    if (!options)
        return "the database";
    std::string user, host, port, database, service;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        const std::string keyword = option->keyword;
        const std::string value = option->val ? option->val : "";
        if (keyword == "user")
            user = value;
        else if (keyword == "host")
            host = value;
        else if (keyword == "port")
            port = value;
        else if (keyword == "dbname")
            database = value;
        else if (keyword == "service")
            service = value;
    }
    PQconninfoFree(options);
    std::string shown = "postgresql://";
    if (!user.empty())
        shown += user + "@";
    shown += host;
    if (!port.empty())
        shown += ":" + port;
    shown += "/" + database;
    if (!service.empty())
        shown += " (service " + service + ")";
    return shown;
}

std::unique_ptr<RecordDatabase> RecordDatabase::Connect(const std::string& url,
                                                        std::string& error) {
    const char* keywords[] = {"dbname", "fallback_application_name", nullptr};
    const char* values[] = {url.c_str(), "vx7update-cli", nullptr};
    // The last argument, 1, lets dbname hold a whole URL or connection string. The fallback name
    // applies only where that string or the environment gives no application name.
    pg_conn* connection = PQconnectdbParams(keywords, values, 1);
    if (!connection) {
        error = "out of memory";
        return nullptr;
    }
    // A failed connection is still an object that needs PQfinish, and its message has to be copied
    // before that call frees it.
    if (PQstatus(connection) != CONNECTION_OK) {
        error = ShownDatabase(url) + ": " + Trimmed(PQerrorMessage(connection));
        PQfinish(connection);
        return nullptr;
    }
    // The server's notices (a temporary table there already) are no news for the operator.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    const char* encoding = PQparameterStatus(connection, "server_encoding");
    if (PQsetClientEncoding(connection, "UTF8") != 0 || !encoding ||
        std::string(encoding) != "UTF8") {
        error = ShownDatabase(url) + ": the database's encoding is " +
                (encoding ? encoding : "unknown") + ", not UTF8 (records are UTF-8)";
        PQfinish(connection);
        return nullptr;
    }
    // A commit the server loses in a crash loses the file's place with its records: the next
    // pass loads them again, so the collector need not wait for each commit to reach the disk.
    PQclear(PQexec(connection, "SET synchronous_commit TO off"));
    // The constructor is private, so make_unique cannot be used. From here on the object closes
    // the connection.
    return std::unique_ptr<RecordDatabase>(new RecordDatabase(connection));
}

RecordDatabase::~RecordDatabase() {
    PQfinish(connection_);
}

bool RecordDatabase::Connected() const {
    // This is the state libpq remembers; nothing is sent, so a loss shows only after some call has
    // met it.
    return PQstatus(connection_) == CONNECTION_OK;
}

// to_regclass gives NULL for a table that is not there, where a plain SELECT would fail and abort
// the transaction PrepareSchema has open.
std::optional<int> RecordDatabase::SchemaVersion(std::string& error) {
    Result kept(nullptr);
    if (!Run(connection_, "SELECT to_regclass('vx7_schema') IS NOT NULL", error, {}, &kept))
        return std::nullopt;
    if (std::string(PQgetvalue(kept.get(), 0, 0)) != "t")
        return 0;
    Result version(nullptr);
    // An empty table gives 0 as well, which is what PrepareSchema finds just after creating it.
    if (!Run(connection_, "SELECT coalesce(max(version), 0) FROM vx7_schema", error, {}, &version))
        return std::nullopt;
    return std::stoi(PQgetvalue(version.get(), 0, 0));
}

// Everything runs in one transaction, and PostgreSQL undoes table changes too, so a failed step
// leaves the schema as it was. The version is read after the lock is held: a second collector that
// waited sees the first one's work and has nothing left to do.
bool RecordDatabase::PrepareSchema(std::string& error) {
    const auto fail = [&] {
        RollBack(connection_);
        return false;
    };
    if (!Run(connection_, "BEGIN", error) || !Run(connection_, kSchemaLock, error) ||
        !Run(connection_,
             "CREATE TABLE IF NOT EXISTS vx7_schema (version integer PRIMARY KEY, "
             "made_at timestamptz NOT NULL DEFAULT now())",
             error))
        return fail();
    const auto version = SchemaVersion(error);
    if (!version)
        return fail();
    const int latest = static_cast<int>(SchemaSteps().size());
    if (*version > latest) {
        error = "the database's schema is version " + std::to_string(*version) +
                ", newer than this program's " + std::to_string(latest) +
                ": collect with a newer vx7update-cli";
        return fail();
    }
    // From version 0 with a latest of 1, step 1 runs the list at index 0 and records version 1. At
    // version 1 the loop does not run.
    for (int step = *version + 1; step <= latest; ++step) {
        for (const char* statement : SchemaSteps()[static_cast<size_t>(step - 1)])
            if (!Run(connection_, statement, error))
                return fail();
        if (!Run(connection_, "INSERT INTO vx7_schema (version) VALUES ($1)", error,
                 {std::to_string(step)}))
            return fail();
    }
    return Run(connection_, "COMMIT", error) || fail();
}

// Each round of the loop is one transaction: lock the file's place, load the batch that starts
// there, move the place, commit. After a failure the batches committed before it stay loaded, and
// done holds their counts.
bool RecordDatabase::CollectFile(const std::string& path, CollectedFile& done, std::string& error) {
    done = {};
    const fs::path filePath = PathFromUtf8(path);
    // The name without its folder, so a file moved to another folder goes on from its stored
    // place.
    const std::string fileName = Utf8FromPath(filePath.filename());
    std::ifstream file(filePath, std::ios::binary);
    std::error_code sizeError;
    const int64_t size = static_cast<int64_t>(fs::file_size(filePath, sizeError));
    if (!file || sizeError) {
        error = "cannot read " + path;
        return false;
    }
    // The file is known by its name and its first line: a file replaced by another of the
    // same name starts over.
    std::string lines;
    // 64 KiB is only the first try, as a longer first line makes the read grow. An empty file is
    // finished here with nothing waiting.
    if (!ReadWholeLines(file, 0, size, 64 << 10, lines)) {
        done.lineWaiting = size > 0;
        return true;
    }
    // Only the first line goes into the key, so lines appended later leave it unchanged.
    const std::string fileKey = Sha1Hex(lines.substr(0, lines.find('\n')));
    file.close();
    // Made outside a transaction, so a later rollback does not take the table away and the flag
    // stays true for this connection.
    if (!stagingMade_) {
        if (!Run(connection_, kStaging, error))
            return false;
        stagingMade_ = true;
    }
    // Sorting by offset lets the earliest line win where one batch holds an id twice. The conflict
    // clause skips the later one just as it skips ids loaded before.
    const std::string insert = std::string("INSERT INTO vx7_records (") + kColumns + ") SELECT " +
                               kColumns +
                               " FROM vx7_staging ORDER BY source_offset "
                               "ON CONFLICT (id) DO NOTHING";
    const auto fail = [&] {
        RollBack(connection_);
        return false;
    };
    // Captures copies, the batch size among them, since it also runs on another thread.
    const auto prepare = [filePath, fileName, batchBytes = batchBytes](int64_t from) {
        return PrepareBatch(filePath, fileName, from, batchBytes);
    };
    // The next batch is read while the server loads this one; it is used when the place the
    // database gives is where this one ends (another collector may have gone on meanwhile).
    std::future<Batch> ahead;
    while (true) {
        // The INSERT makes sure there is a row for FOR UPDATE to lock. The lock lasts until the
        // transaction ends, so another collector of the same file waits here and then reads the
        // moved place.
        Result place(nullptr);
        if (!Run(connection_, "BEGIN", error) ||
            !Run(connection_,
                 "INSERT INTO vx7_record_files (file_name, first_line_sha1) VALUES ($1, $2) "
                 "ON CONFLICT DO NOTHING",
                 error, {fileName, fileKey}) ||
            !Run(connection_,
                 "SELECT byte_offset FROM vx7_record_files "
                 "WHERE file_name = $1 AND first_line_sha1 = $2 FOR UPDATE",
                 error, {fileName, fileKey}, &place))
            return fail();
        const int64_t offset = std::stoll(PQgetvalue(place.get(), 0, 0));
        // get() empties the future, so each batch read ahead is taken at most once.
        Batch batch = ahead.valid() ? ahead.get() : Batch{};
        if (batch.from != offset)
            batch = prepare(offset);
        if (!batch.read) {
            error = "cannot read " + path;
            return fail();
        }
        // Shorter than where it stopped: rewritten, read again from the start (the ids keep
        // what is there already from being loaded twice).
        if (batch.size < offset)
            batch = prepare(0);
        // Nothing whole is left to load. With a stop at 900 and a size of 930, the 30 bytes after
        // it are an unfinished line. The commit keeps the file's row even if it was only just
        // made.
        if (batch.to == batch.from) {
            done.lineWaiting = batch.from < batch.size;
            return Run(connection_, "COMMIT", error) || fail();
        }
        // If a later step fails, the return waits for this read, as the destructor of a future
        // from std::async blocks until its task ends.
        ahead = std::async(std::launch::async, prepare, batch.to);
        int64_t added = 0;
        // A batch of blank or unreadable lines has nothing to copy, but its place and count are
        // still stored below.
        if (batch.records > 0) {
            Result started(PQexec(connection_, "COPY vx7_staging FROM STDIN"));
            if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
                error = ErrorOf(connection_, started);
                return fail();
            }
            if (PQputCopyData(connection_, batch.copy.data(),
                              static_cast<int>(batch.copy.size())) != 1 ||
                PQputCopyEnd(connection_, nullptr) != 1) {
                error = Trimmed(PQerrorMessage(connection_));
                return fail();
            }
            // libpq accepts no new command until PQgetResult has returned null, so the results are
            // read to the end, after an error too; otherwise the ROLLBACK would be refused.
            for (PGresult* raw; (raw = PQgetResult(connection_)) != nullptr;) {
                Result copied(raw);
                if (PQresultStatus(raw) != PGRES_COMMAND_OK) {
                    error = fileName + " from byte " + std::to_string(batch.from) + ": " +
                            ErrorOf(connection_, copied);
                    while ((raw = PQgetResult(connection_)) != nullptr)
                        PQclear(raw);
                    return fail();
                }
            }
            Result inserted(nullptr);
            if (!Run(connection_, insert.c_str(), error, {}, &inserted))
                return fail();
            // Counts the rows really inserted: with 100 records and 97 inserted, 3 are reported as
            // held already.
            added = std::stoll(PQcmdTuples(inserted.get()));
        }
        if (!Run(connection_,
                 "UPDATE vx7_record_files SET byte_offset = $3, "
                 "unreadable_lines = unreadable_lines + $4, collected_at = now() "
                 "WHERE file_name = $1 AND first_line_sha1 = $2",
                 error,
                 {fileName, fileKey, std::to_string(batch.to), std::to_string(batch.unreadable)}) ||
            !Run(connection_, "COMMIT", error))
            return fail();
        // Added only after the commit, so a batch that was rolled back is not counted.
        done.added += added;
        done.heldAlready += batch.records - added;
        done.unreadable += batch.unreadable;
    }
}

// Reads through a cursor, so memory holds one fetch at a time and not the whole table. If a fetch
// fails midway, take has already been given the earlier lines.
bool RecordDatabase::ReadRecordLines(const std::optional<std::string>& lot,
                                     const std::function<void(std::string_view)>& take,
                                     int64_t& unreadable, std::string& error) {
    const auto fail = [&] {
        RollBack(connection_);
        return false;
    };
    Result counted(nullptr);
    // One snapshot for the lines and the count, while a collector goes on loading.
    if (!Run(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error) ||
        !Run(connection_, "SELECT coalesce(sum(unreadable_lines), 0) FROM vx7_record_files", error,
             {}, &counted))
        return fail();
    // The sum over all files, even when a lot is given, since an unreadable line has no lot.
    unreadable = std::stoll(PQgetvalue(counted.get(), 0, 0));
    // Lines that are no record (lot and verdict none) are read whatever the lot, as the
    // report counts them from a file.
    const bool ofLot = lot.has_value();
    const std::string declare =
        std::string("DECLARE vx7_lines NO SCROLL CURSOR FOR SELECT line FROM vx7_records ") +
        (ofLot ? "WHERE lot = $1 OR lot IS NULL " : "") + "ORDER BY source_file, source_offset, id";
    if (!Run(connection_, declare.c_str(), error,
             ofLot ? std::vector<std::string>{*lot} : std::vector<std::string>{}))
        return fail();
    // 45000 lines come as 20000, 20000, 5000 and then an empty fetch, which ends the loop.
    while (true) {
        Result rows(nullptr);
        if (!Run(connection_, "FETCH 20000 FROM vx7_lines", error, {}, &rows))
            return fail();
        const int count = PQntuples(rows.get());
        if (count == 0)
            break;
        // The view points into this fetch's result, which is cleared before the next one, so take
        // must copy what it wants to keep.
        for (int row = 0; row < count; ++row)
            take(std::string_view(PQgetvalue(rows.get(), row, 0),
                                  static_cast<size_t>(PQgetlength(rows.get(), row, 0))));
    }
    // The commit also closes the cursor, which lives only inside its transaction.
    return Run(connection_, "COMMIT", error) || fail();
}
