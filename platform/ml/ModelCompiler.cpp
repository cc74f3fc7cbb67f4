#include "ml/ModelCompiler.hpp"

#include <mutex>
#include <utility>

#include "ml/Model.hpp"

namespace platform::ml {
namespace {

std::mutex& compilerMutex() {
    static std::mutex mutex;
    return mutex;
}

ModelCompiler::Function& installedCompiler() {
    static ModelCompiler::Function compiler;
    return compiler;
}

}  // namespace

std::filesystem::path ModelCompiler::compile(const std::filesystem::path& package) {
    Function compiler;
    {
        std::lock_guard lock(compilerMutex());
        compiler = installedCompiler();
    }
    // Compiling runs outside the lock: it may take long and may itself install a compiler.
    return compiler ? compiler(package) : Model::compileModel(package);
}

ModelCompiler::Function ModelCompiler::install(Function compiler) {
    std::lock_guard lock(compilerMutex());
    return std::exchange(installedCompiler(), std::move(compiler));
}

}  // namespace platform::ml
