#pragma once

#include "link/ClockPump.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Where this computer's records go. Every record is appended to a journal on this
// computer's own disk first (locked, flushed, one whole line), so that a records place
// that is away never stops a unit; where the records place is a folder elsewhere (a share),
// its file for this computer (records-<computer>.jsonl) gets the journal's records from
// there, forwarded.
struct RecordsRoute {
    std::string journal;
    // The place's file the journal is forwarded to; empty: the journal is the records file.
    std::string place;
    bool Forwarded() const { return !place.empty(); }
};

// The route for a records setting (--record, 記録の保存先): empty, the default records file
// (the journal itself); a file, that file as it is; a folder (see RecordsFileFor), a journal
// of its own in journalFolder (the user's state folder unless given), forwarded to the
// computer's file in that folder.
RecordsRoute RouteOfRecords(const std::string& setting, const std::string& computer,
                            const std::string& journalFolder = {});

// Copies what the records place lacks of the journal's records into the place's file, in
// the journal's order, each once (told by its "id"; what was forwarded before is kept in a
// small file beside the journal). The place's folder must be there and is never made; the
// computer's file in it may be, but not again once the folder it was made in has been
// replaced by another (a mount point whose share is away). A last line of the place's file
// cut short is taken away and its record sent again whole. Rounds of several processes on
// one journal take turns.
class RecordsForwarder {
public:
    explicit RecordsForwarder(RecordsRoute route);

    // One round. True when the place holds every record of the journal; false with why
    // when records are left (the place is away).
    bool Forward(std::string& why);
    // The journal's records the place lacks, as of the last round.
    size_t Backlog() const;
    // Why the last round left records, or empty.
    std::string Away() const;
    const RecordsRoute& Route() const { return route_; }

    // Rounds until stop: one each kRoundMs, kRetryMs while the place is away, told through
    // changed whenever the backlog or why changes, and eachRound after every round. A last
    // round is tried at the stop.
    void Run(ClockPump& clock, const std::atomic<bool>& stop,
             const std::function<void(size_t backlog, const std::string& away)>& changed = {},
             const std::function<void()>& eachRound = {});

    static constexpr uint32_t kRoundMs = 1000;
    static constexpr uint32_t kRetryMs = 3000;

private:
    // Notes the place's folder as the one it is, when nothing was noted of it yet.
    void NoteFolder();

    RecordsRoute route_;
    bool notedFolder_ = false;
    mutable std::mutex mutex_;
    size_t backlog_ = 0;
    std::string away_;
};

// A forwarder on a thread of its own, on the system's clock, for as long as it lives (a
// last round is tried as it goes).
class BackgroundForwarding {
public:
    explicit BackgroundForwarding(RecordsRoute route);
    ~BackgroundForwarding();
    BackgroundForwarding(const BackgroundForwarding&) = delete;
    BackgroundForwarding& operator=(const BackgroundForwarding&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Why the route's records place cannot be reached now (its folder is not there, the share
// mounted on it is not, or another folder stands where the records went), or empty; as a
// forwarder's round judges it, without writing anything.
std::string PlaceAway(const RecordsRoute& route);

// The journal's records its place lacks, as far as this computer knows without asking the
// place (what its forwarder has not forwarded yet). 0 without a place.
size_t ForwardBacklog(const RecordsRoute& route);

// What a lot report read from source (a records folder) may lack: this computer's records
// not yet forwarded there, said as "未転送 N: ..."; empty when none wait (or source is no
// folder). Other computers' journals are not seen from here.
std::string NotYetForwardedNote(const std::string& source, const std::string& computer,
                                const std::string& journalFolder = {});

// Before the first record of a place's journal: records of this computer that the place's
// file holds from before journals existed are taken into the journal as forwarded, so that
// a lot's numbers and counts go on from them. Nothing when the journal is there already or
// the place cannot be read now.
void AdoptPlaceRecords(const RecordsRoute& route);

// The record's id, as the line holds it; empty when it has none.
std::string RecordIdOf(const std::string& line);
