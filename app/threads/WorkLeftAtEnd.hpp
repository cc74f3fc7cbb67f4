#pragma once
// Pools whose work a quit may leave unfinished (the model service's: a load the quit abandoned
// goes on reading the file). While such work still runs, the process must not end by returning
// from main(): the destructors of statics would run under it (whisper.cpp's own among them).
class QThreadPool;

namespace parlowen {

// `pool` is asked at the process's end until its owner takes it back.
void mayLeaveWorkAtEnd(QThreadPool& pool);
void noLongerLeavesWorkAtEnd(QThreadPool& pool);

// Whether any such pool still runs or holds work.
bool workLeftAtEnd();

}  // namespace parlowen
