/*
 * Lets the line's equipment drive or watch the station through lines of text. Bytes enter at
 * Receive, are cut into lines by TakeLines, and Handle takes a token or passes the words to
 * Dispatch; the reply waits in the peer's output until TakeOutput fetches it. The station's
 * callbacks go the other way: they note each port's state in ports_ and tell every admitted peer
 * an EVENT line. One connection controls at a time and the others watch. commandMutex_ runs
 * commands one by one and is taken before mutex_, which guards the peers, the controller and the
 * ports' state.
 */
#include "app/StationControl.h"

#include "app/SerialNumbers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

const char* const kUsageSelect = "SELECT LOT VERSION [rewrite] [serial] [repeat]";

// Commands, choices and port names are compared through this, so they match in either case; lots,
// versions and serial numbers stay as typed. The unsigned char parameter matters: toupper is
// undefined for the negative values a plain char may hold.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return text;
}

// Runs of blanks count as one separator and those at the ends give nothing, so a line of blanks
// comes back as no words at all.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char ch : line) {
        if (ch == ' ' || ch == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string may hold anything, so it is emptied before the next word is
            // gathered.
            word.clear();
        } else {
            word += ch;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// The text goes in as it stands, so callers pass whatever came from outside through ControlValue
// first.
std::string Error(const std::string& code, const std::string& what) {
    return "ERR " + code + " " + what;
}

// What a refused serial number is called in a reply, the refusal's own text being
// Japanese.
std::string RefusalWord(const std::string& refusal) {
    if (refusal == SerialNumbers::kDuplicate)
        return "duplicate";
    if (refusal == SerialNumbers::kBadPattern)
        return "pattern";
    return "refused";
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

} // namespace

bool SecretsEqual(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, whichever differs where.
    const size_t length = std::max(a.size(), b.size());
    // The length counts by itself: the shorter string is padded with zeros below, so without this
    // a string and the same one followed by a zero byte would be equal.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

// Makes any text a single field of a reply: blanks, control and non-ASCII bytes, '%' and '='
// become %XX, so "A 1=B" turns into "A%201%3DB". An empty text becomes "-", so that the field is
// still there to be read.
std::string ControlValue(const std::string& text) {
    if (text.empty())
        return "-";
    std::string value;
    for (unsigned char ch : text) {
        if (ch > 0x20 && ch < 0x7F && ch != '%' && ch != '=') {
            value += static_cast<char>(ch);
        } else {
            // Room for '%', two hex digits and the closing zero; ch is an unsigned char, so it
            // never needs a third digit.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", ch);
            value += escaped;
        }
    }
    return value;
}

// These words go out in STATUS replies and STATE events, so changing one changes the protocol. The
// return after the switch serves only a value outside the enum.
const char* StationStepWord(StationStep step) {
    switch (step) {
    case StationStep::Stopped:
        return "stopped";
    case StationStep::Waiting:
        return "waiting";
    case StationStep::Writing:
        return "writing";
    case StationStep::PowerCycle:
        return "power-cycle";
    case StationStep::Remove:
        return "remove";
    case StationStep::NoPort:
        return "no-port";
    case StationStep::NotRecorded:
        return "not-recorded";
    case StationStep::PortInUse:
        return "port-in-use";
    case StationStep::SerialWanted:
        return "serial-wanted";
    }
    return "";
}

// One connection's state, read and changed under mutex_. Input gathers in line across Receive
// calls, and finished lines for the peer gather in output.
struct StationControl::Peer {
    std::string name;
    // Until this is true Send drops everything for the peer, so it hears no events either. It
    // starts true when the control has no token.
    bool tokenTaken = false;
    // Once set, nothing more is read from the peer or added to its output; what is already there
    // can still be taken.
    bool closing = false;
    std::string line;                                        // the line coming in
    bool tooLong = false;                                    // said; the rest of the line is let go
    std::optional<std::pair<unsigned char, size_t>> badByte; // the first, and where
    std::string output;
};

// ports_ gets one entry for each port of the driver and shares its indexes, so the driver's list
// must keep its size and order.
StationControl::StationControl(StationDriver& driver, std::string token)
    : driver_(driver), token_(std::move(token)), ports_(driver.Ports().size()) {}

StationControl::~StationControl() = default;

// The listener is read without a lock, so it has to be set before connections or station callbacks
// can reach this object.
void StationControl::SetLog(std::function<void(const std::string&)> log) {
    log_ = std::move(log);
}

void StationControl::SetChanged(std::function<void()> changed) {
    changed_ = std::move(changed);
}

void StationControl::Log(const std::string& line) {
    if (log_)
        log_(line);
}

// Called with mutex_ released, so the listener may call TakeOutput or Closing, which lock it,
// without blocking itself.
void StationControl::Changed() {
    if (changed_)
        changed_();
}

// Without a token the connection is admitted at once and takes control if nobody has it. With one
// it gets neither until Handle has seen its first line.
StationControl::Connection StationControl::Open(const std::string& peer) {
    Connection id = 0;
    bool controls = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // controller_ uses 0 for nobody, so no connection may have the id 0.
        id = next_++;
        auto entry = std::make_unique<Peer>();
        entry->name = peer;
        entry->tokenTaken = token_.empty();
        if (entry->tokenTaken && controller_ == 0) {
            controller_ = id;
            controls = true;
        }
        peers_[id] = std::move(entry);
    }
    if (token_.empty())
        Log("外部制御: " + peer + " が接続しました (" + (controls ? "操作" : "監視のみ") + ")");
    else
        Log("外部制御: " + peer + " が接続しました (トークン待ち)");
    Changed();
    return id;
}

// When the controller leaves, control falls free but passes to no watcher: the next connection to
// be admitted takes it. A connection that is not known, or closed already, is ignored.
void StationControl::Close(Connection connection) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto peer = peers_.find(connection);
        if (peer == peers_.end())
            return;
        name = peer->second->name;
        peers_.erase(peer);
        if (controller_ == connection)
            controller_ = 0;
    }
    Log("外部制御: " + name + " が切断しました");
    Changed();
}

std::string StationControl::TakeOutput(Connection connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto peer = peers_.find(connection);
    if (peer == peers_.end())
        return {};
    // The output is emptied as it is handed over, so the caller has to keep whatever it could not
    // send yet.
    return std::exchange(peer->second->output, {});
}

bool StationControl::Closing(Connection connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto peer = peers_.find(connection);
    // A connection no longer known counts as closing, so whoever still serves it is told to let
    // go.
    return peer == peers_.end() || peer->second->closing;
}

std::string StationControl::Controller() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto peer = peers_.find(controller_);
    return peer == peers_.end() ? std::string() : peer->second->name;
}

// Taking commandMutex_ waits for a command in progress. Once this returns, SELECT, START, STOP and
// SERIAL no longer reach the driver, while questions are still answered. Calling it from inside a
// driver call that a command made would deadlock.
void StationControl::EndCommands() {
    std::lock_guard<std::mutex> lock(commandMutex_);
    ending_ = true;
}

// The caller holds mutex_.
void StationControl::Send(Peer& peer, const std::string& line) {
    if (peer.closing || !peer.tokenTaken)
        return;
    // The line that would pass the limit is dropped whole, never cut, and the peer is marked for
    // closing.
    if (peer.output.size() + line.size() > kControlOutputLimit) {
        // Nobody reads it: the station does not keep its words for ever.
        peer.closing = true;
        return;
    }
    peer.output += line + "\r\n";
}

// The connection may have been closed while its command ran; the reply is then dropped.
void StationControl::Reply(Connection connection, const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto peer = peers_.find(connection);
        if (peer == peers_.end())
            return;
        Send(*peer->second, line);
    }
    Changed();
}

// All peers get the line under one lock, so events from several port threads reach each of them in
// the same order.
void StationControl::Event(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, peer] : peers_)
            Send(*peer, "EVENT " + line);
    }
    Changed();
}

// Called with mutex_ held, it only cuts the bytes into items, each a line or an error to send
// back; an unfinished line waits in the peer for the next bytes. CR and LF each end a line, so
// "PORTS" with CR LF gives "PORTS" and an empty line, which Handle passes over.
std::vector<StationControl::Item> StationControl::TakeLines(Peer& peer, const char* data,
                                                            size_t size) {
    std::vector<Item> items;
    for (size_t i = 0; i < size; ++i) {
        const auto ch = static_cast<unsigned char>(data[i]);
        if (ch == '\r' || ch == '\n') {
            // A line that was too long had its error when it passed the limit, so its end only
            // clears the state for the next one.
            if (!peer.tooLong) {
                if (peer.badByte) {
                    char text[64];
                    std::snprintf(text, sizeof text,
                                  "byte 0x%02X at column %zu is not printable ASCII",
                                  peer.badByte->first, peer.badByte->second);
                    items.push_back({{}, Error("bad-byte", text)});
                } else {
                    items.push_back({peer.line, {}});
                }
            }
            peer.line.clear();
            peer.tooLong = false;
            peer.badByte.reset();
            continue;
        }
        if (peer.tooLong)
            continue;
        // Tested before the byte is added and after the line ends: a line of exactly the limit is
        // taken, and one more byte brings the error.
        if (peer.line.size() >= kControlLineLimit) {
            // Said at once; what follows up to the line's end is let go unread.
            peer.tooLong = true;
            peer.line.clear();
            peer.badByte.reset();
            items.push_back({{},
                             Error("too-long", "a line is at most " +
                                                   std::to_string(kControlLineLimit) + " bytes")});
            continue;
        }
        // A bad byte does not end the line, so a line gives one error however many it holds.
        // Columns count from 1: after "AB" a bad byte is at column 3. A tab passes because Words
        // splits on it.
        if ((ch < 0x20 && ch != '\t') || ch >= 0x7F) {
            if (!peer.badByte)
                peer.badByte = std::make_pair(ch, peer.line.size() + 1);
        }
        peer.line += static_cast<char>(ch);
    }
    return items;
}

// The lines are handled after the lock is released, because Handle and the commands lock mutex_
// again. One connection's bytes must come from one thread at a time, or its lines could be handled
// out of order.
void StationControl::Receive(Connection connection, const char* data, size_t size) {
    std::vector<Item> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto peer = peers_.find(connection);
        if (peer == peers_.end() || peer->second->closing)
            return;
        items = TakeLines(*peer->second, data, size);
    }
    for (const Item& item : items)
        Handle(connection, item);
}

// The peer is looked up again for each item, since an earlier one of the same batch may have
// closed it: after a refused token, a START that came in with it is not carried out.
void StationControl::Handle(Connection connection, const Item& item) {
    std::string name;
    bool tokenWanted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto peer = peers_.find(connection);
        if (peer == peers_.end() || peer->second->closing)
            return;
        name = peer->second->name;
        tokenWanted = !peer->second->tokenTaken;
    }
    if (tokenWanted) {
        // The first line is the token, whatever it is; nothing of it is said back or logged.
        const bool taken = item.error.empty() && SecretsEqual(item.line, token_);
        bool controls = false;
        {
            // The lock was let go for the comparison, so the connection may be gone by now and is
            // looked up afresh.
            std::lock_guard<std::mutex> lock(mutex_);
            const auto peer = peers_.find(connection);
            if (peer == peers_.end())
                return;
            if (taken) {
                // Set before Send, which drops lines for a peer whose token is not taken.
                peer->second->tokenTaken = true;
                if (controller_ == 0) {
                    controller_ = connection;
                    controls = true;
                }
                Send(*peer->second, "OK TOKEN " + std::string(controls ? "control" : "watch"));
            } else {
                peer->second->tokenTaken = true; // for the one refusal it is told
                Send(*peer->second, Error("token", "refused"));
                // Set after Send, which adds nothing for a closing peer; the other way round the
                // refusal would be lost.
                peer->second->closing = true;
            }
        }
        Log(taken ? "外部制御: " + name + " のトークンを確認しました (" +
                        (controls ? "操作" : "監視のみ") + ")"
                  : "外部制御: " + name + " のトークンが違います。切断します");
        Changed();
        return;
    }
    // Only an admitted peer is told what was wrong with its line; before that, a line too long or
    // with a bad byte simply counts as a wrong token.
    if (!item.error.empty()) {
        Reply(connection, item.error);
        return;
    }
    const std::vector<std::string> words = Words(item.line);
    if (words.empty())
        return; // an empty line (the LF of a CR LF) asks nothing
    std::string reply;
    {
        // One command at a time over all connections, so what a command checks cannot be changed
        // by another before it acts. mutex_ stays free meanwhile, so station callbacks can come in
        // while the driver works.
        std::lock_guard<std::mutex> lock(commandMutex_);
        reply = Dispatch(connection, words);
    }
    Reply(connection, reply);
}

std::string StationControl::Dispatch(Connection connection, const std::vector<std::string>& words) {
    const std::string command = Upper(words[0]);
    const bool changes =
        command == "SELECT" || command == "START" || command == "STOP" || command == "SERIAL";
    // Commands that change something are the controller's alone; STATUS, RESULT, COUNTS and PORTS
    // answer watchers too.
    if (changes) {
        std::string controller;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (controller_ != connection) {
                const auto peer = peers_.find(controller_);
                // An empty text means that this connection controls, so nobody in control has to
                // be "-".
                controller = peer == peers_.end() ? "-" : ControlValue(peer->second->name);
            }
        }
        if (!controller.empty())
            return Error("read-only", command + ": this connection only watches (controlled by " +
                                          controller + ")");
    }
    // ending_ is read under commandMutex_, which Handle holds, and so agrees with EndCommands.
    if (changes && ending_)
        return Error("wrong-state", command + ": the station is ending");
    if (command == "SELECT")
        return Select(words);
    if (command == "START" || command == "STOP")
        return StartOrStop(words, command == "START");
    if (command == "SERIAL")
        return Serial(words);
    if (command == "STATUS")
        return Status(words);
    if (command == "RESULT")
        return Result(words);
    if (command == "COUNTS" && words.size() == 1)
        return Counts();
    if (command == "PORTS" && words.size() == 1) {
        std::string reply = "OK PORTS";
        for (const auto& port : driver_.Ports())
            reply += " " + ControlValue(port);
        return reply;
    }
    if (command == "COUNTS" || command == "PORTS")
        return Error("bad-argument", command + " takes nothing");
    return Error("unknown-command", ControlValue(words[0]));
}

// The whole name is wanted, in either case: "com3" finds COM3, "3" does not.
std::optional<size_t> StationControl::PortNamed(const std::string& word) const {
    const auto& ports = driver_.Ports();
    const std::string wanted = Upper(word);
    for (size_t i = 0; i < ports.size(); ++i)
        if (Upper(ports[i]) == wanted)
            return i;
    return std::nullopt;
}

// No words from that place on mean every port. A port named twice is taken once, in the order
// first named. Use ports only when the returned text is empty: after an error it may hold the
// names read before the bad one.
std::string StationControl::PortsNamed(const std::vector<std::string>& words, size_t from,
                                       std::vector<size_t>& ports) const {
    ports.clear();
    if (words.size() <= from) {
        for (size_t i = 0; i < driver_.Ports().size(); ++i)
            ports.push_back(i);
        return {};
    }
    for (size_t i = from; i < words.size(); ++i) {
        const auto port = PortNamed(words[i]);
        if (!port)
            return Error("bad-port", ControlValue(words[i]) + " is not a port of this station");
        if (std::find(ports.begin(), ports.end(), *port) == ports.end())
            ports.push_back(*port);
    }
    return {};
}

// Every check here comes before the driver is asked, so a line refused for its words or for a
// running port never reaches it.
std::string StationControl::Select(const std::vector<std::string>& words) {
    if (words.size() < 3)
        return Error("bad-argument", kUsageSelect);
    LotSelection selection;
    selection.lot = words[1];
    selection.version = words[2];
    for (size_t i = 3; i < words.size(); ++i) {
        const std::string choice = Upper(words[i]);
        if (choice == "REWRITE")
            selection.rewriteCurrent = true;
        else if (choice == "SERIAL")
            selection.serials = true;
        else if (choice == "REPEAT")
            selection.serialRepeat = true;
        else
            return Error("bad-argument", ControlValue(words[i]) + ": " + kUsageSelect);
    }
    // Checked after all the words are read, so "repeat serial" is as good as "serial repeat".
    if (selection.serialRepeat && !selection.serials)
        return Error("bad-argument", "repeat needs serial");
    for (size_t i = 0; i < driver_.Ports().size(); ++i)
        if (driver_.Running(i))
            return Error("wrong-state",
                         "SELECT while " + ControlValue(driver_.Ports()[i]) + " runs; STOP first");
    if (const std::string why = driver_.Select(selection); !why.empty())
        return Error("bad-argument", ControlValue(why));
    return "OK SELECT lot=" + ControlValue(selection.lot) +
           " version=" + ControlValue(selection.version) +
           " rewrite=" + (selection.rewriteCurrent ? "1" : "0") +
           " serial=" + (selection.serials ? "1" : "0") +
           " repeat=" + (selection.serialRepeat ? "1" : "0");
}

std::string StationControl::StartOrStop(const std::vector<std::string>& words, bool start) {
    const std::string command = start ? "START" : "STOP";
    std::vector<size_t> named;
    if (std::string error = PortsNamed(words, 1, named); !error.empty())
        return error;
    if (start && !driver_.Selection())
        return Error("wrong-state", "no lot selected; SELECT first");
    // A bare command skips the ports that are already as wanted; a port named outright is refused
    // instead. With COM3 running and COM4 stopped, "START" starts COM4, while "START COM3 COM4" is
    // an error and starts neither.
    const bool all = words.size() == 1;
    std::vector<size_t> ports;
    for (size_t port : named) {
        // True for a stopped port on START and for a running one on STOP: the ports there is
        // something to do for.
        if (driver_.Running(port) == !start) {
            ports.push_back(port);
        } else if (!all) {
            return Error("wrong-state", ControlValue(driver_.Ports()[port]) +
                                            (start ? " runs already" : " is stopped"));
        }
    }
    if (ports.empty())
        return Error("wrong-state", start ? "every port runs already" : "no port runs");
    if (start) {
        if (const std::string why = driver_.Start(ports); !why.empty())
            return Error("wrong-state", ControlValue(why));
    } else {
        driver_.Stop(ports);
    }
    std::string reply = "OK " + command;
    for (size_t port : ports)
        reply += " " + ControlValue(driver_.Ports()[port]);
    return reply;
}

std::string StationControl::Serial(const std::vector<std::string>& words) {
    if (words.size() != 3)
        return Error("bad-argument", "SERIAL PORT NUMBER");
    const auto port = PortNamed(words[1]);
    if (!port)
        return Error("bad-port", ControlValue(words[1]) + " is not a port of this station");
    const std::string& name = driver_.Ports()[*port];
    const auto selection = driver_.Selection();
    if (!selection || !selection->serials)
        return Error("wrong-state", "the lot takes no serial numbers");
    // The step is copied out and the lock released before the number is offered, so that the
    // driver may call back into this object.
    bool waits = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waits = ports_[*port].step == StationStep::SerialWanted;
    }
    // The step is only the last one the station told, so the driver is asked as well whether the
    // port runs.
    if (!waits || !driver_.Running(*port))
        return Error("wrong-state", ControlValue(name) + " waits for no serial number");
    std::string refusal;
    if (!driver_.OfferSerial(*port, words[2], refusal))
        return Error("serial-refused", ControlValue(name) + " " + ControlValue(words[2]) + " " +
                                           RefusalWord(refusal));
    return "OK SERIAL " + ControlValue(name) + " " + ControlValue(words[2]);
}

// Answered from what the callbacks last noted, without asking the station. The step's name is
// cleared when a unit starts and ends, and then shows as "-".
std::string StationControl::Status(const std::vector<std::string>& words) {
    if (words.size() != 2)
        return Error("bad-argument", "STATUS PORT");
    const auto port = PortNamed(words[1]);
    if (!port)
        return Error("bad-port", ControlValue(words[1]) + " is not a port of this station");
    std::lock_guard<std::mutex> lock(mutex_);
    const PortSeen& seen = ports_[*port];
    return "OK STATUS " + ControlValue(driver_.Ports()[*port]) +
           " state=" + StationStepWord(seen.step) + " step=" + ControlValue(seen.stepName) +
           " percent=" + std::to_string(seen.percent) + " seq=" + std::to_string(seen.sequence) +
           " serial=" + ControlValue(seen.serial);
}

// Repeats the fields of the port's last END event, for equipment that missed it; "none" until a
// unit has ended since this object was made.
std::string StationControl::Result(const std::vector<std::string>& words) {
    if (words.size() != 2)
        return Error("bad-argument", "RESULT PORT");
    const auto port = PortNamed(words[1]);
    if (!port)
        return Error("bad-port", ControlValue(words[1]) + " is not a port of this station");
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& last = ports_[*port].lastResult;
    return "OK RESULT " + ControlValue(driver_.Ports()[*port]) + " " +
           (last.empty() ? "none" : last);
}

std::string StationControl::Counts() {
    const auto selection = driver_.Selection();
    if (!selection)
        return Error("wrong-state", "no lot selected");
    const StationCounts counts = driver_.Counts();
    return "OK COUNTS lot=" + ControlValue(selection->lot) +
           " total=" + std::to_string(counts.total) + " ok=" + std::to_string(counts.ok) +
           " ng=" + std::to_string(counts.ng) + " skip=" + std::to_string(counts.skipped);
}

// Step and percent are both kept for STATUS, but only a change of step is told.
void StationControl::TileChanged(size_t port, const StationTile& tile) {
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (port >= ports_.size())
            return;
        PortSeen& seen = ports_[port];
        moved = seen.step != tile.step;
        seen.step = tile.step;
        seen.percent = tile.percent;
    }
    // The percent only moves the bar: it is asked for, not told.
    if (moved)
        Event("STATE " + ControlValue(driver_.Ports()[port]) + " " + StationStepWord(tile.step));
}

void StationControl::UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                               const StationCounts& counts) {
    (void)counts;
    if (port >= ports_.size())
        return;
    // A skipped unit was not written, so its version after is the one found before. Each text goes
    // through ControlValue, so an empty serial number still gives "serial=-".
    const std::string fields =
        "seq=" + std::to_string(tile.sequence) + " verdict=" + VerdictText(VerdictOf(report)) +
        " serial=" + ControlValue(tile.serial) + " rom=" + ControlValue(tile.romBefore) +
        " after=" + ControlValue(report.skipped ? tile.romBefore : tile.romAfter) +
        " stage=" + ControlValue(report.failureStage) +
        " interrupted=" + (report.interrupted ? "1" : "0") + " seconds=" + Seconds(tile.seconds);
    {
        // Kept before the event goes out, so a peer that asks RESULT on hearing END gets this
        // unit. Event locks mutex_ itself and must come after this block.
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[port].lastResult = fields;
        ports_[port].stepName.clear();
        ports_[port].percent = tile.percent;
    }
    Event("END " + ControlValue(driver_.Ports()[port]) + " " + fields);
}

void StationControl::ModuleFound(size_t port, const std::string& romVersion) {
    if (port < ports_.size())
        Event("FOUND " + ControlValue(driver_.Ports()[port]) + " rom=" + ControlValue(romVersion));
}

void StationControl::UnitStarted(size_t port, const StationTile& tile) {
    if (port >= ports_.size())
        return;
    {
        // Noted before the event, so STATUS asked on hearing START already gives the new sequence
        // and serial number.
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[port].sequence = tile.sequence;
        ports_[port].serial = tile.serial;
        ports_[port].stepName.clear();
    }
    Event("START " + ControlValue(driver_.Ports()[port]) + " seq=" + std::to_string(tile.sequence) +
          " serial=" + ControlValue(tile.serial));
}

void StationControl::StepStarted(size_t port, const std::string& step) {
    if (port >= ports_.size())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[port].stepName = step;
    }
    Event("STEP " + ControlValue(driver_.Ports()[port]) + " " + ControlValue(step));
}

// Nothing kept is cleared here: RESULT and STATUS go on giving the last unit's values after its
// module has gone.
void StationControl::ModuleRemoved(size_t port) {
    if (port < ports_.size())
        Event("REMOVED " + ControlValue(driver_.Ports()[port]));
}

// Told as an event because SERIAL may have been answered OK long before, and no command is waiting
// for this refusal.
void StationControl::SerialRefused(size_t port, const std::string& number,
                                   const std::string& refusal) {
    if (port < ports_.size())
        Event("REFUSED " + ControlValue(driver_.Ports()[port]) + " serial=" + ControlValue(number) +
              " reason=" + RefusalWord(refusal));
}
