#include "ml/detail/PackageCompiler.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accel/Half.hpp"
#include "files/RegularFile.hpp"
#include "json/JsonReader.hpp"
#include "ml/MLError.hpp"
#include "ml/detail/ProgramText.hpp"
#include "ml/detail/ProtoReader.hpp"
#include "ml/detail/Tensor.hpp"

namespace platform::ml::detail {

namespace fs = std::filesystem;
using Field = ProtoReader::Field;

// Named rather than anonymous: unity builds put other files' file-local names beside these.
namespace package_compiler {

[[noreturn]] void refuse(const std::string& what) { throw MLError::compilationFailed(what); }

// What compiling holds in memory at a time, charged as it grows and never given back: the
// root model, the decoded parts of it and the program text are all kept to the end.
class Budget {
  public:
    explicit Budget(std::uint64_t limit) : limit_(limit) {}
    void charge(std::uint64_t bytes) {
        if (bytes > limit_ || used_ > limit_ - bytes) {
            refuse("compiling it needs more than the memory budget of " + std::to_string(limit_) +
                   " bytes");
        }
        used_ += bytes;
    }

  private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

// ---- files ----

// A folder of this compile, removed with everything in it unless the compile succeeded.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& stem) {
        std::string pattern = (fs::temp_directory_path() / (stem + ".mlmodelc-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            refuse("cannot make a temporary folder in " + fs::temp_directory_path().string() +
                   ": " + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path release() { return std::exchange(path_, {}); }

  private:
    fs::path path_;
};

// A new file (never one already there), closed on every path.
class NewFile {
  public:
    explicit NewFile(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) refuse("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    int descriptor() const { return fd_; }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) refuse("cannot write " + path_.string() + ": " + std::strerror(errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            refuse("cannot write " + path_.string() + ": " + std::strerror(errno));
    }

  private:
    fs::path path_;
    int fd_ = -1;
};

platform::files::RegularFile openRegular(const fs::path& path, const std::string& shown) {
    try {
        return platform::files::RegularFile(path);
    } catch (const std::system_error& e) {
        if (e.code() == platform::files::FileError::notRegularFile) {
            refuse(shown + " is not a regular file");
        }
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) refuse(shown + " is missing");
        refuse("cannot read " + shown + ": " + e.code().message());
    }
}

std::string readSmall(const fs::path& path, const std::string& shown, Budget& budget) {
    platform::files::RegularFile file = openRegular(path, shown);
    budget.charge(file.size());
    try {
        std::string bytes = file.readAll();
        if (bytes.size() != file.size()) refuse(shown + " changed while it was read");
        return bytes;
    } catch (const std::system_error& e) {
        refuse("cannot read " + shown + ": " + e.code().message());
    }
}

// Copies the whole file in the kernel (no pass through this process's memory).
void copyFile(platform::files::RegularFile& from, const fs::path& to, const std::string& shown) {
    NewFile out(to);
    std::uint64_t left = from.size();
    bool inKernel = true;
    while (left > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t n = -1;
        if (inKernel) {
            n = ::copy_file_range(from.descriptor(), nullptr, out.descriptor(), nullptr, chunk, 0);
            // Some file systems (and older kernels) refuse it between them; sendfile copies any
            // regular file, still without a user-space buffer.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EPERM)) {
                inKernel = false;
                continue;
            }
        } else {
            n = ::sendfile(out.descriptor(), from.descriptor(), nullptr, chunk);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot copy " + shown + ": " + std::strerror(errno));
        if (n == 0) refuse(shown + " became shorter while it was copied");
        left -= static_cast<std::uint64_t>(n);
    }
    out.close();
}

// ---- the manifest ----

constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

struct Manifest {
    std::string rootPath;                    // relative to Data/
    std::optional<std::string> weightsPath;  // the weights item, relative to Data/
};

// A path of an item, which must stay inside Data/.
fs::path inside(const fs::path& data, const std::string& relative, const std::string& what) {
    const fs::path p = fs::path(relative).lexically_normal();
    if (relative.empty() || p.is_absolute() || p.empty() || *p.begin() == "..") {
        refuse("the manifest's " + what + " path '" + relative + "' leaves the package");
    }
    return data / p;
}

Manifest readManifest(const fs::path& package, Budget& budget) {
    const fs::path file = package / "Manifest.json";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) refuse("the package has no Manifest.json");
    {
        platform::files::RegularFile probe = openRegular(file, "Manifest.json");
        if (probe.size() > kMaxManifestBytes) {
            refuse("Manifest.json is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
        }
    }
    nlohmann::json doc;
    try {
        doc = platform::json::parse(readSmall(file, "Manifest.json", budget), 16);
    } catch (const nlohmann::json::exception& e) {
        refuse("Manifest.json is malformed: " + std::string(e.what()));
    }
    if (!doc.is_object()) refuse("Manifest.json is not an object");

    const auto stringField = [](const nlohmann::json& obj, const char* key) -> const std::string* {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* version = stringField(doc, "fileFormatVersion");
    if (!version) refuse("Manifest.json has no fileFormatVersion");
    {
        // "major.minor.patch": three non-negative integers.
        std::uint64_t parts[3] = {};
        const char* p = version->data();
        const char* end = p + version->size();
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            if (k > 0) ok = p < end && *p++ == '.';
            const auto [next, error] = std::from_chars(p, end, parts[k]);
            ok = ok && error == std::errc() && next != p;
            p = next;
        }
        if (!ok || p != end) refuse("Manifest.json has the malformed version '" + *version + "'");
        if (parts[0] > 1 || (parts[0] == 1 && (parts[1] > 0 || parts[2] > 0))) {
            refuse("Manifest.json has version " + *version +
                   ", newer than 1.0.0, the newest this compiler reads");
        }
    }
    auto items = doc.find("itemInfoEntries");
    if (items == doc.end() || !items->is_object()) refuse("Manifest.json has no itemInfoEntries");
    const std::string* root = stringField(doc, "rootModelIdentifier");
    if (!root) refuse("Manifest.json has no rootModelIdentifier");

    const fs::path data = package / "Data";
    Manifest manifest;
    bool haveRoot = false;
    std::string rootAuthor;
    for (const auto& [id, item] : items->items()) {
        if (!item.is_object()) refuse("manifest item " + id + " is not an object");
        const char* keys[] = {"path", "name", "author", "description"};
        for (const char* key : keys) {
            if (!stringField(item, key)) refuse("manifest item " + id + " has no " + key);
        }
        const std::string& path = *stringField(item, "path");
        const fs::path where = inside(data, path, "item " + id);
        if (!fs::exists(where, ec)) {
            refuse("the manifest names Data/" + path + ", which the package lacks");
        }
        if (id == *root) {
            manifest.rootPath = path;
            rootAuthor = *stringField(item, "author");
            haveRoot = true;
        }
    }
    if (!haveRoot) refuse("the manifest's root model item " + *root + " is not among its items");
    // The weights item of the tool that wrote the root model, else any weights item.
    for (const auto& [id, item] : items->items()) {
        if (*stringField(item, "name") != "weights") continue;
        if (!manifest.weightsPath || *stringField(item, "author") == rootAuthor) {
            manifest.weightsPath = *stringField(item, "path");
        }
    }
    return manifest;
}

// ---- the root model ----

// Element types of the program: their number, text word and how immediates hold them.
struct DataTypeInfo {
    std::uint64_t number;
    const char* word;
    enum Kind { boolean, string, floating, integer } kind;
    int bits;
    bool isSigned;
};

constexpr DataTypeInfo kDataTypes[] = {
    {1, "bool", DataTypeInfo::boolean, 8, false},
    {2, "string", DataTypeInfo::string, 0, false},
    {10, "fp16", DataTypeInfo::floating, 16, true},
    {11, "fp32", DataTypeInfo::floating, 32, true},
    {12, "fp64", DataTypeInfo::floating, 64, true},
    {13, "bf16", DataTypeInfo::floating, 16, true},
    {21, "int8", DataTypeInfo::integer, 8, true},
    {22, "int16", DataTypeInfo::integer, 16, true},
    {23, "int32", DataTypeInfo::integer, 32, true},
    {24, "int64", DataTypeInfo::integer, 64, true},
    {25, "int4", DataTypeInfo::integer, 4, true},
    {31, "uint8", DataTypeInfo::integer, 8, false},
    {32, "uint16", DataTypeInfo::integer, 16, false},
    {33, "uint32", DataTypeInfo::integer, 32, false},
    {34, "uint64", DataTypeInfo::integer, 64, false},
    {35, "uint4", DataTypeInfo::integer, 4, false},
    {36, "uint2", DataTypeInfo::integer, 2, false},
    {37, "uint1", DataTypeInfo::integer, 1, false},
    {38, "uint6", DataTypeInfo::integer, 6, false},
    {39, "uint3", DataTypeInfo::integer, 3, false},
};

const DataTypeInfo& dataType(std::uint64_t number) {
    for (const auto& t : kDataTypes) {
        if (t.number == number) return t;
    }
    if (number == 40 || number == 41) {
        refuse("data type " + std::to_string(number) + " (an 8-bit float) is not supported");
    }
    refuse("unknown data type " + std::to_string(number));
}

struct TensorType {
    std::uint64_t dataType = 0;
    std::int64_t rank = 0;
    std::vector<std::optional<std::uint64_t>> dims;  // none: unknown
    bool variadic = false;
};

struct ValueType {
    enum class Kind { none, tensor, list, tuple, dictionary, state } kind = Kind::none;
    TensorType tensor;             // tensor, and the tensor a state wraps
    std::vector<ValueType> parts;  // dictionary: key and value types
};

struct Value {
    ValueType type;
    enum class Kind { none, immediate, blob } kind = Kind::none;
    std::string_view immediate;  // the ImmediateValue message
    std::string_view fileName;
    std::uint64_t offset = 0;
    std::size_t at = 0;  // byte offset, for messages
};

struct NamedType {
    std::string_view name;
    ValueType type;
};

// Keeps, of entries with the same key, the last (as map fields read), sorted by key.
template <class T>
void lastWins(std::vector<std::pair<std::string_view, T>>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, T>> kept;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k + 1 < entries.size() && entries[k + 1].first == entries[k].first) continue;
        kept.push_back(std::move(entries[k]));
    }
    entries = std::move(kept);
}

bool isIdentifier(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    }
    return true;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

template <class T>
std::string numberText(T v) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// A floating value as a C hexadecimal float, as compiled programs write them.
template <class T>
std::string hexFloat(T v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::hex);
    return std::string(std::signbit(v) ? "-0x" : "0x") + std::string(buffer, result.ptr);
}

// Operation sets of the program and their text words.
std::optional<int> opsetNumber(std::string_view opset) {
    static constexpr std::pair<std::string_view, int> kOpsets[] = {
        {"CoreML5", 15}, {"CoreML6", 16}, {"CoreML7", 17}, {"CoreML8", 18}, {"CoreML9", 26},
    };
    for (const auto& [name, number] : kOpsets) {
        if (name == opset) return number;
    }
    return std::nullopt;
}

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

// ---- the description (for metadata.json) ----

struct ArrayFeature {
    std::vector<std::int64_t> shape;
    std::uint64_t dataType = 0;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::vector<std::pair<std::uint64_t, std::int64_t>> ranges;
    bool flexible = false;
};

struct Feature {
    std::string_view name;
    std::string_view shortDescription;
    enum class Kind { none, array, state, other } kind = Kind::none;
    std::string otherKind;
    bool optional = false;
    ArrayFeature array;
};

struct FunctionDescription {
    std::string_view name;
    std::vector<Feature> inputs, outputs, states;
};

struct Description {
    std::vector<Feature> inputs, outputs, states;
    std::vector<FunctionDescription> functions;
    std::string_view defaultFunction;
    std::string_view shortDescription, version, author, license;
    std::vector<std::pair<std::string_view, std::string_view>> userDefined;
};

class Compiler {
  public:
    Compiler(std::string_view bytes, std::string_view fileName, Budget& budget,
             std::string modelName)
        : root_(bytes, fileName), budget_(budget), modelName_(std::move(modelName)) {}

    void run() {
        readModel();
        if (specification_ < kFirstSpecification) {
            refuse("specification version " + std::to_string(specification_) +
                   " has no ML programs (they start at " + std::to_string(kFirstSpecification) +
                   ")");
        }
        if (specification_ > kLastSpecification) {
            refuse("specification version " + std::to_string(specification_) +
                   " is newer than this compiler knows (up to " +
                   std::to_string(kLastSpecification) + ")");
        }
        if (updatable_) refuse("the model is updatable, which ML programs cannot be");
        legacy_ = specification_ < 9;
        printProgram();
        // The text must read back: a name or value that slipped through as something the
        // loader's parser takes otherwise is the compiler's to refuse, not the loader's.
        try {
            (void)parseProgram(text_);
        } catch (const MLError& e) {
            if (e.kind() == MLError::Kind::fileMissingOrCorrupt) {
                refuse("its program does not read back as text: " + std::string(e.what()));
            }
        }
        writeMetadata();
    }

    const std::string& programText() const { return text_; }
    const std::string& metadata() const { return metadata_; }
    // Blob files the program reads, by their names in the program.
    const std::map<std::string, std::vector<std::uint64_t>>& blobFiles() const { return blobs_; }

  private:
    // ---- reading ----

    void readModel() {
        Field f;
        ProtoReader r = root_;
        bool program = false;
        std::uint32_t other = 0;
        while (r.next(f)) {
            switch (f.number) {
                case 1:
                    r.expect(f, ProtoReader::varint);
                    specification_ = static_cast<std::int32_t>(f.value);
                    break;
                case 2:
                    readDescription(r.nested(f));
                    break;
                case 10:
                    r.expect(f, ProtoReader::varint);
                    updatable_ = f.value != 0;
                    break;
                case 502:
                    programBytes_ = r.nested(f);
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
    }

    void grow(std::size_t bytes) { budget_.charge(bytes); }

    std::string_view bytesOf(const ProtoReader& r, const Field& f) {
        r.expect(f, ProtoReader::lengthDelimited);
        return f.bytes;
    }

    void readTensorType(ProtoReader r, TensorType& t) {
        Field f;
        while (r.next(f)) {
            if (f.number == 1) {
                r.expect(f, ProtoReader::varint);
                t.dataType = f.value;
            } else if (f.number == 2) {
                r.expect(f, ProtoReader::varint);
                t.rank = static_cast<std::int64_t>(f.value);
            } else if (f.number == 3) {
                ProtoReader d = r.nested(f);
                std::optional<std::uint64_t> size;
                bool variadic = false;
                Field g;
                while (d.next(g)) {
                    if (g.number == 1) {
                        ProtoReader c = d.nested(g);
                        Field h;
                        size = 0;
                        while (c.next(h)) {
                            if (h.number == 1) {
                                c.expect(h, ProtoReader::varint);
                                size = h.value;
                            }
                        }
                        variadic = false;
                    } else if (g.number == 2) {
                        ProtoReader u = d.nested(g);
                        Field h;
                        size.reset();
                        variadic = false;
                        while (u.next(h)) {
                            if (h.number == 1) {
                                u.expect(h, ProtoReader::varint);
                                variadic = h.value != 0;
                            }
                        }
                    }
                }
                grow(sizeof(std::optional<std::uint64_t>));
                t.dims.push_back(size);
                t.variadic = t.variadic || variadic;
            }
        }
    }

    void readValueType(ProtoReader r, ValueType& t) {
        Field f;
        while (r.next(f)) {
            const auto switchTo = [&](ValueType::Kind kind) {
                if (t.kind != kind) t = ValueType{kind, {}, {}};
            };
            switch (f.number) {
                case 1:
                    switchTo(ValueType::Kind::tensor);
                    readTensorType(r.nested(f), t.tensor);
                    break;
                case 2:
                    switchTo(ValueType::Kind::list);
                    (void)r.nested(f);
                    break;
                case 3:
                    switchTo(ValueType::Kind::tuple);
                    (void)r.nested(f);
                    break;
                case 4: {
                    switchTo(ValueType::Kind::dictionary);
                    t.parts.resize(2);
                    ProtoReader d = r.nested(f);
                    Field g;
                    while (d.next(g)) {
                        if (g.number == 1 || g.number == 2) {
                            readValueType(d.nested(g), t.parts[g.number - 1]);
                        }
                    }
                    break;
                }
                case 5: {
                    switchTo(ValueType::Kind::state);
                    ProtoReader s = r.nested(f);
                    Field g;
                    while (s.next(g)) {
                        if (g.number != 1) continue;
                        ValueType wrapped;
                        readValueType(s.nested(g), wrapped);
                        if (wrapped.kind != ValueType::Kind::tensor) {
                            s.fail("a state that wraps no tensor", g);
                        }
                        t.tensor = wrapped.tensor;
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }

    Value readValue(ProtoReader r, std::size_t at) {
        Value v;
        v.at = at;
        Field f;
        while (r.next(f)) {
            if (f.number == 2) {
                readValueType(r.nested(f), v.type);
            } else if (f.number == 3) {
                (void)r.nested(f);
                v.kind = Value::Kind::immediate;
                v.immediate = f.bytes;
            } else if (f.number == 5) {
                if (v.kind != Value::Kind::blob) {
                    v.fileName = {};
                    v.offset = 0;
                }
                v.kind = Value::Kind::blob;
                ProtoReader b = r.nested(f);
                Field g;
                while (b.next(g)) {
                    if (g.number == 1) {
                        v.fileName = bytesOf(b, g);
                    } else if (g.number == 2) {
                        b.expect(g, ProtoReader::varint);
                        v.offset = g.value;
                    }
                }
            }
        }
        return v;
    }

    NamedType readNamedType(ProtoReader r) {
        NamedType n;
        Field f;
        while (r.next(f)) {
            if (f.number == 1) {
                n.name = bytesOf(r, f);
            } else if (f.number == 2) {
                readValueType(r.nested(f), n.type);
            }
        }
        return n;
    }

    // A map entry: key (field 1) and the value's field (field 2, absent: empty).
    std::pair<std::string_view, Field> entry(ProtoReader r) {
        std::pair<std::string_view, Field> e;
        e.second.wireType = ProtoReader::lengthDelimited;
        e.second.bytes = r.bytes().substr(0, 0);  // absent: an empty message
        Field f;
        while (r.next(f)) {
            if (f.number == 1) {
                e.first = bytesOf(r, f);
            } else if (f.number == 2) {
                r.expect(f, ProtoReader::lengthDelimited);
                e.second = f;
            }
        }
        return e;
    }

    // ---- the description ----

    void readArray(ProtoReader r, ArrayFeature& a) {
        Field f;
        while (r.next(f)) {
            if (f.number == 1) {
                readInts(r, f, a.shape);
            } else if (f.number == 2) {
                r.expect(f, ProtoReader::varint);
                a.dataType = f.value;
            } else if (f.number == 21) {
                a.flexible = true;
                a.ranges.clear();
                ProtoReader e = r.nested(f);
                Field g;
                while (e.next(g)) {
                    if (g.number != 1) continue;
                    ProtoReader s = e.nested(g);
                    std::vector<std::int64_t> shape;
                    Field h;
                    while (s.next(h)) {
                        if (h.number == 1) readInts(s, h, shape);
                    }
                    grow(sizeof shape + shape.size() * 8);
                    a.enumeratedShapes.push_back(std::move(shape));
                }
            } else if (f.number == 31) {
                a.flexible = true;
                a.enumeratedShapes.clear();
                ProtoReader e = r.nested(f);
                Field g;
                while (e.next(g)) {
                    if (g.number != 1) continue;
                    ProtoReader s = e.nested(g);
                    std::pair<std::uint64_t, std::int64_t> range{0, 0};
                    Field h;
                    while (s.next(h)) {
                        s.expect(h, ProtoReader::varint);
                        if (h.number == 1) range.first = h.value;
                        if (h.number == 2) range.second = static_cast<std::int64_t>(h.value);
                    }
                    grow(sizeof range);
                    a.ranges.push_back(range);
                }
            }
        }
    }

    void readInts(const ProtoReader& r, const Field& f, std::vector<std::int64_t>& out) {
        std::vector<std::uint64_t> raw;
        grow(r.packedCount(f, ProtoReader::varint) * 16);
        r.scalars(f, ProtoReader::varint, raw);
        for (auto v : raw) out.push_back(static_cast<std::int64_t>(v));
    }

    Feature readFeature(ProtoReader r) {
        Feature feature;
        Field f;
        while (r.next(f)) {
            if (f.number == 1) {
                feature.name = bytesOf(r, f);
            } else if (f.number == 2) {
                feature.shortDescription = bytesOf(r, f);
            } else if (f.number == 3) {
                ProtoReader t = r.nested(f);
                Field g;
                while (t.next(g)) {
                    static const char* kOther[] = {
                        "",         "an integer", "a double",     "a string",
                        "an image", "",           "a dictionary", "a sequence"};
                    if (g.number == 5) {
                        if (feature.kind != Feature::Kind::array) feature.array = {};
                        feature.kind = Feature::Kind::array;
                        readArray(t.nested(g), feature.array);
                    } else if (g.number == 8) {
                        if (feature.kind != Feature::Kind::state) feature.array = {};
                        feature.kind = Feature::Kind::state;
                        ProtoReader s = t.nested(g);
                        Field h;
                        while (s.next(h)) {
                            if (h.number == 1) readArray(s.nested(h), feature.array);
                        }
                    } else if (g.number >= 1 && g.number <= 7) {
                        feature.kind = Feature::Kind::other;
                        feature.otherKind = kOther[g.number];
                    } else if (g.number == 1000) {
                        t.expect(g, ProtoReader::varint);
                        feature.optional = g.value != 0;
                    }
                }
            }
        }
        grow(sizeof feature);
        return feature;
    }

    void readDescription(ProtoReader r) {
        Field f;
        while (r.next(f)) {
            switch (f.number) {
                case 1:
                    description_.inputs.push_back(readFeature(r.nested(f)));
                    break;
                case 10:
                    description_.outputs.push_back(readFeature(r.nested(f)));
                    break;
                case 13:
                    description_.states.push_back(readFeature(r.nested(f)));
                    break;
                case 20: {
                    FunctionDescription fn;
                    ProtoReader d = r.nested(f);
                    Field g;
                    while (d.next(g)) {
                        if (g.number == 1) fn.name = bytesOf(d, g);
                        if (g.number == 2) fn.inputs.push_back(readFeature(d.nested(g)));
                        if (g.number == 3) fn.outputs.push_back(readFeature(d.nested(g)));
                        if (g.number == 6) fn.states.push_back(readFeature(d.nested(g)));
                    }
                    grow(sizeof fn);
                    description_.functions.push_back(std::move(fn));
                    break;
                }
                case 21:
                    description_.defaultFunction = bytesOf(r, f);
                    break;
                case 100: {
                    ProtoReader m = r.nested(f);
                    Field g;
                    while (m.next(g)) {
                        switch (g.number) {
                            case 1:
                                description_.shortDescription = bytesOf(m, g);
                                break;
                            case 2:
                                description_.version = bytesOf(m, g);
                                break;
                            case 3:
                                description_.author = bytesOf(m, g);
                                break;
                            case 4:
                                description_.license = bytesOf(m, g);
                                break;
                            case 100: {
                                auto [key, value] = entry(m.nested(g));
                                grow(32);
                                description_.userDefined.emplace_back(key, value.bytes);
                                break;
                            }
                            default:
                                break;
                        }
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }

    // ---- printing ----

    void put(std::string_view s) {
        budget_.charge(s.size());
        text_ += s;
    }

    void checkName(std::string_view name, const std::string& what, std::size_t at) {
        if (!isIdentifier(name)) {
            root_.fail(what + " '" + std::string(name.substr(0, 64)) + "' is not a valid name", at);
        }
    }

    std::string typeText(const ValueType& t, std::size_t at) {
        switch (t.kind) {
            case ValueType::Kind::tensor:
                return tensorTypeText(t.tensor, at);
            case ValueType::Kind::state:
                return "state<" + tensorTypeText(t.tensor, at) + ">";
            case ValueType::Kind::dictionary:
                return "dict<" + typeText(t.parts.at(0), at) + ", " + typeText(t.parts.at(1), at) +
                       ">";
            case ValueType::Kind::list:
                root_.fail("list values are not supported", at);
            case ValueType::Kind::tuple:
                root_.fail("tuple values are not supported", at);
            case ValueType::Kind::none:
                break;
        }
        root_.fail("a value without a type", at);
    }

    // The dims of a tensor type, checked.
    void checkTensorType(const TensorType& t, std::size_t at) {
        (void)dataType(t.dataType);
        if (t.rank < 0) root_.fail("a tensor of unknown rank", at);
        if (t.variadic) root_.fail("a tensor with any number of dimensions", at);
        if (static_cast<std::uint64_t>(t.rank) != t.dims.size()) {
            root_.fail("a tensor of rank " + std::to_string(t.rank) + " with " +
                           std::to_string(t.dims.size()) + " dimensions",
                       at);
        }
        for (const auto& d : t.dims) {
            if (d && *d > static_cast<std::uint64_t>(kMaxDimension)) {
                root_.fail("dimension " + std::to_string(*d) + " is too large", at);
            }
        }
    }

    std::string tensorTypeText(const TensorType& t, std::size_t at) {
        checkTensorType(t, at);
        const std::string word = dataType(t.dataType).word;
        if (t.dims.empty() && !legacy_) return word;
        std::string s = "tensor<" + word + ", [";
        for (std::size_t k = 0; k < t.dims.size(); ++k) {
            if (k) s += ", ";
            s += t.dims[k] ? std::to_string(*t.dims[k]) : "?";
        }
        return s + "]>";
    }

    // A scalar of the text's spelling: int32(1), or tensor<int32, []>(1) in older programs.
    std::string scalarText(const char* word, const std::string& value) const {
        return (legacy_ ? std::string("tensor<") + word + ", []>" : std::string(word)) + "(" +
               value + ")";
    }

    // The elements of an immediate tensor value, as text.
    std::vector<std::string> elements(const TensorType& t, std::string_view immediate,
                                      std::size_t at) {
        const DataTypeInfo& info = dataType(t.dataType);
        std::uint64_t count = 1;
        for (const auto& d : t.dims) {
            if (!d) root_.fail("a literal of unknown shape", at);
            if (__builtin_mul_overflow(count, *d, &count)) root_.fail("a literal too large", at);
        }
        // The tensor among the immediate's members (the last one set wins).
        std::optional<Field> tensor;
        ProtoReader reader = immediateReader(immediate, at);
        Field f;
        int member = 0;
        while (reader.next(f)) {
            if (f.number >= 1 && f.number <= 4) {
                member = static_cast<int>(f.number);
                tensor = f;
            }
        }
        if (member == 2 || member == 3) root_.fail("tuple and list values are not supported", at);
        if (member == 4) root_.fail("a dictionary value where a tensor belongs", at);
        if (!tensor) root_.fail("an immediate value without content", at);

        // The list the tensor's elements are in (the last one set wins).
        ProtoReader tv = reader.nested(*tensor);
        std::optional<Field> list;
        while (tv.next(f)) {
            if (f.number >= 1 && f.number <= 7) list = f;
        }
        std::vector<std::string> out;
        const auto wrongCount = [&](std::uint64_t n) {
            root_.fail(
                "a literal of " + std::to_string(count) + " elements holds " + std::to_string(n),
                at);
        };
        if (!list) {
            if (count != 0) wrongCount(0);
            return out;
        }
        ProtoReader values = tv.nested(*list);
        const std::uint32_t kind = list->number;
        if (kind == 4) {
            if (info.kind != DataTypeInfo::string) root_.fail("strings in a numeric literal", at);
            while (values.next(f)) {
                if (f.number != 1) continue;
                grow(f.bytes.size() + 40);
                out.push_back(quoted(bytesOf(values, f)));
                if (out.size() > count) wrongCount(out.size());
            }
            if (out.size() != count) wrongCount(out.size());
            return out;
        }
        if (info.kind == DataTypeInfo::string) root_.fail("numbers in a string literal", at);
        if (kind == 7) {
            std::string_view bytes;
            while (values.next(f)) {
                if (f.number == 1) bytes = bytesOf(values, f);
            }
            return bytesElements(info, bytes, count, at);
        }
        const ProtoReader::WireType wire = kind == 1   ? ProtoReader::fixed32
                                           : kind == 6 ? ProtoReader::fixed64
                                                       : ProtoReader::varint;
        std::vector<std::uint64_t> raw;
        while (values.next(f)) {
            if (f.number != 1) continue;
            const std::size_t n = values.packedCount(f, wire);
            if (n > count - std::min<std::uint64_t>(raw.size(), count)) {
                wrongCount(raw.size() + n);
            }
            grow(n * 48);
            values.scalars(f, wire, raw);
        }
        if (raw.size() != count) wrongCount(raw.size());
        out.reserve(raw.size());
        for (std::uint64_t v : raw) {
            switch (kind) {
                case 1: {
                    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(v));
                    out.push_back(floatElement(info, x, at));
                    break;
                }
                case 6:
                    out.push_back(floatElement(info, std::bit_cast<double>(v), at));
                    break;
                case 2:
                    out.push_back(intElement(
                        info, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)), at));
                    break;
                case 3:
                    out.push_back(intElement(info, v != 0, at));
                    break;
                default:  // 5: 64-bit integers
                    if (info.kind == DataTypeInfo::integer && !info.isSigned && info.bits == 64) {
                        out.push_back(numberText(v));
                    } else {
                        out.push_back(intElement(info, static_cast<std::int64_t>(v), at));
                    }
                    break;
            }
        }
        return out;
    }

    // A reader over a message kept as a view into the file.
    ProtoReader immediateReader(std::string_view immediate, std::size_t at) {
        Field whole;
        whole.wireType = ProtoReader::lengthDelimited;
        whole.bytes = immediate;
        whole.offset = at;
        return root_.nested(whole);
    }

    std::string floatElement(const DataTypeInfo& info, double v, std::size_t at) {
        if (info.kind == DataTypeInfo::floating) {
            if (info.bits == 64) return hexFloat(v);
            return hexFloat(static_cast<float>(v));
        }
        if (info.kind == DataTypeInfo::boolean) {
            if (v != 0 && v != 1) root_.fail("a bool of value " + hexFloat(v), at);
            return v != 0 ? "true" : "false";
        }
        if (!(v == std::floor(v)) || std::fabs(v) > 9.2e18) {
            root_.fail("an integer literal holding " + hexFloat(v), at);
        }
        return intElement(info, static_cast<std::int64_t>(v), at);
    }

    std::string intElement(const DataTypeInfo& info, std::int64_t v, std::size_t at) {
        switch (info.kind) {
            case DataTypeInfo::floating:
                return info.bits == 64 ? hexFloat(static_cast<double>(v))
                                       : hexFloat(static_cast<float>(v));
            case DataTypeInfo::boolean:
                if (v != 0 && v != 1) root_.fail("a bool of value " + std::to_string(v), at);
                return v ? "true" : "false";
            default:
                break;
        }
        if (info.bits < 64) {
            const std::int64_t lowest = info.isSigned ? -(std::int64_t{1} << (info.bits - 1)) : 0;
            const std::int64_t highest = info.isSigned ? (std::int64_t{1} << (info.bits - 1)) - 1
                                                       : (std::int64_t{1} << info.bits) - 1;
            if (v < lowest || v > highest) {
                root_.fail("the value " + std::to_string(v) + " does not fit " + info.word, at);
            }
        } else if (!info.isSigned && v < 0) {
            root_.fail("the value " + std::to_string(v) + " does not fit " + info.word, at);
        }
        return numberText(v);
    }

    // Elements stored as bytes: little-endian, sub-byte types packed from the lowest bit.
    std::vector<std::string> bytesElements(const DataTypeInfo& info, std::string_view bytes,
                                           std::uint64_t count, std::size_t at) {
        const auto bits = static_cast<std::uint64_t>(info.bits);
        std::uint64_t need = 0;
        if (__builtin_mul_overflow(count, bits, &need)) root_.fail("a literal too large", at);
        need = (need + 7) / 8;
        if (bytes.size() != need) {
            root_.fail("a literal of " + std::to_string(count) + " " + info.word + " elements in " +
                           std::to_string(bytes.size()) + " bytes",
                       at);
        }
        grow(count * 48);
        std::vector<std::string> out;
        out.reserve(count);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::uint64_t k = 0; k < count; ++k) {
            std::uint64_t raw = 0;
            if (bits % 8 == 0) {
                for (std::uint64_t b = 0; b < bits / 8; ++b) {
                    raw |= static_cast<std::uint64_t>(p[k * bits / 8 + b]) << (8 * b);
                }
            } else {
                for (std::uint64_t b = 0; b < bits; ++b) {
                    const std::uint64_t bit = k * bits + b;
                    raw |= static_cast<std::uint64_t>((p[bit / 8] >> (bit % 8)) & 1) << b;
                }
            }
            if (info.kind == DataTypeInfo::floating) {
                double v = 0;
                if (info.number == 10) {
                    v = platform::accel::halfToFloat(static_cast<std::uint16_t>(raw));
                } else if (info.number == 13) {
                    v = std::bit_cast<float>(static_cast<std::uint32_t>(raw << 16));
                } else if (bits == 32) {
                    v = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
                } else {
                    v = std::bit_cast<double>(raw);
                }
                out.push_back(floatElement(info, v, at));
            } else if (info.kind == DataTypeInfo::boolean) {
                out.push_back(intElement(info, static_cast<std::int64_t>(raw), at));
            } else if (!info.isSigned && bits == 64) {
                out.push_back(numberText(raw));
            } else {
                std::int64_t v = static_cast<std::int64_t>(raw);
                if (info.isSigned && bits < 64 && (raw >> (bits - 1)) & 1) {
                    v = static_cast<std::int64_t>(raw | (~std::uint64_t{0} << bits));
                }
                out.push_back(intElement(info, v, at));
            }
        }
        return out;
    }

    // A value as a literal of the program text.
    std::string valueText(const Value& v) {
        if (v.kind == Value::Kind::none) root_.fail("a value without content", v.at);
        if (v.kind == Value::Kind::blob) {
            if (v.type.kind != ValueType::Kind::tensor)
                root_.fail("a blob that is no tensor", v.at);
            const std::string type = tensorTypeText(v.type.tensor, v.at);
            for (const auto& d : v.type.tensor.dims) {
                if (!d) root_.fail("a blob of unknown shape", v.at);
            }
            if (dataType(v.type.tensor.dataType).kind == DataTypeInfo::string) {
                root_.fail("a blob of strings", v.at);
            }
            auto& offsets = blobs_[std::string(v.fileName)];
            grow(v.fileName.size() + 64);
            offsets.push_back(v.offset);
            // A blob's type is always written in full, whatever the rank.
            const std::string fullType =
                v.type.tensor.dims.empty()
                    ? "tensor<" + std::string(dataType(v.type.tensor.dataType).word) + ", []>"
                    : type;
            return fullType + "(BLOBFILE(path = " + scalarText("string", quoted(v.fileName)) +
                   ", offset = " + scalarText("uint64", numberText(v.offset)) + "))";
        }
        if (v.type.kind == ValueType::Kind::dictionary) return dictionaryText(v);
        if (v.type.kind != ValueType::Kind::tensor) root_.fail("a literal that is no tensor", v.at);
        const TensorType& t = v.type.tensor;
        const std::string type = tensorTypeText(t, v.at);
        std::vector<std::string> items = elements(t, v.immediate, v.at);
        std::string s = type + "(";
        if (t.dims.empty()) {
            s += items.at(0);
        } else {
            s += "[";
            for (std::size_t k = 0; k < items.size(); ++k) {
                if (k) s += ", ";
                s += items[k];
            }
            s += "]";
        }
        return s + ")";
    }

    // dict<K, V>({{k, v}, ...}): keys and values are scalars.
    std::string dictionaryText(const Value& v) {
        const ValueType& key = v.type.parts.at(0);
        const ValueType& value = v.type.parts.at(1);
        if (key.kind != ValueType::Kind::tensor || value.kind != ValueType::Kind::tensor ||
            v.kind != Value::Kind::immediate) {
            root_.fail("a dictionary of other than scalars", v.at);
        }
        std::string s = typeText(v.type, v.at) + "({";
        ProtoReader im = immediateReader(v.immediate, v.at);
        Field f;
        std::optional<Field> dict;
        while (im.next(f)) {
            if (f.number >= 1 && f.number <= 4)
                dict = f.number == 4 ? std::optional(f) : std::nullopt;
        }
        if (!dict) root_.fail("a dictionary without entries", v.at);
        ProtoReader d = im.nested(*dict);
        bool first = true;
        while (d.next(f)) {
            if (f.number != 1) continue;
            ProtoReader pair = d.nested(f);
            Field g;
            std::string k, w;
            while (pair.next(g)) {
                if (g.number != 1 && g.number != 2) continue;
                const Value item = readValue(pair.nested(g), g.offset);
                if (item.kind != Value::Kind::immediate ||
                    item.type.kind != ValueType::Kind::tensor || !item.type.tensor.dims.empty()) {
                    root_.fail("a dictionary entry that is not a scalar", g.offset);
                }
                (g.number == 1 ? k : w) =
                    elements(item.type.tensor, item.immediate, g.offset).at(0);
            }
            s += std::string(first ? "" : ", ") + "{" + k + ", " + w + "}";
            first = false;
        }
        return s + "})";
    }

    void printProgram() {
        ProtoReader r = programBytes_;
        Field f;
        std::int64_t version = 0;
        std::vector<std::pair<std::string_view, Field>> functions;
        std::vector<std::pair<std::string_view, Field>> attributes;
        while (r.next(f)) {
            if (f.number == 1) {
                r.expect(f, ProtoReader::varint);
                version = static_cast<std::int64_t>(f.value);
            } else if (f.number == 2) {
                grow(64);
                functions.push_back(entry(r.nested(f)));
            } else if (f.number == 4) {
                grow(64);
                attributes.push_back(entry(r.nested(f)));
            }
        }
        if (version != 1) refuse("the program has version " + std::to_string(version) + ", not 1");
        lastWins(functions);
        lastWins(attributes);
        if (functions.empty()) refuse("the program has no function");

        put(legacy_ ? "program(1.0)\n" : "program(1.3)\n");
        if (!attributes.empty()) {
            put("[");
            bool first = true;
            for (const auto& [key, field] : attributes) {
                checkName(key, "a program attribute", field.offset);
                put(std::string(first ? "" : ", ") + std::string(key) + " = " +
                    valueText(readValue(root_.nested(field), field.offset)));
                first = false;
            }
            put("]\n");
        }
        put("{\n");
        for (const auto& [name, field] : functions) printFunction(name, field);
        put("}\n");
    }

    void printFunction(std::string_view name, const Field& field) {
        checkName(name, "function", field.offset);
        ProtoReader r = root_.nested(field);
        Field f;
        std::vector<NamedType> inputs;
        std::string_view opset;
        std::vector<std::pair<std::string_view, Field>> blocks;
        while (r.next(f)) {
            if (f.number == 1) {
                grow(sizeof(NamedType));
                inputs.push_back(readNamedType(r.nested(f)));
            } else if (f.number == 2) {
                opset = bytesOf(r, f);
            } else if (f.number == 3) {
                grow(64);
                blocks.push_back(entry(r.nested(f)));
            }
        }
        const auto number = opsetNumber(opset);
        if (!number) {
            refuse("function " + std::string(name) + " uses the operation set '" +
                   std::string(opset.substr(0, 64)) + "', which this compiler does not know");
        }
        lastWins(blocks);
        const Field* block = nullptr;
        for (const auto& [key, b] : blocks) {
            if (key == opset) block = &b;
        }
        if (!block) {
            refuse("function " + std::string(name) + " has no block for its operation set " +
                   std::string(opset));
        }
        functionNames_.push_back(std::string(name));
        put("    func " + std::string(name) + "<ios" + std::to_string(*number) + ">(");
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            checkName(inputs[k].name, "input", field.offset);
            if (inputs[k].type.kind != ValueType::Kind::tensor &&
                inputs[k].type.kind != ValueType::Kind::state) {
                refuse("input " + std::string(inputs[k].name) + " of function " +
                       std::string(name) + " is neither a tensor nor a state");
            }
            put(std::string(k ? ", " : "") + typeText(inputs[k].type, field.offset) + " " +
                std::string(inputs[k].name));
        }
        put(") {\n");
        printBlock(*block, *number);
    }

    void printBlock(const Field& field, int opset) {
        ProtoReader r = root_.nested(field);
        Field f;
        std::vector<std::string_view> outputs;
        std::vector<Field> operations;
        while (r.next(f)) {
            if (f.number == 1) {
                refuse("a function's block has inputs, which only nested blocks take");
            } else if (f.number == 2) {
                grow(sizeof(std::string_view));
                outputs.push_back(bytesOf(r, f));
            } else if (f.number == 3) {
                r.expect(f, ProtoReader::lengthDelimited);
                grow(sizeof(Field));
                operations.push_back(f);
            }
        }
        for (const Field& op : operations) printOperation(op, opset);
        put("        } -> (");
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            checkName(outputs[k], "output", field.offset);
            put(std::string(k ? ", " : "") + std::string(outputs[k]));
        }
        put(");\n");
    }

    void printOperation(const Field& field, int opset) {
        ProtoReader r = root_.nested(field);
        Field f;
        std::string_view type;
        std::vector<std::pair<std::string_view, Field>> inputs;
        std::vector<std::pair<std::string_view, Field>> attributes;
        std::vector<NamedType> outputs;
        while (r.next(f)) {
            switch (f.number) {
                case 1:
                    type = bytesOf(r, f);
                    break;
                case 2:
                    grow(64);
                    inputs.push_back(entry(r.nested(f)));
                    break;
                case 3:
                    grow(sizeof(NamedType));
                    outputs.push_back(readNamedType(r.nested(f)));
                    break;
                case 4:
                    refuse("operation " + std::string(type.substr(0, 64)) +
                           " holds nested blocks, which this runtime does not run");
                case 5:
                    grow(64);
                    attributes.push_back(entry(r.nested(f)));
                    break;
                default:
                    break;
            }
        }
        checkName(type, "operation", field.offset);
        lastWins(inputs);
        lastWins(attributes);
        std::string line = "            ";
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            checkName(outputs[k].name, "result", field.offset);
            if (outputs[k].type.kind != ValueType::Kind::tensor) {
                (void)typeText(outputs[k].type, field.offset);
            }
            line += (k ? ", " : "") + typeText(outputs[k].type, field.offset) + " " +
                    std::string(outputs[k].name);
        }
        if (!outputs.empty()) line += " = ";
        line += std::string(type) + "(";
        bool first = true;
        for (const auto& [key, arg] : inputs) {
            checkName(key, "argument", arg.offset);
            line += std::string(first ? "" : ", ") + std::string(key) + " = " + argumentText(arg);
            first = false;
        }
        line += ")";
        if (!attributes.empty()) {
            line += "[";
            first = true;
            for (const auto& [key, value] : attributes) {
                checkName(key, "attribute", value.offset);
                line += std::string(first ? "" : ", ") + std::string(key) + " = " +
                        valueText(readValue(root_.nested(value), value.offset));
                first = false;
            }
            line += "]";
        }
        put(line + ";\n");
        if (type != "const") {
            ++histogram_["Ios" + std::to_string(opset) + "." + std::string(type)];
        }
        for (const auto& o : outputs) {
            if (o.type.kind == ValueType::Kind::tensor &&
                dataType(o.type.tensor.dataType).kind == DataTypeInfo::floating) {
                precisions_.insert(o.type.tensor.dataType);
            }
        }
    }

    // An argument: one binding as it is, several as a tuple.
    std::string argumentText(const Field& field) {
        ProtoReader r = root_.nested(field);
        Field f;
        std::vector<std::string> bindings;
        while (r.next(f)) {
            if (f.number != 1) continue;
            ProtoReader b = r.nested(f);
            Field g;
            std::optional<std::string> binding;
            while (b.next(g)) {
                if (g.number == 1) {
                    const std::string_view name = bytesOf(b, g);
                    checkName(name, "a value", g.offset);
                    binding = std::string(name);
                } else if (g.number == 2) {
                    binding = valueText(readValue(b.nested(g), g.offset));
                }
            }
            if (!binding) root_.fail("an argument binding to nothing", f.offset);
            grow(binding->size() + sizeof(std::string));
            bindings.push_back(std::move(*binding));
        }
        if (bindings.empty()) root_.fail("an argument without a value", field.offset);
        if (bindings.size() == 1) return bindings[0];
        std::string s = "(";
        for (std::size_t k = 0; k < bindings.size(); ++k) s += (k ? ", " : "") + bindings[k];
        return s + ")";
    }

    // ---- metadata.json ----

    static const char* arrayTypeName(std::uint64_t type) {
        switch (type) {
            case 65568:
                return "Float32";
            case 65600:
                return "Double";
            case 131104:
                return "Int32";
            case 65552:
                return "Float16";
            case 131080:
                return "Int8";
            default:
                return nullptr;
        }
    }

    static std::string shapeText(const std::vector<std::int64_t>& shape, const char* separator) {
        std::string s;
        for (std::size_t k = 0; k < shape.size(); ++k) {
            s += (k ? separator : "") + std::to_string(shape[k]);
        }
        return s;
    }

    nlohmann::json featureEntry(const Feature& f, const char* role) {
        const std::string name(f.name);
        if (f.kind == Feature::Kind::other) {
            refuse(std::string(role) + " " + name + " is " + f.otherKind +
                   " feature; only multi-arrays and states are supported");
        }
        if (f.kind == Feature::Kind::none) refuse(std::string(role) + " " + name + " has no type");
        const char* type = arrayTypeName(f.array.dataType);
        if (!type) {
            refuse(std::string(role) + " " + name + " has the array data type " +
                   std::to_string(f.array.dataType) + ", which this runtime does not take");
        }
        const char* kind = f.kind == Feature::Kind::state ? "State" : "MultiArray";
        nlohmann::json e = {
            {"name", name},
            {"type", kind},
            {"dataType", type},
            {"shape", "[" + shapeText(f.array.shape, ", ") + "]"},
            {"formattedType",
             std::string(kind) + " (" + type +
                 (f.array.shape.empty() ? "" : " " + shapeText(f.array.shape, " \u00d7 ")) + ")"},
            {"shortDescription", std::string(f.shortDescription)},
            {"isOptional", f.optional ? "1" : "0"},
            {"hasShapeFlexibility", f.array.flexible ? "1" : "0"},
        };
        if (!f.array.enumeratedShapes.empty()) {
            std::string s = "[";
            for (std::size_t k = 0; k < f.array.enumeratedShapes.size(); ++k) {
                s += (k ? ", [" : "[") + shapeText(f.array.enumeratedShapes[k], ", ") + "]";
            }
            e["enumeratedShapes"] = s + "]";
        } else if (!f.array.ranges.empty()) {
            if (!f.array.shape.empty() && f.array.ranges.size() != f.array.shape.size()) {
                refuse(std::string(role) + " " + name + " has " +
                       std::to_string(f.array.ranges.size()) + " size ranges for " +
                       std::to_string(f.array.shape.size()) + " dimensions");
            }
            std::string s = "[";
            for (std::size_t k = 0; k < f.array.ranges.size(); ++k) {
                const auto [lo, hi] = f.array.ranges[k];
                if (lo > static_cast<std::uint64_t>(INT64_MAX)) {
                    refuse(std::string(role) + " " + name + " has a size range starting at " +
                           std::to_string(lo));
                }
                s += std::string(k ? ", " : "") + "[" + std::to_string(lo) + ", " +
                     std::to_string(hi < 0 ? -1 : hi) + "]";
            }
            e["shapeRange"] = s + "]";
        }
        return e;
    }

    void writeMetadata() {
        nlohmann::json inputs = nlohmann::json::array();
        nlohmann::json outputs = nlohmann::json::array();
        nlohmann::json states = nlohmann::json::array();
        std::set<std::string> seen;
        const auto add = [&](nlohmann::json& list, const std::vector<Feature>& features,
                             const char* role) {
            for (const auto& f : features) {
                if (seen.insert(std::string(role) + "/" + std::string(f.name)).second) {
                    list.push_back(featureEntry(f, role));
                }
            }
        };
        add(inputs, description_.inputs, "input");
        add(outputs, description_.outputs, "output");
        add(states, description_.states, "state");
        // Of several functions, the default's features first; a name the default already
        // describes keeps that description.
        std::vector<const FunctionDescription*> functions;
        for (const auto& fn : description_.functions) {
            if (fn.name == description_.defaultFunction)
                functions.insert(functions.begin(), &fn);
            else
                functions.push_back(&fn);
        }
        for (const FunctionDescription* fn : functions) {
            add(inputs, fn->inputs, "input");
            add(outputs, fn->outputs, "output");
            add(states, fn->states, "state");
        }
        nlohmann::json user = nlohmann::json::object();
        for (const auto& [key, value] : description_.userDefined) {
            user[std::string(key)] = std::string(value);
        }
        nlohmann::json histogram = nlohmann::json::object();
        for (const auto& [key, count] : histogram_) histogram[key] = count;
        const bool half = precisions_.count(10) > 0;
        const bool full = precisions_.size() > (half ? 1u : 0u);
        nlohmann::json meta = {
            {"metadataOutputVersion", "3.0"},
            {"specificationVersion", specification_},
            {"isUpdatable", "0"},
            {"modelType", {{"name", "MLModelType_mlProgram"}}},
            {"inputSchema", inputs},
            {"outputSchema", outputs},
            {"stateSchema", states},
            {"modelParameters", nlohmann::json::array()},
            {"mlProgramOperationTypeHistogram", histogram},
            {"computePrecision", half && full ? "Mixed (Float16, Float32)"
                                 : half       ? "Float16"
                                              : "Float32"},
            {"userDefinedMetadata", user},
            {"generatedClassName", modelName_},
            {"method", "predict"},
        };
        const std::pair<const char*, std::string_view> texts[] = {
            {"author", description_.author},
            {"shortDescription", description_.shortDescription},
            {"version", description_.version},
            {"license", description_.license},
        };
        for (const auto& [key, value] : texts) {
            if (!value.empty()) meta[key] = std::string(value);
        }
        if (!description_.defaultFunction.empty()) {
            const std::string name(description_.defaultFunction);
            if (std::find(functionNames_.begin(), functionNames_.end(), name) ==
                functionNames_.end()) {
                refuse("the default function " + name + " is not in the program");
            }
            meta["defaultFunctionName"] = name;
        }
        try {
            metadata_ = nlohmann::json::array({meta}).dump(4);
        } catch (const nlohmann::json::exception& e) {
            // Texts that are not UTF-8 cannot be written as JSON.
            refuse("the model's description cannot be written as metadata: " +
                   std::string(e.what()));
        }
        budget_.charge(metadata_.size());
    }

    ProtoReader root_;
    Budget& budget_;
    std::string modelName_;
    std::int32_t specification_ = 0;
    bool updatable_ = false;
    bool legacy_ = false;
    ProtoReader programBytes_{std::string_view(), ""};
    Description description_;
    std::string text_;
    std::string metadata_;
    std::map<std::string, std::vector<std::uint64_t>> blobs_;
    std::map<std::string, int> histogram_;
    std::set<std::uint64_t> precisions_;
    std::vector<std::string> functionNames_;
};

// A blob file named in the program, relative to the compiled folder.
fs::path blobPath(const std::string& fileName) {
    static const std::string prefix = "@model_path/";
    if (fileName.rfind(prefix, 0) != 0) {
        refuse("the program reads weights from " + fileName + ", outside the model");
    }
    const fs::path relative = fs::path(fileName.substr(prefix.size())).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." ||
        !relative.has_filename()) {
        refuse("the program reads weights from " + fileName + ", outside the model");
    }
    return relative;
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
    const std::string shownPackage = package.filename().empty()
                                         ? package.parent_path().filename().string()
                                         : package.filename().string();
    try {
        Budget budget(memoryBudget);
        const Manifest manifest = readManifest(package, budget);
        const fs::path data = package / "Data";
        const fs::path rootFile = inside(data, manifest.rootPath, "root model");
        const std::string rootShown = "Data/" + manifest.rootPath;
        const std::string model = readSmall(rootFile, rootShown, budget);

        const std::string stem = stemOf(package);
        Compiler compiler(model, rootShown, budget, stem);
        compiler.run();

        // Blob files: beside the root model (where "@model_path" points), else in the weights
        // item; each once, checked to hold every blob record the program names.
        ScratchFolder scratch(stem);
        const fs::path modelFolder = rootFile.parent_path();
        std::set<fs::path> copied;
        for (const auto& [fileName, offsets] : compiler.blobFiles()) {
            const fs::path relative = blobPath(fileName);
            if (!copied.insert(relative).second) continue;
            fs::path source = modelFolder / relative;
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(source, ec)) && manifest.weightsPath) {
                source = inside(data, *manifest.weightsPath, "weights") / relative.filename();
            }
            if (!fs::exists(fs::symlink_status(source, ec))) {
                refuse("the program reads weights from " + fileName + ", which the package lacks");
            }
            platform::files::RegularFile file = openRegular(source, fileName);
            for (const std::uint64_t offset : offsets) {
                if (offset > file.size() || file.size() - offset < 64) {
                    refuse("the program reads a blob at offset " + std::to_string(offset) + " of " +
                           fileName + ", which holds " + std::to_string(file.size()) + " bytes");
                }
            }
            fs::create_directories((scratch.path() / relative).parent_path());
            copyFile(file, scratch.path() / relative, fileName);
        }
        const auto save = [&](const char* name, std::string_view bytes) {
            NewFile out(scratch.path() / name);
            out.write(bytes);
            out.close();
        };
        save("model.mil", compiler.programText());
        save("metadata.json", compiler.metadata());
        save("coremldata.bin", "compiled from " + shownPackage + " by platform::ml\n");
        return scratch.release();
    } catch (const MLError& e) {
        if (e.kind() == MLError::Kind::compilationFailed) {
            throw MLError::compilationFailed("cannot compile " + shownPackage + ": " + e.what());
        }
        throw;
    } catch (const std::bad_alloc&) {
        throw MLError::compilationFailed("cannot compile " + shownPackage + ": out of memory");
    } catch (const std::exception& e) {
        throw MLError::compilationFailed("cannot compile " + shownPackage + ": " + e.what());
    }
}

}  // namespace platform::ml::detail
