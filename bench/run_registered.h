// Runs the Google Benchmark cases registered so far as the command line asks.
#pragma once

namespace bench {

// The exit code.
int RunRegistered(int argc, char **argv);

} // namespace bench
