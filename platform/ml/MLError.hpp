#pragma once
// The one error type of the ml layer. The kind lets callers tell a folder that is broken
// (worth deleting and fetching again) from one that is fine but asks for more than this
// runtime can do.
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::ml {

class MLError : public std::runtime_error {
  public:
    enum class Kind {
        fileMissingOrCorrupt,  // a model folder or one of its files is absent or malformed
        unsupportedOperation,  // a well-formed program uses an operation we cannot run
        unsupportedFormat,     // a well-formed file in a form we cannot read (type, version)
        compilationFailed,     // a model package cannot be compiled (malformed, or no ML program)
        invalidInput,          // a caller's argument or feature value is unusable
        missingFeature,        // a required input or output feature is absent
        shapeMismatch,         // shapes that must agree do not
        unsupportedDataType,   // a multi-array of a data type the operation does not take
        indexOutOfRange,       // an element index or a gathered index lies outside the array
        allocationFailed,      // memory could not be obtained
    };

    MLError(Kind kind, const std::string& message);

    Kind kind() const noexcept { return kind_; }
    static std::string_view kindName(Kind kind) noexcept;

    static MLError fileMissingOrCorrupt(const std::string& m) {
        return {Kind::fileMissingOrCorrupt, m};
    }
    static MLError unsupportedOperation(const std::string& m) {
        return {Kind::unsupportedOperation, m};
    }
    static MLError unsupportedFormat(const std::string& m) { return {Kind::unsupportedFormat, m}; }
    static MLError compilationFailed(const std::string& m) { return {Kind::compilationFailed, m}; }
    static MLError invalidInput(const std::string& m) { return {Kind::invalidInput, m}; }
    static MLError missingFeature(const std::string& m) { return {Kind::missingFeature, m}; }
    static MLError shapeMismatch(const std::string& m) { return {Kind::shapeMismatch, m}; }
    static MLError unsupportedDataType(const std::string& m) {
        return {Kind::unsupportedDataType, m};
    }
    static MLError indexOutOfRange(const std::string& m) { return {Kind::indexOutOfRange, m}; }
    static MLError allocationFailed(const std::string& m) { return {Kind::allocationFailed, m}; }

  private:
    Kind kind_;
};

}  // namespace platform::ml
