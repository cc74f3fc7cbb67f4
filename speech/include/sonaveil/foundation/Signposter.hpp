#pragma once
// Marks long steps as named intervals. Linux has no system signposter: each interval becomes two
// debug lines of a logger with the signposter's subsystem and category, the second with the
// time the step took, so a trace of the log shows where a run spends its time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sonaveil/foundation/AppLogger.hpp"

namespace sonaveil {

class Signposter {
  public:
    // The category of points-of-interest intervals.
    static constexpr const char* pointsOfInterest = "PointsOfInterest";

    Signposter(std::string subsystem, std::string category);
    // The diarizers' signposter: "com.sonaveil.diarization", points of interest.
    static Signposter diarization();

    // One open interval; ends when end() is called or when it goes, whichever comes first.
    class Interval {
      public:
        Interval(Interval&& other) noexcept;
        Interval& operator=(Interval&&) = delete;
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;
        ~Interval() { end(); }
        void end();

      private:
        friend class Signposter;
        Interval(AppLogger logger, std::string name, std::uint64_t id);
        // Absent once ended.
        std::optional<AppLogger> logger_;
        std::string name_;
        std::uint64_t id_;
        std::chrono::steady_clock::time_point start_;
    };

    Interval beginInterval(std::string name) const;

    const AppLogger& logger() const noexcept { return logger_; }

  private:
    AppLogger logger_;
};

}  // namespace sonaveil
