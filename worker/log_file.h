// The worker's daily log file: "<base>/QUELLMAR/logs/worker-YYYYMMDD.log", one
// "YYYY-MM-DD HH:MM:SS text" line per call, every text echoed to standard error.
//
// The base folder is $PROGRAMDATA (an empty value is used as it is), else
// $XDG_STATE_HOME (when set and not empty), else $HOME/.local/state (when HOME is set and
// not empty). With none of them there is no log folder: lines go to standard error alone.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The base folder, or nothing when none of the settings above gives one.
std::optional<std::string> logBaseFolder();

// Creates the folders and returns the path of today's log file; the empty text when there
// is no base folder (nothing is created then).
std::string logFilePath();
// The same for the local day of the given moment.
std::string logFilePathAt(std::time_t when);

// Appends one line and echoes the text to standard error; never fails and never waits.
// Logging that cannot reach the file loses only the file line. Only a regular file is
// written to: with no base folder, or something else at the file's path (a FIFO, a
// folder, a device, a symbolic link), lines go to standard error alone, and a note on
// standard error says so once for that path. The day's file is kept open for the process
// and opened again when the day changes or the file was deleted; its folders are made
// only when they are missing.
void logLine(std::string_view text);
// The same with the clock read by the caller: stamp and file name come from one reading.
void logLineAt(std::string_view text, std::time_t when);
