#pragma once

// The daemon's log files: <base>/<name>/<name>.<YYYYmmdd-HHMMSS>, with <name>.LATEST linking to
// the file of the current run and <name>.PREVIOUS to the one of the run before.

#include <ctime>
#include <string>

// Sets up logging to the system log and/or a log file under /var/log.
bool InitLogging(bool log_to_syslog, bool log_to_file, const std::string& log_name);
// The same under another base directory.
bool InitLoggingInDirectory(bool log_to_syslog, bool log_to_file, const std::string& log_name,
                            const std::string& base_dir);

// Prepares the log directory and rotates the links; returns the path of the .LATEST link.
std::string GetLogPath(const std::string& base_dir, const std::string& log_name);
// The same for a given start-up time.
std::string GetLogPath(const std::string& base_dir, const std::string& log_name, time_t now);
