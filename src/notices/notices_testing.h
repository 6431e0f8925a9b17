#pragma once

#include <chrono>

// For tests only: each case starts from a process in which the notice module was never used.
namespace kestrova::notices::testing {

// Forgets the loaded store (the next use loads notices.json again) and the application handle.
void reset();

// Waits (in real time, up to `limit`) until every new notice has been shown and emitted; false
// when that did not happen in time.
bool wait_for_announcements(std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kestrova::notices::testing
