#pragma once
// metadata.json of the compiled folder: the model's description (feature schemas with their
// flexible shapes, the writer's metadata, the default function) and what printing the program
// counted (operations by set, precisions).
#include <cstdint>
#include <string>

#include "ml/detail/PackageDescription.hpp"
#include "ml/detail/ProgramPrinter.hpp"

namespace platform::ml::detail::package_compiler {

// The file's text; refuses features this runtime cannot take and texts JSON cannot hold.
std::string metadataJson(const Description& description, std::int32_t specification,
                         const ProgramPrinter& program, const std::string& modelName,
                         Budget& budget);

}  // namespace platform::ml::detail::package_compiler
