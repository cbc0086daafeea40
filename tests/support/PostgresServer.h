#pragma once

// A throw-away PostgreSQL server of a test's own (or a benchmark's): a cluster made with
// initdb in the caller's folder, started with pg_ctl on a Unix socket in that folder only
// (no TCP), with a password that clients find in a password file, as a collector at a
// factory does; run as nobody when the caller is root, since PostgreSQL refuses root. It is
// stopped and its folder removed when it goes. No GoogleTest in here: the benchmarks use it.

#include <libpq-fe.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with its arguments (no shell), its output and its errors into files
// (none: /dev/null); the process id.
inline pid_t StartProcess(const std::vector<std::string>& argv, const std::string& outPath = "",
                          const std::string& errPath = "") {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const auto into = [](const std::string& path, int fd) {
        const int file =
            ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file >= 0) {
            ::dup2(file, fd);
            ::close(file);
        }
    };
    into(outPath, 1);
    if (!errPath.empty() && errPath == outPath)
        ::dup2(1, 2);
    else
        into(errPath, 2);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Its exit code; 128 + the signal that ended it.
inline int WaitForProcess(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int RunProcess(const std::vector<std::string>& argv, const std::string& outPath = "",
                      const std::string& errPath = "") {
    return WaitForProcess(StartProcess(argv, outPath, errPath));
}

inline std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PostgresServer {
public:
    // The folder of PostgreSQL's server programs: initdb on the PATH, or Debian's newest
    // /usr/lib/postgresql/N/bin; none where the server is not installed.
    static std::optional<std::filesystem::path> Programs() {
        namespace fs = std::filesystem;
        if (const char* path = std::getenv("PATH")) {
            std::string list = path;
            for (size_t at = 0; at <= list.size();) {
                const size_t end = std::min(list.find(':', at), list.size());
                const fs::path folder = list.substr(at, end - at);
                if (!folder.empty() && ::access((folder / "initdb").c_str(), X_OK) == 0 &&
                    ::access((folder / "pg_ctl").c_str(), X_OK) == 0)
                    return fs::canonical(folder / "initdb").parent_path();
                at = end + 1;
            }
        }
        std::optional<fs::path> newest;
        std::error_code error;
        for (fs::directory_iterator it("/usr/lib/postgresql", error), end; !error && it != end;
             it.increment(error))
            if (::access((it->path() / "bin" / "initdb").c_str(), X_OK) == 0 &&
                (!newest || it->path() / "bin" > *newest))
                newest = it->path() / "bin";
        return newest;
    }

    // The server's folder is made in folder (kept short: the socket's path is limited to
    // about 100 bytes), and the password file beside it named by PGPASSFILE for this
    // process and the programs it starts.
    explicit PostgresServer(const std::filesystem::path& folder) : folder_(folder) {}
    ~PostgresServer() {
        Stop(true);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Makes the cluster and starts it; false with what went wrong.
    bool Start(std::string& error) {
        namespace fs = std::filesystem;
        const auto programs = Programs();
        if (!programs) {
            error = "PostgreSQL's server programs are not installed";
            return false;
        }
        programs_ = *programs;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::create_directories(folder_);
        const bool root = ::geteuid() == 0;
        if (root) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody) {
                error = "no account nobody to run the server as";
                return false;
            }
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
            if (::chown(folder_.c_str(), uid_, gid_) != 0) {
                error = "cannot give " + folder_.string() + " to nobody";
                return false;
            }
        }
        ::chmod(folder_.c_str(), 0755);
        // The server's superuser's password, given to initdb in a file and to clients in a
        // password file (only its owner may read it, as libpq wants).
        const fs::path secret = folder_ / "initdb-password";
        std::ofstream(secret) << kPassword << '\n';
        if (root && ::chown(secret.c_str(), uid_, gid_) != 0)
            return false;
        ::chmod(secret.c_str(), 0600);
        passFile_ = folder_ / "pgpass";
        std::ofstream(passFile_) << "*:*:*:" << kUser << ':' << kPassword << '\n';
        ::chmod(passFile_.c_str(), 0600);
        ::setenv("PGPASSFILE", passFile_.c_str(), 1);
        const std::string log = (folder_ / "initdb.log").string();
        if (Run({(programs_ / "initdb").string(), "-D", Data(), "-U", kUser, "-E", "UTF8",
                 "--locale=C", "--auth=scram-sha-256", "--pwfile=" + secret.string(), "--no-sync",
                 "--no-instructions"},
                log) != 0) {
            error = "initdb failed: " + FileText(log);
            return false;
        }
        fs::remove(secret);
        return StartAgain(error);
    }

    // Starts the server made before (after Stop).
    bool StartAgain(std::string& error) {
        const std::string log = (folder_ / "server.log").string();
        const std::string options =
            "-c listen_addresses= -c unix_socket_directories=" + folder_.string() +
            " -c fsync=off -c full_page_writes=off -c max_connections=40";
        if (Run({(programs_ / "pg_ctl").string(), "-D", Data(), "-l", log, "-w", "-t", "60", "-o",
                 options, "start"}) != 0) {
            error = "the server did not start: " + FileText(log);
            return false;
        }
        running_ = true;
        return true;
    }

    // Stops it: at once (as a server that dies), or as an administrator does (fast: every
    // session ended, every transaction taken back).
    void Stop(bool immediate = false) {
        if (!running_)
            return;
        Run({(programs_ / "pg_ctl").string(), "-D", Data(), "-m", immediate ? "immediate" : "fast",
             "-w", "stop"});
        running_ = false;
    }

    // The connection string of a database on it, without its password (the password file
    // has it).
    std::string Url(const std::string& database) const {
        return "host=" + folder_.string() + " user=" + kUser + " dbname=" + database;
    }

    std::string Folder() const { return folder_.string(); }

    // A new, empty database.
    bool CreateDatabase(const std::string& name, std::string& error) {
        return Execute("postgres", "CREATE DATABASE " + name, error);
    }

    // One statement on a database; false with the server's error.
    bool Execute(const std::string& database, const std::string& sql, std::string& error) {
        PGconn* connection = PQconnectdb(Url(database).c_str());
        bool done = PQstatus(connection) == CONNECTION_OK;
        if (done) {
            PGresult* result = PQexec(connection, sql.c_str());
            done = PQresultStatus(result) == PGRES_COMMAND_OK ||
                   PQresultStatus(result) == PGRES_TUPLES_OK;
            PQclear(result);
        }
        if (!done)
            error = PQerrorMessage(connection);
        PQfinish(connection);
        return done;
    }

    // The rows of a query, each its fields joined by '|'; none when it failed.
    std::optional<std::vector<std::string>> Query(const std::string& database,
                                                  const std::string& sql) const {
        PGconn* connection = PQconnectdb(Url(database).c_str());
        std::optional<std::vector<std::string>> rows;
        if (PQstatus(connection) == CONNECTION_OK) {
            PGresult* result = PQexec(connection, sql.c_str());
            if (PQresultStatus(result) == PGRES_TUPLES_OK) {
                rows.emplace();
                for (int row = 0; row < PQntuples(result); ++row) {
                    std::string text;
                    for (int field = 0; field < PQnfields(result); ++field) {
                        if (field > 0)
                            text += '|';
                        text += PQgetvalue(result, row, field);
                    }
                    rows->push_back(text);
                }
            }
            PQclear(result);
        }
        PQfinish(connection);
        return rows;
    }

    // One value of a query ("" when it failed).
    std::string Value(const std::string& database, const std::string& sql) const {
        const auto rows = Query(database, sql);
        return rows && !rows->empty() ? rows->front() : std::string();
    }

    static constexpr const char* kUser = "vx7";
    static constexpr const char* kPassword = "not-on-any-command-line";

private:
    std::string Data() const { return (folder_ / "data").string(); }

    // A server program, as nobody when this runs as root.
    int Run(std::vector<std::string> argv, const std::string& outPath = "") const {
        if (::geteuid() == 0)
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(uid_),
                                       "--regid=" + std::to_string(gid_), "--clear-groups", "--"});
        return RunProcess(argv, outPath, outPath);
    }

    std::filesystem::path folder_;
    std::filesystem::path programs_;
    std::filesystem::path passFile_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool running_ = false;
};
