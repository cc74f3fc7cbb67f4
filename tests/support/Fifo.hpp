#pragma once
// A FIFO in a test folder that tells whether a reader waited on it, and never lets one wait for
// ever. Opening a FIFO for reading in blocking mode waits until a writer comes; a thread here
// watches the process's threads for one waiting so (the kernel names the wait
// "wait_for_partner"), notes it, and releases the reader by opening the FIFO for writing and
// closing it again: the reader then reads an empty file. So a loader that should refuse a FIFO
// without waiting fails its test instead of hanging the test program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace testsupport {

class Fifo {
  public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make a FIFO at " + path_.string());
        }
        // Where the threads' wait places cannot be read, every reader is released at once.
        const bool visible = std::ifstream("/proc/thread-self/wchan").good();
        releaser_ = std::thread([this, visible] {
            while (!stop_.load()) {
                const bool waiting = visible && aThreadWaitsForAWriter();
                if (waiting) waited_.store(true);
                if (waiting || !visible) release();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Fifo() {
        stop_.store(true);
        releaser_.join();
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A reader opened the FIFO in blocking mode and waited for a writer.
    bool readerWaited() const { return waited_.load(); }

  private:
    static bool aThreadWaitsForAWriter() {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream in(task.path() / "wchan");
            std::string where;
            std::getline(in, where);
            if (where == "wait_for_partner" || where == "fifo_open") return true;
        }
        return false;
    }

    void release() const {
        // Succeeds only while a reader has the FIFO open; the waiting open then returns.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }

    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> waited_{false};
    std::thread releaser_;
};

}  // namespace testsupport
