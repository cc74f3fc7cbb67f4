#include "dl/SymbolScope.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace platform::dl {

namespace {

class ProcessScope : public SymbolScope {
  public:
    explicit ProcessScope(void* handle) : handle_(handle) {}
    ~ProcessScope() override { ::dlclose(handle_); }
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;
    void* symbol(const std::string& name) const override { return ::dlsym(handle_, name.c_str()); }

  private:
    void* handle_;
};

}  // namespace

std::unique_ptr<SymbolScope> openProcessScope() {
    void* handle = ::dlopen(nullptr, RTLD_NOW);
    if (!handle) return nullptr;
    return std::make_unique<ProcessScope>(handle);
}

SharedLibrary::SharedLibrary(const std::filesystem::path& path, bool global)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL))) {
    if (!handle_) {
        const char* reason = ::dlerror();
        throw std::runtime_error("Cannot open shared library " + path.string() + ": " +
                                 (reason ? reason : "unknown error"));
    }
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::symbol(const std::string& name) const {
    return ::dlsym(handle_, name.c_str());
}

}  // namespace platform::dl
