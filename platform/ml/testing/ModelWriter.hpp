#pragma once
// Writes tiny compiled model folders for tests: the program text (one function or several), a
// weight file with blobs of every type, metadata.json and the coremldata.bin marker.
// Statements are added one by one to the current function; argument values are program text,
// made with the helpers below.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ml/MultiArrayDataType.hpp"

namespace platform::ml::testing {

class ModelWriter {
  public:
    using Args = std::vector<std::pair<std::string, std::string>>;

    explicit ModelWriter(std::string opset = "ios17") : opset_(std::move(opset)) {
        functions_.push_back({"main", opset_, {}, {}, {}});
    }

    // Starts another function; what follows goes into it. The first function, "main", is
    // dropped when nothing was added to it. Several functions make a "program(1.3)".
    ModelWriter& function(const std::string& name, const std::string& opset = "");
    // The function metadata.json names as the default.
    ModelWriter& defaultFunction(const std::string& name);

    // Inputs in declaration order; a size of -1 is written as "?" (any size).
    ModelWriter& input(const std::string& name, const std::string& dtype, const Shape& shape);
    ModelWriter& stateInput(const std::string& name, const std::string& dtype, const Shape& shape);
    // An inline constant.
    ModelWriter& constant(const std::string& name, const std::string& dtype, const Shape& shape,
                          const std::vector<double>& values);
    // A constant stored in the weight file, of any type a blob holds (sub-byte types packed).
    ModelWriter& weight(const std::string& name, const std::string& dtype, const Shape& shape,
                        const std::vector<float>& values);
    // A blob of the given type number and bytes, read by a constant of type dtype.
    ModelWriter& rawWeight(const std::string& name, const std::string& dtype, const Shape& shape,
                           std::uint32_t blobType, const std::vector<std::uint8_t>& bytes,
                           std::uint64_t paddingBits = 0);
    // A weight's blob as a BLOBFILE literal, for compression operations that read it inline.
    std::string blobLiteral(const std::string& weightName) const;
    // The blob type number and packed bytes of values of a type; padding bits in paddingBits.
    static std::vector<std::uint8_t> encode(const std::string& dtype,
                                            const std::vector<float>& values,
                                            std::uint32_t& blobType, std::uint64_t& paddingBits);
    // Another constant reading the blob of an earlier weight, as programs that share a weight do.
    ModelWriter& weightReference(const std::string& name, const std::string& weightName);
    // TYPE name = op(args)[name = string("name")];
    ModelWriter& op(const std::string& name, const std::string& resultType, const std::string& op,
                    const Args& args);
    // Any statement text, written as given.
    ModelWriter& raw(const std::string& statement);
    ModelWriter& output(const std::string& name);
    ModelWriter& metadata(const std::string& key, const std::string& value);
    // Extra fields of metadata.json's entry for an input, e.g. {"shapeRange", "[[1,1],[1,-1]]"}.
    ModelWriter& inputSchema(const std::string& name, const std::string& key,
                             const std::string& value);

    std::string programText() const;
    std::vector<std::uint8_t> weightFile() const;
    // Offset of a weight's metadata record in the weight file.
    std::uint64_t weightOffset(const std::string& name) const;
    // Writes folder/{model.mil, weights/weight.bin, metadata.json, coremldata.bin}.
    void write(const std::filesystem::path& folder) const;

    // Program-text helpers.
    static std::string type(const std::string& dtype, const Shape& shape);
    static std::string ints(const std::vector<std::int64_t>& values);
    static std::string int32(std::int64_t value);
    static std::string fp32(double value);
    static std::string boolean(bool value);
    static std::string bools(const std::vector<bool>& values);
    static std::string str(const std::string& value);
    static std::string tuple(const std::vector<std::string>& names);

  private:
    friend class PackageWriter;

    struct Blob {
        std::string name;
        std::string dtype;
        Shape shape;
        std::uint32_t blobType = 0;
        std::vector<std::uint8_t> bytes;
        std::uint64_t paddingBits = 0;
        std::uint64_t offset = 0;
    };
    struct Function {
        std::string name;
        std::string opset;
        std::vector<std::string> inputs;
        std::vector<std::string> statements;
        std::vector<std::string> outputs;
    };
    Function& current() { return functions_.back(); }
    std::string opset_;
    std::vector<Function> functions_;
    std::string defaultFunction_;
    std::vector<Blob> blobs_;
    std::uint64_t nextOffset_ = 64;
    std::map<std::string, std::string> metadata_;
    std::map<std::string, std::map<std::string, std::string>> schema_;
    std::vector<std::string> inputNames_;
};

}  // namespace platform::ml::testing
