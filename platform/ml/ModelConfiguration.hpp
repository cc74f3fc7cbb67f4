#pragma once
// How a model is to be run. Every choice is accepted; this runtime always uses the CPU.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml {

// Raw values as the model runtime numbers its compute units.
enum class ComputeUnits : std::int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

std::string_view computeUnitsName(ComputeUnits units) noexcept;
std::optional<ComputeUnits> computeUnitsFromName(std::string_view name) noexcept;

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Most bytes the intermediate values of one prediction may hold at a time; a prediction
    // that needs more fails with allocationFailed. Unset: half the machine's physical memory.
    std::optional<std::uint64_t> predictionMemoryBudget;
    // Most bytes loading a model folder may hold at a time in the constants it makes (weights
    // and literals); a folder that needs more fails with allocationFailed. Unset: what the
    // folder's files justify (defaultLoadMemoryBudget).
    std::optional<std::uint64_t> loadMemoryBudget;
    // The function of a program with several to run. Unset: the one the folder's metadata
    // names, else "main". A name the program lacks fails the load.
    std::optional<std::string> functionName;
    // Most BLAS threads a prediction computes with. Unset: what the process allows (its physical
    // cores, shared among the threads a job is split over).
    std::optional<int> computeThreads;
};

// Half the machine's physical memory (1 GiB when it cannot be told).
std::uint64_t defaultPredictionMemoryBudget() noexcept;

// The load budget of a model folder when none is set: 32 bytes for each byte of the folder's
// regular files, plus 64 MiB, at most the default prediction budget. A stored bit becomes at
// most a 4-byte value here (1-bit indices into a table of floats), so a program that decodes
// what the folder stores once fits whatever its compression, while one that decodes the same
// bytes over and over does not take the machine's memory.
std::uint64_t defaultLoadMemoryBudget(const std::filesystem::path& folder) noexcept;

}  // namespace platform::ml
