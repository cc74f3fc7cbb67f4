#pragma once
// The running texts of the sliding-window transcriber: a confirmed text that only grows and a
// volatile text that the next window replaces. Confirming a window promotes the volatile text
// that came before it.
#include <string>

namespace sonaveil {

class SlidingWindowTranscripts {
  public:
    SlidingWindowTranscripts(double minContextForConfirmation, double confirmationThreshold)
        : minContext_(minContextForConfirmation), threshold_(confirmationThreshold) {}

    // Whether a window of this confidence counts as confirmed after heardSeconds of audio.
    bool isConfirmed(double confidence, double heardSeconds) const {
        return confidence >= threshold_ && heardSeconds >= minContext_;
    }
    // Takes in one window's text; returns whether the window was confirmed.
    bool apply(const std::string& windowText, double confidence, double heardSeconds);
    void reset();

    const std::string& confirmedTranscript() const { return confirmed_; }
    const std::string& volatileTranscript() const { return volatile_; }
    // The non-empty ones of the confirmed and volatile texts, joined by one space.
    std::string joined() const;

  private:
    double minContext_;
    double threshold_;
    std::string confirmed_;
    std::string volatile_;
};

}  // namespace sonaveil
