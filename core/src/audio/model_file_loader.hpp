#pragma once
// whisper.cpp's model reader over an open file descriptor, so the file whisper.cpp loads is the
// very one that was checked: a file swapped in under the same name afterwards is not read.
//
// An all-f32 model is read as the f16 model the converter would have written from it (header
// ftype 1; matrices and convolution weights in f16, the rest as stored): this whisper.cpp's
// encoder aborts on f32 convolution weights.
#include <whisper.h>

#include <cstdint>
#include <vector>

#include "audio/whisper_model_layout.hpp"

namespace quorvale::core::detail {

class ModelFileLoader {
  public:
    // Reads `fd`, whose checked layout is `layout`, from its first byte on with positioned
    // reads; the descriptor stays the caller's to close.
    ModelFileLoader(int fd, const WhisperModelLayout& layout);
    ModelFileLoader(const ModelFileLoader&) = delete;
    ModelFileLoader& operator=(const ModelFileLoader&) = delete;

    // The reader to hand to whisper_init_with_params_no_state; valid while this object lives.
    whisper_model_loader* loader() { return &loader_; }

    // What whisper.cpp allocates for the weights it reads: every tensor as this reader hands it
    // over, each padded to the alignment of ggml's CPU buffers.
    std::uint64_t weightBytes() const { return weightBytes_; }

  private:
    // A span of what whisper.cpp reads: bytes of the file, f32 values of the file as f16, or
    // one 32-bit word of our own.
    struct Segment {
        enum class Kind { Copy, Halve, Word } kind = Kind::Copy;
        std::uint64_t at = 0;  // where it starts in what whisper.cpp reads
        std::uint64_t length = 0;
        std::uint64_t source = 0;  // Copy, Halve: where it starts in the file
        std::int32_t word = 0;
    };

    void add(Segment::Kind kind, std::uint64_t length, std::uint64_t source, std::int32_t word = 0);
    // Fills out with n bytes from `from` within the segment; false when the file came up short.
    bool fill(const Segment& segment, std::uint64_t from, char* out, std::size_t n) const;

    static std::size_t read(void* context, void* output, std::size_t size);
    static bool eof(void* context);
    static void close(void* context);

    int fd_;
    std::vector<Segment> segments_;
    std::uint64_t size_ = 0;
    std::uint64_t weightBytes_ = 0;
    std::uint64_t offset_ = 0;
    std::size_t segment_ = 0;  // where the last read ended
    // Set once a read comes up short, as a stream's end-of-file flag is: whisper.cpp ends its
    // tensor loop on it.
    bool eof_ = false;
    whisper_model_loader loader_{};
};

}  // namespace quorvale::core::detail
