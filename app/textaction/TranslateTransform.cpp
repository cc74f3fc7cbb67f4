/*
 * Picks a translation direction from the text's dominant language and hands the text and the done
 * callback to TranslationHostModel. The view is built on that model with the given service, or
 * with the system service when none is given.
 */
#include "textaction/TranslateTransform.hpp"

#include "language/LanguageRecognizer.hpp"
#include "translation/SystemTranslationService.hpp"

namespace parlowen {

TranslateTransform::TranslateTransform(
    std::shared_ptr<platform::translation::TranslationService> service, LogSink log,
    std::chrono::milliseconds watchdogInterval)
    : model_(std::make_unique<TranslationHostModel>(watchdogInterval)), log_(std::move(log)) {
    if (!service) service = std::make_shared<platform::translation::SystemTranslationService>();
    view_ = std::make_unique<TranslationHostView>(model_.get(), std::move(service));
}

// Only a detected "de" gives de→en; any other result, including no detection at all, sends the
// text with source "en".
LanguageDirection TranslateTransform::direction(const std::string& text) {
    if (platform::language::dominantLanguage(text) == std::optional<std::string>("de"))
        return {"de", "en"};
    return {"en", "de"};
}

void TranslateTransform::apply(const std::string& text,
                               std::function<void(Outcome<std::string>)> done) {
    const LanguageDirection chosen = direction(text);
    if (log_) {
        log_(LogSinkLevel::info, "TextAction",
             "Translate " + chosen.source.value_or("?") + "→" + chosen.target.value_or("?"));
    }
    model_->translate(text, chosen, std::move(done));
}

}  // namespace parlowen
