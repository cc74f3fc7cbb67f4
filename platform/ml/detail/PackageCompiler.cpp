#include "ml/detail/PackageCompiler.hpp"

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ml/MLError.hpp"
#include "ml/detail/CompileSupport.hpp"
#include "ml/detail/PackageDescription.hpp"
#include "ml/detail/PackageFiles.hpp"
#include "ml/detail/PackageMetadata.hpp"
#include "ml/detail/ProgramPrinter.hpp"
#include "ml/detail/ProgramText.hpp"
#include "ml/detail/ProtoReader.hpp"
#include "ml/detail/WeightFile.hpp"

namespace platform::ml::detail {

namespace fs = std::filesystem;

// Named rather than anonymous: unity builds put other files' file-local names beside these.
namespace package_compiler {

// The names of the other model types, for the refusal.
std::string modelTypeName(std::uint32_t field) {
    static const std::map<std::uint32_t, const char*> kNames = {
        {200, "pipeline classifier"},
        {201, "pipeline regressor"},
        {202, "pipeline"},
        {300, "GLM regressor"},
        {301, "support vector regressor"},
        {302, "tree ensemble regressor"},
        {303, "neural network regressor"},
        {304, "Bayesian probit regressor"},
        {400, "GLM classifier"},
        {401, "support vector classifier"},
        {402, "tree ensemble classifier"},
        {403, "neural network classifier"},
        {404, "k-nearest-neighbours classifier"},
        {500, "neural network"},
        {501, "item similarity recommender"},
        {555, "custom model"},
        {556, "linked model"},
        {560, "class confidence thresholding"},
        {600, "one-hot encoder"},
        {601, "imputer"},
        {602, "feature vectorizer"},
        {603, "dictionary vectorizer"},
        {604, "scaler"},
        {606, "categorical mapping"},
        {607, "normalizer"},
        {609, "array feature extractor"},
        {610, "non-maximum suppression"},
        {900, "identity"},
        {2000, "text classifier"},
        {2001, "word tagger"},
        {2002, "vision feature print"},
        {2003, "sound analysis preprocessing"},
        {2004, "gazetteer"},
        {2005, "word embedding"},
        {2006, "audio feature print"},
        {3000, "serialized model"},
    };
    const auto it = kNames.find(field);
    return it != kNames.end() ? it->second : "model of type " + std::to_string(field);
}

constexpr int kFirstSpecification = 6;  // the first with ML programs
constexpr int kLastSpecification = 10;

// The root model file: one Model message, of which only an ML program compiles.
struct RootModel {
    std::int32_t specification = 0;
    bool updatable = false;
    Description description;
    ProtoReader program{std::string_view(), ""};
};

RootModel readRootModel(const ProtoReader& root, Budget& budget) {
    RootModel model;
    Field f;
    ProtoReader r = root;
    bool program = false;
    std::uint32_t other = 0;
    while (r.next(f)) {
        switch (f.number) {
            case 1:
                r.expect(f, ProtoReader::varint);
                model.specification = static_cast<std::int32_t>(f.value);
                break;
            case 2:
                readDescription(r.nested(f), model.description, budget);
                break;
            case 10:
                r.expect(f, ProtoReader::varint);
                model.updatable = f.value != 0;
                break;
            case 502:
                model.program = r.nested(f);
                program = true;
                other = 0;
                break;
            default:
                // Every other member of the model's type is another kind of model.
                if (f.number >= 200 && f.number != 502) {
                    other = f.number;
                    program = false;
                }
                break;
        }
    }
    if (other) refuse("the model is a " + modelTypeName(other) + ", not an ML program");
    if (!program) refuse("the model holds no ML program");
    if (model.specification < kFirstSpecification) {
        refuse("specification version " + std::to_string(model.specification) +
               " has no ML programs (they start at " + std::to_string(kFirstSpecification) + ")");
    }
    if (model.specification > kLastSpecification) {
        refuse("specification version " + std::to_string(model.specification) +
               " is newer than this compiler knows (up to " + std::to_string(kLastSpecification) +
               ")");
    }
    if (model.updatable) refuse("the model is updatable, which ML programs cannot be");
    return model;
}

// A weight blob the program reads: its file as the program names it, its record's offset and
// the type the program reads it as.
struct BlobUse {
    std::string fileName;
    TypeSpec type;
    std::uint64_t offset = 0;
};

void collectBlobs(const ArgValue& v, std::vector<BlobUse>& out) {
    if (v.kind == ArgValue::Kind::blob) out.push_back({v.text, v.blobType, v.blobOffset});
    for (const auto& item : v.items) collectBlobs(item, out);
}

// What compiling the root model gives: the program's text, metadata.json and the blobs the
// text reads.
struct CompiledText {
    std::string program;
    std::string metadata;
    std::set<std::string> blobFiles;
    std::vector<BlobUse> blobs;
};

CompiledText compileRootModel(std::string_view bytes, std::string_view fileName, Budget& budget,
                              const std::string& modelName) {
    const ProtoReader root(bytes, fileName);
    const RootModel model = readRootModel(root, budget);
    ProgramPrinter printer(root, model.program, model.specification < 9, budget);
    printer.print();
    // The text must read back: a name or value that slipped through as something the
    // loader's parser takes otherwise is the compiler's to refuse, not the loader's. What it
    // reads is what the description and the weight files are checked against.
    std::optional<Program> parsed;
    try {
        parsed = parseProgram(printer.text());
    } catch (const MLError& e) {
        // A well-formed program of values this runtime does not hold (lists, dictionaries,
        // integers beyond 32 bits) compiles unchecked, as it is; loading it refuses it by name.
        if (e.kind() != MLError::Kind::unsupportedFormat) {
            refuse("its program does not read back as text: " + std::string(e.what()));
        }
    }
    CompiledText out;
    out.metadata = metadataJson(model.description, model.specification, printer, modelName, budget);
    // After metadata.json, which refuses by name the kinds of feature this runtime does not take.
    if (parsed) {
        checkDescription(model.description, *parsed);
        for (const auto& fn : parsed->functions) {
            for (const auto& st : fn.body) {
                for (const auto& [key, v] : st.args) collectBlobs(v, out.blobs);
                for (const auto& [key, v] : st.attributes) collectBlobs(v, out.blobs);
            }
        }
        budget.charge(out.blobs.size() * sizeof(BlobUse));
    }
    out.program = printer.releaseText();
    out.blobFiles = printer.blobFiles();
    return out;
}

std::string stemOf(const fs::path& package) {
    std::string stem =
        package.filename() == "" ? package.parent_path().stem().string() : package.stem().string();
    for (char& c : stem) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) c = '_';
    }
    return stem.empty() ? "model" : stem;
}

}  // namespace package_compiler

fs::path compilePackage(const fs::path& package, std::uint64_t memoryBudget) {
    using namespace package_compiler;
    // Every refusal leaves through here, so every text in it is escaped here, once: the
    // package's name and what the parts refusing it, the text parser and the loader's weight
    // check say (shown() leaves text already escaped as it is).
    const std::string shownPackage =
        shown(package.filename().empty() ? package.parent_path().filename().string()
                                         : package.filename().string());
    try {
        Budget budget(memoryBudget);
        const PackageFolder folder(package);
        const Manifest manifest = readManifest(folder, budget);
        const std::string& rootFile = manifest.rootPath;
        const std::string rootShown = shown(rootFile);
        const std::string model = readAll(folder.open(rootFile, rootFile), rootFile, budget);

        const std::string stem = stemOf(package);
        const CompiledText compiled = compileRootModel(model, rootShown, budget, stem);

        // Blob files: beside the root model (where "@model_path" points), else in the weights
        // item; each once, checked to hold every blob record the program names.
        ScratchFolder scratch(stem);
        const std::string modelFolder = fs::path(rootFile).parent_path().string();
        std::set<fs::path> copied;
        for (const std::string& fileName : compiled.blobFiles) {
            const fs::path relative = blobPath(fileName);
            if (!copied.insert(relative).second) continue;
            const auto source = [&]() -> std::optional<PackageFile> {
                auto beside = folder.openIfThere(modelFolder + "/" + relative.string(), fileName);
                if (beside || !manifest.weightsPath) return beside;
                return folder.openIfThere(
                    *manifest.weightsPath + "/" + relative.filename().string(), fileName);
            }();
            if (!source) {
                refuse("the program reads weights from " + shown(fileName) +
                       ", which the package lacks");
            }
            fs::create_directories((scratch.path() / relative).parent_path());
            copyFile(*source, scratch.path() / relative, fileName);
        }
        // Every blob as loading reads it, with the loader's own checks of its record and of
        // values that may lie outside the program's type, on the copies loading will read.
        std::map<fs::path, std::unique_ptr<WeightFile>> weightFiles;
        for (const BlobUse& blob : compiled.blobs) {
            const fs::path relative = blobPath(blob.fileName);
            try {
                auto& file = weightFiles[relative];
                if (!file) {
                    file = std::make_unique<WeightFile>(scratch.path() / relative,
                                                        shown(blob.fileName));
                }
                file->data(blob.type, blob.offset).checkValues();
            } catch (const MLError& e) {
                if (e.kind() == MLError::Kind::compilationFailed) throw;
                refuse("the program reads weights from " + shown(blob.fileName) +
                       " that cannot be loaded: " + e.what());
            }
        }
        const auto save = [&](const char* name, std::string_view bytes) {
            NewFile out(scratch.path() / name);
            out.write(bytes);
            out.close();
        };
        save("model.mil", compiled.program);
        save("metadata.json", compiled.metadata);
        save("coremldata.bin", "compiled from " + shownPackage + " by platform::ml\n");
        return scratch.release();
    } catch (const MLError& e) {
        if (e.kind() == MLError::Kind::compilationFailed) {
            throw MLError::compilationFailed("cannot compile " + shownPackage + ": " +
                                             shown(e.what()));
        }
        throw;
    } catch (const std::bad_alloc&) {
        throw MLError::compilationFailed("cannot compile " + shownPackage + ": out of memory");
    } catch (const std::exception& e) {
        throw MLError::compilationFailed("cannot compile " + shownPackage + ": " + shown(e.what()));
    }
}

}  // namespace platform::ml::detail
