#pragma once
// Where this build's test helpers, programs and outputs are. The paths are compiled into one
// small generated source (TestPaths.cpp.in) rather than defined on every test target, so those
// targets compile to the same objects, precompiled headers included, whatever folder the
// checkout lies in, and a second checkout reuses them from the compiler cache.

namespace testsupport {

// tests/support of the source tree: the helper servers and scripts.
const char* supportDir();
// The Python 3 that runs them.
const char* pythonProgram();
// The speech samples set-up keeps in the dependency folder.
const char* speechSamplesDir();
// Where tests leave the screenshots they take, for a person to look at.
const char* screenshotDir();
// Programs of this build that tests start: the application, a plain X11 text field, and an
// application with accessible text fields.
const char* parlowenBinary();
const char* x11TextField();
const char* atspiFieldApp();

}  // namespace testsupport
