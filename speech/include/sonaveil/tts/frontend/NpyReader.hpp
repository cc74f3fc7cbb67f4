#pragma once
// NumPy ".npy" arrays: format versions 1 to 3, C order, little-endian float16, float32 or int32,
// read into 32-bit floats. Every file it refuses fails with MagpieError::invalidNpyFile.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sonaveil {

class NpyReader {
  public:
    NpyReader() = delete;

    enum class DType { float16, float32, int32 };
    // Stored width of one element in bytes.
    static int byteWidth(DType dtype) noexcept;

    struct Array {
        std::vector<std::int64_t> shape;  // header order, last dimension fastest
        DType dtype = DType::float32;     // as stored in the file
        std::vector<float> data;          // every element in file order

        std::size_t count() const noexcept { return data.size(); }
        // Throws MagpieError::invalidNpyFile unless shape equals `expected`.
        void requireShape(const std::vector<std::int64_t>& expected, const std::string& name) const;
    };

    // Reads the whole file (a regular file only) and parses it under its file name. The read's
    // own failure is a std::system_error.
    static Array read(const std::filesystem::path& file);
    // `name` only labels the errors.
    static Array parse(std::span<const std::uint8_t> bytes, const std::string& name);
};

}  // namespace sonaveil
