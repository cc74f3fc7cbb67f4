/*
 * Types UTF-8 text through a KeyboardTyper session. The text is converted to UTF-16 and split by
 * chunks(). Each chunk is then sent to the frontmost process, with a short pause after each one
 * that succeeds, before the session is ended. A failed chunk is counted and logged, never thrown,
 * and the remaining chunks are still sent.
 */
#include "dictation/TextInserter.hpp"

#include <QString>
#include <chrono>
#include <thread>

#include "common/UserCharacters.hpp"
#include "input/XdoKeyboardTyper.hpp"

namespace parlowen {
namespace {

const std::string category = "TextInserter";
constexpr auto pauseAfterChunk = std::chrono::milliseconds(3);

// Masking the top six bits matches the whole high-surrogate range, 0xD800 to 0xDBFF.
bool isHighSurrogate(char16_t unit) { return (unit & 0xFC00) == 0xD800; }

}  // namespace

TextInserter::TextInserter(std::shared_ptr<platform::input::KeyboardTyper> typer, LogSink log)
    : typer_(std::move(typer)), log_(std::move(log)) {
    // With no typer given, the libxdo one is used.
    if (!typer_) typer_ = std::make_shared<platform::input::XdoKeyboardTyper>();
}

void TextInserter::log(LogSinkLevel level, const std::string& message) const {
    if (log_) log_(level, category, message);
}

std::vector<std::u16string> TextInserter::chunks(std::u16string_view text) {
    std::vector<std::u16string> result;
    const std::size_t count = text.size();
    std::size_t start = 0;
    while (start < count) {
        std::size_t end = std::min(start + chunkSize, count);
        // A cut that would separate a high surrogate from its low partner moves back one unit, so
        // the pair goes whole into the next chunk.
        if (end < count && isHighSurrogate(text[end - 1])) --end;
        // This step keeps a lone unit out of the last chunk. Example: with 21 units, the first cut
        // at 20 would leave 1, so it moves to 19 and leaves 2. If unit 18 is a high surrogate, the
        // cut moves to 18 instead.
        if (count - end == 1 && end - start >= 2) {
            --end;
            if (isHighSurrogate(text[end - 1])) --end;
        }
        result.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return result;
}

void TextInserter::insert(const std::string& text) {
    if (text.empty()) return;
    const QString qtext = QString::fromStdString(text);
    // QString stores UTF-16, and its size() counts code units, not user characters.
    const std::u16string units(reinterpret_cast<const char16_t*>(qtext.utf16()),
                               static_cast<std::size_t>(qtext.size()));
    // The session may be null. Every chunk then counts as failed in the loop below.
    auto session = typer_->beginTyping();
    // The target pid may be absent; the log line then says "none". The same target is passed to
    // every chunk.
    const auto target = typer_->frontmostProcessId();
    const auto pieces = chunks(units);
    log(LogSinkLevel::info, "Inserting text: " + std::to_string(pieces.size()) + " chunks, " +
                                std::to_string(userCharacterCount(qtext)) + " chars, target pid " +
                                (target ? std::to_string(*target) : std::string("none")));
    std::size_t failed = 0;
    for (const auto& piece : pieces) {
        if (!session || !session->typeChunk(piece, target)) {
            ++failed;
            log(LogSinkLevel::error, "CGEvent creation failed for chunk");
            continue;
        }
        // The pause follows only successful chunks.
        std::this_thread::sleep_for(pauseAfterChunk);
    }
    session.reset();  // puts back the modifiers the user still holds
    if (failed == 0) {
        log(LogSinkLevel::info, "Text insertion complete");
    } else {
        log(LogSinkLevel::warning,
            "Text insertion completed with " + std::to_string(failed) + " failed chunks");
    }
}

}  // namespace parlowen
