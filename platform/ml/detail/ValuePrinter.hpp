#pragma once
// Types and values of the program as model.mil text: tensor and state types, immediate literals
// of every element type, blob references and dictionaries, each checked as it is printed.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ml/detail/ProgramProto.hpp"

namespace platform::ml::detail::package_compiler {

class ValuePrinter {
  public:
    // root: the whole root model file, which messages' offsets count from. legacy: the older
    // spelling (rank-0 types and scalars as tensor<T, []>).
    ValuePrinter(const ProtoReader& root, bool legacy, Budget& budget);

    // A name the text's parser reads as one (else the file is malformed at `at`).
    void checkName(std::string_view name, const std::string& what, std::size_t at);
    std::string typeText(const ValueType& t, std::size_t at);
    // A value as a literal of the program text.
    std::string valueText(const Value& v);

    // Blob files the values printed so far read, by their names in the program.
    const std::set<std::string>& blobFiles() const { return blobs_; }

  private:
    void checkTensorType(const TensorType& t, std::size_t at);
    std::string tensorTypeText(const TensorType& t, std::size_t at);
    std::string scalarText(const char* word, const std::string& value) const;
    std::vector<std::string> elements(const TensorType& t, std::string_view immediate,
                                      std::size_t at);
    ProtoReader immediateReader(std::string_view immediate, std::size_t at);
    std::string floatElement(const DataTypeInfo& info, double v, std::size_t at);
    std::string intElement(const DataTypeInfo& info, std::int64_t v, std::size_t at);
    std::vector<std::string> bytesElements(const DataTypeInfo& info, std::string_view bytes,
                                           std::uint64_t count, std::size_t at);
    std::string dictionaryText(const Value& v);

    ProtoReader root_;
    bool legacy_;
    Budget& budget_;
    std::set<std::string> blobs_;
};

// Text helpers of the printers.
bool isIdentifier(std::string_view s);
std::string quoted(std::string_view s);

}  // namespace platform::ml::detail::package_compiler
