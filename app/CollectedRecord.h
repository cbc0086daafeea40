#pragma once

#include "app/LotReport.h"

#include <optional>
#include <string>
#include <string_view>

// A records line as the collector loads it into the database: its id, the columns the
// database keeps beside the whole record, and the text the database takes as the record.
struct CollectedRecord {
    std::string id;          // "8-4-4-4-12", lowercase hexadecimal
    bool idRecorded = false; // false: made from the line, for a record written without one
    std::string json;        // the record as the database's JSON takes it
    // The record as the lot report reads it; none for a JSON object the report skips.
    std::optional<ReportRecord> report;
    // Times as the database reads them ("2026-12-15T19:20:59Z"); empty when not one.
    std::string startedAt;
    std::string endedAt;
    std::optional<bool> interrupted;
    std::optional<int> readerSpeed;
    std::string host, model, cpu, image, imageCrc, deviceCrc, powerCycle, mode;
};

// False for a line that is not a JSON object: such a line is counted, never loaded.
bool CollectRecordLine(std::string_view line, CollectedRecord& out);

// The SHA-1 digest of the text, as 40 lowercase hexadecimal digits.
std::string Sha1Hex(std::string_view text);
// A name-based UUID (version 5) of the text under this program's own namespace: the same
// text gives the same id on every computer and in every run.
std::string NameBasedUuid(std::string_view text);
// A UUID written as 8-4-4-4-12 hexadecimal digits, in lowercase; none for anything else.
std::optional<std::string> CanonicalUuid(std::string_view text);
