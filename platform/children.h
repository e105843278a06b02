// Child processes: a program started with its output on pipes, in a
// process group of its own, waited for and signalled.
#pragma once

#include <string>
#include <vector>

namespace stormhold {

// Standard input on /dev/null, output and errors on pipes, a process group
// of its own (a Ctrl-C on the terminal reaches only the parent, which then
// stops the child itself), the stop signals as a shell gives them.
struct Child {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
// "" or "<what>: <reason>".
std::string StartChild(const std::string& exe, const std::string& cwd,
                       const std::vector<std::string>& env, Child* child);
// Waits up to `millis` for output, appending what came to *out / *err; a
// pipe that has ended is closed and set to -1.
void PumpChild(Child* child, int millis, std::string* out, std::string* err);
// Ends the child's wait: its exit status, or 128 + signal; -1 while running.
int ChildStatus(Child* child, bool wait);
void SignalChild(const Child& child, int signal_number);

bool ProcessExists(int pid);
int ProcessId();
void SleepMillis(int millis);

// This program's environment without the variables whose names begin so.
std::vector<std::string> EnvironmentWithout(const std::string& prefix);

}  // namespace stormhold
