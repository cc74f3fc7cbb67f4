#pragma once
// The program of a root model file printed as model.mil text: the version line, the program's
// attributes, each function's signature and its block's statements, in proto order with
// arguments and attributes sorted by key. Names are checked as they are printed.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ml/detail/ProgramProto.hpp"
#include "ml/detail/ValuePrinter.hpp"

namespace platform::ml::detail::package_compiler {

class ProgramPrinter {
  public:
    // root: the whole root model file; program: its Program message. legacy: the older
    // spelling, of programs before specification version 9.
    ProgramPrinter(const ProtoReader& root, const ProtoReader& program, bool legacy,
                   Budget& budget);

    // Prints the whole program (once).
    void print();

    const std::string& text() const { return text_; }
    std::string releaseText() { return std::move(text_); }
    // Blob files the program reads, by their names in the program.
    const std::set<std::string>& blobFiles() const { return values_.blobFiles(); }
    // "Ios<set>.<operation>" of every statement but constants, with its count.
    const std::map<std::string, int>& histogram() const { return histogram_; }
    // The floating element types of the statements' results.
    const std::set<std::uint64_t>& precisions() const { return precisions_; }
    const std::vector<std::string>& functionNames() const { return functionNames_; }

  private:
    void put(std::string_view s);
    void printFunction(std::string_view name, const Field& field);
    void printBlock(const Field& field, int opset);
    void printOperation(const Field& field, int opset);
    std::string argumentText(const Field& field);

    ProtoReader root_;
    ProtoReader program_;
    bool legacy_;
    Budget& budget_;
    ValuePrinter values_;
    std::string text_;
    std::map<std::string, int> histogram_;
    std::set<std::uint64_t> precisions_;
    std::vector<std::string> functionNames_;
};

}  // namespace platform::ml::detail::package_compiler
