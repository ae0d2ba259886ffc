// Starting a downloaded installer: the program with its arguments, without
// a shell and without waiting for it.  Only Windows has an installer to
// run; elsewhere a stand-in records what it would start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvacloud::platform {

// Starts `program` with `args` (each one argument, never parsed by a
// shell).  False, with `error` set, when it could not be started.
bool start_installer(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::string& error);

// True where a downloaded installer can run (Windows).  Elsewhere false,
// unless tests switch the stand-in on to exercise the Windows path.
bool installers_run_here();
void use_installer_stand_in(bool on);

// The stand-in's record: each start as program then arguments, oldest
// first.  The stand-in refuses a program that is not an existing regular
// file, and every start while refusals are switched on (tests).
std::vector<std::vector<std::string>> recorded_installer_starts();
void clear_recorded_installer_starts();
void refuse_installer_starts(bool refuse);

}  // namespace orvacloud::platform
