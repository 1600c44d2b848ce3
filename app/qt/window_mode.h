#pragma once
// The program run without arguments: the operator window, modal, until it
// is closed.
namespace qv {

// Chooses the language, builds the window over its core, runs the window's
// initialisation and then the window until it closes. Returns the exit status.
int runWindowMode(int argc, char** argv);

}  // namespace qv
