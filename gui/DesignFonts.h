#pragma once

// The windows are designed with Windows' Japanese faces. Where those are missing (Linux),
// each is mapped to a face of the same kind: the fixed-width ones to a fixed-width face,
// so that the log's padded step lines still line up.
void InstallDesignFontSubstitutes();
