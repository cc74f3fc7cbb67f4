#pragma once
// Sets the process's locale for one category (all of them with LC_ALL) for a scope, as a plain
// program that never calls setlocale runs in "C" and a desktop session in a UTF-8 locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace parlowen::testsupport {

class ScopedLocale {
  public:
    ScopedLocale(int category, const char* name)
        : category_(category), old_(std::setlocale(category, nullptr)) {
        EXPECT_NE(std::setlocale(category, name), nullptr) << "no locale " << name;
    }
    ~ScopedLocale() { std::setlocale(category_, old_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

  private:
    int category_;
    std::string old_;
};

}  // namespace parlowen::testsupport
