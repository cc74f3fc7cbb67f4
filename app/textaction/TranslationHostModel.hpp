#pragma once
// Bridges a translate call to the session the host view is handed for the current
// configuration: the call stores its text and completion and sets (or invalidates) the
// configuration; the session handler translates the stored text. A watchdog fails the call
// when no session arrives in time. GUI thread only.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "threads/Outcome.hpp"
#include "translation/Configuration.hpp"
#include "translation/TranslationService.hpp"

namespace parlowen {

struct LanguageDirection {
    std::optional<std::string> source;
    std::optional<std::string> target;
    bool operator==(const LanguageDirection&) const = default;
};

class TranslationHostError : public std::runtime_error {
  public:
    enum class Kind { sessionNeverStarted };
    explicit TranslationHostError(Kind kind)
        : std::runtime_error("sessionNeverStarted"), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

class TranslationHostModel : public QObject {
    Q_OBJECT
  public:
    using Completion = std::function<void(Outcome<std::string>)>;

    explicit TranslationHostModel(
        std::chrono::milliseconds watchdogInterval = std::chrono::seconds(20),
        QObject* parent = nullptr);

    void translate(const std::string& text, const LanguageDirection& direction, Completion done);
    void handleSession(const std::shared_ptr<platform::translation::TranslationSession>& session);

    const std::optional<platform::translation::Configuration>& configuration() const {
        return configuration_;
    }
    const std::optional<LanguageDirection>& lastDirection() const { return lastDirection_; }
    bool isWaiting() const { return static_cast<bool>(continuation_); }

  signals:
    // A new configuration, or the present one invalidated; absent when it was dropped.
    void configurationChanged();

  private:
    void watchdogFired();

    std::chrono::milliseconds watchdogInterval_;
    std::optional<platform::translation::Configuration> configuration_;
    std::optional<std::string> pendingText_;
    Completion continuation_;
    QPointer<QTimer> startWatchdog_;
    std::optional<LanguageDirection> lastDirection_;
};

}  // namespace parlowen
