// The handheld's screen as devsim run prints it: each dialog (the setup dialog, a message
// box) with its title and every control of its template, with id, kind, caption or value,
// and checked and enabled state; and the commands that answer it.
//
//   devsim::ShowScreenIfChanged(control);   // prints the dialogs when they changed
#pragma once

#include <string>
#include <vector>

namespace devsim {

struct RunControl;

// The visible dialogs as lines of text, front one first; empty when none is up.
std::vector<std::string> DescribeScreen();
// Prints the screen when it differs from what was printed last (and says when the last
// dialog has closed).
void ShowScreenIfChanged(RunControl& control);

}  // namespace devsim
