#pragma once

#include <string>

// Byte comparison; letter case counts.
bool endsWith(const std::string& text, const std::string& suffix);

// Names ending in .rvt, .rte, .rfa, .rft or .slog (case counts).
bool isRevitFile(const std::string& name);

// A name that is never synchronised: it ends in '.' and one of the ruled-out
// extensions of the settings (case counts), or begins with "~$".
bool isRuledOut(const std::string& name);

// The name as a log line may show it: control bytes as "\xNN", so that a
// name sent by the server cannot break or forge a line of the log.
std::string printableName(const std::string& name);
