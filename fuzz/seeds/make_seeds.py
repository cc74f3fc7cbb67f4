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

SEP = b"\n%%\n"
put("model_folder", "matmul", MATMUL)
put("model_folder", "layout", LAYOUT)
put("model_folder", "state", STATE)
put("model_folder", "weights", LINEAR.encode() + SEP + WEIGHTS + SEP + LINEAR_META.encode())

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
