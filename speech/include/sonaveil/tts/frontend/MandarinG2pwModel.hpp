#pragma once
// The g2pW polyphone classifier: reads a sentence as character tokens with the token position of
// one target character and scores every reading of the polyphone catalogue; only the readings the
// catalogue lists for the target's character compete. Operations run one at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ml/Model.hpp"
#include "ml/MultiArray.hpp"
#include "sonaveil/tts/frontend/MandarinBertTokenizer.hpp"
#include "sonaveil/tts/frontend/MandarinPolyphoneCatalog.hpp"

namespace sonaveil {

class MandarinG2pwModel {
  public:
    class InferenceError : public std::runtime_error {
      public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(std::string name);
        static InferenceError shapeMismatch(std::string message);

        Kind kind() const noexcept { return kind_; }
        // The output's name, or the mismatch message.
        const std::string& detail() const noexcept { return detail_; }

      private:
        InferenceError(Kind kind, const std::string& description, std::string detail);
        Kind kind_;
        std::string detail_;
    };

    // Target position in the characters to the chosen label, as the catalogue writes it.
    using Answers = std::unordered_map<std::ptrdiff_t, std::string>;

    MandarinG2pwModel(std::shared_ptr<const platform::ml::Model> model,
                      MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                      std::ptrdiff_t maxLength = MandarinBertTokenizer::defaultMaxLength);
    virtual ~MandarinG2pwModel() = default;
    MandarinG2pwModel(const MandarinG2pwModel&) = delete;
    MandarinG2pwModel& operator=(const MandarinG2pwModel&) = delete;

    // One model run per answerable target; targets outside the token window, or whose character
    // the catalogue does not list, get no answer. The first failure of logits ends the call.
    virtual Answers disambiguate(std::span<const std::string> characters,
                                 std::span<const std::ptrdiff_t> targets);
    // The model's scores for the target at a token position of the encoded sentence. Throws
    // InferenceError, or the model's error unchanged.
    virtual std::vector<float> logits(const MandarinBertTokenizer::Encoded& encoded,
                                      std::ptrdiff_t position);

    // Throws InferenceError::shapeMismatch when the values do not fill the shape exactly, or the
    // shape's element count does not fit.
    static platform::ml::MultiArray makeInt32Array(std::span<const std::int32_t> values,
                                                   const platform::ml::Shape& shape);
    // Every element in storage order, whatever its numeric type, as 32-bit floats.
    static std::vector<float> floatValues(const platform::ml::MultiArray& array);

    const platform::ml::Model& model() const noexcept { return *model_; }
    const MandarinBertTokenizer& tokenizer() const noexcept { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }
    std::ptrdiff_t maxLength() const noexcept { return maxLength_; }

  private:
    const std::shared_ptr<const platform::ml::Model> model_;
    const MandarinBertTokenizer tokenizer_;
    const MandarinPolyphoneCatalog catalog_;
    const std::ptrdiff_t maxLength_;
    // Reentrant: disambiguate runs logits while it holds it.
    std::recursive_mutex serial_;
};

}  // namespace sonaveil
