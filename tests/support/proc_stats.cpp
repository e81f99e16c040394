#include "support/proc_stats.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qz::test {
namespace {

// The fields of /proc/PID/stat after the command name, which is in parentheses and may itself
// hold blanks and parentheses; empty when the process is gone.
std::string stat_fields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  return close == std::string::npos ? std::string() : text.substr(close + 2);
}

// The number after `name` in a status file of /proc; -1 when the file or the line is missing.
long long status_field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size()));
  }
  return -1;
}

}  // namespace

bool running(int pid) {
  const std::string fields = stat_fields(pid);
  return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

std::chrono::milliseconds cpu_time(int pid) {
  // After the name: state (field 3) ... utime is field 14 and stime field 15 (proc(5)), counted in
  // clock ticks.
  std::istringstream in(stat_fields(pid));
  std::string skip;
  for (int field = 3; field < 14; ++field) in >> skip;
  long long user = 0, system = 0;
  in >> user >> system;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((user + system) * 1000 / (ticks > 0 ? ticks : 100));
}

long long resident_bytes(int pid) {
  const long long kib = status_field("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
  return kib < 0 ? -1 : kib * 1024;  // the figure is in kB
}

long long main_thread_waits(int pid) {
  // The main thread's task has the process's own id.
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status";
  return status_field(task, "voluntary_ctxt_switches:");
}

}  // namespace qz::test
