#include "language/LanguageRecognizer.hpp"

#include <textcat.h>

#include <mutex>

namespace platform::language {
namespace {

// One classifier for the process: loading the fingerprints takes far longer than a
// classification. The handle is not safe for concurrent use, so calls take turns.
struct Classifier {
    std::mutex mutex;
    void* handle = nullptr;
    Classifier() {
        handle =
            special_textcat_Init(PARLOWEN_TEXTCAT_DATA_DIR "fpdb.conf", PARLOWEN_TEXTCAT_DATA_DIR);
    }
    ~Classifier() {
        if (handle != nullptr) textcat_Done(handle);
    }
};

Classifier& classifier() {
    static Classifier shared;
    return shared;
}

}  // namespace

std::optional<std::string> dominantLanguage(std::string_view utf8Text) {
    Classifier& shared = classifier();
    std::string result;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.handle == nullptr) return std::nullopt;
        const char* answer = textcat_Classify(shared.handle, utf8Text.data(), utf8Text.size());
        if (answer == nullptr) return std::nullopt;
        result = answer;
    }
    // The answer lists candidates best first, each in brackets ("[de--utf8][nl--utf8]"), or
    // says "UNKNOWN" / "SHORT".
    if (result.size() < 2 || result.front() != '[') return std::nullopt;
    const std::size_t end = result.find_first_of("-]", 1);
    if (end == std::string::npos || end == 1) return std::nullopt;
    return result.substr(1, end - 1);
}

}  // namespace platform::language
