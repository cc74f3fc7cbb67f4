// Compiling a model package whose program reads one large weight (200 MB of fp16) against
// copying the same weight file into a fresh folder (median of alternated rounds after a
// warm-up; each side removes what it made). The resident memory compiling takes is measured
// in a child process against the weight file's size plus the program text's.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PairedRounds.hpp"
#include "PeakMemory.hpp"
#include "StreamedWeights.hpp"
#include "ml/Model.hpp"
#include "ml/testing/PackageWriter.hpp"

namespace fs = std::filesystem;
using platform::ml::Model;
using platform::ml::testing::ModelWriter;
using platform::ml::testing::PackageWriter;

namespace {

constexpr std::int64_t kElements = 100'000'000;

// The weight file: its header, one blob record at 64 and the fp16 data after it.
void writeWeights(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    bench::putSingleBlobHeader(out, 1, kElements * 2);
    bench::putFp16Ramp(out, kElements);
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("ml-package-bench-" + std::to_string(::getpid()));
    const fs::path package = root / "Big.mlpackage";
    ModelWriter w("ios18");
    w.input("x", "fp32", {1});
    const std::string type = ModelWriter::type("fp16", {kElements});
    w.raw(type + " w = const()[name = string(\"w\"), val = " + type +
          "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];");
    w.op("y", ModelWriter::type("fp16", {4}), "slice_by_index",
         {{"x", "w"}, {"begin", ModelWriter::ints({0})}, {"end", ModelWriter::ints({4})}});
    w.output("y");
    PackageWriter(w).write(package);
    const fs::path weights = package / "Data" / PackageWriter::kAuthor / "weights" / "weight.bin";
    writeWeights(weights);

    fs::path lastCompiled;
    auto compile = [&] {
        lastCompiled = Model::compileModel(package);
        fs::remove_all(lastCompiled);
    };
    auto copy = [&] {
        const fs::path folder = root / "copy";
        fs::create_directories(folder / "weights");
        fs::copy_file(weights, folder / "weights" / "weight.bin");
        fs::remove_all(folder);
    };
    const auto medians = bench_support::pairedMedians(7, compile, copy);
    const double weightMb = static_cast<double>(fs::file_size(weights)) / 1e6;
    const fs::path kept = Model::compileModel(package);
    const double textMb = static_cast<double>(fs::file_size(kept / "model.mil") +
                                              fs::file_size(kept / "metadata.json")) /
                          1e6;
    fs::remove_all(kept);
    const double compileMb = bench_support::peakMegabytes(compile);
    const double copyMb = bench_support::peakMegabytes(copy);

    std::printf("package of %.0f MB of fp16 weights\n", weightMb);
    std::printf(
        "  compile %.3f s, copy of the weight file %.3f s, ratio compile/copy %.2f "
        "(goal 1.5)\n",
        medians.first, medians.second, medians.first / medians.second);
    std::printf(
        "  peak resident: compile %.1f MB, copy %.1f MB; weight file + program text "
        "%.1f MB, ratio compile/(weights + text) %.3f (goal 1.0)\n",
        compileMb, copyMb, weightMb + textMb, compileMb / (weightMb + textMb));
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
