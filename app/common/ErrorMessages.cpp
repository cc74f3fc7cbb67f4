/*
 * Builds user-facing error messages as the caller's context followed by a reason that starts with
 * ": ". Registered providers are asked first, in registration order. Next comes matching on known
 * exception types: core errors by kind, system errors by errno value, and recorder errors by their
 * own text. Last comes a case-insensitive keyword search of the description. The provider list is
 * one process-wide vector guarded by a mutex; a lookup copies it under the lock and calls the
 * providers outside it.
 */
#include "common/ErrorMessages.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "dictation/AudioRecorderError.hpp"
#include "quorvale/core/error.hpp"

namespace parlowen {

namespace {

constexpr std::string_view kFileNotFound = ": File not found";
constexpr std::string_view kPermissionDenied = ": Permission denied";
constexpr std::string_view kModelCorrupted = ": Model format incompatible or corrupted";
constexpr std::string_view kNoMemory = ": Insufficient memory";
constexpr std::string_view kNetwork = ": Network error";
constexpr std::string_view kTimeout = ": Operation timed out";
constexpr std::string_view kUnexpected = ": An unexpected error occurred";

// One reason with up to three keywords; empty slots only pad the array and are skipped.
struct KeywordRow {
    std::array<std::string_view, 3> keywords;
    std::string_view reason;
};

// Rows are tried in order and the first hit wins. So "permission denied loading model" gets the
// permission reason, not the model one.
constexpr std::array<KeywordRow, 6> kKeywordRows{{
    {{"no such file", "does not exist", ""}, kFileNotFound},
    {{"permission", "access denied", ""}, kPermissionDenied},
    {{"ggml", "whisper", "model"}, kModelCorrupted},
    {{"memory", "allocation", ""}, kNoMemory},
    {{"network", "connection", ""}, kNetwork},
    {{"timeout", "", ""}, kTimeout},
}};

std::mutex g_providersMutex;
// Built on first use, so a registration made from another file's static initializer still finds
// the list constructed.
std::vector<ErrorReasonProvider>& providers() {
    static std::vector<ErrorReasonProvider> list;
    return list;
}

// Each core error kind maps to a fixed reason; only I/O errors fall back to keyword matching on
// their message.
std::string coreErrorReason(const quorvale::core::CoreError& error) {
    using Kind = quorvale::core::CoreError::Kind;
    switch (error.kind()) {
        case Kind::ModelNotLoaded:
            return ": No model loaded";
        case Kind::ModelLoadFailed:
        case Kind::ExtractionFailed:
            return std::string(kModelCorrupted);
        case Kind::ModelNotFound:
            return std::string(kFileNotFound);
        case Kind::AudioFileError:
        case Kind::InvalidAudio:
            return ": Invalid audio";
        case Kind::TranscriptionFailed:
            return ": Transcription failed";
        case Kind::DownloadFailed:
        case Kind::NetworkError:
            return std::string(kNetwork);
        case Kind::DatabaseError:
            return ": Database error";
        case Kind::Cancelled:
            return ": Operation cancelled";
        // An I/O error's own text says what went wrong (missing file, no permission ...).
        case Kind::IoError:
            return errorReasonFromDescription(error.message());
        case Kind::InvalidConfig:
        case Kind::InvalidArgument:
        case Kind::InternalError:
            return std::string(kUnexpected);
    }
    // Reached only for a kind value outside the listed cases.
    return std::string(kUnexpected);
}

// Only the generic and system categories carry errno values. Any other category, or an unlisted
// errno, returns nothing, so the caller falls back to keyword matching of what().
std::optional<std::string> systemErrorReason(const std::error_code& code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return std::nullopt;
    switch (code.value()) {
        case ENOENT:
        case ENOTDIR:
            return std::string(kFileNotFound);
        case EACCES:
        case EPERM:
        case EROFS:
            return std::string(kPermissionDenied);
        case ENOMEM:
            return std::string(kNoMemory);
        case ETIMEDOUT:
            return std::string(kTimeout);
        case ECONNREFUSED:
        case ECONNRESET:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTUNREACH:
            return std::string(kNetwork);
        default:
            return std::nullopt;
    }
}

// Tries the known types one by one. A recorder error's reason is its own text after ": ". A null
// result sends the caller on to keyword matching.
std::optional<std::string> builtInReason(const std::exception& error) {
    if (const auto* core = dynamic_cast<const quorvale::core::CoreError*>(&error))
        return coreErrorReason(*core);
    if (dynamic_cast<const quorvale::core::InternalFailure*>(&error))
        return std::string(kUnexpected);
    if (const auto* recorder = dynamic_cast<const AudioRecorderError*>(&error))
        return ": " + std::string(recorder->what());
    if (dynamic_cast<const std::bad_alloc*>(&error)) return std::string(kNoMemory);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return systemErrorReason(system->code());
    return std::nullopt;
}

}  // namespace

// Lowercases byte by byte before matching. For example, "Connection Refused" matches "connection"
// and gives the network reason; no match gives the unexpected-error reason.
std::string errorReasonFromDescription(std::string_view description) {
    std::string lower(description);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& row : kKeywordRows) {
        for (std::string_view keyword : row.keywords) {
            if (!keyword.empty() && lower.find(keyword) != std::string::npos)
                return std::string(row.reason);
        }
    }
    return std::string(kUnexpected);
}

void registerErrorReasonProvider(ErrorReasonProvider provider) {
    std::lock_guard lock(g_providersMutex);
    providers().push_back(std::move(provider));
}

std::string userFacingErrorMessage(const std::exception& error, std::string_view context) {
    // Providers run on a copy, without the lock held. A provider that registers another one
    // therefore cannot deadlock, and the new provider is not asked in this call.
    std::vector<ErrorReasonProvider> registered;
    {
        std::lock_guard lock(g_providersMutex);
        registered = providers();
    }
    for (const auto& provider : registered) {
        if (auto reason = provider(error)) return std::string(context) + *reason;
    }
    if (auto reason = builtInReason(error)) return std::string(context) + *reason;
    return std::string(context) + errorReasonFromDescription(error.what());
}

std::string userFacingErrorMessage(const std::exception_ptr& error, std::string_view context) {
    // A null pointer yields the unexpected reason instead of throwing.
    if (!error) return std::string(context) + std::string(kUnexpected);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return userFacingErrorMessage(e, context);
    } catch (...) {
        return std::string(context) + std::string(kUnexpected);
    }
}

}  // namespace parlowen
