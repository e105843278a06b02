// Child processes: a program started with its input and output on pipes,
// in a session of its own, waited for and signalled.
#pragma once

#include <string>
#include <vector>

namespace stormhold {

// Standard input a pipe from the parent (SendToChild), output and errors
// on pipes, a session of its own without a controlling terminal (a Ctrl-C
// on the terminal reaches only the parent, which then stops the child
// itself; whoever may trace the child finds no terminal of the parent's to
// write to), the stop signals as a shell gives them. The child gets only
// the descriptors opened without close-on-exec (DropInheritedDescriptors
// sees to those the parent was given) and `env` as its whole environment.
struct Child {
  int pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};
// "" or "<what>: <reason>".
// It starts in the directory `cwd_fd` holds.
std::string StartChild(const std::string& exe, int cwd_fd, const std::vector<std::string>& env,
                       Child* child);
// Writes `bytes` to the child's standard input without waiting: false when
// they could not all go (the child ended, or its pipe is full).
bool SendToChild(Child* child, const std::string& bytes);
// Waits up to `millis` for output, appending what came to *out / *err; a
// pipe that has ended is closed and set to -1.
void PumpChild(Child* child, int millis, std::string* out, std::string* err);
// Ends the child's wait: its exit status, or 128 + signal; -1 while running.
int ChildStatus(Child* child, bool wait);
void SignalChild(const Child& child, int signal_number);

bool ProcessExists(int pid);
int ProcessId();
void SleepMillis(int millis);

// The whole environment of a child: PATH of the system's folders, this
// program's LANG and LC_* where they are plain locale names, then
// `settings` ("NAME=value"). Nothing else of this program's passes.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& settings);

// For a program run as root that is about to become another user, who may
// then trace it: the program goes on in a child in a session of its own,
// without a controlling terminal, its standard input, output and errors
// pipes. This process, which stays root and runs nothing of the program's,
// relays ESC from its keyboard (the only key the converters act on), the
// child's output and errors with every control byte but a line's (LF, CR,
// tab, backspace, bell) shown as "?", and a stop signal; it then ends as
// the child did. Returns only in the child.
void GoOnInSessionOfItsOwn();

// Every descriptor above standard error that this program was given is
// closed at the next exec: a child gets none of them.
void DropInheritedDescriptors();

}  // namespace stormhold
