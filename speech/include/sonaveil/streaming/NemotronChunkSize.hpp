#pragma once
#include <array>
#include <optional>
#include <string>

#include "sonaveil/foundation/Repo.hpp"

namespace sonaveil {

// The chunk-size variants of the Nemotron streaming repository; raw value in milliseconds.
enum class NemotronChunkSize { ms1120 = 1120, ms560 = 560, ms160 = 160, ms80 = 80 };

const std::array<NemotronChunkSize, 4>& allNemotronChunkSizes();
constexpr int toRawValue(NemotronChunkSize size) noexcept { return static_cast<int>(size); }
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int raw) noexcept;
// "nemotron_coreml_" + raw value + "ms".
std::string subdirectory(NemotronChunkSize size);
Repo repo(NemotronChunkSize size) noexcept;

}  // namespace sonaveil
