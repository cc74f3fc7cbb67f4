#pragma once
// Finding named C entry points among the code loaded into the running process, so optional
// native libraries can be used when the process holds them and left out when it does not.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace platform::dl {

class SymbolScope {
  public:
    virtual ~SymbolScope() = default;
    // The address of a named symbol, or null when there is none.
    virtual void* symbol(const std::string& name) const = 0;
};

// The process's global symbol namespace: the program and every library loaded with global
// binding. Null when the loader gives no handle.
std::unique_ptr<SymbolScope> openProcessScope();

// A shared library opened by path; it stays loaded while the handle lives. With global set, its
// symbols join the process's global namespace. Throws std::runtime_error with the loader's
// message when it cannot be opened.
class SharedLibrary : public SymbolScope {
  public:
    SharedLibrary(const std::filesystem::path& path, bool global);
    ~SharedLibrary() override;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    void* symbol(const std::string& name) const override;

  private:
    void* handle_;
};

// A test double: the symbols it was given, nothing else.
class FakeSymbolScope : public SymbolScope {
  public:
    FakeSymbolScope& add(const std::string& name, void* address) {
        symbols_[name] = address;
        return *this;
    }
    void* symbol(const std::string& name) const override {
        const auto it = symbols_.find(name);
        return it == symbols_.end() ? nullptr : it->second;
    }

  private:
    std::map<std::string, void*> symbols_;
};

}  // namespace platform::dl
