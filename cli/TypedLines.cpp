#include "cli/TypedLines.h"

#include "cli/CliCommon.h"

#include <iostream>
#include <string>
#include <thread>

TypedLines::TypedLines(Station& station, std::shared_ptr<SerialNumbers> serials) {
    const bool scanned = serials && serials->Scanned();
    if (!IsTerminal(stdin) && !scanned)
        return;
    shared_ = std::make_shared<Shared>();
    shared_->station = &station;
    shared_->serials = scanned ? std::move(serials) : nullptr;
    // Detached: a read of the terminal cannot be interrupted; it finds the station gone
    // once the run has ended.
    std::thread([shared = shared_] {
        for (std::string line; std::getline(std::cin, line);) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->station == nullptr)
                return;
            if (const auto port = shared->station->PortNamed(line)) {
                // Only a port that asks for its power cycle takes the word.
                if (!shared->station->ConfirmByName(line))
                    std::cout << '\a' << "[" << shared->station->PortName(*port)
                              << "] 電源の入れ直しを待っていません" << std::endl;
                continue;
            }
            if (!shared->serials || line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            std::string refusal;
            if (shared->serials->Offer(line, refusal))
                std::cout << "製造番号 " << line << std::endl;
            else // the terminal's bell: a sound of its own
                std::cout << '\a' << refusal << ": " << line << std::endl;
        }
    }).detach();
}

void TypedLines::Stop() {
    if (!shared_)
        return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->station = nullptr;
}
