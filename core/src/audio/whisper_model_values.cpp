// The stored values of a model file. A single NaN or infinity among the weights or the mel
// filters spreads through every activation: whisper.cpp then decodes for as long as its token
// limits let it and returns nothing useful, so such a file is refused as damaged.
#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "audio/whisper_model_layout.hpp"
#include "models/file_io.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core::detail {

namespace {

using Kind = CoreError::Kind;

// IEEE 754 bit patterns. Each test maps a value to bits whose top bit is set exactly when the
// value fails it: adding the exponent's lowest bit to the exponent bits carries into the top
// bit when they are all set (a NaN or an infinity). Only masks, sums and ORs: the compiler turns
// the scans into vector code.
constexpr std::uint32_t kF32Exponent = 0x7f800000;
constexpr std::uint32_t kF32ExponentOne = 0x00800000;
constexpr std::uint32_t kF32Top = 0x80000000;
constexpr std::uint16_t kF16Exponent = 0x7c00;
constexpr std::uint16_t kF16ExponentOne = 0x0400;
constexpr std::uint16_t kF16Top = 0x8000;
constexpr std::uint32_t kF32Magnitude = 0x7fffffff;
// 65520.0f, the least magnitude that rounds to infinity as f16 (65504 is the largest f16).
// A magnitude at or above it reaches the top bit with this added; the largest stays below 2^32.
constexpr std::uint32_t kF16Overflow = 0x477ff000;
constexpr std::uint32_t kF16OverflowCarry = kF32Top - kF16Overflow;

// Values are tested in groups of a fixed count; a group with a hit ends the scan.
constexpr std::size_t kGroup = 64;

template <typename Bits, typename Mark>
bool anyMarked(const unsigned char* data, std::size_t count, Bits top, Mark mark) {
    std::size_t i = 0;
    for (; i + kGroup <= count; i += kGroup) {
        Bits marks = 0;
        for (std::size_t k = 0; k < kGroup; ++k) {
            Bits v;
            std::memcpy(&v, data + (i + k) * sizeof(Bits), sizeof v);
            marks |= mark(v);
        }
        if ((marks & top) != 0) return true;
    }
    for (; i < count; ++i) {
        Bits v;
        std::memcpy(&v, data + i * sizeof(Bits), sizeof v);
        if ((mark(v) & top) != 0) return true;
    }
    return false;
}

bool f32NotFinite(const unsigned char* data, std::size_t count) {
    return anyMarked<std::uint32_t>(data, count, kF32Top, [](std::uint32_t v) {
        return static_cast<std::uint32_t>((v & kF32Exponent) + kF32ExponentOne);
    });
}

bool f32BeyondF16(const unsigned char* data, std::size_t count) {
    return anyMarked<std::uint32_t>(data, count, kF32Top, [](std::uint32_t v) {
        return static_cast<std::uint32_t>((v & kF32Magnitude) + kF16OverflowCarry);
    });
}

bool f16NotFinite(const unsigned char* data, std::size_t count) {
    return anyMarked<std::uint16_t>(data, count, kF16Top, [](std::uint16_t v) {
        return static_cast<std::uint16_t>((v & kF16Exponent) + kF16ExponentOne);
    });
}

enum class Values {
    Finite,
    NotFinite,  // a NaN or an infinity
    BeyondF16,  // finite f32 values that become infinite as f16
};

// `bytes` of data of `type`, a whole number of its blocks: for f32 and f16 every value, for the
// quantized types every block's f16 scale and min. A quantized value is its integer quant times
// the block's scale (plus its min), so it is finite exactly when those are. With `asF16`, f32
// values are also held to the f16 range they are converted to when loaded.
Values checkValues(ggml_type type, const unsigned char* data, std::size_t bytes, bool asF16) {
    switch (type) {
        case GGML_TYPE_F32: {
            const std::size_t count = bytes / sizeof(float);
            // The wider test alone on sound data; only a hit needs telling apart.
            if (asF16 ? !f32BeyondF16(data, count) : !f32NotFinite(data, count)) {
                return Values::Finite;
            }
            return f32NotFinite(data, count) ? Values::NotFinite : Values::BeyondF16;
        }
        case GGML_TYPE_F16:
            return f16NotFinite(data, bytes / sizeof(ggml_fp16_t)) ? Values::NotFinite
                                                                   : Values::Finite;
        default:
            // ggml knows where each of its block layouts keeps its scales and mins.
            return ggml_validate_row_data(type, data, bytes) ? Values::Finite : Values::NotFinite;
    }
}

// Reads the file's parts a large piece at a time into one buffer.
class PartReader {
  public:
    explicit PartReader(int fd) : fd_(fd) {}

    // Hands `bytes` at `offset`, whole `unit`-byte blocks at a time, to `visit`.
    template <typename Visit>
    void read(std::uint64_t offset, std::uint64_t bytes, std::size_t unit, Visit visit) {
        const std::size_t piece = std::max<std::size_t>(kPieceBytes / unit, 1) * unit;
        if (buffer_.size() < piece) buffer_.resize(piece);
        while (bytes > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bytes));
            int error = 0;
            const std::size_t got = readFullyAt(fd_, offset, buffer_.data(), want, error);
            if (error != 0) {
                throw WhisperModelFileError(
                    Kind::IoError, fmt::format("Failed to read the model file: {}", osError(error)),
                    true);
            }
            if (got < want) {
                throw WhisperModelFileError(Kind::ModelLoadFailed,
                                            "the file shrank while it was being checked", true);
            }
            visit(buffer_.data(), want);
            offset += want;
            bytes -= want;
        }
    }

  private:
    // Small enough that a piece is still in the processor's cache when it is scanned.
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
    int fd_;
    std::vector<unsigned char> buffer_;
};

[[noreturn]] void refuse(std::string message) {
    throw WhisperModelFileError(Kind::ModelLoadFailed, std::move(message), true);
}

}  // namespace

void checkWhisperModelValues(int fd, const WhisperModelLayout& layout) {
    PartReader in(fd);
    in.read(layout.melFiltersOffset, layout.melFiltersBytes, sizeof(float),
            [](const unsigned char* data, std::size_t n) {
                if (checkValues(GGML_TYPE_F32, data, n, false) != Values::Finite) {
                    refuse("the mel filters hold NaN or infinity");
                }
            });
    for (const TensorPlacement& t : layout.tensors) {
        // The loader hands an all-f32 model's matrices and convolutions to whisper.cpp as f16.
        const bool asF16 = t.weight && t.type == GGML_TYPE_F32;
        in.read(t.dataOffset, t.dataBytes, ggml_type_size(t.type),
                [&](const unsigned char* data, std::size_t n) {
                    switch (checkValues(t.type, data, n, asF16)) {
                        case Values::Finite:
                            return;
                        case Values::NotFinite:
                            refuse(fmt::format("tensor {} holds NaN or infinity", t.name));
                        case Values::BeyondF16:
                            refuse(fmt::format(
                                "tensor {} holds a value beyond the f16 range it is loaded in",
                                t.name));
                    }
                });
    }
}

}  // namespace quorvale::core::detail
