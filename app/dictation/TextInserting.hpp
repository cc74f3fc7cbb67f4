#pragma once
// Types text into whatever has the keyboard focus.
#include <string>

namespace parlowen {

class TextInserting {
  public:
    virtual ~TextInserting() = default;
    // UTF-8 text; returns when the last key event has been sent. Failures are only logged.
    virtual void insert(const std::string& text) = 0;
};

}  // namespace parlowen
