#pragma once

#include <string>

// What the core asks of whoever shows things to the user. The Qt front end answers with
// dialogs, the console front end with text, tests with a recorder.
class UiCallbacks {
public:
    virtual ~UiCallbacks() = default;

    // A plain message box with an OK button; returns when the user has seen it.
    virtual void ShowMessage(const std::string& text) = 0;

    // The main window's progress gauge, 0-100.
    virtual void SetGauge(int percent) { (void)percent; }
    // The main window's address text (the page being written or compared).
    virtual void SetAddressText(const std::string& text) { (void)text; }
};
