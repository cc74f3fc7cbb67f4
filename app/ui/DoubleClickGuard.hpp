#pragma once
// A double-click acts once on a control that replaces itself under the pointer. The first
// click of it can delete a card (the next card moves up), turn a trash into "Download", or
// move the flow on to a step whose button sits where the last one was; the second press
// would act on what took the place. Such a press is dropped, with the double-click and the
// release that follow it. A double-click on a control that stays (a word selected in a text
// field, a list row) goes through, and the keyboard is never held back.
namespace parlowen::ui {

class DoubleClickGuard {
  public:
    // Watches the application's mouse presses; once per process, later calls do nothing.
    static void install();
};

}  // namespace parlowen::ui
