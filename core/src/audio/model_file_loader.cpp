#include "audio/model_file_loader.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "models/file_io.hpp"

namespace quorvale::core::detail {

namespace {

constexpr std::uint64_t kFtypeOffset = 11 * sizeof(std::int32_t);
constexpr std::uint64_t kTypeInRecord = 2 * sizeof(std::int32_t);

// Reads exactly n bytes at offset; false when the file ends first or cannot be read.
bool readAt(int fd, std::uint64_t offset, char* out, std::size_t n) {
    int error = 0;
    return readFullyAt(fd, offset, out, n, error) == n;
}

}  // namespace

ModelFileLoader::ModelFileLoader(int fd, const WhisperModelLayout& layout) : fd_(fd) {
    loader_.context = this;
    loader_.read = &ModelFileLoader::read;
    loader_.eof = &ModelFileLoader::eof;
    loader_.close = &ModelFileLoader::close;

    const std::uint64_t alignment = ggml_backend_buft_get_alignment(ggml_backend_cpu_buffer_type());
    const auto allocated = [alignment](std::uint64_t bytes) {
        return (bytes + alignment - 1) / alignment * alignment;
    };
    if (layout.header.ftype % GGML_QNT_VERSION_FACTOR != GGML_FTYPE_ALL_F32) {
        add(Segment::Kind::Copy, layout.fileSize, 0);
        for (const TensorPlacement& t : layout.tensors) weightBytes_ += allocated(t.dataBytes);
        return;
    }
    add(Segment::Kind::Copy, kFtypeOffset, 0);
    add(Segment::Kind::Word, sizeof(std::int32_t), 0, GGML_FTYPE_MOSTLY_F16);
    add(Segment::Kind::Copy, layout.tensorsOffset - kFtypeOffset - sizeof(std::int32_t),
        kFtypeOffset + sizeof(std::int32_t));
    for (const TensorPlacement& t : layout.tensors) {
        // What an f16 model of this header stores in f16: the matrices and the convolutions.
        if (!t.weight) {
            add(Segment::Kind::Copy, t.dataOffset + t.dataBytes - t.offset, t.offset);
            weightBytes_ += allocated(t.dataBytes);
            continue;
        }
        add(Segment::Kind::Copy, kTypeInRecord, t.offset);
        add(Segment::Kind::Word, sizeof(std::int32_t), 0, GGML_TYPE_F16);
        const std::uint64_t afterType = t.offset + kTypeInRecord + sizeof(std::int32_t);
        add(Segment::Kind::Copy, t.dataOffset - afterType, afterType);
        add(Segment::Kind::Halve, t.dataBytes / 2, t.dataOffset);
        weightBytes_ += allocated(t.dataBytes / 2);
    }
}

void ModelFileLoader::add(Segment::Kind kind, std::uint64_t length, std::uint64_t source,
                          std::int32_t word) {
    if (length == 0) return;
    segments_.push_back({kind, size_, length, source, word});
    size_ += length;
}

bool ModelFileLoader::fill(const Segment& segment, std::uint64_t from, char* out,
                           std::size_t n) const {
    switch (segment.kind) {
        case Segment::Kind::Copy:
            return readAt(fd_, segment.source + from, out, n);
        case Segment::Kind::Word:
            std::memcpy(out, reinterpret_cast<const char*>(&segment.word) + from, n);
            return true;
        case Segment::Kind::Halve:
            break;
    }
    // Whole values from the file, converted a block at a time; a read may start or end in the
    // middle of a value.
    constexpr std::size_t kBlock = 16384;
    std::array<float, kBlock> wide;
    std::array<ggml_fp16_t, kBlock> half;
    std::uint64_t value = from / 2;
    std::size_t skip = static_cast<std::size_t>(from % 2);
    while (n > 0) {
        const std::size_t count = std::min<std::uint64_t>(kBlock, (skip + n + 1) / 2);
        if (!readAt(fd_, segment.source + value * sizeof(float),
                    reinterpret_cast<char*>(wide.data()), count * sizeof(float))) {
            return false;
        }
        ggml_fp32_to_fp16_row(wide.data(), half.data(), static_cast<std::int64_t>(count));
        const std::size_t take = std::min(n, count * sizeof(ggml_fp16_t) - skip);
        std::memcpy(out, reinterpret_cast<const char*>(half.data()) + skip, take);
        out += take;
        n -= take;
        value += count;
        skip = 0;
    }
    return true;
}

std::size_t ModelFileLoader::read(void* context, void* output, std::size_t size) {
    auto* self = static_cast<ModelFileLoader*>(context);
    auto* out = static_cast<char*>(output);
    std::size_t got = 0;
    // Reads come in order: the search goes on from where the last one ended.
    while (got < size && self->offset_ < self->size_) {
        while (self->segments_[self->segment_].at + self->segments_[self->segment_].length <=
               self->offset_) {
            ++self->segment_;
        }
        const Segment& segment = self->segments_[self->segment_];
        const std::uint64_t from = self->offset_ - segment.at;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - got, segment.length - from));
        if (!self->fill(segment, from, out + got, n)) break;
        got += n;
        self->offset_ += n;
    }
    if (got < size) {
        // whisper.cpp does not look at the count: what it could not read is zeros, not
        // whatever its buffer held.
        std::memset(out + got, 0, size - got);
        self->eof_ = true;
    }
    return got;
}

bool ModelFileLoader::eof(void* context) { return static_cast<ModelFileLoader*>(context)->eof_; }

// The descriptor belongs to the caller.
void ModelFileLoader::close(void*) {}

}  // namespace quorvale::core::detail
