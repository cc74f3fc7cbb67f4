// Times NpyReader::read of a 64 MiB float16 file against reading the same file and widening its
// payload with convertHalfToFloat directly. Each round runs both sides in alternating order
// after a warm-up; the median round counts. Goal: within 1.5x of the direct path.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "BenchAudio.hpp"
#include "accel/Half.hpp"
#include "files/RegularFile.hpp"
#include "sonaveil/tts/frontend/NpyReader.hpp"

namespace {

constexpr std::size_t kHalves = 32u << 20;  // 64 MiB of payload

// A version 1 file whose 118-byte header puts the payload at byte 128, as NumPy pads it.
std::filesystem::path writeFile() {
    const auto path = std::filesystem::temp_directory_path() /
                      ("npy-reader-bench-" + std::to_string(::getpid()) + ".npy");
    std::string header = "{'descr': '<f2', 'fortran_order': False, 'shape': (" +
                         std::to_string(kHalves / 1024) + ", 1024), }";
    // The header is padded to 117 characters plus a newline, making 118, so the 8 magic and
    // version bytes, 2 length bytes and header end at byte 128; this needs the header text to stay
    // shorter than 117 characters.
    header.append(117 - header.size(), ' ');
    header += '\n';
    std::vector<std::uint16_t> halves(kHalves);
    std::uint32_t seed = 7;
    for (auto& h : halves) {
        // A linear congruential step; the top 24 bits of the seed divided by 2^23 give [0, 2), and
        // subtracting 1 maps the values into [-1, 1).
        seed = seed * 1664525u + 1013904223u;
        h = platform::accel::floatToHalf(static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    std::ofstream out(path, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    // The header length goes in as two little-endian bytes; 118 fits in the low byte, so the high
    // byte is zero.
    const char length[2] = {static_cast<char>(header.size()), 0};
    out.write(length, 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(halves.data()),
              static_cast<std::streamsize>(halves.size() * 2));
    return path;
}

}  // namespace

int main() {
    const auto path = writeFile();
    float checkA = 0;
    float checkB = 0;
    const auto reader = [&] {
        const auto array = sonaveil::NpyReader::read(path);
        // Adding the middle element keeps the read from being optimised away and gives a value to
        // compare with the direct side.
        checkA += array.data[array.count() / 2];
    };
    const auto direct = [&] {
        platform::files::RegularFile file(path);
        const std::string bytes = file.readAll();
        std::vector<float> out(kHalves);
        platform::accel::convertHalfToFloat(
            std::span(reinterpret_cast<const std::uint16_t*>(bytes.data() + 128), kHalves), out);
        checkB += out[kHalves / 2];
    };
    // Untimed warm-up; it also feeds the check sums, so each side adds its middle value ten times
    // in all.
    reader();
    direct();

    constexpr int kRounds = 9;
    std::vector<double> readerTimes;
    std::vector<double> directTimes;
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // Round 0 runs the reader first and round 1 the direct side first, so neither side
            // always gets the cache state the other leaves.
            const bool readerSide = (round + side) % 2 == 0;
            const auto start = std::chrono::steady_clock::now();
            readerSide ? reader() : direct();
            (readerSide ? readerTimes : directTimes).push_back(bench_support::secondsSince(start));
        }
    }
    std::filesystem::remove(path);
    if (checkA != checkB) std::fprintf(stderr, "the two sides read different values\n");

    const double a = bench_support::median(readerTimes);
    const double b = bench_support::median(directTimes);
    std::printf("64 MiB float16 .npy, median of %d alternating rounds after a warm-up\n", kRounds);
    std::printf("  NpyReader::read:                   %8.2f ms\n", a * 1e3);
    std::printf("  read + convertHalfToFloat directly: %8.2f ms\n", b * 1e3);
    std::printf("ratio reader/direct: %.3f (goal: <= 1.5)\n", a / b);
    return checkA == checkB ? 0 : 1;
}
