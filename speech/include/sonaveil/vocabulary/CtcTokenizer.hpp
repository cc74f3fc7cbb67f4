/*
 * Wraps a shared, read-only BpeTokenizer so that vocabulary terms can be turned into CTC token
 * ids. The static load functions build an instance from a model folder, and the parameterless one
 * uses defaultModelDirectory. Failures are reported as CtcTokenizer::Error. After construction the
 * tokenizer is only read through const methods. Its BPE tokenizer can be shared with other owners
 * through bpeTokenizer().
 */
#pragma once
// Turns vocabulary terms into CTC token ids with the model's BPE tokenizer.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sonaveil/vocabulary/BpeTokenizer.hpp"

namespace sonaveil {

class CtcTokenizer {
  public:
    // Errors can only be made through the static factories because the constructor is private.
    // Each factory fixes the kind and keeps a path or the wrapped cause where one is given.
    class Error : public std::runtime_error {
      public:
        enum class Kind {
            tokenizerNotFound,
            missingFile,
            initializationFailed,
            applicationSupportNotFound,
        };

        static Error tokenizerNotFound(std::filesystem::path file);
        static Error missingFile(std::string name, std::filesystem::path folder);
        static Error initializationFailed(std::exception_ptr underlying);
        static Error applicationSupportNotFound();

        Kind kind() const noexcept { return kind_; }
        const std::filesystem::path& location() const noexcept { return location_; }
        std::exception_ptr underlying() const noexcept { return underlying_; }

      private:
        Error(Kind kind, const std::string& description, std::filesystem::path location,
              std::exception_ptr underlying);
        Kind kind_;
        std::filesystem::path location_;
        std::exception_ptr underlying_;
    };

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer)
        : bpeTokenizer_(std::move(bpeTokenizer)) {}

    // The 110M repository's folder under the default models folder, whichever variant is used.
    static std::filesystem::path defaultModelDirectory();
    static std::shared_ptr<CtcTokenizer> load(const std::filesystem::path& folder);
    static std::shared_ptr<CtcTokenizer> load() { return load(defaultModelDirectory()); }

    // With the leading word-boundary marker.
    std::vector<int> encode(std::string_view text) const;
    // Like encode but without the leading word-boundary marker; tokenVariants offers both forms
    // when they differ.
    std::vector<int> encodeWithoutLeadingBoundary(std::string_view text) const;
    // [encode(text)] when both encodings agree, else [encode, encodeWithoutLeadingBoundary].
    std::vector<std::vector<int>> tokenVariants(std::string_view text) const;

    const std::shared_ptr<const BpeTokenizer>& bpeTokenizer() const noexcept {
        return bpeTokenizer_;
    }

  private:
    // Held as a pointer to const, so copies of a CtcTokenizer share one BPE tokenizer.
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace sonaveil
