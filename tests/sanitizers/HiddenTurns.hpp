#pragma once
// Turns between two threads that the thread sanitizer cannot see. HiddenTurns.cpp is built
// without the sanitizer and waits with the futex system call directly (no function the
// sanitizer intercepts), so what it does leaves no trace: no synchronisation between the two
// threads, and no entry in either thread's history of accesses. Two accesses put in turn through
// it are certain to happen one after the other, each seeing the other's record, and still race.
class HiddenTurns {
  public:
    // Counts one more step done and wakes the threads waiting for it.
    void advance();
    // Returns once `step` steps are done.
    void waitFor(int step);

  private:
    int steps_ = 0;  // only touched in HiddenTurns.cpp
};
