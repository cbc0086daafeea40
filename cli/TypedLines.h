#pragma once

#include "app/SerialNumbers.h"
#include "app/Station.h"

#include <memory>
#include <mutex>

// The operator's lines at the console: a port's name or number and Enter confirms its power
// cycle; with scanned serial numbers any other line is a number (a barcode scanner types
// it and Enter). Only from a terminal, unless numbers are scanned: a pipe or a file gives
// no confirmation, as before.
class TypedLines {
public:
    TypedLines(Station& station, std::shared_ptr<SerialNumbers> serials);
    ~TypedLines() { Stop(); }
    TypedLines(const TypedLines&) = delete;
    TypedLines& operator=(const TypedLines&) = delete;
    // From now on a line finds the station gone.
    void Stop();

private:
    struct Shared {
        std::mutex mutex;
        Station* station = nullptr;
        std::shared_ptr<SerialNumbers> serials;
    };
    std::shared_ptr<Shared> shared_;
};
