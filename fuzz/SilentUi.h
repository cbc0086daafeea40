#pragma once

#include "link/UiCallbacks.h"

// The fuzz targets answer nothing and show nothing.
class SilentUi : public UiCallbacks {
public:
    void ShowMessage(const std::string&) override {}
    PortDialogAnswer ShowPortDialog(const PortDialogRequest&) override { return {}; }
    void ShowErrorMessage(const std::string&) override {}
};
