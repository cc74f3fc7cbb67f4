#pragma once
// Where this build's test helpers are. The paths are compiled into one small generated source
// (TestPaths.cpp.in) rather than into every test that starts a helper, so those tests compile
// to the same objects whatever folder the checkout lies in, and a second checkout reuses them
// from the compiler cache.

namespace testsupport {

// tests/support of the source tree: the helper servers and scripts.
const char* supportDir();
// The Python 3 that runs them.
const char* pythonProgram();

}  // namespace testsupport
