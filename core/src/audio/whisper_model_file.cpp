#include "quorvale/core/audio/whisper_model_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>
#include <whisper.h>

#include "audio/whisper_model_layout.hpp"
#include "audio/whisper_tensor_set.hpp"
#include "models/file_io.hpp"
#include "quorvale/core/error.hpp"

namespace quorvale::core {

namespace {

using detail::ExpectedTensor;

constexpr std::uint64_t kHeaderBytes = 12 * sizeof(std::int32_t);

// The vocabulary sizes whisper.cpp derives its special tokens from: 51864 for English-only
// models, one more for multilingual ones, plus one per language beyond the first 99. Fewer
// tokens put the special ones past the logits, more languages than whisper.cpp names crash its
// tokenizer.
constexpr std::int32_t kEnglishVocab = 51864;
std::int32_t maxVocab() { return 51766 + whisper_lang_max_id() + 1; }

// 30 s of audio is 3000 mel frames, halved by the second convolution.
constexpr std::int32_t kMaxAudioCtx =
    WHISPER_CHUNK_SIZE * WHISPER_SAMPLE_RATE / WHISPER_HOP_LENGTH / 2;
// Every Whisper model's text context is 448 positions. whisper.cpp reserves n_vocab logits per
// position for each state; at least 16 leave room for the start-of-transcript tokens, a prompt
// and the first tokens of text.
constexpr std::int32_t kMinTextCtx = 16;
constexpr std::int32_t kMaxTextCtx = 448;
// Far beyond any Whisper model (1280 wide, 32 layers, 128 mel bands), and small enough that no
// product of them overflows whisper.cpp's 32-bit arithmetic.
constexpr std::int32_t kMaxState = 16384;
constexpr std::int32_t kMaxLayers = 128;
constexpr std::int32_t kMaxMels = 512;
// Frequency bins of one 400-sample FFT frame, from bin 0 to the Nyquist bin.
constexpr std::int32_t kFftBins = WHISPER_N_FFT / 2 + 1;

// Tensor names longer than this cannot be one whisper.cpp knows; it bounds what is read.
constexpr std::int32_t kMaxNameBytes = 256;

using Kind = CoreError::Kind;

// A file that starts as a ggml model, refused for what follows the magic.
[[noreturn]] void refuse(std::string message) {
    throw WhisperModelFileError(Kind::ModelLoadFailed, std::move(message), true);
}

// Anything that is not a ggml model at all.
[[noreturn]] void refuseNonModel(std::string message) {
    throw WhisperModelFileError(Kind::ModelLoadFailed, std::move(message), false);
}

[[noreturn]] void failToRead(int error, bool ggmlFile) {
    throw WhisperModelFileError(
        Kind::IoError, fmt::format("Failed to read the model file: {}", detail::osError(error)),
        ggmlFile);
}

// Bytes from the file shown in a message: printable ASCII as is, everything else escaped.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

// ggml's name for a type id from the file, guarded: ggml indexes its type table unchecked, and
// ids it has retired have no name.
std::optional<std::string_view> typeName(std::int32_t type) {
    if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
    const auto t = static_cast<ggml_type>(type);
    const char* name = ggml_type_name(t);
    if (ggml_blck_size(t) <= 0 || name == nullptr) return std::nullopt;
    return std::string_view(name);
}

std::string typeText(std::int32_t type) {
    const auto name = typeName(type);
    return name ? std::string(*name) : fmt::format("{} (unknown to ggml)", type);
}

// The weight types whisper.cpp's tools write: the converters' f32 and f16, and what its
// quantizer makes. (This whisper.cpp's encoder aborts on the f32 convolution weights of an
// all-f32 model: the processor hands it such a model as f16.)
constexpr ggml_ftype kSupportedFtypes[] = {
    GGML_FTYPE_ALL_F32,     GGML_FTYPE_MOSTLY_F16,  GGML_FTYPE_MOSTLY_Q4_0, GGML_FTYPE_MOSTLY_Q4_1,
    GGML_FTYPE_MOSTLY_Q5_0, GGML_FTYPE_MOSTLY_Q5_1, GGML_FTYPE_MOSTLY_Q8_0, GGML_FTYPE_MOSTLY_Q2_K,
    GGML_FTYPE_MOSTLY_Q3_K, GGML_FTYPE_MOSTLY_Q4_K, GGML_FTYPE_MOSTLY_Q5_K, GGML_FTYPE_MOSTLY_Q6_K,
};
// Types ggml maps but no tool of whisper.cpp writes: the loader would take them, untried.
constexpr ggml_ftype kOtherMappedFtypes[] = {
    GGML_FTYPE_MOSTLY_IQ2_XXS, GGML_FTYPE_MOSTLY_IQ2_XS, GGML_FTYPE_MOSTLY_IQ3_XXS,
    GGML_FTYPE_MOSTLY_IQ1_S,   GGML_FTYPE_MOSTLY_IQ4_NL, GGML_FTYPE_MOSTLY_IQ3_S,
    GGML_FTYPE_MOSTLY_IQ2_S,   GGML_FTYPE_MOSTLY_IQ4_XS, GGML_FTYPE_MOSTLY_IQ1_M,
    GGML_FTYPE_MOSTLY_BF16,    GGML_FTYPE_MOSTLY_MXFP4,  GGML_FTYPE_MOSTLY_NVFP4,
    GGML_FTYPE_MOSTLY_Q1_0,
};

template <std::size_t N>
bool listed(const ggml_ftype (&list)[N], std::int32_t value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The matrix type of a header's ftype. ggml_ftype_to_ggml_type aborts on any value it does not
// map, so it is called only with listed ones.
ggml_type weightType(std::int32_t stored) {
    const std::int32_t ftype = stored % GGML_QNT_VERSION_FACTOR;
    if (stored >= 0 && listed(kSupportedFtypes, ftype)) {
        return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));
    }
    if (stored >= 0 && listed(kOtherMappedFtypes, ftype)) {
        const ggml_type type = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));
        refuse(
            fmt::format("unsupported weight type {} ({}) in the header", stored, typeText(type)));
    }
    refuse(fmt::format("unknown weight type {} in the header", stored));
}

// Positioned, buffered reads of a file of known size. Large spans are skipped, never read.
class Reader {
  public:
    Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t offset() const { return offset_; }
    std::uint64_t remaining() const { return size_ - offset_; }
    // How much to read ahead when the buffer runs dry: much through the vocabulary, little
    // at tensor headers, which lie far apart.
    void setReadAhead(std::size_t bytes) { readAhead_ = bytes; }

    // The caller checked that `n` bytes remain.
    std::string_view take(std::size_t n) {
        fill(n);
        const std::string_view out(buffer_.data() + (offset_ - bufferStart_), n);
        offset_ += n;
        return out;
    }
    std::int32_t i32() {
        std::int32_t v;
        std::memcpy(&v, take(sizeof v).data(), sizeof v);
        return v;
    }
    void skip(std::uint64_t n) { offset_ += n; }
    void seek(std::uint64_t to) { offset_ = to; }

  private:
    void fill(std::size_t n) {
        if (offset_ >= bufferStart_ && offset_ + n <= bufferStart_ + bufferLength_) return;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, readAhead_), remaining()));
        if (buffer_.size() < want) buffer_.resize(want);
        // Only the first read, from byte 0, comes before the magic has been seen.
        const bool ggmlFile = offset_ > 0;
        int error = 0;
        const std::size_t got = detail::readFullyAt(fd_, offset_, buffer_.data(), want, error);
        if (error != 0) failToRead(error, ggmlFile);
        if (got < want) {
            throw WhisperModelFileError(Kind::ModelLoadFailed,
                                        "the file shrank while it was being checked", ggmlFile);
        }
        bufferStart_ = offset_;
        bufferLength_ = got;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    std::vector<char> buffer_;
    std::uint64_t bufferStart_ = 0;
    std::size_t bufferLength_ = 0;
    std::size_t readAhead_ = 65536;
};

void requireRange(std::string_view field, std::int32_t value, std::int32_t low, std::int32_t high) {
    if (value < low || value > high) {
        refuse(fmt::format("the header's {} is {}; whisper.cpp reads {} to {}", field, value, low,
                           high));
    }
}

void requireHeads(std::string_view field, std::int32_t heads, std::int32_t state) {
    if (heads < 1 || state % heads != 0) {
        refuse(fmt::format("the header's {} {} does not divide the state width {}", field, heads,
                           state));
    }
}

WhisperModelHeader readHeader(Reader& in, ggml_type& wtype) {
    if (in.remaining() < sizeof(std::uint32_t) ||
        static_cast<std::uint32_t>(in.i32()) != GGML_FILE_MAGIC) {
        refuseNonModel("the file is not a ggml model: it does not start with the ggml magic");
    }
    if (in.remaining() < kHeaderBytes - sizeof(std::uint32_t))
        refuse("the file ends inside the header");
    WhisperModelHeader h;
    for (std::int32_t* field :
         {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
          &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
        *field = in.i32();
    }

    wtype = weightType(h.ftype);
    requireRange("n_vocab", h.n_vocab, kEnglishVocab, maxVocab());
    requireRange("n_audio_state", h.n_audio_state, 1, kMaxState);
    // Cross-attention reads the encoder's output with the decoder's width.
    if (h.n_text_state != h.n_audio_state) {
        refuse(fmt::format("the header's n_text_state {} differs from n_audio_state {}",
                           h.n_text_state, h.n_audio_state));
    }
    requireHeads("n_audio_head", h.n_audio_head, h.n_audio_state);
    requireHeads("n_text_head", h.n_text_head, h.n_text_state);
    requireRange("n_audio_layer", h.n_audio_layer, 1, kMaxLayers);
    requireRange("n_text_layer", h.n_text_layer, 1, kMaxLayers);
    requireRange("n_audio_ctx", h.n_audio_ctx, 1, kMaxAudioCtx);
    requireRange("n_text_ctx", h.n_text_ctx, kMinTextCtx, kMaxTextCtx);
    requireRange("n_mels", h.n_mels, 1, kMaxMels);
    // Quantized matrices are stored as whole blocks per row; rows are n_state or 4 n_state.
    const std::int64_t block = ggml_blck_size(wtype);
    if (h.n_audio_state % block != 0) {
        refuse(
            fmt::format("the header's state width {} is not a whole number of {} blocks of "
                        "{} values",
                        h.n_audio_state, typeText(wtype), block));
    }
    return h;
}

void readMelFilters(Reader& in, detail::WhisperModelLayout& layout) {
    const WhisperModelHeader& h = layout.header;
    if (in.remaining() < 2 * sizeof(std::int32_t)) refuse("the file ends inside the mel filters");
    const std::int32_t bands = in.i32();
    const std::int32_t bins = in.i32();
    // The spectrogram has the filters' band count and the encoder the header's.
    if (bands != h.n_mels) {
        refuse(fmt::format("the mel filters have {} bands, the header says {}", bands, h.n_mels));
    }
    if (bins != kFftBins) {
        refuse(fmt::format("the mel filters have {} frequency bins; whisper.cpp reads {}", bins,
                           kFftBins));
    }
    const std::uint64_t bytes = std::uint64_t{sizeof(float)} * static_cast<std::uint64_t>(bands) *
                                static_cast<std::uint64_t>(bins);
    if (in.remaining() < bytes) refuse("the file ends inside the mel filters");
    layout.melFiltersOffset = in.offset();
    layout.melFiltersBytes = bytes;
    in.skip(bytes);
}

void readVocabulary(Reader& in, const WhisperModelHeader& h) {
    if (in.remaining() < sizeof(std::int32_t)) refuse("the file ends before the vocabulary");
    const std::int32_t count = in.i32();
    // whisper.cpp names the tokens the file leaves out itself; more than n_vocab would put
    // tokens past the logits.
    if (count < 1 || count > h.n_vocab) {
        refuse(fmt::format("the vocabulary holds {} tokens; whisper.cpp reads 1 to {}", count,
                           h.n_vocab));
    }
    bool blank = false;
    for (std::int32_t i = 0; i < count; ++i) {
        if (in.remaining() < sizeof(std::uint32_t)) {
            refuse(fmt::format("the file ends inside the vocabulary, at token {}", i));
        }
        std::uint32_t length;
        const std::string_view raw = in.take(sizeof length);
        std::memcpy(&length, raw.data(), sizeof length);
        if (in.remaining() < length) {
            refuse(fmt::format("the file ends inside the vocabulary, at token {} of {} bytes", i,
                               length));
        }
        if (length == 1) {
            blank = blank || in.take(1) == " ";
        } else {
            in.skip(length);
        }
    }
    // Blank suppression looks the " " token up unchecked.
    if (!blank) refuse("the vocabulary has no \" \" token");
}

std::string shapeText(const std::int64_t* ne, int dims) {
    std::string out = "[";
    for (int i = 0; i < dims; ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", ne[i]);
    return out + "]";
}

class TensorCheck {
  public:
    TensorCheck(Reader& in, std::vector<ExpectedTensor> expected,
                std::vector<detail::TensorPlacement>& placements)
        : in_(in),
          expected_(std::move(expected)),
          seen_(expected_.size(), false),
          placements_(placements) {
        for (std::size_t i = 0; i < expected_.size(); ++i) index_.emplace(expected_[i].name, i);
    }

    void run() {
        in_.setReadAhead(512);
        if (in_.remaining() == 0) refuse("the file ends before the first tensor");
        while (in_.remaining() > 0) record();
        for (std::size_t i = 0; i < expected_.size(); ++i) {
            if (seen_[i]) continue;
            const auto more = std::count(seen_.begin() + static_cast<long>(i), seen_.end(), false);
            refuse(more > 1 ? fmt::format("tensor {} is missing, and {} more", expected_[i].name,
                                          more - 1)
                            : fmt::format("tensor {} is missing", expected_[i].name));
        }
    }

  private:
    // One record: n_dims, name length, type, the sizes, the name, then the data.
    void record() {
        const std::uint64_t at = in_.offset();
        const std::uint64_t headerEnd = 3 * sizeof(std::int32_t);
        if (in_.remaining() < headerEnd) {
            refuse(fmt::format("the file ends inside the header of the tensor at byte {}", at));
        }
        const std::int32_t dims = in_.i32();
        const std::int32_t nameLength = in_.i32();
        const std::int32_t type = in_.i32();

        const std::optional<std::string> name = nameOf(dims, nameLength);
        const std::string label =
            name ? "tensor " + escaped(*name) : fmt::format("the tensor at byte {}", at);
        // whisper.cpp reads the sizes into an array of four.
        if (dims < 1 || dims > 4) refuse(fmt::format("{} has {} dimensions", label, dims));
        if (nameLength < 1 || nameLength > kMaxNameBytes) {
            refuse(fmt::format("the tensor at byte {} has a name of {} bytes", at, nameLength));
        }
        if (!name) {
            refuse(fmt::format("the file ends inside the header of the tensor at byte {}", at));
        }
        const auto found = index_.find(*name);
        if (found == index_.end()) {
            refuse(fmt::format("unknown tensor \"{}\" at byte {}", escaped(*name), at));
        }
        const ExpectedTensor& expected = expected_[found->second];
        if (seen_[found->second]) refuse(fmt::format("{} appears twice", label));
        seen_[found->second] = true;

        std::array<std::int64_t, 4> ne{1, 1, 1, 1};
        for (std::int32_t i = 0; i < dims; ++i) ne[static_cast<std::size_t>(i)] = in_.i32();
        if (ne != expected.ne) {
            refuse(fmt::format("{} has shape {}, expected {}", label, shapeText(ne.data(), dims),
                               shapeText(expected.ne.data(), expected.dims)));
        }
        // whisper.cpp compares only the data sizes of the two types; a different type of the
        // same size would be read as the wrong numbers, an unknown one indexes past ggml's table.
        if (type != expected.type) {
            refuse(fmt::format("{} has type {}, expected {}", label, typeText(type),
                               typeText(expected.type)));
        }
        in_.skip(static_cast<std::uint64_t>(nameLength));
        if (in_.remaining() < expected.bytes) refuse(fmt::format("the file ends inside {}", label));
        placements_.push_back(
            {at, in_.offset(), expected.bytes, expected.weight, *name, expected.type});
        in_.skip(expected.bytes);
    }

    // The record's name when it lies within the file; the offset is left just past the type
    // field. With a dimension count out of range the name's place is unknown: a known name at
    // the place of one to four sizes is taken as the one meant.
    std::optional<std::string> nameOf(std::int32_t dims, std::int32_t nameLength) {
        if (nameLength < 1 || nameLength > kMaxNameBytes) return std::nullopt;
        const bool sound = dims >= 1 && dims <= 4;
        for (std::int32_t k = sound ? dims : 1; k <= (sound ? dims : 4); ++k) {
            std::optional<std::string> name = nameAt(k, nameLength);
            if (name && (sound || index_.contains(*name))) return name;
        }
        return std::nullopt;
    }

    std::optional<std::string> nameAt(std::int32_t dims, std::int32_t nameLength) {
        const std::uint64_t afterType = in_.offset();
        const std::uint64_t sizes = 4 * static_cast<std::uint64_t>(dims);
        if (in_.remaining() < sizes + static_cast<std::uint64_t>(nameLength)) return std::nullopt;
        in_.skip(sizes);
        std::string name(in_.take(static_cast<std::size_t>(nameLength)));
        in_.seek(afterType);
        return name;
    }

    Reader& in_;
    std::vector<ExpectedTensor> expected_;
    std::vector<bool> seen_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<detail::TensorPlacement>& placements_;
};

}  // namespace

namespace detail {

WhisperModelLayout checkWhisperModelLayout(int fd, std::uint64_t size) {
    WhisperModelLayout layout;
    layout.fileSize = size;
    Reader in(fd, layout.fileSize);
    ggml_type wtype = GGML_TYPE_COUNT;
    layout.header = readHeader(in, wtype);
    readMelFilters(in, layout);
    readVocabulary(in, layout.header);
    layout.tensorsOffset = in.offset();
    TensorCheck(in, whisperTensorSet(layout.header, wtype), layout.tensors).run();
    return layout;
}

WhisperModelLayout checkWhisperModel(int fd, std::uint64_t size) {
    WhisperModelLayout layout = checkWhisperModelLayout(fd, size);
    checkWhisperModelValues(fd, layout);
    return layout;
}

}  // namespace detail

WhisperModelHeader check_whisper_model_file(int fd) {
    // Whoever opened the descriptor may not have looked at what it is.
    struct stat info {};
    if (::fstat(fd, &info) != 0) failToRead(errno, false);
    if (!S_ISREG(info.st_mode)) refuseNonModel("the model is not a regular file");
    return detail::checkWhisperModel(fd, static_cast<std::uint64_t>(info.st_size)).header;
}

WhisperModelHeader check_whisper_model_file(const std::string& path) {
    const platform::files::RegularFile file = [&] {
        try {
            return detail::openRegularFile(path);
        } catch (const std::system_error& e) {
            if (detail::isNotRegularFile(e)) refuseNonModel("the model is not a regular file");
            throw WhisperModelFileError(
                Kind::IoError,
                fmt::format("Failed to open the model file: {}", detail::osError(e.code().value())),
                false);
        }
    }();
    return detail::checkWhisperModel(file.descriptor(), file.size()).header;
}

}  // namespace quorvale::core
