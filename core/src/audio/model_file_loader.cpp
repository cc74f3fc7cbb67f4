#include "audio/model_file_loader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvale::core::detail {

ModelFileLoader::ModelFileLoader(int fd) : fd_(fd) {
    loader_.context = this;
    loader_.read = &ModelFileLoader::read;
    loader_.eof = &ModelFileLoader::eof;
    loader_.close = &ModelFileLoader::close;
}

std::size_t ModelFileLoader::read(void* context, void* output, std::size_t size) {
    auto* self = static_cast<ModelFileLoader*>(context);
    auto* out = static_cast<char*>(output);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(self->fd_, out + got, size - got, static_cast<off_t>(self->offset_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    self->offset_ += got;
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
