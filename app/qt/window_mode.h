#pragma once
// The program run without arguments: the operator window, modal, until it
// is closed.
namespace qv {

// Builds the window over its core, runs the window's initialisation and then
// the window until it closes, in the language start-up chose. Returns the
// exit status: 0, or 2 when there is no display to open the window on (one
// line on standard error says so and how to run an unattended batch instead).
int runWindowMode(int argc, char** argv);

}  // namespace qv
