// Writes the seeds of the model_package fuzz target with the package writer of the tests:
// packages of the program forms the compiler prints (fp16 weights, several results, a state
// write without results, several functions, flexible inputs, compressed weights bound to
// inputs), and three that compile no more: a weight record the loader would refuse, indices
// the loader would refuse, and a description of another program than the package holds. Run
// again after changing a seed; the files are committed so that a build needs no generator:
// fuzz_model_package_seeds fuzz/corpus/model_package
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ml/testing/PackageWriter.hpp"

using platform::ml::testing::ModelWriter;
using platform::ml::testing::PackageWriter;
using platform::ml::testing::topLevelFields;
using W = ModelWriter;

namespace {

// Copies the 32-bit byte count raw, in host byte order, just as the target's section() reads it
// back with memcpy. On a little-endian host, a 10-byte manifest gets the prefix 0A 00 00 00.
std::string lengthPrefixed(const std::string& bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + bytes;
}

// The weights go last and carry no prefix, because the target takes every byte after the second
// section as the weight file. trunc makes a rerun overwrite a seed of the same name.
void write(const std::filesystem::path& folder, const std::string& name,
           const std::string& manifest, const std::string& model, const std::string& weights) {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
        << lengthPrefixed(manifest) << lengthPrefixed(model) << weights;
}

// Takes the manifest, model bytes and weight bytes all from one PackageWriter, so the three parts
// describe the same package.
void put(const std::filesystem::path& folder, const std::string& name, const W& w) {
    const PackageWriter p(w);
    write(folder, name, p.manifest(), p.modelBytes(), p.weightBytes());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Creating the folder first lets a fresh corpus path work, and it is harmless when the folder
    // already exists.
    std::filesystem::create_directories(folder);
    {
        W w("ios17");
        w.input("x", "fp32", {2, 3});
        // Six values fill the {2, 3} shape, because 2 × 3 = 6.
        w.weight("w", "fp16", {2, 3}, {0.5f, -1.25f, 2, 3.5f, -0.125f, 1});
        w.op("h", W::type("fp16", {2, 3}), "cast", {{"x", "x"}, {"dtype", W::str("fp16")}});
        w.op("m", W::type("fp16", {2, 3}), "mul", {{"x", "h"}, {"y", "w"}});
        // Summing the {2, 3} product over axis 1 with keep_dims gives one sum per row, so the
        // declared type is {2, 1}.
        w.op("s", W::type("fp16", {2, 1}), "reduce_sum",
             {{"x", "m"}, {"axes", W::ints({1})}, {"keep_dims", W::boolean(true)}});
        w.output("s").metadata("sample_rate", "16000");
        put(folder, "weights_fp16", w);
    }
    {
        W w("ios18");
        w.input("x", "fp32", {2, 6}).input("i", "int32", {2});
        // Joining two {2, 6} copies of x along axis 1 gives 6 + 6 = 12 columns.
        w.op("c", W::type("fp32", {2, 12}), "concat",
             {{"values", W::tuple({"x", "x"})}, {"axis", W::int32(1)}});
        // split has two results, so it is written as raw text. Its sizes 4 + 8 must add up to c's
        // 12 columns on axis 1.
        w.raw(W::type("fp32", {2, 4}) + " a, " + W::type("fp32", {2, 8}) +
              " b = split(x = c, split_sizes = " + W::ints({4, 8}) +
              ", axis = int32(1))[name = string(\"split\")];");
        // Gathering along axis 0 with the two indices in i picks two rows of x, so the result
        // keeps the {2, 6} shape.
        w.op("g", W::type("fp32", {2, 6}), "gather",
             {{"x", "x"}, {"indices", "i"}, {"axis", W::int32(0)}});
        // The int8 constant holds both ends of its range, -128 and 127.
        w.constant("k", "int8", {4}, {-128, 127, 0, -1});
        w.constant("u", "uint32", {2}, {4000000, 7});
        w.constant("t", "bool", {2}, {1, 0});
        w.output("a").output("b").output("g").output("k").output("u").output("t");
        put(folder, "layout_and_constants", w);
    }
    {
        W w("ios18");
        w.input("x", "fp16", {1, 3}).stateInput("acc", "fp16", {1, 3});
        w.op("s", W::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
        w.op("n", W::type("fp16", {1, 3}), "add", {{"x", "s"}, {"y", "x"}});
        // write_state yields no value, so it is written raw with no result name and is never
        // listed as an output.
        w.raw("write_state(data = n, input = acc)[name = string(\"store\")];");
        // Reading the state a second time, after the write, makes the output r depend on the
        // stored sum n rather than on the first read.
        w.op("r", W::type("fp16", {1, 3}), "read_state", {{"input", "acc"}});
        w.output("r");
        put(folder, "state", w);
    }
    {
        W w("ios18");
        w.function("main").input("x", "fp32", {2});
        w.op("y", W::type("fp32", {2}), "relu", {{"x", "x"}});
        w.output("y");
        // The second function names its own opset, and defaultFunction below picks it over "main".
        w.function("halve", "ios17").input("x", "fp32", {2});
        w.op("y", W::type("fp32", {2}), "mul", {{"x", "x"}, {"y", W::fp32(0.5)}});
        w.output("y").defaultFunction("halve");
        put(folder, "two_functions", w);
    }
    {
        W w("ios16");
        // A -1 dimension is flexible, and the inputSchema calls below give each one its allowed
        // shapes.
        w.input("x", "fp32", {1, -1}).input("e", "fp32", {-1, 2});
        w.inputSchema("x", "shapeRange", "[[1, 1], [2, -1]]");
        // Both enumerated shapes, [3, 2] and [1, 2], fit the declared {-1, 2}.
        w.inputSchema("e", "enumeratedShapes", "[[3, 2], [1, 2]]");
        w.op("s", W::type("fp32", {1, -1}), "sin", {{"x", "x"}});
        w.op("t", W::type("fp32", {-1, 2}), "abs", {{"x", "e"}});
        w.output("s").output("t");
        put(folder, "flexible", w);
    }
    {
        W w("ios18");
        w.input("x", "fp32", {5});
        w.weight("ix", "uint4", {5}, {0, 15, 3, 8, 1});
        // The lut holds four entries, so the 2-bit indices in i2 (0 to 3) each select one of them.
        std::string lut = W::type("fp32", {1, 4, 1}) + "([-2, -1, 0.5, 3])";
        w.weight("i2", "uint2", {5}, {0, 3, 2, 1, 1});
        w.raw(W::type("fp32", {5}) + " l = constexpr_lut_to_dense(indices = " +
              w.blobLiteral("i2") + ", lut = " + lut + ")[name = string(\"l\")];");
        w.op("z", W::type("fp32", {5}), "add", {{"x", "x"}, {"y", "l"}});
        w.output("z");
        put(folder, "compressed", w);
    }
    {
        // The record of fp32 weights declares fp16 ones.
        W w("ios17");
        w.input("x", "fp32", {4});
        w.weight("w", "fp32", {4}, {0.5f, -1, 2, 3});
        w.op("y", W::type("fp32", {4}), "mul", {{"x", "x"}, {"y", "w"}});
        w.output("y");
        const PackageWriter p(w);
        std::string weights = p.weightBytes();
        // The byte is changed in the finished weight bytes, not through the writer. The model text
        // still declares fp32 while the blob record says otherwise.
        weights[w.weightOffset("w") + 4] = 1;
        write(folder, "weight_record_refused", p.manifest(), p.modelBytes(), weights);
    }
    {
        // uint4 indices held one to a byte (a uint8 blob), one of them beyond uint4.
        W w("ios18");
        w.input("x", "fp32", {4});
        w.rawWeight("ix", "uint4", {4}, 3, {0, 15, 200, 1});
        // Sixteen entries cover every uint4 index from 0 to 15, so 200 is the only index out of
        // range.
        std::string lut = W::type("fp32", {1, 16, 1}) + "([";
        // This builds "0, 1, …, 15", putting a separator before every entry except the first.
        for (int k = 0; k < 16; ++k) lut += (k ? ", " : "") + std::to_string(k);
        lut += "])";
        w.raw(W::type("fp32", {4}) + " l = constexpr_lut_to_dense(indices = " +
              w.blobLiteral("ix") + ", lut = " + lut + ")[name = string(\"l\")];");
        w.op("z", W::type("fp32", {4}), "add", {{"x", "x"}, {"y", "l"}});
        w.output("z");
        put(folder, "lut_indices_refused", w);
    }
    {
        // Described as taking x: fp32[2, 3]; the program takes x: fp32[3, 2].
        W described("ios17");
        described.input("x", "fp32", {2, 3});
        described.op("y", W::type("fp32", {2, 3}), "relu", {{"x", "x"}});
        described.output("y");
        W w("ios17");
        w.input("x", "fp32", {3, 2});
        w.op("y", W::type("fp32", {3, 2}), "relu", {{"x", "x"}});
        w.output("y");
        const PackageWriter p(w);
        std::string model = p.modelBytes();
        // model.find(own) locates the first occurrence of w's third top-level field. replace then
        // swaps in the described writer's field, while w's program bytes stay as they are.
        const std::string own = topLevelFields(model)[2];
        model.replace(model.find(own), own.size(),
                      topLevelFields(PackageWriter(described).modelBytes())[2]);
        // The manifest and weights come from w unchanged, so only the swapped field disagrees with
        // the program.
        write(folder, "description_of_another", p.manifest(), model, p.weightBytes());
    }
    return 0;
}
