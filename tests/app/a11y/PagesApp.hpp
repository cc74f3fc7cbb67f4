#pragma once
// The main window over test doubles, in a process of its own for the accessibility tests to
// read over the bus: History with two transcripts, Debug Log with entries, Models with a model
// on disk, General with two prompts. Reads commands on standard input: "page <title>" shows the
// main window on that page ("page Debug Log"); "search <text>" types into the page's search
// field; "size default" and "size smallest" size the window as it opens or as small as it
// goes; "step <n>" shows the onboarding flow at step n instead. Each is answered with
// "shown <command>" once done, and each view shown is kept as a screenshot ("a11y-...").
// "ready" comes first; "quit" or the end of input ends it.
namespace parlowen::testing {

int runPagesApp(int argc, char** argv);

}  // namespace parlowen::testing
