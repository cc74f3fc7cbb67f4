#pragma once
// Writes a model package ("X.mlpackage") for tests from the program a ModelWriter holds, so any
// test model can be written both as a package and as a compiled folder: Manifest.json, the root
// model file (the program and its description in the protobuf wire format) and, when the
// program has weights, the weight file. Throws std::invalid_argument for a program a package
// cannot hold (an attribute naming a value, a tuple inside a tuple).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "ml/testing/ModelWriter.hpp"

namespace platform::ml::testing {

class PackageWriter {
  public:
    // The id of the writing tool, the folder under Data/ that holds the root model.
    static constexpr const char* kAuthor = "org.parlowen.testing";
    static constexpr const char* kRootItem = "0F3A1C52-7D0E-4B8A-9C61-2E5B7A9D4F10";
    static constexpr const char* kWeightsItem = "8B2D6E14-3A9F-4C07-B5E8-61D0C3F7A925";

    // specificationVersion 0: the one the program's operation sets imply (9 with several
    // functions).
    explicit PackageWriter(const ModelWriter& model, int specificationVersion = 0);

    std::string manifest() const;
    // The root model file: one serialized model.
    std::string modelBytes() const;
    // The weight file; empty when the program has no weights (the package then has none).
    std::string weightBytes() const;
    // Writes package/{Manifest.json, Data/<author>/model.mlmodel, Data/<author>/weights/...}.
    void write(const std::filesystem::path& package) const;

  private:
    const ModelWriter& model_;
    int specification_;
};

// The top-level fields of a serialized message by number, each with its key (the fields of one
// number one after another): to give a root model another one's description, for example.
std::map<std::uint32_t, std::string> topLevelFields(const std::string& message);

}  // namespace platform::ml::testing
