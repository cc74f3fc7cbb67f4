#pragma once
// The Whisper model loads that began and have not ended, kept in the user defaults and written
// to disk before each load starts. A load that ended the process (whisper.cpp aborting on a
// file it cannot read, the memory running out) leaves its model listed, so the next launch
// knows not to load that model again on its own.
#include <memory>
#include <string>
#include <vector>

namespace platform::settings {
class UserDefaults;
}

namespace parlowen {

class UnfinishedModelLoads {
  public:
    // File names, one a line: a load runs one at a time, but models whose loads ended the
    // process at different times stay listed side by side.
    static constexpr const char* key = "com.quorvale.unfinishedModelLoads";

    explicit UnfinishedModelLoads(std::shared_ptr<platform::settings::UserDefaults> defaults);

    // Read from the defaults at each call.
    std::vector<std::string> models() const;

    // Lists `name` and writes the defaults to disk before returning.
    void begin(const std::string& name);
    // Takes `name` off the list and writes the defaults to disk.
    void end(const std::string& name);

  private:
    void store(const std::vector<std::string>& names);

    std::shared_ptr<platform::settings::UserDefaults> defaults_;
};

}  // namespace parlowen
