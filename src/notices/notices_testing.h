#pragma once

// For tests only: each case starts from a process in which the notice module was never used.
namespace kestrova::notices::testing {

// Forgets the loaded store (the next use loads notices.json again) and the application handle.
void reset();

}  // namespace kestrova::notices::testing
