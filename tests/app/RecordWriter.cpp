// One of several programs appending to the same records file at once: waits until the
// start file exists (so that every writer starts together), then appends COUNT records
// that name this process, numbered in their "ms" fields. Exit 0 when every append said it
// was written.
// Usage: vx7recordwriter FILE COUNT START-FILE
#include "app/UpdateReport.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const std::string path = argv[1];
    const int count = std::stoi(argv[2]);
    const std::filesystem::path start(std::u8string(argv[3], argv[3] + std::strlen(argv[3])));
    for (int waited = 0; !std::filesystem::exists(start); ++waited) {
        if (waited > 30000)
            return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    UpdateReport report;
    report.port = "P" + std::to_string(::getpid());
    // Long lines, so that a write split or placed over another one cannot go unseen.
    report.advice.assign(40, std::string(100, static_cast<char>('a' + ::getpid() % 26)));
    for (int i = 0; i < count; ++i) {
        report.steps = {{"write", true, static_cast<uint32_t>(i)}};
        std::string error;
        if (!AppendRecord(path, RecordLine(report), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
