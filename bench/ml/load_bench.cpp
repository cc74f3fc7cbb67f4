// Loading a compiled model folder whose program reads one large weight: 200 MB of fp16, and
// the same 10^8 values as 4-bit indices into a table. Each load is timed against read() of the
// same weight file into memory (median of alternated rounds after a warm-up), and the resident
// memory each takes is measured in a child process against the decompressed size of the
// weight as the interpreter holds it (floats). Last, fifty constants reading one 4 MiB blob
// under fifty shapes against fifty reading it under one: the peak resident memory of each load.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PeakMemory.hpp"
#include "StreamedWeights.hpp"
#include "ml/CompiledModel.hpp"
#include "ml/testing/ModelWriter.hpp"

namespace fs = std::filesystem;
using platform::ml::CompiledModel;

namespace {

constexpr std::int64_t kElements = 100'000'000;

// y = the weight's first four values, so that loading decodes the whole weight.
void writeFolder(const fs::path& folder, const std::string& weightStatement,
                 const std::function<void(std::ofstream&)>& weights) {
    fs::create_directories(folder / "weights");
    std::ofstream(folder / "coremldata.bin") << "bench";
    std::ofstream(folder / "model.mil")
        << "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n        "
        << weightStatement
        << "\n        tensor<fp16, [4]> y = slice_by_index(x = w, begin = "
           "tensor<int32, [1]>([0]), end = tensor<int32, [1]>([4]))[name = string(\"y\")];\n"
           "    } -> (y);\n}\n";
    std::ofstream out(folder / "weights" / "weight.bin", std::ios::binary);
    weights(out);
}

void writeFp16(const fs::path& folder) {
    writeFolder(folder,
                "tensor<fp16, [100000000]> w = const()[name = string(\"w\"), val = "
                "tensor<fp16, [100000000]>(BLOBFILE(path = "
                "string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];",
                [](std::ofstream& out) {
                    bench::putSingleBlobHeader(out, 1, kElements * 2);
                    bench::putFp16Ramp(out, kElements);
                });
}

void writeLut4(const fs::path& folder) {
    std::string lut;
    for (int k = 0; k < 16; ++k) lut += (k ? ", " : "") + std::to_string(0.25 * k - 2);
    writeFolder(folder,
                "tensor<fp16, [100000000]> w = constexpr_lut_to_dense(indices = "
                "tensor<uint4, [100000000]>(BLOBFILE(path = "
                "string(\"@model_path/weights/weight.bin\"), offset = uint64(64))), lut = "
                "tensor<fp16, [1, 16, 1]>([" +
                    lut + "]))[name = string(\"w\")];",
                [](std::ofstream& out) {
                    bench::putSingleBlobHeader(out, 11, kElements / 2, 0);
                    std::vector<unsigned char> chunk(1 << 20);
                    for (std::int64_t k = 0; k < kElements / 2; k += 1 << 20) {
                        const auto n = std::min<std::int64_t>(1 << 20, kElements / 2 - k);
                        for (std::int64_t j = 0; j < n; ++j) {
                            chunk[j] = static_cast<unsigned char>((k + j) * 37);
                        }
                        out.write(reinterpret_cast<const char*>(chunk.data()), n);
                    }
                });
}

// Reads the whole file with read() into memory that stays resident.
std::vector<char> readWhole(const fs::path& file) {
    std::vector<char> data(fs::file_size(file));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t at = 0;
    while (fd >= 0 && at < data.size()) {
        const ssize_t n = ::read(fd, data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    return data;
}

double seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Timing {
    double load;
    double read;
};

Timing compare(const char* label, const fs::path& folder) {
    const fs::path weights = folder / "weights" / "weight.bin";
    const double decompressedMb = static_cast<double>(kElements) * 4 / 1e6;
    auto load = [&] { (void)CompiledModel::load(folder); };
    auto read = [&] { (void)readWhole(weights); };
    load();  // warm-up: the page cache holds both files from here
    read();
    std::vector<double> loads;
    std::vector<double> reads;
    for (int round = 0; round < 5; ++round) {
        if (round % 2 == 0) {
            loads.push_back(seconds(load));
            reads.push_back(seconds(read));
        } else {
            reads.push_back(seconds(read));
            loads.push_back(seconds(load));
        }
    }
    const double loadS = median(loads);
    const double readS = median(reads);
    const double loadMb = bench_support::peakMegabytes(load);
    const double readMb = bench_support::peakMegabytes(read);
    std::printf("%s (%.0f MB file)\n", label, static_cast<double>(fs::file_size(weights)) / 1e6);
    std::printf("  load %.3f s, read() %.3f s, ratio load/read %.2f (goal 1.5)\n", loadS, readS,
                loadS / readS);
    std::printf(
        "  peak resident: load %.0f MB, read() %.0f MB; decompressed %.0f MB, ratio "
        "load/decompressed %.2f (goal 1.10)\n",
        loadMb, readMb, decompressedMb, loadMb / decompressedMb);
    return {loadS, readS};
}

// Fifty constants over one blob of 2^21 halves, each sliced by a statement so that loading
// decodes it: under fifty shapes [2^a, 2^b, 2^c], or all under the blob's own shape.
void writeShapes(const fs::path& folder, bool manyShapes) {
    using W = platform::ml::testing::ModelWriter;
    constexpr int kLog = 21;
    constexpr std::int64_t kBlob = std::int64_t{1} << kLog;
    W w("ios18");
    w.input("x", "fp16", {1, 1, 1});
    w.weight("blob", "fp16", {kBlob}, std::vector<float>(kBlob, 0.5f));
    const std::string offset = std::to_string(w.weightOffset("blob"));
    std::vector<std::string> rows;
    for (int a = 0; a <= kLog && rows.size() < 50; ++a) {
        for (int b = 0; a + b <= kLog && rows.size() < 50; ++b) {
            const platform::ml::Shape shape =
                manyShapes ? platform::ml::Shape{std::int64_t{1} << a, std::int64_t{1} << b,
                                                 std::int64_t{1} << (kLog - a - b)}
                           : platform::ml::Shape{1, 1, kBlob};
            const std::string name = "w" + std::to_string(rows.size());
            w.raw(W::type("fp16", shape) + " " + name + " = const()[name = " + W::str(name) +
                  ", val = " + W::type("fp16", shape) +
                  "(BLOBFILE(path = " + W::str("@model_path/weights/weight.bin") +
                  ", offset = uint64(" + offset + ")))];");
            rows.push_back("r" + name);
            w.op(rows.back(), W::type("fp16", {1, 1, 1}), "slice_by_index",
                 {{"x", name}, {"begin", W::ints({0, 0, 0})}, {"end", W::ints({1, 1, 1})}});
        }
    }
    w.op("y", W::type("fp16", {50, 1, 1}), "concat",
         {{"values", W::tuple(rows)}, {"axis", W::int32(0)}});
    w.output("y").write(folder);
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("ml-load-bench-" + std::to_string(::getpid()));
    writeFp16(root / "fp16.mlmodelc");
    writeLut4(root / "lut4.mlmodelc");
    const Timing fp16 = compare("fp16 weight", root / "fp16.mlmodelc");
    const Timing lut4 = compare("4-bit LUT weight", root / "lut4.mlmodelc");
    // Both loads write the same 400 MB of floats; the 4-bit file is an eighth of that to read.
    std::printf("4-bit LUT load against read() of the same weights stored in fp16: ratio %.2f\n",
                lut4.load / fp16.read);

    writeShapes(root / "shapes.mlmodelc", true);
    writeShapes(root / "one-shape.mlmodelc", false);
    const double shapesMb =
        bench_support::peakMegabytes([&] { (void)CompiledModel::load(root / "shapes.mlmodelc"); });
    const double oneShapeMb = bench_support::peakMegabytes(
        [&] { (void)CompiledModel::load(root / "one-shape.mlmodelc"); });
    std::printf(
        "fifty constants over one 4 MiB fp16 blob (8 MiB as floats): peak resident at load, "
        "fifty shapes %.0f MB, one shape %.0f MB, ratio %.2f (goal 1.10)\n",
        shapesMb, oneShapeMb, shapesMb / oneShapeMb);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
