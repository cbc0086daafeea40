#include "link/LogSink.h"

void WriteLogLine(LogSink* memo, bool debugDisplay, const std::string& text, bool force) {
    if ((!debugDisplay && !force) || memo == nullptr)
        return;
    if (memo->LineCount() >= kLogLineLimit)
        memo->Clear();
    memo->AppendLine(text);
}
