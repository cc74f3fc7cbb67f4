#pragma once
// A compiled model folder ("X.mlmodelc"): the program text "model.mil", its weight file
// "weights/weight.bin", "metadata.json" and the marker "coremldata.bin". The folder is outside
// input: every file is checked on load, and a broken one fails with fileMissingOrCorrupt,
// while a sound program that uses an operation this interpreter lacks fails with
// unsupportedOperation naming it, and a compiled folder of another form (no model.mil) with
// unsupportedFormat. Of a program with several functions, the one the configuration names
// runs (else the one metadata.json names, else "main"). Compressed weights are decompressed
// once, at load. The constants a load makes are charged to the configuration's load budget, so
// a small folder cannot make a load take unbounded memory.
#include <filesystem>
#include <memory>

#include "ml/Model.hpp"

namespace platform::ml {

class CompiledModel final : public Model {
  public:
    struct Program;

    static std::shared_ptr<CompiledModel> load(const std::filesystem::path& folder,
                                               const ModelConfiguration& configuration = {});

    CompiledModel(ModelDescription description, ModelConfiguration configuration,
                  std::shared_ptr<const Program> program);
    ~CompiledModel() override;

  protected:
    Features evaluate(const FeatureProvider& input, ModelState* state) const override;

  private:
    std::shared_ptr<const Program> program_;
};

}  // namespace platform::ml
