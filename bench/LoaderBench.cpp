// Times the firmware file loaders on a 2 MB image next to srec_cat converting the same
// file to binary. srec_cat's time is the wall time of the whole process, start-up included.
#include "controller/FlashWrRXCont.h"
#include "link/InProcessComPort.h"
#include "link/VirtualClockPump.h"
#include "tests/support/ControllerParts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAreaStart = 0xFFE00000u; // the 2 MB profile
// From kAreaStart this reaches exactly to 0xFFFFFFFF, the top of the 32-bit address space.
constexpr size_t kImageSize = 0x200000;

// Lets the controller run with nobody at the screen. Messages go to stderr, where they do not mix
// with the table on stdout; a port dialog gets a default answer.
class SilentUi : public UiCallbacks {
public:
    void ShowMessage(const std::string& text) override {
        std::fprintf(stderr, "message: %s\n", text.c_str());
    }
    PortDialogAnswer ShowPortDialog(const PortDialogRequest&) override { return {}; }
    void ShowErrorMessage(const std::string&) override {}
};

// Needs at least one run, since an empty list has no middle. Seven runs give the fourth smallest
// time, four runs the third, so a single slow run, such as a first one with cold caches, hardly
// shows.
double MedianMs(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Goes through the shell, which also does the redirection; true only for exit status 0.
bool Run(const std::string& command) {
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Quoted for the shell, so that spaces in the temporary folder's path do not split it into several
// arguments.
std::string Quoted(const fs::path& path) {
    std::string quoted(1, '\'');
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

} // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as 0 and is raised to 1, which MedianMs relies on.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    if (!Run("srec_cat -version")) {
        std::fprintf(stderr, "srec_cat is not installed\n");
        return 1;
    }
    fs::path dir = fs::temp_directory_path() / "vx7-loader-bench";
    fs::create_directories(dir);

    std::vector<uint8_t> image(kImageSize);
    // The fixed seed gives the same bytes on every run, so timings compare like with like, and
    // varied bytes make misplaced data show up in the comparison below.
    std::mt19937 random(7);
    std::generate(image.begin(), image.end(), [&] { return static_cast<uint8_t>(random()); });
    fs::path bin = dir / "image.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // srec_cat opens it.
    std::ofstream(bin, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(kImageSize));

    // Clock and ui are declared before the controller, so they are destroyed after it.
    VirtualClockPump clock;
    SilentUi ui;
    TFlashWrRXCont controller(std::make_unique<InProcessComPort>(clock), clock, ui, nullptr,
                              TEnvSettings{});
    // The profile is set before the buffer is prepared. The check after it stops the run unless
    // start and size match the constants, on which the offsets and the final comparison rest.
    controller.SetDeviceProfile(kCpuRX231, 18);
    ImageOf(controller).PrepareImageBuffer(ImageOf(controller).ImageBuffer);
    if (controller.Profile().UserAreaStart != kAreaStart ||
        ImageOf(controller).ImageBuffer.size() != kImageSize) {
        std::fprintf(stderr, "unexpected profile\n");
        return 1;
    }

    struct Format {
        const char* name;
        const char* file;
        const char* srecFormat;
        // Used only when the file is made; srecFormat serves for both writing it and reading it
        // back.
        const char* writeOptions;
    } formats[] = {
        {"S-records (S3)", "image.mot", "-motorola", "-address-length=4"},
        {"Intel HEX (type 04)", "image.hex", "-intel", ""},
    };
    std::printf("2 MB image at 0x%08X, median of %d runs\n", kAreaStart, runs);
    std::printf("%-20s %10s %14s %14s %8s\n", "format", "file KB", "loader ms", "srec_cat ms",
                "ratio");
    int status = 0;
    for (const auto& f : formats) {
        fs::path file = dir / f.file;
        fs::path out = dir / "out.bin";
        // In decimal, 4292870144: added when the file is written and subtracted when srec_cat
        // converts it back.
        std::string area = std::to_string(kAreaStart);
        if (!Run("srec_cat " + Quoted(bin) + " -binary -offset " + area + " -o " + Quoted(file) +
                 " " + f.srecFormat + " " + f.writeOptions)) {
            std::fprintf(stderr, "srec_cat could not write %s\n", f.file);
            return 1;
        }
        bool loaded = true;
        // A failure in one run sticks through the &=, whatever the later runs return.
        double loaderMs =
            MedianMs(runs, [&] { loaded &= controller.LoadProgramFile(file.string()); });
        // Compares the buffer as the last run left it, byte for byte. A mismatch sets the exit
        // status but the remaining format is still measured.
        if (!loaded || ImageOf(controller).ImageBuffer != image) {
            std::fprintf(stderr, "%s did not load to the image\n", f.file);
            status = 1;
        }
        // The negative offset moves the data back to address 0; otherwise the binary output would
        // place it almost 4 GB into the file.
        std::string convert = "srec_cat " + Quoted(file) + " " + f.srecFormat + " -offset -" +
                              area + " -o " + Quoted(out) + " -binary";
        bool converted = true;
        // The time includes the shell that starts srec_cat; each run writes out.bin anew.
        double toolMs = MedianMs(runs, [&] { converted &= Run(convert); });
        if (!converted) {
            std::fprintf(stderr, "srec_cat could not read %s\n", f.file);
            status = 1;
        }
        // A ratio below 1 means the loader was faster: 50 ms against 200 ms prints 0.25.
        std::printf("%-20s %10ju %14.1f %14.1f %8.2f\n", f.name,
                    static_cast<uintmax_t>(fs::file_size(file) / 1024), loaderMs, toolMs,
                    loaderMs / toolMs);
    }
    std::printf("ratio = loader time / srec_cat time\n");
    // With an error code given, a failed clean-up does not throw and the status stays that of the
    // measurements.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
