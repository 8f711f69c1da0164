#pragma once

namespace ostrel {

// Runs one command from the command line and returns the process's exit status: 0 after
// the result line, 1 after printing the failure's message on standard error.
int run_main(int argc, char** argv);

}  // namespace ostrel
