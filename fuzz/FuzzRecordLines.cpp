// libFuzzer entry for one record parser: VX7_FUZZ_MOT selects the S-record parser,
// otherwise the Intel HEX parser is fed.
#include "controller/FlashWrRXCont.h"
#include "fuzz/SilentUi.h"
#include "image/ProgramFileLoaders.h"
#include "link/InProcessComPort.h"
#include "link/VirtualClockPump.h"
#include "tests/support/ControllerParts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One controller for all runs: only the image buffer and its flag carry over, and
    // both are prepared afresh below.
    static VirtualClockPump clock;
    static SilentUi ui;
    static TFlashWrRXCont controller(std::make_unique<InProcessComPort>(clock), clock, ui, nullptr,
                                     TEnvSettings{});
    controller.SetDebugDisplay(true); // build the debug lines too
    // The smallest user area (32 KB from 0xFFFF8000) keeps each run cheap.
    controller.SetDeviceProfile(kCpuRX231, 5);
    // A fresh allocation of exactly the area, so that a write past the end meets the
    // sanitizer instead of spare capacity.
    std::vector<uint8_t>().swap(ImageOf(controller).ImageBuffer);
    ImageOf(controller).PrepareImageBuffer(ImageOf(controller).ImageBuffer);
    const size_t prepared = ImageOf(controller).ImageBuffer.size();

    auto lines = SplitFirmwareLines(std::string_view(reinterpret_cast<const char*>(data), size));
#ifdef VX7_FUZZ_MOT
    bool loaded = ImageOf(controller).ParseMotLines(lines);
#else
    bool loaded = ImageOf(controller).ParseHexLines(lines);
#endif

    // What every outcome promises: a failure leaves erased flash and no image, and a
    // record can lengthen the buffer by at most its own length.
    const auto& buffer = ImageOf(controller).ImageBuffer;
    if (buffer.size() < prepared || buffer.size() > prepared + 255)
        __builtin_trap();
    if (!loaded &&
        (ImageOf(controller).ImageLoaded ||
         !std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xFF; })))
        __builtin_trap();
    return 0;
}
