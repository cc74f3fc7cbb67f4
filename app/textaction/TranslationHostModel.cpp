/*
 * Holds one pending translation at a time. translate stores the text and completion, starts a
 * single-shot watchdog and rebuilds or invalidates the configuration, then emits
 * configurationChanged. handleSession passes the pending text to a session and forwards its
 * result. If no session comes before the watchdog, watchdogFired fails the completion with
 * sessionNeverStarted. Each exit takes the completion with std::exchange, so it runs at most once.
 */
#include "textaction/TranslationHostModel.hpp"

#include <utility>

namespace parlowen {

TranslationHostModel::TranslationHostModel(std::chrono::milliseconds watchdogInterval,
                                           QObject* parent)
    : QObject(parent), watchdogInterval_(watchdogInterval) {}

void TranslationHostModel::translate(const std::string& text, const LanguageDirection& direction,
                                     Completion done) {
    if (continuation_) {
        // Callers run one translation at a time; should one still wait, it is not left
        // hanging.
        auto earlier = std::exchange(continuation_, nullptr);
        if (startWatchdog_) startWatchdog_->deleteLater();
        earlier(Outcome<std::string>::failure(std::make_exception_ptr(
            TranslationHostError(TranslationHostError::Kind::sessionNeverStarted))));
    }
    pendingText_ = text;
    continuation_ = std::move(done);
    auto* watchdog = new QTimer(this);
    watchdog->setSingleShot(true);
    // On timeout, the watchdog schedules its own deletion before failing the request.
    connect(watchdog, &QTimer::timeout, this, [this, watchdog] {
        watchdog->deleteLater();
        watchdogFired();
    });
    watchdog->start(watchdogInterval_);
    startWatchdog_ = watchdog;

    // For an unchanged direction, the configuration is invalidated instead of rebuilt, so
    // configurationChanged still reports a change.
    if (configuration_ && lastDirection_ == direction) {
        configuration_->invalidate();
    } else {
        lastDirection_ = direction;
        configuration_.emplace(direction.source, direction.target);
    }
    emit configurationChanged();
}

void TranslationHostModel::handleSession(
    const std::shared_ptr<platform::translation::TranslationSession>& session) {
    // A session that arrives with nothing pending, for example after the watchdog fired, is
    // ignored.
    if (!pendingText_ || !continuation_ || !session) return;
    auto done = std::exchange(continuation_, nullptr);
    std::string text = std::move(*pendingText_);
    pendingText_.reset();
    if (startWatchdog_) {
        // Stopping the watchdog keeps it from failing a completion that now belongs to the
        // session.
        startWatchdog_->stop();
        startWatchdog_->deleteLater();
    }
    startWatchdog_.clear();
    session->translate(
        std::move(text), [done = std::move(done)](platform::translation::TranslationResult result) {
            if (auto* error = std::get_if<std::exception_ptr>(&result)) {
                done(Outcome<std::string>::failure(*error));
            } else {
                done(Outcome<std::string>::success(std::get<std::string>(std::move(result))));
            }
        });
}

void TranslationHostModel::watchdogFired() {
    if (!continuation_) return;
    auto done = std::exchange(continuation_, nullptr);
    pendingText_.reset();
    // Clearing the configuration and direction makes the next translate build a fresh
    // configuration, even for the same direction.
    configuration_.reset();
    lastDirection_.reset();
    startWatchdog_.clear();
    emit configurationChanged();
    done(Outcome<std::string>::failure(std::make_exception_ptr(
        TranslationHostError(TranslationHostError::Kind::sessionNeverStarted))));
}

}  // namespace parlowen
