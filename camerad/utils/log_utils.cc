#include "utils/log_utils.h"

#include <base/files/file_path.h>
#include <base/files/file_util.h>
#include <base/logging.h>
#include <base/strings/stringprintf.h>

#include <sys/stat.h>

namespace {

constexpr char kDefaultLogBaseDir[] = "/var/log";

// Whether anything (a dangling link included) is at path.
bool Exists(const base::FilePath& path) {
  struct stat st;
  return lstat(path.value().c_str(), &st) == 0;
}

}  // namespace

std::string GetLogPath(const std::string& base_dir, const std::string& log_name, time_t now) {
  const std::string log_dir = base_dir + "/" + log_name;
  const std::string stem = log_dir + "/" + log_name;
  const base::FilePath latest(stem + ".LATEST");
  const base::FilePath previous(stem + ".PREVIOUS");

  struct tm local;
  CHECK(localtime_r(&now, &local) != nullptr);
  char timestamp[32];
  size_t length = strftime(timestamp, sizeof(timestamp), "%Y%m%d-%H%M%S", &local);
  CHECK(length == 15);
  const base::FilePath log_file(
      base::StringPrintf("%s/%s.%s", log_dir.c_str(), log_name.c_str(), timestamp));

  // Failures here are not fatal: logging is set up with the link path whatever happens.
  mkdir(log_dir.c_str(), 0755);

  if (Exists(previous)) base::DeleteFile(previous);
  // The link of the last run becomes .PREVIOUS. A plain file at .LATEST stays where it is and is
  // taken over as this run's log file below.
  if (Exists(latest) && base::IsLink(latest)) base::Move(latest, previous);

  if (Exists(latest) && !base::IsLink(latest)) base::Move(latest, log_file);
  base::DeleteFile(latest);
  if (!base::CreateSymbolicLink(log_file, latest)) {
    LOG(ERROR) << "Unable to create symlink " << latest.value() << " pointing at "
               << log_file.value();
  }
  return latest.value();
}

std::string GetLogPath(const std::string& base_dir, const std::string& log_name) {
  return GetLogPath(base_dir, log_name, time(nullptr));
}

bool InitLoggingInDirectory(bool log_to_syslog, bool log_to_file, const std::string& log_name,
                            const std::string& base_dir) {
  logging::LoggingSettings settings;
  settings.logging_dest = (log_to_file ? logging::LOG_TO_FILE : logging::LOG_NONE) |
                          (log_to_syslog ? logging::LOG_TO_SYSTEM_DEBUG_LOG : logging::LOG_NONE);
  if (log_to_file) settings.log_file_path = GetLogPath(base_dir, log_name);
  settings.lock_log = logging::DONT_LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  settings.log_format = logging::LogFormat::LOG_FORMAT_SYSLOG;
  return logging::InitLogging(settings);
}

bool InitLogging(bool log_to_syslog, bool log_to_file, const std::string& log_name) {
  return InitLoggingInDirectory(log_to_syslog, log_to_file, log_name, kDefaultLogBaseDir);
}
