#pragma once
// The model compiler: turns a model package ("X.mlpackage") into a compiled model folder in a
// new temporary location, which the caller moves where it wants it and then removes. The
// default is Model::compileModel; tests and tools may install another.
#include <filesystem>
#include <functional>

namespace platform::ml {

class ModelCompiler {
  public:
    using Function = std::function<std::filesystem::path(const std::filesystem::path& package)>;

    // Runs the installed compiler, or Model::compileModel when none is installed.
    static std::filesystem::path compile(const std::filesystem::path& package);
    // Installs a compiler for the whole process and returns the one it replaces; an empty
    // function restores the default. Safe to call from any thread.
    static Function install(Function compiler);
};

}  // namespace platform::ml
