#pragma once

#include "controller/FlashWrRXCont.h"

// The controller's line and image themselves, for the tests of those parts and the fuzzers
// and benches that drive them directly. The tool reaches them only through the
// controller's operations.
struct ControllerParts {
    static TSerialLink& Link(TFlashWrRXCont& c) { return c.link_; }
    static TFirmwareImage& Image(TFlashWrRXCont& c) { return c.image_; }
};

inline TSerialLink& LinkOf(TFlashWrRXCont& c) {
    return ControllerParts::Link(c);
}
inline TFirmwareImage& ImageOf(TFlashWrRXCont& c) {
    return ControllerParts::Image(c);
}
