#pragma once
// A LogCallback that keeps every record, with an optional hook run inside the callback.
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "quorvale/core/logging.hpp"

namespace testsupport {

struct Record {
    quorvale::core::LogLevel level;
    std::string target;
    std::string message;
    bool operator==(const Record&) const = default;
};

inline void PrintTo(const Record& r, std::ostream* os) {
    *os << "{" << static_cast<int>(r.level) << ", " << r.target << ", " << r.message << "}";
}

class Recorder : public quorvale::core::LogCallback {
  public:
    void log(quorvale::core::LogLevel level, std::string target, std::string message) override {
        Record record{level, std::move(target), std::move(message)};
        std::function<void(const Record&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
            hook = hook_;
        }
        if (hook) hook(record);
    }

    std::vector<Record> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(records_, {});
    }
    void setHook(std::function<void(const Record&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

  private:
    std::mutex mutex_;
    std::vector<Record> records_;
    std::function<void(const Record&)> hook_;
};

// Installs the process's one recorder at the given level on first use. Reports whether logging
// was already installed when the first caller got here.
struct Installed {
    std::shared_ptr<Recorder> recorder;
    bool wasInstalledBefore;
};

inline const Installed& installOnce(quorvale::core::LogLevel level) {
    static const Installed installed = [level] {
        Installed result{std::make_shared<Recorder>(), quorvale::core::is_logging_initialized()};
        quorvale::core::init_logging(result.recorder, level);
        result.recorder->take();
        return result;
    }();
    return installed;
}

}  // namespace testsupport
