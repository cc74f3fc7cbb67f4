/*
 * Builds ParakeetEngineError values. Each factory hands a kind and the speech library's error to
 * the private constructor. The constructor derives both the what() text and the
 * unsupportedByRuntime flag by walking the chain of wrapped exceptions down to a model-runtime
 * error, if the chain holds one.
 */
#include "dictation/ParakeetEngineError.hpp"

#include "common/ErrorDescription.hpp"
#include "ml/MLError.hpp"
#include "sonaveil/asr/ASRError.hpp"

namespace parlowen {

namespace {

// Looks through the speech library's wrappers for the model runtime's refusal of a sound
// model folder.
bool isUnsupportedByRuntime(const std::exception_ptr& error, int depth = 0) {
    // A null pointer ends the walk with false. The depth cap of 8 bounds the recursion on a long
    // chain of wrappers.
    if (!error || depth > 8) return false;
    try {
        // Rethrowing is the only way to learn the dynamic type behind an exception_ptr. Each catch
        // below handles one layer of the chain.
        std::rethrow_exception(error);
    } catch (const platform::ml::MLError& e) {
        return e.kind() == platform::ml::MLError::Kind::unsupportedOperation ||
               e.kind() == platform::ml::MLError::Kind::unsupportedFormat;
    } catch (const sonaveil::ASRError& e) {
        // An ASRError wraps another error, so the walk goes one level deeper into it.
        return isUnsupportedByRuntime(e.underlying(), depth + 1);
    } catch (const std::nested_exception& e) {
        return isUnsupportedByRuntime(e.nested_ptr(), depth + 1);
    } catch (...) {
        return false;
    }
}

std::string text(ParakeetEngineError::Kind kind, const std::exception_ptr& underlying,
                 bool unsupported) {
    using Kind = ParakeetEngineError::Kind;
    switch (kind) {
        case Kind::modelLoadFailed:
            // This wording tells the user that the files themselves are the problem, so fetching
            // them again would not help.
            if (unsupported) {
                return "Failed to load the Parakeet model: the model files cannot run on this "
                       "system's model runtime (" +
                       localizedErrorDescription(underlying) + ")";
            }
            return "Failed to load the Parakeet model: " + localizedErrorDescription(underlying);
        case Kind::decoderStateAllocationFailed:
            return "Failed to allocate Parakeet decoder state: " +
                   localizedErrorDescription(underlying);
        case Kind::transcriptionFailed:
            return "Parakeet transcription failed: " + localizedErrorDescription(underlying);
        case Kind::modelNotLoaded:
            // modelNotLoaded carries no underlying error, so its text is fixed.
            return "Parakeet model is not loaded. Call loadModel(_:) first.";
    }
    // Reached only for a value outside the enumerators.
    return "Parakeet engine error";
}

}  // namespace

// The base is built before any member, so the first check still sees `underlying` before it is
// moved into underlying_. The member initializer then checks the moved value a second time.
ParakeetEngineError::ParakeetEngineError(Kind kind, std::exception_ptr underlying)
    : std::runtime_error(text(kind, underlying, isUnsupportedByRuntime(underlying))),
      kind_(kind),
      underlying_(std::move(underlying)),
      unsupportedByRuntime_(isUnsupportedByRuntime(underlying_)) {}

ParakeetEngineError ParakeetEngineError::modelLoadFailed(std::exception_ptr underlying) {
    return ParakeetEngineError(Kind::modelLoadFailed, std::move(underlying));
}

ParakeetEngineError ParakeetEngineError::decoderStateAllocationFailed(
    std::exception_ptr underlying) {
    return ParakeetEngineError(Kind::decoderStateAllocationFailed, std::move(underlying));
}

ParakeetEngineError ParakeetEngineError::transcriptionFailed(std::exception_ptr underlying) {
    return ParakeetEngineError(Kind::transcriptionFailed, std::move(underlying));
}

ParakeetEngineError ParakeetEngineError::modelNotLoaded() {
    // With a null error the flag is false and the text is fixed.
    return ParakeetEngineError(Kind::modelNotLoaded, nullptr);
}

}  // namespace parlowen
