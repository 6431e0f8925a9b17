#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrova::updater {

// Before a package replaces the program, the updater starts it once with this variable set in its
// environment, and the package answers with its version. An environment variable rather than an
// argument, since the agent ignores its arguments (a second launch forwards them) and a person who
// passes one must still get the agent.
inline constexpr char kVersionProbeVariable[] = "KESTROVA_VERSION_PROBE";

// When this process is the updater's probe: writes `version` and a line end to standard output and
// ends the process with status 0. Otherwise returns at once. Called first thing at start, before
// any display, tray, file or lock is touched.
void answer_version_probe(std::string_view version);

// Starts `program` as the probe, without a shell, with nothing of this process's but its
// environment (less the session's display and bus), and returns what it answered. An error says
// why there is no answer: it could not start, it ended with a failure (with what it wrote to
// standard error), or it did not end within `limit`. At the limit it is killed with everything it
// started, and it is always reaped.
Result<std::string> probe_version(const std::string& program, std::chrono::milliseconds limit);

}  // namespace kestrova::updater
