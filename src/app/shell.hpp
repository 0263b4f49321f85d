// The program's outer frame: start-up, the main loop and the orderly shutdown.
//
// `run` is the whole program behind `main`: it returns the exit status (0 normal end, help or
// version; 1 a start-up step failed, after one report on standard error; 2 a usage error).
#pragma once

namespace kestrune {

int run(int argc, const char* const* argv);

}  // namespace kestrune
