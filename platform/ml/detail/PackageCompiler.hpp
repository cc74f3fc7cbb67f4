#pragma once
// The model compiler: a model package ("X.mlpackage": Manifest.json, a root model file holding
// one serialized model, its weight files) becomes a compiled model folder in a fresh temporary
// folder: the program as text (model.mil), the weight files copied byte for byte, metadata.json
// from the model's description and the coremldata.bin marker. Only ML programs compile; any
// other model, and any malformed or hostile package, fails with compilationFailed, leaving
// nothing on disk.
#include <cstdint>
#include <filesystem>

namespace platform::ml::detail {

// memoryBudget bounds what compiling holds at a time (the root model, what is decoded of it and
// the program text); the weight files are copied without passing through memory.
std::filesystem::path compilePackage(const std::filesystem::path& package,
                                     std::uint64_t memoryBudget);

}  // namespace platform::ml::detail
