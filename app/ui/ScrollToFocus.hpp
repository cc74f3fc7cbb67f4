#pragma once
// Keeps the keyboard focus in sight. A control inside a scroll area that gets the focus by Tab,
// Shift+Tab, a mnemonic or from the program (a page handing it on after an action) is scrolled
// into view with some room around it, right after the event that moved the focus is done: the
// window's own Tab order passes the scroll areas by, and a control out of view would still act
// on Space. A click, or the window coming back, leaves the view where the user put it.
namespace parlowen::ui {

class ScrollToFocus {
  public:
    // Watches the application's focus; once per process, later calls do nothing.
    static void install();
    // Room kept between the control and the edges of the visible area.
    static constexpr int kMargin = 16;
};

}  // namespace parlowen::ui
