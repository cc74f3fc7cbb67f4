#pragma once
// The main window over test doubles, in a process of its own for the accessibility tests to
// read over the bus: History with two transcripts, General with two prompts, Debug Log with
// entries. Reads commands on standard input: "page <title>" shows the main window on that page
// ("page Debug Log"), "size default" and "size smallest" size it as it opens or as small as it
// goes, "step <n>" shows the onboarding flow at step n instead; each is answered with
// "shown <command>" once done, and each page and step shown is kept as a screenshot
// ("a11y-..."). "ready" comes first; "quit" or the end of input ends it.
namespace parlowen::testing {

int runPagesApp(int argc, char** argv);

}  // namespace parlowen::testing
