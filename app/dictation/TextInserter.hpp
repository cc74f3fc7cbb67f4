#pragma once
// Types text into the focused application as synthetic key events carrying the text itself,
// in chunks of 20 UTF-16 code units, without touching the clipboard. Runs on the GUI thread
// and blocks it for about 6 ms per chunk.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/TextInserting.hpp"
#include "input/KeyboardTyper.hpp"
#include "logging/LogSink.hpp"

namespace parlowen {

class TextInserter final : public TextInserting {
  public:
    static constexpr std::size_t chunkSize = 20;

    // The libxdo typer when none is given.
    explicit TextInserter(std::shared_ptr<platform::input::KeyboardTyper> typer = nullptr,
                          LogSink log = {});

    void insert(const std::string& text) override;

    // Splits text into chunks of at most chunkSize units, keeping surrogate pairs whole and
    // never leaving a single unit for the last chunk.
    static std::vector<std::u16string> chunks(std::u16string_view text);

  private:
    void log(LogSinkLevel level, const std::string& message) const;

    std::shared_ptr<platform::input::KeyboardTyper> typer_;
    LogSink log_;
};

}  // namespace parlowen
