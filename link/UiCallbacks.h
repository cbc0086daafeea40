#pragma once

#include <string>

// What the core asks of whoever shows things to the user. The Qt front end answers with
// dialogs, the console front end with text, tests with a recorder.
class UiCallbacks {
public:
    virtual ~UiCallbacks() = default;

    // A plain message box with an OK button; returns when the user has seen it.
    virtual void ShowMessage(const std::string& text) = 0;
};
