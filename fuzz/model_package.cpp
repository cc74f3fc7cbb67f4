// A model package: compiled, and what compiles is loaded and run once. The input holds the
// manifest and the root model file, each after its length (4 bytes, little-endian), then the
// weight file (the rest). A refused package must leave nothing in the temporary folder, and one
// that compiled must not fail its load on what compiling checks: its weight blobs' records and
// values, and the features its description gives. (The operations' parameters are checked only
// at load.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "ml/DictionaryFeatureProvider.hpp"
#include "ml/MLError.hpp"
#include "ml/Model.hpp"
#include "ml/detail/PackageCompiler.hpp"

using namespace platform::ml;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBudget = 64u << 20;
constexpr std::int64_t kMaxInputElements = 1 << 14;

// The next length-prefixed section (what there is, when the length runs past the end).
std::string_view section(std::string_view& rest) {
    std::uint32_t length = 0;
    std::memcpy(&length, rest.data(), std::min<std::size_t>(rest.size(), 4));
    rest.remove_prefix(std::min<std::size_t>(rest.size(), 4));
    const std::string_view head = rest.substr(0, length);
    rest.remove_prefix(head.size());
    return head;
}

// Whether a load failed on what compiling checks: a weight blob's record or values, a weight
// file, or the features metadata.json describes. A blob that an operation reads as what it
// does not hold is the operation's parameter, not the blob's fault.
bool compilingChecks(const std::string& what) {
    if (what.find(" does not hold ") != std::string::npos) return false;
    for (const char* words :
         {"weight blob", "weight file", "weight path", "metadata.json", "model.mil: output '"}) {
        if (what.find(words) != std::string::npos) return true;
    }
    return false;
}

void predictOnce(const Model& model) {
    const auto& description = model.modelDescription();
    std::map<std::string, FeatureValue> inputs;
    for (const auto& d : description.inputDescriptions) {
        if (!d.multiArrayConstraint) return;
        const Shape& shape = d.multiArrayConstraint->shape;
        std::int64_t n = 1;
        for (auto s : shape) {
            if (s < 0 || (s > 0 && n > kMaxInputElements / s)) return;
            n *= s;
        }
        inputs.emplace(d.name, FeatureValue(MultiArray(shape, d.multiArrayConstraint->dataType)));
    }
    if (!description.stateDescriptions.empty()) return;
    (void)model.prediction(DictionaryFeatureProvider(std::move(inputs)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::asText(data, size);
    const std::string_view manifest = section(rest);
    const std::string_view model = section(rest);
    const std::string_view weights = rest;

    // The temporary folder the compiler writes into is this target's own, to see it emptied.
    static const fs::path temporary = [] {
        const fs::path folder = fuzz::scratchFolder() / "tmp";
        fs::create_directories(folder);
        ::setenv("TMPDIR", folder.c_str(), 1);
        return folder;
    }();
    const fs::path package = fuzz::scratchFolder() / "M.mlpackage";
    // Where the package writer of the tests, which made the seeds, puts the root model.
    const fs::path folder = package / "Data" / "org.parlowen.testing";
    fuzz::resetFolder(folder / "weights");
    fuzz::writeFile(package / "Manifest.json", manifest);
    fuzz::writeFile(folder / "model.mlmodel", model);
    if (!weights.empty()) fuzz::writeFile(folder / "weights" / "weight.bin", weights);

    fs::path compiled;
    try {
        compiled = detail::compilePackage(package, kBudget);
    } catch (const MLError& e) {
        if (e.kind() != MLError::Kind::compilationFailed)
            fuzz::fail("refused as " + std::string(e.what()));
        if (!fs::is_empty(temporary)) fuzz::fail("a refused package left files behind");
        if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "%s\n", e.what());
        return 0;
    }
    ModelConfiguration configuration;
    configuration.predictionMemoryBudget = kBudget;
    configuration.loadMemoryBudget = kBudget;
    std::shared_ptr<Model> loaded;
    try {
        loaded = Model::load(compiled, configuration);
    } catch (const MLError& e) {
        if (compilingChecks(e.what())) {
            fuzz::fail("compiled, then refused at load: " + std::string(e.what()));
        }
        if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "compiled, then %s\n", e.what());
    }
    if (loaded) {
        try {
            predictOnce(*loaded);
            if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "ran\n");
        } catch (const MLError& e) {
            if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "loaded, then %s\n", e.what());
        }
    }
    std::error_code ec;
    fs::remove_all(compiled, ec);
    return 0;
}
