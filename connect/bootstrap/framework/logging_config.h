// The runtime's logging configuration, kept as a record of what the application asked
// for: the configurations applied (the built-in default, configuration texts or files),
// the log and traceback folders, the traceback name, the default level and the log
// manager's option. Nothing here writes log files; the record is what the rest of the
// runtime (and the tests) read. Process-wide, one record with one reset.
#pragma once

#include <string>
#include <vector>

#include "connect/bootstrap/platform_status.h"

// Text that configure_logging_from_file takes as "switch logging off".
constexpr const char* kLoggingDeactivate = "deactivate";

struct logging_record {
  int default_configurations = 0;               // configure_default_logging calls
  std::vector<std::string> configurations;      // configure_logging_from_file texts, in order
  std::vector<std::string> added_file_configs;  // add_log_file_config paths, in order
  bool active = true;                           // false after "deactivate"
  std::string log_dir;
  std::string traceback_dir;
  std::string traceback_name;
  int traceback_flag = 0;
  int default_level = -1;
  int manager_flag = -1;
  std::string log_root;                         // folder of the last configuration file
};

void configure_default_logging();
// A configuration file path, or kLoggingDeactivate. A file path also makes the file's
// folder the logging root.
void configure_logging_from_file(const std::string& path_or_text);
void add_log_file_config(const std::string& path);
void set_default_log_level(int level);
void set_log_manager_flag(int flag);
void set_traceback_name(const std::string& name, int flag);
void rtl_set_log_dir(const std::string& folder);
void rtl_set_traceback_dir(const std::string& folder);
// The logging root folder: E_OK with the folder, E_NOT_FOUND when the logging manager has
// none (no configuration file was applied).
platform_status get_log_root_name(std::string& folder);

logging_record logging_snapshot();
void reset_logging();
