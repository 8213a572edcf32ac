#pragma once

#include <cstdint>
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

// The ending of a download's partial file, which no scan records.
constexpr const char* kPartialFileSuffix = ".halvotemp";

// The name of the partial file of version `version` of a file named `name`:
// "<name>.v<version>.halvotemp". Where that would pass the 255 bytes a name
// may hold, the name's first bytes (whole UTF-8 characters), "~" and the
// first 8 hexadecimal digits of the MD5 of the whole name stand for it, so
// that every name a folder can hold has a partial file of its own.
std::string partialFileName(const std::string& name, int32_t version);
// The path of that partial file beside the file at `path`.
std::string partialFilePath(const std::string& path, int32_t version);
