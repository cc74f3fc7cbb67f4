#pragma once
// The text action's transform: German text becomes English, anything else becomes German.
#include <chrono>
#include <memory>

#include "logging/LogSink.hpp"
#include "textaction/TextTransform.hpp"
#include "textaction/TranslationHostModel.hpp"
#include "textaction/TranslationHostView.hpp"

namespace parlowen {

class TranslateTransform final : public TextTransform {
  public:
    // The system's translation service when none is given.
    explicit TranslateTransform(
        std::shared_ptr<platform::translation::TranslationService> service = nullptr,
        LogSink log = {}, std::chrono::milliseconds watchdogInterval = std::chrono::seconds(20));

    std::string id() const override { return "translate.de-en"; }
    void apply(const std::string& text, std::function<void(Outcome<std::string>)> done) override;

    static LanguageDirection direction(const std::string& text);
    TranslationHostModel& model() { return *model_; }

  private:
    std::unique_ptr<TranslationHostModel> model_;
    std::unique_ptr<TranslationHostView> view_;
    LogSink log_;
};

}  // namespace parlowen
