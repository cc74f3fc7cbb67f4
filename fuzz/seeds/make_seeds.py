#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/. Run again after
changing a seed; the files are committed so that a build needs no Python."""
import io
import json
import math
import os
import struct
import wave
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def program(inputs, body, outputs):
    text = "program(1.0)\n[buildInfo = dict<string, string>({{\"writer\", \"seeds\"}})]\n{\n"
    text += "    func main<ios17>(" + ", ".join(inputs) + ") {\n"
    for line in body:
        text += "        " + line + "\n"
    return text + "    } -> (" + ", ".join(outputs) + ");\n}\n"


def weight_file(blobs):
    """blobs: list of (dtype, values); returns (bytes, offsets)."""
    out = bytearray(64)
    struct.pack_into("<II", out, 0, len(blobs), 2)
    offsets = []
    for dtype, values in blobs:
        offset = len(out)
        size = len(values) * (2 if dtype == "fp16" else 4)
        record = bytearray(64)
        struct.pack_into("<IIQQ", record, 0, 0xDEADBEEF, 1 if dtype == "fp16" else 2, size,
                         offset + 64)
        data = struct.pack("<%d%s" % (len(values), "e" if dtype == "fp16" else "f"), *values)
        data += b"\0" * ((-len(data)) % 64)
        out += record + data
        offsets.append(offset)
    return bytes(out), offsets


def blob_const(name, dtype, shape, offset):
    t = "tensor<%s, [%s]>" % (dtype, ", ".join(map(str, shape)))
    return ('%s %s = const()[name = string("%s"), val = %s(BLOBFILE(path = '
            'string("@model_path/weights/weight.bin"), offset = uint64(%d)))];'
            % (t, name, name, t, offset))


def const(name, dtype, shape, values):
    t = "tensor<%s, [%s]>" % (dtype, ", ".join(map(str, shape)))
    v = ", ".join(str(x) for x in values)
    val = "%s([%s])" % (t, v) if shape else "%s(%s)" % (t, v)
    return '%s %s = const()[name = string("%s"), val = %s];' % (t, name, name, val)


def ints(values):
    return "tensor<int32, [%d]>([%s])" % (len(values), ", ".join(map(str, values)))


MATMUL = program(
    ["tensor<fp32, [1, 4]> x"],
    [const("w", "fp32", [4, 2], [0.5, -1, 2, 0, 1, 1, -0.25, 3]),
     'tensor<fp32, [1, 2]> y = matmul(x = x, y = w)[name = string("y")];',
     'tensor<fp32, [1, 2]> p = softmax(x = y, axis = int32(-1))[name = string("p")];',
     'tensor<int32, [1]> best = reduce_argmax(x = p, axis = int32(-1))[name = string("best")];'],
    ["p", "best"])

LAYOUT = program(
    ["tensor<fp32, [2, 3]> x", "tensor<int32, [2]> ids"],
    ['tensor<fp32, [3, 2]> t = transpose(x = x, perm = %s)[name = string("t")];' % ints([1, 0]),
     'tensor<fp32, [6]> r = reshape(x = t, shape = %s)[name = string("r")];' % ints([-1]),
     'tensor<fp32, [12]> c = concat(values = (r, r), axis = int32(0))[name = string("c")];',
     'tensor<fp32, [4]> s = slice_by_index(x = c, begin = %s, end = %s, stride = %s)'
     '[name = string("s")];' % (ints([1]), ints([9]), ints([2])),
     'tensor<fp32, [2, 3]> g = gather(x = x, indices = ids, axis = int32(0))[name = string("g")];',
     'tensor<fp32, [1, 2, 3]> e = expand_dims(x = g, axes = %s)[name = string("e")];' % ints([0]),
     'tensor<fp32, [2, 3]> q = squeeze(x = e, axes = %s)[name = string("q")];' % ints([0]),
     'tensor<fp16, [2, 3]> h = cast(x = q, dtype = string("fp16"))[name = string("h")];',
     'tensor<fp32, [2, 3]> a = add(x = h, y = fp32(1.5))[name = string("a")];',
     'tensor<fp32, [2, 3]> m = mul(x = a, y = x)[name = string("m")];',
     'tensor<fp32, [2, 3]> l = tanh(x = m)[name = string("l")];'],
    ["s", "l"])

WEIGHTS, OFFSETS = weight_file([("fp32", [0.1 * k for k in range(8)]), ("fp16", [1, -1, 0.5])])
LINEAR = program(
    ["tensor<fp32, [1, ?]> x"],
    [blob_const("w", "fp32", [2, 4], OFFSETS[0]),
     blob_const("b", "fp16", [3], OFFSETS[1]),
     'tensor<fp32, [1, 4]> fixed = slice_by_index(x = x, begin = %s, end = %s, end_mask = %s)'
     '[name = string("fixed")];' % (ints([0, 0]), ints([1, 4]), "tensor<bool, [2]>([false, false])"),
     'tensor<fp32, [1, 2]> y = linear(x = fixed, weight = w)[name = string("y")];',
     'tensor<fp32, [1, 2]> z = relu(x = y)[name = string("z")];',
     'tensor<fp32, [1, 2]> k = sigmoid(x = z)[name = string("k")];'],
    ["k"])
LINEAR_META = json.dumps([{"inputSchema": [
    {"name": "x", "type": "MultiArray", "shapeRange": "[[1, 1], [4, 16]]"}]}])

STATE = program(
    ["tensor<fp32, [1, 4]> x", "state<tensor<fp32, [1, 4]>> cache"],
    ['tensor<fp32, [1, 4]> old = read_state(input = cache)[name = string("old")];',
     'tensor<fp32, [1, 4]> sum = add(x = old, y = x)[name = string("sum")];',
     'tensor<fp32, [1, 4]> kept = coreml_update_state(state = cache, value = sum)'
     '[name = string("kept")];',
     'tensor<fp32, [1, 4]> lg = log(x = kept, epsilon = fp32(0.001))[name = string("lg")];',
     'tensor<fp32, [1, 4]> ex = exp(x = lg)[name = string("ex")];',
     'tensor<fp32, [1, 4]> d = real_div(x = ex, y = fp32(2))[name = string("d")];',
     'tensor<fp32, [1, 4]> df = sub(x = d, y = x)[name = string("df")];'],
    ["df"])

for name, text in [("matmul", MATMUL), ("layout", LAYOUT), ("weights", LINEAR), ("state", STATE)]:
    put("program_text", name + ".mil", text)
put("program_text", "doubling.mil", program(
    ["tensor<fp32, [4]> x"],
    ['tensor<fp32, [?]> c%d = concat(values = (%s, %s), axis = int32(0))[name = string("c%d")];'
     % (k, "x" if k == 0 else "c%d" % (k - 1), "x" if k == 0 else "c%d" % (k - 1), k)
     for k in range(29)], ["c28"]))


# One program per group of operations, each statement fed by the one before where it can.
def stmt(dtype, shape, name, op, args):
    t = "tensor<%s, [%s]>" % (dtype, ", ".join(map(str, shape)))
    return '%s %s = %s(%s)[name = string("%s")];' % (t, name, op, args, name)


X23 = ["tensor<fp32, [2, 3]> x"]
BINARY = program(X23, [
    const("row", "fp32", [3], [0.5, -1, 2]),
    const("col", "fp32", [2, 1], [1, -2]),
    stmt("fp32", [2, 3], "p", "pow", "x = x, y = fp32(2)"),
    stmt("fp32", [2, 3], "mx", "maximum", "x = p, y = row"),
    stmt("fp32", [2, 3], "mn", "minimum", "x = mx, y = col"),
    stmt("fp32", [2, 3], "fd", "floor_div", "x = mn, y = fp32(0.5)"),
    stmt("fp32", [2, 3], "md", "mod", "x = fd, y = fp32(3)"),
    stmt("bool", [2, 3], "g", "greater", "x = md, y = fp32(1)"),
    stmt("bool", [2, 3], "ge", "greater_equal", "x = md, y = row"),
    stmt("bool", [2, 3], "l", "less", "x = x, y = col"),
    stmt("bool", [2, 3], "le", "less_equal", "x = x, y = fp32(0)"),
    stmt("bool", [2, 3], "eq", "equal", "x = md, y = fp32(0)"),
    stmt("bool", [2, 3], "ne", "not_equal", "x = fd, y = md"),
    stmt("bool", [2, 3], "la", "logical_and", "x = g, y = le"),
    stmt("bool", [2, 3], "lo", "logical_or", "x = la, y = eq"),
    stmt("bool", [2, 3], "lb", "logical_and", "x = ge, y = l"),
    stmt("bool", [2, 3], "lc", "logical_or", "x = lb, y = ne")], ["md", "lo", "lc"])
UNARY = program(X23, [
    stmt("fp32", [2, 3], "a", "abs", "x = x"),
    stmt("fp32", [2, 3], "q", "sqrt", "x = a"),
    stmt("fp32", [2, 3], "r", "rsqrt", "x = a, epsilon = fp32(0.000001)"),
    stmt("fp32", [2, 3], "sg", "sign", "x = x"),
    stmt("fp32", [2, 3], "sq", "square", "x = sg"),
    stmt("fp32", [2, 3], "sn", "sin", "x = r"),
    stmt("fp32", [2, 3], "cs", "cos", "x = sn"),
    stmt("fp32", [2, 3], "at", "atan", "x = cs"),
    stmt("fp32", [2, 3], "er", "erf", "x = at"),
    stmt("fp32", [2, 3], "fl", "floor", "x = er"),
    stmt("fp32", [2, 3], "ce", "ceil", "x = x"),
    stmt("fp32", [2, 3], "ro", "round", "x = x"),
    stmt("fp32", [2, 3], "iv", "inverse", "x = q, epsilon = fp32(0.0001)"),
    stmt("fp32", [2, 3], "cl", "clip", "x = iv, alpha = fp32(-1), beta = fp32(1)"),
    stmt("fp32", [2, 3], "si", "silu", "x = cl"),
    stmt("fp32", [2, 3], "ge", "gelu", 'x = si, mode = string("TANH_APPROXIMATION")'),
    stmt("fp32", [2, 3], "lr", "leaky_relu", "x = ge, alpha = fp32(0.2)"),
    stmt("fp32", [2, 3], "sp", "softplus", "x = lr"),
    stmt("fp32", [2, 3], "el", "elu", "x = sp, alpha = fp32(1)"),
    stmt("bool", [2, 3], "pos", "greater", "x = x, y = fp32(0)"),
    stmt("bool", [2, 3], "neg", "logical_not", "x = pos")], ["el", "sq", "fl", "ce", "ro", "neg"])
CHOICE = program(X23, [
    stmt("bool", [2, 3], "pos", "greater", "x = x, y = fp32(0)"),
    stmt("fp32", [2, 3], "s", "select", "cond = pos, a = x, b = fp32(-1)"),
    stmt("fp32", [2, 3], "b", "band_part", "x = s, lower = int32(0), upper = int32(-1)")], ["b"])
REDUCTIONS = program(X23, [
    stmt("fp32", [2, 1], "s", "reduce_sum", "x = x, axes = %s, keep_dims = bool(true)" % ints([1])),
    stmt("fp32", [3], "m", "reduce_mean", "x = x, axes = %s" % ints([0])),
    stmt("fp32", [], "mx", "reduce_max", "x = x"),
    stmt("fp32", [2], "mn", "reduce_min", "x = x, axes = %s" % ints([-1])),
    stmt("fp32", [1, 1], "pr", "reduce_prod", "x = x, axes = %s, keep_dims = bool(true)" % ints([0, 1])),
    stmt("fp32", [2], "l2", "reduce_l2_norm", "x = x, axes = %s" % ints([1]))],
    ["s", "m", "mx", "mn", "pr", "l2"])
CONSTRUCTION = program(X23, [
    stmt("int32", [2], "sh", "shape", "x = x"),
    stmt("fp32", [2, 3], "f", "fill", "shape = sh, value = fp32(1)"),
    stmt("fp32", [2, 3], "fl", "fill_like", "ref_tensor = x, value = fp32(2)"),
    stmt("int32", [5], "r", "range_1d", "end = int32(5), start = int32(0), step = int32(1)"),
    stmt("fp32", [4], "rf", "range_1d", "end = fp32(2), start = fp32(1), step = fp32(0.25)"),
    stmt("fp32", [2, 3], "i", "identity", "x = f"),
    stmt("fp32", [2, 3], "n", "random_normal", "shape = sh, seed = int32(1)"),
    stmt("fp32", [2, 3], "u", "random_uniform", "shape = sh, low = fp32(-1), high = fp32(1), seed = int32(2)")],
    ["i", "fl", "r", "rf", "n", "u"])
LAYOUT2 = program(X23, [
    const("b", "fp32", [1, 3, 1, 2], [1, 0, 0, 1, 1, 1]),
    'tensor<fp32, [2, 1]> s0, tensor<fp32, [2, 2]> s1 = split(x = x, axis = int32(1), '
    'split_sizes = %s)[name = string("s")];' % ints([1, 2]),
    stmt("fp32", [2, 2, 3], "st", "stack", "values = (x, x), axis = int32(0)"),
    stmt("fp32", [2, 6], "t", "tile", "x = x, reps = %s" % ints([1, 2])),
    stmt("fp32", [2, 3], "rv", "reverse", "x = x, axes = %s" % ints([1])),
    stmt("fp32", [2, 2], "sz", "slice_by_size", "x = x, begin = %s, size = %s" % (ints([0, 1]), ints([2, -1]))),
    stmt("fp32", [2, 2, 2], "w", "sliding_windows", "x = x, axis = int32(1), size = int32(2)"),
    stmt("fp32", [1, 2, 1, 3], "a", "reshape", "x = x, shape = %s" % ints([1, 2, 1, 3])),
    stmt("fp32", [1, 2, 1, 2], "e", "einsum", 'values = (a, b), equation = string("nchw,nwhu->nchu")')],
    ["s0", "s1", "st", "t", "rv", "sz", "w", "e"])
INDEXING = program(X23, [
    const("ia", "int32", [2, 3], [2, 0, 1, 1, 1, 0]),
    const("ind", "int32", [2, 2], [1, 2, 0, 0]),
    const("one", "int32", [1], [1]),
    const("up", "fp32", [1, 3], [5, 6, 7]),
    const("ic", "int32", [2, 1], [2, 0]),
    const("uc", "fp32", [2, 1], [8, 9]),
    const("ie", "int32", [1, 2], [0, 1]),
    const("ue", "fp32", [1], [4]),
    const("uu", "fp32", [1, 2], [3, 3]),
    stmt("fp32", [2, 3], "ga", "gather_along_axis", "x = x, indices = ia, axis = int32(1)"),
    stmt("fp32", [2], "gn", "gather_nd", "x = ga, indices = ind"),
    stmt("fp32", [2, 3], "sc", "scatter", 'data = x, indices = one, updates = up, axis = int32(0), mode = string("add")'),
    stmt("fp32", [2, 3], "sa", "scatter_along_axis", 'data = sc, indices = ic, updates = uc, axis = int32(1), mode = string("update")'),
    stmt("fp32", [2, 3], "sn", "scatter_nd", 'data = sa, indices = ie, updates = ue, mode = string("max")'),
    stmt("fp32", [2, 3], "su", "slice_update", "x = sn, update = uu, begin = %s, end = %s" % (ints([1, 1]), ints([2, 3])))],
    ["gn", "su"])
SCAN_SORT = program(X23, [
    stmt("fp32", [2, 3], "c", "cumsum", "x = x, axis = int32(1), exclusive = bool(true), reverse = bool(false)"),
    'tensor<fp32, [2, 2]> tv, tensor<int32, [2, 2]> ti = topk(x = c, k = int32(2), axis = int32(-1), '
    'ascending = bool(false))[name = string("tk")];',
    stmt("int32", [2, 3], "o", "argsort", "x = x, axis = int32(-1), ascending = bool(true)")],
    ["tv", "ti", "o"])
OPERATION_GROUPS = [("binary", BINARY), ("unary", UNARY), ("choice", CHOICE),
                    ("reductions", REDUCTIONS), ("construction", CONSTRUCTION),
                    ("layout_more", LAYOUT2), ("indexing", INDEXING), ("scan_sort", SCAN_SORT)]
for name, text in OPERATION_GROUPS:
    put("program_text", "ops_" + name + ".mil", text)

SEP = b"\n%%\n"
put("model_folder", "matmul", MATMUL)
put("model_folder", "layout", LAYOUT)
put("model_folder", "state", STATE)
for name, text in OPERATION_GROUPS:
    put("model_folder", "ops_" + name, text)
put("model_folder", "weights", LINEAR.encode() + SEP + WEIGHTS + SEP + LINEAR_META.encode())


# Blob types of the weight file: (type number, bits per element, struct format or None).
BLOB_TYPES = {"fp16": (1, 16, "e"), "fp32": (2, 32, "f"), "uint8": (3, 8, "B"), "int8": (4, 8, "b"),
              "int16": (6, 16, "h"), "uint16": (7, 16, "H"), "int4": (8, 4, None),
              "uint1": (9, 1, None), "uint2": (10, 2, None), "uint4": (11, 4, None),
              "uint3": (12, 3, None), "uint6": (13, 6, None), "int32": (14, 32, "i"),
              "uint32": (15, 32, "I")}


def typed_weight_file(blobs):
    """blobs: list of (dtype, values) of any blob type, sub-byte ones packed least significant
    bit first; returns (bytes, offsets)."""
    out = bytearray(64)
    struct.pack_into("<II", out, 0, len(blobs), 2)
    offsets = []
    for dtype, values in blobs:
        number, bits, fmt = BLOB_TYPES[dtype]
        if fmt:
            data = struct.pack("<%d%s" % (len(values), fmt), *values)
        else:
            packed = 0
            for k, v in enumerate(values):
                packed |= (v & ((1 << bits) - 1)) << (k * bits)
            data = packed.to_bytes((len(values) * bits + 7) // 8, "little")
        padding = len(data) * 8 - len(values) * bits
        offset = len(out)
        record = bytearray(64)
        struct.pack_into("<IIQQQ", record, 0, 0xDEADBEEF, number, len(data), offset + 64, padding)
        out += record + data + b"\0" * ((-len(data)) % 64)
        offsets.append(offset)
    return bytes(out), offsets


def program_of(functions, version="1.3"):
    """functions: list of (name, opset, inputs, body, outputs)."""
    text = "program(%s)\n{\n" % version
    for name, opset, inputs, body, outputs in functions:
        text += "    func %s<%s>(%s) {\n" % (name, opset, ", ".join(inputs))
        for line in body:
            text += "        " + line + "\n"
        text += "    } -> (%s);\n" % ", ".join(outputs)
    return text + "}\n"


def lit(dtype, shape, values):
    return "tensor<%s, [%s]>([%s])" % (dtype, ", ".join(map(str, shape)),
                                       ", ".join(str(v) for v in values))


def blob(dtype, shape, offset):
    return ('tensor<%s, [%s]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), '
            'offset = uint64(%d)))' % (dtype, ", ".join(map(str, shape)), offset))


TYPES = program(
    ["tensor<fp32, [4]> x"],
    ['tensor<int8, [4]> a = cast(x = x, dtype = string("int8"))[name = string("a")];',
     'tensor<uint8, [4]> b = cast(x = a, dtype = string("uint8"))[name = string("b")];',
     'tensor<int16, [4]> c = cast(x = b, dtype = string("int16"))[name = string("c")];',
     'tensor<uint16, [4]> d = cast(x = c, dtype = string("uint16"))[name = string("d")];',
     'tensor<bf16, [4]> e = cast(x = d, dtype = string("bf16"))[name = string("e")];',
     'tensor<fp16, [4]> f = cast(x = e, dtype = string("fp16"))[name = string("f")];',
     'tensor<uint32, [2]> g = const()[name = string("g"), val = %s];' % lit("uint32", [2], [1, 2]),
     'tensor<int64, []> h = const()[name = string("h"), val = int64(-3)];',
     'tensor<fp32, [4]> y = add(x = f, y = h)[name = string("y")];'],
    ["y", "g"])
TYPED_WEIGHTS, TYPED_OFFSETS = typed_weight_file(
    [("int4", [1, -2, 7, -8]), ("uint1", [1, 0, 1, 1]), ("uint2", [3, 0, 2, 1]),
     ("uint3", [5, 1, 7, 0]), ("uint4", [15, 0, 9, 3]), ("uint6", [63, 1, 40, 22]),
     ("int16", [-5, 4, 3, 2]), ("uint16", [0, 1, 2, 3]), ("int32", [1, 0, 1, 2]),
     ("uint32", [3, 2, 1, 0]), ("int8", [-2, 0, 4, 6]), ("uint8", [0x39, 0x02, 0xD, 0])])
TYPED_NAMES = ["int4", "uint1", "uint2", "uint3", "uint4", "uint6", "int16", "uint16", "int32",
               "uint32", "int8", "uint8"]
SUB_BYTE = program(
    ["tensor<fp32, [4]> x"],
    ['tensor<%s, [4]> w_%s = const()[name = string("w_%s"), val = %s];'
     % (t, t, t, blob(t, [4], o)) for t, o in zip(TYPED_NAMES, TYPED_OFFSETS)] +
    ['tensor<fp32, [4]> g = gather(x = x, indices = w_int32, axis = int32(0))'
     '[name = string("g")];'],
    ["g", "w_int4", "w_uint6"])

COMPRESSED = program_of([("main", "ios18", ["tensor<fp32, [1, 4]> x"], [
    'tensor<fp32, [2, 2]> aq = constexpr_affine_dequantize()[axis = int32(0), '
    'name = string("aq"), quantized_data = %s, scale = %s, zero_point = %s];'
    % (lit("int8", [2, 2], [-2, 0, 4, 6]), lit("fp32", [2], [0.5, 0.25]),
       lit("int8", [2], [0, 2])),
    'tensor<fp32, [4]> ca = constexpr_cast()[name = string("ca"), output_dtype = string("fp32"), '
    'source_val = %s];' % lit("fp16", [4], [0.5, -2, 1, 3]),
    'tensor<fp32, [5]> l16 = constexpr_lut_to_dense()[indices = %s, lut = %s, '
    'name = string("l16"), shape = %s];'
    % (lit("uint8", [2], [0x39, 2]), lit("fp32", [4], [0, 0.5, -1, 2]), lit("uint32", [1], [5])),
    'tensor<fp32, [5]> s16 = constexpr_sparse_to_dense()[mask = %s, name = string("s16"), '
    'nonzero_data = %s, shape = %s];'
    % (lit("uint8", [1], [13]), lit("fp32", [3], [7, 8, 9]), lit("uint32", [1], [5])),
    'tensor<fp32, [2, 4]> bs = constexpr_blockwise_shift_scale(data = %s, scale = %s, '
    'offset = %s)[name = string("bs")];'
    % (lit("int4", [2, 4], [1, 2, 3, 4, -1, -2, -3, -4]), lit("fp32", [2, 2], [0.5, 1, 2, 4]),
       lit("fp32", [2, 2], [1, 1, 0, 0])),
    'tensor<fp32, [2, 2]> l18 = constexpr_lut_to_dense(indices = %s, lut = %s, '
    'vector_axis = int32(1))[name = string("l18")];'
    % (lit("uint1", [2, 1], [0, 1]), lit("fp32", [1, 1, 2, 2], [1, 2, 3, 4])),
    'tensor<fp32, [4]> s18 = constexpr_sparse_to_dense(nonzero_data = %s, mask = %s)'
    '[name = string("s18")];' % (lit("fp32", [2], [1, 2]), lit("uint1", [4], [1, 0, 0, 1])),
    'tensor<uint1, [2, 2]> lm, tensor<fp32, [2]> lv = constexpr_lut_to_sparse(indices_mask = %s, '
    'indices_nonzero_data = %s, lut = %s)[name = string("ls")];'
    % (lit("uint1", [2, 2], [1, 0, 0, 1]), lit("uint2", [2], [1, 3]),
       lit("fp32", [1, 1, 4, 1], [0, 0.5, -1, 2])),
    'tensor<fp32, [2, 2]> ld = constexpr_sparse_to_dense(nonzero_data = lv, mask = lm)'
    '[name = string("ld")];',
    'tensor<uint1, [4]> bm, tensor<fp32, [3]> bv = constexpr_sparse_blockwise_shift_scale('
    'data_mask = %s, nonzero_data = %s, scale = %s)[name = string("sb")];'
    % (lit("uint1", [4], [1, 1, 0, 1]), lit("int8", [3], [2, 4, 6]), lit("fp32", [2], [0.5, 2])),
    'tensor<fp32, [4]> bd = constexpr_sparse_to_dense(nonzero_data = bv, mask = bm)'
    '[name = string("bd")];',
    'tensor<int8, [1, 4]> q = quantize(input = x, scale = fp32(0.25), zero_point = int8(0), '
    'output_dtype = string("int8"))[name = string("q")];',
    'tensor<fp32, [1, 4]> dq = dequantize(input = q, scale = fp32(0.25), zero_point = int8(0))'
    '[name = string("dq")];',
    'tensor<fp32, [1, 4]> y = add(x = dq, y = bd)[name = string("y")];'],
    ["y", "aq", "ca", "l16", "s16", "bs", "l18", "s18", "ld"])])

COMPRESSED_WEIGHTS, CW_OFFSETS = typed_weight_file([("uint4", [0, 1, 2, 3, 15, 14, 13, 12])])
COMPRESSED_BLOBS = program_of([("main", "ios18", ["tensor<fp32, [2, 4]> x"], [
    'tensor<fp16, [2, 4]> w = constexpr_lut_to_dense(indices = %s, lut = %s)'
    '[name = string("w")];' % (blob("uint4", [2, 4], CW_OFFSETS[0]),
                               lit("fp16", [1, 1, 16, 1], list(range(16)))),
    'tensor<fp32, [2, 4]> w32 = cast(x = w, dtype = string("fp32"))[name = string("w32")];',
    'tensor<fp32, [2, 4]> y = mul(x = x, y = w32)[name = string("y")];'], ["y"])])

TWO_FUNCTIONS = program_of([
    ("prefill", "ios18", ["tensor<fp32, [1, 4]> x", "state<tensor<fp32, [1, 4]>> cache"], [
        'tensor<fp32, [1, 4]> old = read_state(input = cache)[name = string("old")];',
        'tensor<fp32, [1, 4]> sum = add(x = old, y = x)[name = string("sum")];',
        'write_state(data = sum, input = cache)[name = string("store")];',
        'tensor<fp32, [1, 4]> y = read_state(input = cache)[name = string("y")];'], ["y"]),
    ("decode", "ios18", ["tensor<fp32, [1, 2, 2]> x"], [
        'tensor<fp32, [1, 4, 2]> y = concat(values = (x, x), axis = int32(1), '
        'interleave = bool(true))[name = string("c")];'], ["y"])])
TWO_META = json.dumps([{"defaultFunctionName": "decode"}])

for name, text in [("types", TYPES), ("sub_byte", SUB_BYTE), ("compressed", COMPRESSED),
                   ("compressed_blobs", COMPRESSED_BLOBS), ("two_functions", TWO_FUNCTIONS)]:
    put("program_text", name + ".mil", text)
put("model_folder", "types", TYPES)
put("model_folder", "sub_byte", SUB_BYTE.encode() + SEP + TYPED_WEIGHTS)
put("model_folder", "compressed", COMPRESSED)
put("model_folder", "compressed_blobs", COMPRESSED_BLOBS.encode() + SEP + COMPRESSED_WEIGHTS)
put("model_folder", "two_functions",
    TWO_FUNCTIONS.encode() + SEP + SEP + TWO_META.encode())

# The heavy layers: a convolution front end with pooling and normalisation, an LSTM, and
# attention after padding and resampling.
CONV_WEIGHTS, CONV_OFFSETS = weight_file([("fp32", [0.1 * (k % 5) - 0.2 for k in range(24)]),
                                          ("fp16", [0.5, -0.5, 0.25, 1.0])])
CONV = program(
    ["tensor<fp32, [1, 2, 12]> x"],
    [blob_const("w", "fp32", [4, 2, 3], CONV_OFFSETS[0]),
     blob_const("db", "fp16", [4], CONV_OFFSETS[1]),
     const("dw", "fp32", [4, 1, 3], [1, 0, -1, 0.5, 0.5, 0.5, 1, 1, 1, -1, 2, -1]),
     const("b", "fp32", [4], [0, 0.1, -0.1, 0.2]),
     'tensor<fp32, [1, 4, 6]> c = conv(x = x, weight = w, bias = b, strides = %s, '
     'pad_type = string("custom"), pad = %s, dilations = %s, groups = int32(1))'
     '[name = string("c")];' % (ints([2]), ints([1, 1]), ints([1])),
     'tensor<fp32, [1, 4, 6]> d = conv(x = c, weight = dw, bias = db, '
     'pad_type = string("same"), groups = int32(4))[name = string("d")];',
     'tensor<fp32, [1, 4, 6]> n = instance_norm(x = d, epsilon = fp32(1e-5))[name = string("n")];',
     'tensor<fp32, [1, 4, 3]> p = max_pool(x = n, kernel_sizes = %s, strides = %s, '
     'pad_type = string("valid"), ceil_mode = bool(false))[name = string("p")];'
     % (ints([2]), ints([2])),
     'tensor<fp32, [1, 4, 3]> a = avg_pool(x = n, kernel_sizes = %s, strides = %s, '
     'pad_type = string("custom"), pad = %s, exclude_padding_from_average = bool(true))'
     '[name = string("a")];' % (ints([3]), ints([2]), ints([1, 1])),
     'tensor<fp32, [1, 2, 7]> u = conv_transpose(x = p, weight = w, strides = %s, '
     'pad_type = string("custom"), pad = %s)[name = string("u")];' % (ints([2]), ints([0, 0])),
     'tensor<fp32, [1, 2, 7]> m = batch_norm(x = u, mean = %s, variance = %s, '
     'epsilon = fp32(1e-3))[name = string("m")];'
     % ("tensor<fp32, [2]>([0.0, 0.5])", "tensor<fp32, [2]>([1.0, 2.0])")],
    ["a", "m"])
LSTM = program(
    ["tensor<fp32, [3, 1, 2]> x"],
    [const("wih", "fp32", [4, 2], [0.5, -0.5, 0.25, 0.1, -0.3, 0.7, 1.0, 0.2]),
     const("whh", "fp32", [4, 1], [0.1, 0.2, -0.1, 0.3]),
     const("b", "fp32", [4], [0.0, 1.0, 0.0, 0.5]),
     const("h0", "fp32", [1, 2], [0.0, 0.1]),
     'tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> h, tensor<fp32, [1, 2]> c = lstm(x = x, '
     'initial_h = h0, initial_c = h0, weight_ih = wih, weight_hh = whh, bias = b, '
     'weight_ih_back = wih, weight_hh_back = whh, bias_back = b, '
     'direction = string("bidirectional"), output_sequence = bool(true), '
     'recurrent_activation = string("sigmoid"), cell_activation = string("tanh"), '
     'activation = string("tanh"))[name = string("y")];',
     'tensor<fp32, [1, 2]> f = layer_norm(x = h, axes = %s, epsilon = fp32(1e-5))'
     '[name = string("f")];' % ints([-1])],
    ["y", "f", "c"])
ATTENTION = program(
    ["tensor<fp32, [1, 2, 3, 4]> q"],
    ['tensor<fp32, [1, 2, 5, 4]> k = pad(x = q, pad = %s, mode = string("reflect"))'
     '[name = string("k")];' % ints([1, 1, 0, 0]),
     'tensor<fp32, [1, 2, 5, 4]> v = upsample_nearest_neighbor(x = k, '
     'scale_factor_height = int32(1), scale_factor_width = int32(1))[name = string("v")];',
     'tensor<fp32, [1, 2, 10, 8]> s = upsample_bilinear(x = v, scale_factor_height = fp32(2), '
     'scale_factor_width = fp32(2), align_corners = bool(false))[name = string("s")];',
     const("m", "bool", [3, 5], ["true", "false", "false", "false", "false", "true", "true",
                                 "false", "false", "false", "true", "true", "true", "true",
                                 "false"]),
     'tensor<fp32, [1, 2, 3, 4]> y = scaled_dot_product_attention(query = q, key = k, '
     'value = v, attn_mask = m)[name = string("y")];'],
    ["y", "s"])
for name, text in [("conv", CONV), ("lstm", LSTM), ("attention", ATTENTION)]:
    put("program_text", name + ".mil", text)
put("model_folder", "conv", CONV.encode() + SEP + CONV_WEIGHTS)
put("model_folder", "lstm", LSTM)
put("model_folder", "attention", ATTENTION)

for k, url in enumerate([
        "https://huggingface.co/org/repo/resolve/main/ggml-base.bin",
        "https://huggingface.co:443/a/../b/%2e%2e/c?download=true#x",
        "https://user:pass@huggingface.co/x",
        "https://huggingface.co\\@example.com/x",
        "http://[::1]:8080/x",
        "https://0x7f.1/x",
        "HTTPS://XN--BCHER-KVA.EXAMPLE/%zz",
        "file:///etc/passwd",
        "https://huggingface.co./x\t\n",
        "https://127.0.0.1.nip.io/x",
        "https://\uff28\uff35\uff27\uff27\uff29\uff2e\uff27\uff26\uff21\uff23\uff25.co/x",
        "https://b\u00fccher.example/x",
        "https://b%C3%BCcher.huggingface.co:8443/x",
        "https://\uff11\uff12\uff17.1/x",
        "https://\u2100.example/x",
        "https://localhost./x",
        "https://nas.local.:443/x",
        "https://[::ffff:127.0.0.1]/x",
        ]):
    put("url", "url%d" % k, url)


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, attr in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            if attr is not None:
                info.external_attr = attr << 16
            z.writestr(info, data)
    return buf.getvalue()


put("zip_extract", "good.zip", zip_bytes([
    ("encoder/", b"", 0o040755), ("encoder/model.mil", b"program(1.0)", None),
    ("encoder/weights/weight.bin", b"\0" * 128, None)]))
put("zip_extract", "traversal.zip", zip_bytes([
    ("encoder/../../escape.txt", b"x", None), ("/tmp/absolute.txt", b"x", None)]))
put("zip_extract", "link.zip", zip_bytes([
    ("encoder/link", b"../../..", 0o120777), ("encoder/link/file", b"x", None)]))
put("zip_extract", "backslash.zip", zip_bytes([("encoder\\..\\x", b"x", None)]))

put("hub_listing", "flat", json.dumps([
    {"type": "file", "path": "config.json", "size": 12},
    {"type": "directory", "path": "offline"},
    {"type": "file", "path": "vocab.txt"}]))
put("hub_listing", "nested", json.dumps([{"type": "directory", "path": "offline"}]).encode() + SEP +
    json.dumps([{"type": "directory", "path": "offline/Encoder.mlmodelc"},
                {"type": "file", "path": "offline/a.json", "size": 18446744073709551615}]).encode() +
    SEP + json.dumps([{"type": "file", "path": "offline/Encoder.mlmodelc/model.mil"}]).encode())
put("hub_listing", "unsafe", json.dumps([{"type": "file", "path": "../x"},
                                         {"type": "file", "path": "a\\b"}]))
put("hub_listing", "html", "@200 <!DOCTYPE html><html>rate limited</html>")
put("hub_listing", "ratelimit", "@429 {}")
put("hub_listing", "object", '{"error": "not found"}')

put("vocabulary", "array.json", json.dumps(["<unk>", "▁the", "s", "▁a"]))
put("vocabulary", "object.json", json.dumps({"0": "<unk>", "1": "▁hello", "7": "x"}))
put("vocabulary", "bad.json", '{"-1": 5, "99999999999": "x", "1": null}')


def wav(rate, channels, width, frames):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        data = bytearray()
        for k in range(frames):
            v = int(0.4 * math.sin(k / 7.0) * (2 ** (8 * width - 1) - 1))
            for _ in range(channels):
                data += v.to_bytes(width, "little", signed=width > 1) if width > 1 \
                    else bytes([(v + 128) & 0xFF])
        w.writeframes(bytes(data))
    return buf.getvalue()


put("audio_file", "mono16.wav", wav(16000, 1, 2, 400))
put("audio_file", "stereo8.wav", wav(8000, 2, 1, 300))
put("audio_file", "quad24.wav", wav(44100, 4, 3, 100))
truncated = bytearray(wav(16000, 1, 2, 50))
struct.pack_into("<I", truncated, 40, 0x7FFFFFF0)  # a data chunk that claims far more
put("audio_file", "claims_more.wav", bytes(truncated))

put("instance_request", "show", "show\n")
put("instance_request", "partial", "sho")
put("instance_request", "reply", "shown\n")
put("instance_request", "other", "SHOW\nshow\n")
put("instance_request", "overlong", "a" * 80)

ARPA = """\\data\\
ngram 1=4
ngram 2=3

\\1-grams:
-1.0\t<s>\t-0.30103
-0.69897\thello\t-0.5
-0.77815\tworld
-99\t</s>

\\2-grams:
-0.2\t<s> hello
-0.1\thello world\t-0.2
-0.3\thello\tworld

\\end\\
"""
put("arpa", "bigram.arpa", ARPA)
put("arpa", "crlf.arpa", ARPA.replace("\n", "\r\n"))
put("arpa", "odd_numbers.arpa",
    "\\1-grams:\n0x1p-3\ta\n-inf\tb\tnan\n1e999\tc\n-1,5\td\n \t\n-1\t\t\n\\2-grams:\n"
    "-1\ta  b\n-1\t a\n-1\ta b c\t-2\n-2\tsolo\n")
put("arpa", "not_utf8.arpa", b"\\1-grams:\n-1\tgood\n-1\tbad\xff\xfe\n\\2-grams:\n-1\tgood good\n")
put("arpa", "no_end", "\\1-grams:\n-1\ta\n-1\tb")
put("arpa", "empty", "")

# tokenizers: the first byte chooses the reader (0 BPE, 1 CTC vocabulary, 2 streaming
# vocabulary, 3 Qwen3 vocabulary, 4 Cohere vocabulary).
BPE = json.dumps({
    "model": {"type": "BPE",
              "vocab": {"<unk>": 0, "\u2581": 1, "h": 2, "e": 3, "l": 4, "o": 5, "\u2581h": 6,
                        "he": 7, "ll": 8, "hell": 9, "hello": 10, "\u2581hello": 11, "w": 12,
                        "\u00e9": 13, "e\u0301": 14},
              "merges": ["h e", "l l", "he ll", "hell o", "\u2581 hello", "  \u2581 h", "x", " ",
                         "a  b"]},
    "added_tokens": [{"id": 20, "content": "<pad>"}, {"id": 21, "content": "\u2581hello"},
                     {"id": 99999999999, "content": "big"}]})
put("tokenizers", "bpe.json", b"\x00" + BPE.encode())
put("tokenizers", "bpe_wrong_type.json", b"\x00" + json.dumps(
    {"model": {"type": "WordPiece", "vocab": {}}}).encode())
put("tokenizers", "bpe_bad_vocab.json", b"\x00" + json.dumps(
    {"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}}).encode())
put("tokenizers", "bpe_mixed_added.json", b"\x00" + json.dumps(
    {"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a a"]},
     "added_tokens": [{"id": 1, "content": "b"}, 3]}).encode())
put("tokenizers", "bpe_syntax", b"\x00{\"model\": {\"type\": \"BPE\", ")
put("tokenizers", "ctc_vocab.json", b"\x01" + json.dumps(
    {"0": "<unk>", "1": "\u2581the", "+2": "a", "-3": "b", "x": "c", "99999999999": "d"}).encode())
put("tokenizers", "ctc_vocab_array.json", b"\x01" + json.dumps(["a", "b"]).encode())
put("tokenizers", "streaming.json", b"\x02" + json.dumps(
    {"0": "\u2581hello", "1": "\u2581world", "2": "\u3000", "-2147483648": "min",
     "2147483648": "over", "007": "x"}).encode())
put("tokenizers", "streaming_not_strings.json", b"\x02" + json.dumps({"0": 1}).encode())
put("tokenizers", "qwen3.json", b"\x03" + json.dumps(
    {"hello": 0, "\u0120world": 1, "big": 18446744073709551615, "neg": -5}).encode())
put("tokenizers", "qwen3_float.json", b"\x03" + json.dumps({"a": 1.0}).encode())
put("tokenizers", "qwen3_overflow.json", b"\x03{\"a\": 1e999}")
put("tokenizers", "cohere.json", b"\x04" + json.dumps(
    {"0": "<unk>", "4": "<|en|>", "13": "\u2581Hello", "14": "<0xE2>", "15": "<0x96>",
     "16": "<0x81>", "17": "<0xZZ>", "+18": "x", "+-19": "y", "9223372036854775808": "z"}).encode())
put("tokenizers", "cohere_array.json", b"\x04[\"a\"]")

# model_json: 0 Nemotron metadata, 1 LS-EEND configuration, 2 Parakeet CTC vocabulary,
# 3 offline diarizer PLDA parameters.
put("model_json", "nemotron.json", b"\x00" + json.dumps(
    {"sample_rate": 16000, "mel_features": 128, "chunk_mel_frames": 112, "chunk_ms": 1120,
     "pre_encode_cache": 9, "total_mel_frames": 121, "vocab_size": 1024, "blank_idx": 1024,
     "encoder_dim": 1024, "decoder_hidden": 640, "decoder_layers": 2,
     "cache_channel_shape": [1, 24, 70, 1024], "cache_time_shape": [1, 24, 1024, 8]}).encode())
put("model_json", "nemotron_hostile.json", b"\x00" + json.dumps(
    {"mel_features": 1.0, "chunk_mel_frames": 1e300, "pre_encode_cache": 200,
     "cache_channel_shape": [65536, 65536, 65536], "cache_time_shape": []}).encode())
put("model_json", "nemotron_array.json", b"\x00[1, 2]")
LSEEND = {"chunk_size": 8, "frame_duration_seconds": 0.1, "max_speakers": 4, "sample_rate": 8000,
          "max_nspks": 6, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 7,
          "subsampling": 10, "conv_delay": 9, "n_units": 256, "n_heads": 4, "enc_n_layers": 4,
          "dec_n_layers": 2, "conv_kernel_size": 15}
put("model_json", "lseend.json", b"\x01" + json.dumps(LSEEND).encode())
put("model_json", "lseend_camel.json", b"\x01" + json.dumps(
    {"chunkSize": 8, "frameDurationSeconds": 0.1, "maxSpeakers": 4, "sampleRate": 8000,
     "maxNspks": 6, "hopLength": 80, "winLength": 200, "nMels": 23, "contextSize": 7,
     "subsampling": 10, "convDelay": 9, "nUnits": 256, "nHeads": 4, "encNLayers": 4,
     "decNLayers": 2, "convKernelSize": 15}).encode())
put("model_json", "lseend_huge.json", b"\x01" + json.dumps(
    dict(LSEEND, context_size=4611686018427387904, chunk_size=9.0e18,
         frame_duration_seconds=1e39)).encode())
# A context whose window length overflows 64 bits, once misread as a small one.
put("model_json", "lseend_context_overflow.json", b"\x01" + json.dumps(
    dict(LSEEND, context_size=4611686018427387904)).encode())
put("model_json", "lseend_missing.json", b"\x01" + json.dumps({"chunk_size": 8}).encode())
put("model_json", "parakeet_vocab.json", b"\x02" + json.dumps(
    {"0": "\u2581", "1": "\u4f60", "2": "\u597d", "+3": "x", "-4": "y", "5.0": "z"}).encode())
put("model_json", "parakeet_vocab_array.json", b"\x02" + json.dumps(["a", "b", "c"]).encode())
put("model_json", "plda_parameters.json", b"\x03" + json.dumps(
    {"tensors": {"psi": {"shape": [2], "data_base64": "AADA\nPwAAAMA="}}}).encode())
put("model_json", "plda_parameters_list.json", b"\x03[{\"tensors\": {}}]")
put("model_json", "parakeet_vocab_bad", b"\x02{\"0\": 1}")

# custom_vocabulary: even first byte the JSON form, odd the text form.
put("custom_vocabulary", "terms.json", b"\x00" + json.dumps(
    {"alpha": 0.5, "minCtcScore": -3, "minSimilarity": 0.8, "minCombinedConfidence": None,
     "minTermLength": 3,
     "terms": [{"text": "Kubernetes", "weight": 10, "aliases": ["k8s", "kube", ""]},
               {"text": "Caf\u00e9 M\u00fcller", "tokenIds": [1, 2], "ctcTokenIds": [3]},
               {"text": "tab\there\u2028next\u0007"}, {"text": "\u200b\n"}]}).encode())
put("custom_vocabulary", "wrong_types.json", b"\x00" + json.dumps(
    {"terms": [{"text": "x", "weight": 1e39, "tokenIds": [4294967296]}]}).encode())
put("custom_vocabulary", "no_terms.json", b"\x00{\"alpha\": 1}")
put("custom_vocabulary", "terms.txt",
    b"\x01# names\nKubernetes: k8s, kube,, \nCaf\xc3\xa9\r\n  : only aliases\n\xc2\x85next\xe2\x80\xa8"
    b"line\x0bvt\n\x07bell\n")
put("custom_vocabulary", "not_utf8.txt", b"\x01good\nbad\xff\n")

# records_json: 0 result, 1 token timing, 2 performance record, 3 speaker, 4 history entry,
# 5 chunk embedding, 6 pipeline timing, 7 named prompts.
TIMING = {"token": "\u2581hi", "tokenId": 7, "startTime": 0.25, "endTime": 0.5,
          "confidence": 0.9}
METRICS = {"preprocessorTime": 0.01, "encoderTime": 0.2, "decoderTime": 0.05,
           "totalProcessingTime": 0.3, "rtfx": 33.3, "peakMemoryMB": 512.5,
           "gpuUtilization": None}
put("records_json", "result.json", b"\x00" + json.dumps(
    {"text": "hi there", "confidence": 0.95, "duration": 10.0, "processingTime": 0.3,
     "tokenTimings": [TIMING], "performanceMetrics": METRICS,
     "ctcDetectedTerms": ["hi"], "ctcAppliedTerms": None}).encode())
put("records_json", "result_huge.json",
    b"\x00{\"text\": \"\", \"confidence\": 1e-50, \"duration\": 1e999, \"processingTime\": -0.0}")
put("records_json", "timing.json", b"\x01" + json.dumps(TIMING).encode())
put("records_json", "timing_big_id.json", b"\x01" + json.dumps(dict(TIMING, tokenId=2**40)).encode())
put("records_json", "metrics.json", b"\x02" + json.dumps(METRICS).encode())
ENTRY = {"segmentId": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "embedding": [0.6, 0.8],
         "timestamp": 787000000.5}
put("records_json", "speaker.json", b"\x03" + json.dumps(
    {"id": "42", "name": "Ada", "currentEmbedding": [0.6, 0.8], "duration": 12.5,
     "createdAt": 787000000.0, "updatedAt": 787000100.25, "updateCount": 3,
     "rawEmbeddings": [ENTRY], "isPermanent": True}).encode())
put("records_json", "speaker_far_date.json", b"\x03" + json.dumps(
    {"id": "x", "name": "", "currentEmbedding": [], "duration": 0, "createdAt": 3999999999.9,
     "updatedAt": -3999999999.9, "updateCount": -1, "rawEmbeddings": [],
     "isPermanent": False}).encode())
put("records_json", "entry.json", b"\x04" + json.dumps(ENTRY).encode())
put("records_json", "entry_bad_uuid.json", b"\x04" + json.dumps(
    dict(ENTRY, segmentId="{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}")).encode())
put("records_json", "chunk.json", b"\x05" + json.dumps(
    {"speakerId": "s1", "chunkIndex": 3, "speakerIndex": 1, "startTimeSeconds": 30.0,
     "endTimeSeconds": 40.0, "embedding256": [0.1, -0.2], "rho128": [1.5, 2.5]}).encode())
put("records_json", "timings.json", b"\x06" + json.dumps(
    {"modelCompilationSeconds": 1.5, "audioLoadingSeconds": 0.1, "segmentationSeconds": 0.2,
     "embeddingExtractionSeconds": 0.3, "speakerClusteringSeconds": 0.05,
     "postProcessingSeconds": 0.01, "totalInferenceSeconds": 0.56,
     "totalProcessingSeconds": 2.16}).encode())
put("records_json", "prompts.json", b"\x07" + json.dumps(
    [{"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "Default", "text": ""},
     {"id": "e621e1f8-c36c-495a-93fc-0c247a3e6e60", "name": "Code", "text": "C++ \u00e9\ud83d\ude00"}
     ]).encode())
put("records_json", "prompts_bad.json", b"\x07[{\"id\": \"nope\", \"name\": 1}]")
put("records_json", "prompts_surrogate.json",
    b"\x07[{\"id\": \"00000000-0000-0000-0000-000000000000\", \"name\": \"\\ud800\", \"text\": \"x\"}]")

# embedding_table: odd first byte stretches the file to a whole table's size.
HEADER = struct.pack("<II", 151936, 1024)
put("embedding_table", "header", b"\x01" + HEADER + struct.pack("<4i", 5, -7, 151935, 2**31 - 1))
put("embedding_table", "header_short_file", b"\x00" + HEADER + b"\x00\x3c" * 8)
put("embedding_table", "wrong_hidden", b"\x01" + struct.pack("<II", 151936, 1025))
put("embedding_table", "truncated", b"\x00\x80\x51\x02")

# npy_reader: the first byte picks parsing the bytes (even) or reading them from a file (odd).
def npy(major, header, payload=b""):
    head = header.encode()
    size = struct.pack("<H", len(head)) if major == 1 else struct.pack("<I", len(head))
    return b"\x93NUMPY" + bytes([major, 0]) + size + head + payload


NPY_HEADER = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }"
put("npy_reader", "f4_v1", b"\x00" + npy(1, NPY_HEADER % ("<f4", "(2, 3)"), struct.pack("<6f", *range(6))))
put("npy_reader", "f2_v2", b"\x01" + npy(2, NPY_HEADER % ("<f2", "(3,)"), struct.pack("<3H", 0x3C00, 0x0001, 0x7E00)))
put("npy_reader", "i4_v3", b"\x00" + npy(3, NPY_HEADER % ("|i4", "(1, 2)"), struct.pack("<2i", -7, 9)))
put("npy_reader", "negative", b"\x00" + npy(1, NPY_HEADER % ("<f4", "(-2, -3)"), b"\x00" * 24))
put("npy_reader", "huge_header", b"\x00\x93NUMPY\x02\x00\xff\xff\xff\xff{}")

# tts_text: the first byte picks the lexicon file (0), the G2P vocabulary (1) or SSML text (2).
put("tts_text", "lexicon.json", b"\x00" + json.dumps(
    {"lower": {"hello": ["h", "\u0259", "l"]}, "caseSensitive": {"NASA": ["n"]}}).encode())
put("tts_text", "lexicon_bad.json", b"\x00{\"lower\": {\"a\": [1]}, \"caseSensitive\": {}}")
put("tts_text", "vocab.json", b"\x01" + json.dumps(
    {"grapheme_to_id": {"a": 4, "ab": 5}, "id_to_phoneme": {"4": "\u00e6", "x": "y"},
     "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3}).encode())
put("tts_text", "ssml.txt", "\x02Say <sub alias='the'>teh</sub> <say-as interpret-as='date' "
    "format='dmy'>13/01/2020</say-as> <phoneme ph='t \u0259 m'>tomato</phoneme> "
    "<say-as interpret-as='fraction'>2 3/4</say-as> <say-as interpret-as='time'>3'45\"</say-as>")

# styletts2_text: English text for the StyleTTS2 phonemizer and cleaner.
put("styletts2_text", "sentence.txt", "Hello, world! Well-known XYZ \u2014 don't \u00bfs\u00ed?")
put("styletts2_text", "ipa.txt", "h\u02c8\u025blo\u028a '\u0329 n\u0329 \u1d7b (\t)\n")

# mandarin_frontend: the first byte chooses the file (0 singles, 1 phrases, 2 HMM tables,
# 3 vocab.txt, 4 POLYPHONIC_CHARS.txt, 5 custom lexicon, 6 text to normalise, 7 text to
# phonemize).
def readings(values):
    out = struct.pack("<B", len(values))
    for v in values:
        b = v.encode()
        out += struct.pack("<B", len(b)) + b
    return out


def single(cp, values):
    return struct.pack("<I", cp) + readings(values)


def phrase(text, values):
    b = text.encode()
    return struct.pack("<H", len(b)) + b + readings(values)


def emit(cp, row):
    return struct.pack("<I4f", cp, *row)


put("mandarin_frontend", "singles", b"\x00" + single(0x4E2D, ["zhōng", "zhòng"]) +
    single(0x4E00, ["yī"]) + single(0x4E2D, []))
put("mandarin_frontend", "singles_truncated", b"\x00" + single(0x4E2D, ["zhōng"])[:-2])
put("mandarin_frontend", "phrases", b"\x01" + phrase("中国", ["zhōng", "guó"]) +
    phrase("", [""]) + phrase("👍🏽", ["a"]))
put("mandarin_frontend", "phrases_bad_utf8", b"\x01" + struct.pack("<H", 1) + b"\xff" + readings([]))
HMM_START = struct.pack("<4f", -0.26, -3.14e38, -3.14e38, -1.46)
HMM_TRANS = struct.pack("<16f", *([-3.14e38, -0.51, -0.92, -3.14e38] * 4))
put("mandarin_frontend", "hmm", b"\x02" + HMM_START + SEP + HMM_TRANS + SEP +
    emit(0x4E2D, [-5.1, -7.2, -6.0, -8.1]) + emit(0x56FD, [-6.3, -8.0, -5.2, -7.7]) +
    emit(0xF900, [-1, -2, -3, -4]) + emit(0x0958, [-1, -1, -1, -1]) +
    emit(0x4E2D, [-1, -1, -1, -1]))
put("mandarin_frontend", "hmm_surrogate", b"\x02" + HMM_START + SEP + HMM_TRANS + SEP +
    emit(0xD800, [0, 0, 0, 0]))
put("mandarin_frontend", "hmm_short_start", b"\x02" + HMM_START[:15] + SEP + HMM_TRANS + SEP)
put("mandarin_frontend", "vocab.txt", b"\x03" + "[PAD]\n[UNK]\n[CLS]\n[SEP]\n中\n\n国\n".encode())
put("mandarin_frontend", "vocab_crlf.txt", b"\x03" + b"[CLS]\r\n[SEP]\r\n[PAD]\r\n")
put("mandarin_frontend", "polyphonic.txt", b"\x04" + "中 ㄓㄨㄥ\r\n中\tㄓㄨㄥˋ\r重 ㄓㄨㄥˋ\n  # x\n长 ㄓㄤˇ 3\n".encode())
put("mandarin_frontend", "polyphonic_bad.txt", b"\x04" + "中国 ㄓㄨㄥ\n".encode())
put("mandarin_frontend", "lexicon.txt", b"\x05" + "# names\r\n中国 zhong1 guo2\r\n\r\n吕 LÜ3 @ㄌㄩ3\n中华人民 @ㄓ中1 hua2 ren2 min2\n".encode())
put("mandarin_frontend", "lexicon_duplicate.txt", b"\x05" + "中 zhong1\n中 zhong4\n".encode())
put("mandarin_frontend", "pipeline.txt", b"\x07" + "2024年，银行行长 花儿一不好坏空 中华人民 AB  c\r\n「长」".encode())
put("mandarin_frontend", "numbers.txt", b"\x06" + "2024年5月10号 12:30 ¥12.50 50% 3/4 -5 123:45 ２０２４年 12345678901234567".encode())

# pocket_tts_pack: the first byte picks the tokenizer model (0), voice bytes (1) or a voice file (2).
def pb_varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def pb_bytes(field, payload):
    return pb_varint(field << 3 | 2) + pb_varint(len(payload)) + payload


def sp_piece(text, score):
    return pb_bytes(1, text.encode()) + pb_varint(2 << 3 | 5) + struct.pack("<f", score) + b"\x18\x01"


SP_MODEL = b"".join(pb_bytes(1, sp_piece(t, s)) for t, s in [
    ("<unk>", 0.0), ("\u2581", -2.0), ("\u2581Hello", -1.0), ("\u2581world", -1.0), ("a", -3.0),
    ("b", -3.0), (".", -1.5), ("caf\u00e9", -1.0)]) + pb_bytes(2, pb_bytes(1, b"unigram"))
put("pocket_tts_pack", "tokenizer.model", b"\x00" + SP_MODEL)
put("pocket_tts_pack", "tokenizer_group", b"\x00" + pb_bytes(1, sp_piece("x", 1.0)) + b"\x0b")
put("pocket_tts_pack", "tokenizer_long_varint", b"\x00\x08" + b"\xff" * 9 + b"\x01")


def safetensors(tensors, patch=None):
    header, data = {"__metadata__": {"format": "pt"}}, b""
    for name, dtype, shape, payload in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    if patch:
        patch(header)
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + data


def voice_layers(layers, s):
    out = []
    for i in range(layers):
        out.append(("transformer.layers.%d.self_attn/cache" % i, "F32", [2, 1, s, 16, 64],
                    struct.pack("<f", 0.5) * (2 * s * 16 * 64)))
        out.append(("transformer.layers.%d.self_attn/offset" % i, "I64", [1], struct.pack("<q", 3)))
    return out


put("pocket_tts_pack", "voice2.safetensors", b"\x01" + safetensors(voice_layers(2, 1)))
put("pocket_tts_pack", "voice_file.safetensors", b"\x02" + safetensors(voice_layers(1, 1)))
put("pocket_tts_pack", "voice_gap.safetensors", b"\x01" + safetensors(
    [t for t in voice_layers(3, 1) if ".1." not in t[0]]))
put("pocket_tts_pack", "voice_short_offset.safetensors", b"\x01" + safetensors(
    voice_layers(1, 1), lambda h: h["transformer.layers.0.self_attn/offset"]["data_offsets"].__setitem__(1, h["transformer.layers.0.self_attn/offset"]["data_offsets"][0] + 4)))
put("pocket_tts_pack", "voice_huge_numbers.safetensors", b"\x01" + safetensors(
    voice_layers(1, 1), lambda h: h["transformer.layers.0.self_attn/cache"].update(shape=[2, 1, 1e300, 16, 64])))
put("pocket_tts_pack", "cloned_one_frame.voice", b"\x03" + struct.pack("<f", 0.25) * 1024 + b"\x01")
put("pocket_tts_pack", "cloned_odd.voice", b"\x03" + b"\x00" * 4100)
put("pocket_tts_pack", "mimi_state_six.bin", b"\x04" + struct.pack("<6f", 1, 2, 3, 4, 5, 6))
put("pocket_tts_pack", "mimi_state_one.bin", b"\x04" + struct.pack("<f", 7))

# kokoro_files: the first byte picks "vocab.json" (0), voice-pack bytes (1) or a voice-pack file (2).
put("kokoro_files", "vocab.json", b"\x00" + '{"a": 1, "ab": 2, "ʧ": 3, " ": 16, "b": "4", "c": 2.5}'.encode())
put("kokoro_files", "vocab_array.json", b"\x00[1, 2]")
put("kokoro_files", "vocab_huge_id.json", b'\x00{"a": 4294967296}')
put("kokoro_files", "voice_short.bin", b"\x01" + struct.pack("<3f", 1.0, 2.0, 3.0))
put("kokoro_files", "voice_odd.bin", b"\x02" + b"\x00" * 9)

# magpie_files: the first byte picks constants.json (0), tokenizer_metadata.json (1), a token
# map (2), an English dictionary and text (3), a Mandarin phrase table and text (4), or a text
# for the chunker (5).
put("magpie_files", "constants", b"\x00" + json.dumps({"d_model": 4, "num_heads": 2, "head_dim": 4,
    "max_cache_length": 16, "speaker_context_length": 3, "audio_bos_id": 5,
    "num_codes_per_codebook": 8}).encode())
put("magpie_files", "constants_refused", b"\x00" + b'{"max_cache_length": 2048, "num_heads": 4611686018427387904}')
put("magpie_files", "metadata", b"\x01" + b'{"eos_token_id": "1", "text_eos_id": 2147483648}')
put("magpie_files", "token2id", b"\x02" + b'{"a": 1, "b": -2147483648, "c": 2147483648}')
put("magpie_files", "english", b"\x03" + '{"AB": ["a", "ə", "x"]}\0ab |a ə| b\'a!|'.encode())
put("magpie_files", "mandarin", b"\x04" + '{"中中": ["zhong1", "zhong"]}\0中中中A|zh|'.encode())
put("magpie_files", "chunks", b"\x05" + ("Mr. Smith went home, and then — because it rained — "
    "he stayed. " * 8 + "İİ and x |h ə| end").encode())

# pocket_tts_pack 5: the constant files bos_emb, text_embed_table, tokenizer.model and
# bos_before_voice, separated by SEP (a missing part: the file is absent).
def floats(count, scale):
    data = struct.pack("<%df" % count, *[(k % 7 - 3) * scale for k in range(count)])
    assert SEP not in data
    return data


put("pocket_tts_pack", "constants", b"\x05" + SEP.join(
    [floats(32, 0.5), floats(2048, 0.25), SP_MODEL, floats(1024, 0.125)]))
put("pocket_tts_pack", "constants_older_pack", b"\x05" + SEP.join(
    [floats(32, 0.5), floats(1024, 0.25), SP_MODEL]))
put("pocket_tts_pack", "constants_partial_row", b"\x05" + SEP.join(
    [floats(32, 0.5), floats(1000, 0.25), SP_MODEL, floats(1024, 0.125)]))

# Every JSON format, nested 100,000 levels deep inside an object that grows after the deep
# member: each reader must refuse it with its own error (the input limit of these targets
# admits such inputs). Named deep_<format>.
DEEP = '{"a": ' + "[" * 100000 + "]" * 100000 + ', "b": 1}'
SECTIONS_BEFORE_METADATA = MATMUL.encode() + SEP + SEP
for target, choice, name in [
        ("records_json", 0, "result"), ("records_json", 1, "timing"),
        ("records_json", 2, "metrics"), ("records_json", 3, "speaker"),
        ("records_json", 4, "entry"), ("records_json", 5, "chunk"),
        ("records_json", 6, "timings"), ("records_json", 7, "prompts"),
        ("tokenizers", 0, "bpe"), ("tokenizers", 1, "ctc_vocab"), ("tokenizers", 2, "streaming"),
        ("tokenizers", 3, "qwen3"), ("tokenizers", 4, "cohere"),
        ("model_json", 0, "nemotron"), ("model_json", 1, "lseend"),
        ("model_json", 2, "parakeet_vocab"), ("model_json", 3, "plda_parameters"),
        ("custom_vocabulary", 0, "terms"),
        ("tts_text", 0, "lexicon"), ("tts_text", 1, "vocab"),
        ("supertonic_files", 0, "config"), ("supertonic_files", 1, "voice"),
        ("supertonic_files", 2, "indexer"),
        ("kokoro_files", 0, "vocab"),
        ("magpie_files", 0, "constants"), ("magpie_files", 1, "metadata"),
        ("magpie_files", 2, "token2id"), ("magpie_files", 3, "english"),
        ("magpie_files", 4, "mandarin"),
        ("pocket_tts_pack", 1, "voice"), ("pocket_tts_pack", 2, "voice_file")]:
    body = DEEP.encode()
    if target == "pocket_tts_pack":
        body = struct.pack("<Q", len(body)) + body
    elif target == "magpie_files" and choice in (3, 4):
        body += b"\0ab"
    put(target, "deep_" + name, bytes([choice]) + body)
put("vocabulary", "deep_vocab", DEEP)
put("hub_listing", "deep_listing", DEEP)
put("model_folder", "deep_metadata", SECTIONS_BEFORE_METADATA + DEEP.encode())
