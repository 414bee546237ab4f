// The program's command line as one text, as the original platform keeps
// it: options such as "LANGUAGE=DEU" are found and removed in it, so that
// later readers never see them.
#pragma once

#include <string>
#include <vector>

namespace trovane::platform {

// Records argv as the command line; arguments holding spaces or quotes are
// quoted. Called once by main before any other thread runs.
void InitCommandLine(int argc, char** argv);

// The command line text (empty before InitCommandLine). Main-thread use
// during start-up only.
std::string& CommandLine();

// The command line split into arguments again, honouring the quotes that
// InitCommandLine added; the program's own name first.
std::vector<std::string> CommandLineArguments();

// Splits any text of that form into arguments the same way.
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace trovane::platform
