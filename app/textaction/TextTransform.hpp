#pragma once
// A rewriting step for the text action: takes a text and delivers the rewritten text, or
// the error it failed with, on the GUI thread.
#include <functional>
#include <string>

#include "threads/Outcome.hpp"

namespace parlowen {

class TextTransform {
  public:
    virtual ~TextTransform() = default;
    virtual std::string id() const = 0;
    virtual void apply(const std::string& text, std::function<void(Outcome<std::string>)> done) = 0;
};

}  // namespace parlowen
