#pragma once
// whisper.cpp's model reader over an open file descriptor, so the file whisper.cpp loads is the
// very one that was checked: a file swapped in under the same name afterwards is not read.
#include <whisper.h>

#include <cstdint>

namespace quorvale::core::detail {

class ModelFileLoader {
  public:
    // Reads `fd` from its first byte on, with positioned reads; the descriptor stays the
    // caller's to close.
    explicit ModelFileLoader(int fd);
    ModelFileLoader(const ModelFileLoader&) = delete;
    ModelFileLoader& operator=(const ModelFileLoader&) = delete;

    // The reader to hand to whisper_init_with_params_no_state; valid while this object lives.
    whisper_model_loader* loader() { return &loader_; }

  private:
    static std::size_t read(void* context, void* output, std::size_t size);
    static bool eof(void* context);
    static void close(void* context);

    int fd_;
    std::uint64_t offset_ = 0;
    // Set once a read comes up short, as a stream's end-of-file flag is: whisper.cpp ends its
    // tensor loop on it.
    bool eof_ = false;
    whisper_model_loader loader_{};
};

}  // namespace quorvale::core::detail
