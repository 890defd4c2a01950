#pragma once
#include <string>
#include <vector>

namespace ShellCalls {

// Starts program (an absolute path, UTF-8) with exactly these arguments
// (argv[1] onward; argv[0] is program) in the folder workingFolder (left as
// the caller's when empty), with the caller's environment and no shell in
// between, so no argument is ever split or interpreted again. The started
// program is waited for on a thread of its own, so it leaves no zombie.
// False when it could not be started.
bool launchProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder);

} // namespace ShellCalls
