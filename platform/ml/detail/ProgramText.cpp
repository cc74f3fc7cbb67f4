/*
 * Turns the text of a model.mil file into a Program in two passes: tokenize cuts the whole text
 * into identifier, number, string, punctuation and arrow tokens, each tagged with its line, and
 * Parser walks those tokens by recursive descent through program, function, statement, type, value
 * and literal. Each step consumes only what it recognizes and throws with the current token's
 * line. Inline literals are built into tensors here: floats are rounded to the element type, and
 * integers are range-checked into 32-bit storage. BLOBFILE references are kept as a path and an
 * offset. A Depth guard on the shared depth_ counter bounds recursion.
 */
#include "ml/detail/ProgramText.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "ml/MLError.hpp"
#include "ml/detail/NumberText.hpp"

namespace platform::ml::detail {

// Returns true when every dimension has a size; a type with no dimensions also counts as fully
// known.
bool TypeSpec::fullyKnown() const {
    for (const auto& d : dims) {
        if (!d) return false;
    }
    return true;
}

// Unknown sizes become 1, so the result is only meaningful after fullyKnown(); for example [2, ?,
// 3] gives {2, 1, 3}.
Shape TypeSpec::knownShape() const {
    Shape s;
    for (const auto& d : dims) s.push_back(d.value_or(1));
    return s;
}

// A scalar gives just its element word; a tensor whose first dimension is 2 and whose second is
// unknown gives "tensor<" + element word + ", [2, ?]>". The state flag is not shown.
std::string TypeSpec::describe() const {
    std::string s = isString ? "string" : elemTypeName(elem);
    if (!isTensor) return s;
    s = "tensor<" + s + ", [";
    for (std::size_t k = 0; k < dims.size(); ++k) {
        if (k) s += ", ";
        s += dims[k] ? std::to_string(*dims[k]) : "?";
    }
    return s + "]>";
}

// A linear scan where the first entry with a matching key wins if keys repeat; returns null when
// the key is absent.
const ArgValue* Statement::arg(const std::string& key) const {
    for (const auto& [k, v] : args) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Same lookup as arg() but over the bracketed attributes; returns null when absent.
const ArgValue* Statement::attribute(const std::string& key) const {
    for (const auto& [k, v] : attributes) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Prefers the first result's name, then a string-valued "name" attribute (the case for result-less
// state writes), and falls back to '?'.
std::string Statement::label() const {
    if (!results.empty()) return op + " '" + results.front().first + "'";
    for (const auto& [key, v] : attributes) {
        if (key == "name" && v.kind == ArgValue::Kind::string) return op + " '" + v.text + "'";
    }
    return op + " '?'";
}

// Returns the first function with that name, or null.
const Function* Program::function(const std::string& name) const {
    for (const auto& f : functions) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

namespace {

// end is the sentinel token that tokenize appends once; peek() clamps onto it.
enum class Tok { end, ident, number, string, punct, arrow };

// A number literal as the C locale reads it, whatever locale the process has taken: decimal
// ("0.5", "1e-3", ".5"), hexadecimal ("0x1.8p+1"), "inf" and "nan", with an optional sign.
// Values beyond double's range become infinity or zero, as strtod gives them.
std::optional<double> parseNumber(std::string_view text) {
    // The sign is stripped here so that a hexadecimal body can follow it; for example "-0x1p+1"
    // becomes negative, hex, "1p+1", which reads as 2 and returns -2.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars in hex mode does not accept a "0x" prefix, so the prefix is removed before the
    // call.
    auto format = std::chars_format::general;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        format = std::chars_format::hex;
        text.remove_prefix(2);
    }
    // from_chars takes a '-' of its own: the sign was ours to read.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const char* const end = text.data() + text.size();
    double value = 0;
    std::from_chars_result read = std::from_chars(text.data(), end, value, format);
    // On overflow or underflow from_chars leaves value untouched. Re-reading into long double lets
    // the narrowing cast produce infinity or zero; if long double overflows too, the error check
    // below rejects the text.
    if (read.ec == std::errc::result_out_of_range) {
        long double wide = 0;
        read = std::from_chars(text.data(), end, wide, format);
        value = static_cast<double>(wide);
    }
    // The whole text must be consumed, so "1.5x" or an empty body after the prefix gives nullopt.
    if (read.ec != std::errc() || read.ptr != end) return std::nullopt;
    return negative ? -value : value;
}

// For a string that spans lines, line is the line where the string ends, because it is taken after
// the closing quote.
struct Token {
    Tok kind = Tok::end;
    std::string text;
    int line = 1;
};

// Uses only the C character classes on unsigned chars, so bytes outside ASCII that are not
// alphabetic in the current locale hit the unexpected-character failure.
std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> out;
    int line = 1;
    std::size_t p = 0;
    // Reports the line reached so far, which for an unterminated string is the last line of the
    // file.
    auto fail = [&](const std::string& what) {
        throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(line) + ": " + what);
    };
    while (p < s.size()) {
        const char c = s[p];
        if (c == '\n') {
            ++line;
            ++p;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++p;
        } else if (c == '/' && p + 1 < s.size() && s[p + 1] == '/') {
            while (p < s.size() && s[p] != '\n') ++p;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            // Identifiers may contain dots, so a dotted word such as a qualified operation name is
            // a single token.
            std::size_t q = p;
            while (q < s.size() &&
                   (std::isalnum(static_cast<unsigned char>(s[q])) || s[q] == '_' || s[q] == '.')) {
                ++q;
            }
            out.push_back({Tok::ident, s.substr(p, q - p), line});
            p = q;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '-' || c == '+' || c == '.') && p + 1 < s.size() &&
                    (std::isdigit(static_cast<unsigned char>(s[p + 1])) || s[p + 1] == '.'))) {
            // A number token starts with a digit, or with a sign or dot followed by a digit or
            // dot. It then takes letters, digits, dots and underscores greedily, plus a sign only
            // right after e, E, p or P. So "1e-3" and "0x1.8p+1" stay whole, while "1-2" splits
            // into "1" and "-2".
            std::size_t q = p + 1;
            while (q < s.size()) {
                const char d = s[q];
                const char prev = s[q - 1];
                if (std::isalnum(static_cast<unsigned char>(d)) || d == '.' || d == '_' ||
                    ((d == '-' || d == '+') &&
                     (prev == 'e' || prev == 'E' || prev == 'p' || prev == 'P'))) {
                    ++q;
                } else {
                    break;
                }
            }
            out.push_back({Tok::number, s.substr(p, q - p), line});
            p = q;
        } else if (c == '"') {
            // A backslash makes the next character literal with no translation: \" keeps a quote
            // and \n gives the letter n. Newlines inside the string still advance the line count.
            std::string text;
            ++p;
            while (true) {
                if (p >= s.size()) fail("unterminated string");
                if (s[p] == '"') break;
                if (s[p] == '\\' && p + 1 < s.size()) ++p;
                if (s[p] == '\n') ++line;
                text += s[p++];
            }
            // Steps past the closing quote.
            ++p;
            out.push_back({Tok::string, std::move(text), line});
        } else if (c == '-' && p + 1 < s.size() && s[p + 1] == '>') {
            // This is reached only when '-' is followed by '>', because a '-' followed by a digit
            // or dot was already taken as a number.
            out.push_back({Tok::arrow, "->", line});
            p += 2;
        } else if (std::string_view("()[]{}<>,=;?-").find(c) != std::string_view::npos) {
            // A lone '-' becomes punctuation so that item() can negate identifiers such as -inf
            // and -nan.
            out.push_back({Tok::punct, std::string(1, c), line});
            ++p;
        } else {
            fail(std::string("unexpected character '") + c + "'");
        }
    }
    // The end sentinel carries the last line, so errors at end of file report that line.
    out.push_back({Tok::end, "", line});
    return out;
}

using Item = std::variant<double, std::string, bool>;

// A recursive-descent parser over the token vector; pos_ only moves forward, and every method
// leaves pos_ just past what it parsed.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

    // Grammar: program(version) [optional bracketed attributes, skipped unread] { functions }. The
    // version number is checked for kind only, and its value is discarded.
    Program program() {
        expectIdent("program");
        expect("(");
        expectKind(Tok::number, "a program version");
        expect(")");
        if (isPunct("[")) skipBalanced("[", "]");
        expect("{");
        Program prog;
        while (!isPunct("}")) prog.functions.push_back(function());
        expect("}");
        // Anything but the end sentinel after the closing brace is an error, so a file cannot
        // carry a second program.
        if (peek().kind != Tok::end) fail("unexpected text after the program");
        if (prog.functions.empty()) fail("the program has no function");
        return prog;
    }

  private:
    // Clamping to the last token lets any lookahead past the end see the end sentinel instead of
    // indexing out of range.
    const Token& peek(std::size_t ahead = 0) const {
        return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
    }
    Token next() {
        Token t = peek();
        // Never advances past the sentinel, so repeated next() at the end keeps returning end.
        if (pos_ < toks_.size() - 1) ++pos_;
        return t;
    }
    // Takes the line from the current token, which after next() is the token following the faulty
    // one.
    [[noreturn]] void fail(const std::string& what) const {
        throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(peek().line) + ": " +
                                            what);
    }
    bool isPunct(const char* p, std::size_t ahead = 0) const {
        return peek(ahead).kind == Tok::punct && peek(ahead).text == p;
    }
    void expect(const char* p) {
        if (!isPunct(p)) {
            fail(std::string("expected '") + p + "' but found '" + peek().text + "'");
        }
        next();
    }
    void expectIdent(const char* word) {
        if (peek().kind != Tok::ident || peek().text != word) {
            fail(std::string("expected '") + word + "'");
        }
        next();
    }
    Token expectKind(Tok kind, const char* what) {
        if (peek().kind != kind) fail(std::string("expected ") + what);
        return next();
    }
    // The current token must be the opening bracket. Only that bracket pair is counted: in
    // "[a[b]]" depth goes 1, 2, 1, 0 and stops after the last ']'. Reaching the end first fails.
    void skipBalanced(const char* open, const char* close) {
        int depth = 0;
        do {
            if (peek().kind == Tok::end) fail("unbalanced brackets");
            if (isPunct(open)) ++depth;
            if (isPunct(close)) --depth;
            next();
        } while (depth > 0);
    }

    // Grammar: func name<opset>(type name, ...) { statements } -> (outputs); with the opset
    // optional. In these lists a comma before ')' is accepted.
    Function function() {
        expectIdent("func");
        Function fn;
        fn.name = expectKind(Tok::ident, "a function name").text;
        if (isPunct("<")) {
            next();
            fn.opset = expectKind(Tok::ident, "an operation set").text;
            expect(">");
        }
        expect("(");
        while (!isPunct(")")) {
            FunctionInput in;
            in.type = type();
            in.name = expectKind(Tok::ident, "an input name").text;
            fn.inputs.push_back(std::move(in));
            if (!isPunct(")")) expect(",");
        }
        expect(")");
        expect("{");
        while (!isPunct("}")) fn.body.push_back(statement());
        expect("}");
        if (peek().kind != Tok::arrow) fail("expected '->' and the function's outputs");
        next();
        expect("(");
        while (!isPunct(")")) {
            fn.outputs.push_back(expectKind(Tok::ident, "an output name").text);
            if (!isPunct(")")) expect(",");
        }
        expect(")");
        expect(";");
        return fn;
    }

    // Lets value() tell a literal such as fp32(1) from a variable reference; the element-type
    // words come from elemTypeFromName.
    static bool isTypeWord(const std::string& w) {
        return w == "tensor" || w == "state" || w == "string" || w == "list" || w == "dict" ||
               elemTypeFromName(w);
    }

    // list and dict are well-formed but unrepresentable, so they raise unsupportedFormat rather
    // than the corrupt-file error.
    void elemType(const std::string& w, TypeSpec& t) {
        if (auto e = elemTypeFromName(w)) {
            t.elem = *e;
        } else if (w == "string") {
            t.isString = true;
        } else if (w == "list" || w == "dict") {
            throw MLError::unsupportedFormat("model.mil line " + std::to_string(peek().line) +
                                             ": values of type " + w + " are not supported");
        } else {
            fail("unknown type '" + w + "'");
        }
    }

    // Grammar: state<type>, a scalar word, or tensor<elem, [dims]>. The Depth guard bounds the
    // recursion through state<...>.
    TypeSpec type() {
        Depth depth(*this);
        const Token word = expectKind(Tok::ident, "a type");
        TypeSpec t;
        if (word.text == "state") {
            expect("<");
            t = type();
            t.isState = true;
            expect(">");
            return t;
        }
        if (word.text != "tensor") {
            elemType(word.text, t);
            return t;
        }
        t.isTensor = true;
        expect("<");
        elemType(expectKind(Tok::ident, "an element type").text, t);
        expect(",");
        expect("[");
        while (!isPunct("]")) {
            // Both '?' and a symbolic name give an unknown size.
            if (isPunct("?")) {
                next();
                t.dims.emplace_back();
            } else if (peek().kind == Tok::ident) {
                next();  // a symbolic size
                t.dims.emplace_back();
            } else {
                const Token n = expectKind(Tok::number, "a dimension");
                // The base-10 parse rejects trailing characters, negative values and out-of-range
                // text (errno) before the kMaxDimension cap.
                char* end = nullptr;
                errno = 0;
                const long long v = std::strtoll(n.text.c_str(), &end, 10);
                if (errno || *end || v < 0) fail("bad dimension '" + n.text + "'");
                if (v > kMaxDimension) fail("dimension " + n.text + " is too large");
                t.dims.emplace_back(v);
            }
            if (!isPunct("]")) expect(",");
        }
        expect("]");
        expect(">");
        // elementCount throws when the product is too large. Unknown sizes count as 1 here, so
        // only known dimensions are checked, and the failure is rethrown with the line.
        try {
            (void)elementCount(t.knownShape());
        } catch (const MLError&) {
            fail("type " + t.describe() + " has too many elements");
        }
        return t;
    }

    // Grammar: "type name, type name = op(args) [attributes];", or "op(args) ...;" with no
    // results.
    Statement statement() {
        Statement st;
        st.line = peek().line;
        // A statement without results (a state write) starts with its operation.
        const bool resultless = peek().kind == Tok::ident && isPunct("(", 1);
        while (!resultless) {
            TypeSpec t = type();
            std::string name = expectKind(Tok::ident, "a result name").text;
            st.results.emplace_back(std::move(name), std::move(t));
            if (!isPunct(",")) break;
            next();
        }
        if (!resultless) expect("=");
        st.op = expectKind(Tok::ident, "an operation").text;
        expect("(");
        st.args = namedArgs(")");
        expect(")");
        if (isPunct("[")) {
            next();
            st.attributes = namedArgs("]");
            expect("]");
        }
        expect(";");
        return st;
    }

    // Reads "key = value" pairs up to the closing mark but leaves that mark for the caller to
    // consume. Duplicate keys are all kept in order.
    NamedArgs namedArgs(const char* close) {
        NamedArgs out;
        while (!isPunct(close)) {
            std::string key = expectKind(Tok::ident, "an argument name").text;
            expect("=");
            out.emplace_back(std::move(key), value());
            if (!isPunct(close)) expect(",");
        }
        return out;
    }

    // A parenthesized tuple, a typed literal, or else a bare identifier taken as a variable.
    ArgValue value() {
        Depth depth(*this);
        ArgValue v;
        if (isPunct("(")) {
            next();
            v.kind = ArgValue::Kind::tuple;
            while (!isPunct(")")) {
                v.items.push_back(value());
                if (!isPunct(")")) expect(",");
            }
            // Consumes the tuple's ')'.
            next();
            return v;
        }
        if (peek().kind == Tok::ident && isTypeWord(peek().text) &&
            (isPunct("(", 1) || isPunct("<", 1))) {
            return literal();
        }
        v.kind = ArgValue::Kind::variable;
        v.name = expectKind(Tok::ident, "a value").text;
        return v;
    }

    // One element of a literal: a string, true/false (never negated), or a number. A '-' token
    // before an identifier negates inf or nan.
    Item item() {
        if (peek().kind == Tok::string) return next().text;
        bool negative = false;
        if (isPunct("-")) {
            next();
            negative = true;
        }
        const Token t = next();
        if (t.kind == Tok::ident && (t.text == "true" || t.text == "false") && !negative) {
            return t.text == "true";
        }
        if (t.kind == Tok::number ||
            (t.kind == Tok::ident && (t.text == "inf" || t.text == "nan"))) {
            const auto d = parseNumber(t.text);
            if (!d) fail("bad number '" + t.text + "'");
            return negative ? -*d : *d;
        }
        fail("expected a literal value but found '" + t.text + "'");
    }

    // Flattens nested brackets in reading order: [[1, 2], [3, 4]] gives 1, 2, 3, 4. Only the total
    // count is later checked against the type, not the nesting.
    void items(std::vector<Item>& out) {
        Depth depth(*this);
        if (isPunct("[")) {
            next();
            while (!isPunct("]")) {
                items(out);
                if (!isPunct("]")) expect(",");
            }
            next();
        } else {
            out.push_back(item());
        }
    }

    // A raw scalar literal inside BLOBFILE(...): string("...") or uint64(N), also in the
    // older tensor<string, []>("...") spelling.
    std::string blobField(bool wantString) {
        (void)type();
        // The type read above is discarded; only whether the single token is a string decides
        // validity.
        expect("(");
        const Token t = next();
        expect(")");
        if (wantString != (t.kind == Tok::string)) fail("malformed BLOBFILE reference");
        return t.text;
    }

    // Parses a typed literal: type(values) or type(BLOBFILE(path = ..., offset = ...)).
    ArgValue literal() {
        const int line = peek().line;
        TypeSpec t = type();
        expect("(");
        ArgValue v;
        // When path or offset repeats, the last one read wins.
        if (peek().kind == Tok::ident && peek().text == "BLOBFILE") {
            next();
            expect("(");
            std::string path;
            std::optional<std::uint64_t> offset;
            while (!isPunct(")")) {
                const std::string key = expectKind(Tok::ident, "a BLOBFILE field").text;
                expect("=");
                if (key == "path") {
                    path = blobField(true);
                } else if (key == "offset") {
                    const std::string n = blobField(false);
                    char* end = nullptr;
                    errno = 0;
                    // Base 0 accepts both decimal and 0x-prefixed offsets. A leading '-' is
                    // rejected explicitly because strtoull would otherwise wrap it to a huge
                    // value.
                    const unsigned long long o = std::strtoull(n.c_str(), &end, 0);
                    if (errno || *end || n.empty() || n[0] == '-') {
                        fail("bad BLOBFILE offset '" + n + "'");
                    }
                    offset = o;
                } else {
                    fail("unknown BLOBFILE field '" + key + "'");
                }
                if (!isPunct(")")) expect(",");
            }
            next();
            expect(")");
            if (path.empty() || !offset) fail("BLOBFILE needs a path and an offset");
            // A blob must be a numeric tensor of known shape, because its size is derived from the
            // type when it is read.
            if (!t.isTensor || t.isString || !t.fullyKnown()) {
                fail("a BLOBFILE constant needs a tensor type of known shape");
            }
            v.kind = ArgValue::Kind::blob;
            v.text = std::move(path);
            v.blobType = std::move(t);
            v.blobOffset = *offset;
            return v;
        }
        // An empty parenthesis leaves values empty, so only a type with zero elements can match
        // it.
        std::vector<Item> values;
        if (!isPunct(")")) items(values);
        expect(")");
        if (t.isString) {
            if (values.size() != 1 || !std::holds_alternative<std::string>(values[0])) {
                fail("a string literal needs one string");
            }
            v.kind = ArgValue::Kind::string;
            v.text = std::get<std::string>(values[0]);
            return v;
        }
        // The value count must equal the element count; for example a tensor typed [2, 3] needs
        // exactly 6 values.
        if (!t.fullyKnown()) fail("a literal needs a tensor type of known shape");
        Shape shape = t.knownShape();
        const std::int64_t n = elementCount(shape);
        if (static_cast<std::int64_t>(values.size()) != n) {
            // Reports the line of the literal's type word, not the line of the current token that
            // fail() would use.
            throw MLError::fileMissingOrCorrupt("model.mil line " + std::to_string(line) +
                                                ": literal of type " + t.describe() + " has " +
                                                std::to_string(values.size()) + " values");
        }
        auto tensor = std::make_shared<Tensor>(Tensor::zeros(t.elem, std::move(shape)));
        for (std::int64_t k = 0; k < n; ++k) {
            double d = 0;
            if (auto* x = std::get_if<double>(&values[k])) {
                d = *x;
            } else if (auto* b = std::get_if<bool>(&values[k])) {
                // true and false become 1 and 0 for either element kind.
                d = *b ? 1 : 0;
            } else {
                fail("a string inside a numeric literal");
            }
            if (tensor->floating()) {
                // Narrows through float first, then rounds to the element type's precision.
                tensor->f[k] = roundedTo(t.elem, static_cast<float>(d));
            } else {
                const IntRange full = fullRange(t.elem);
                const IntRange held = heldRange(t.elem);
                // The negated comparison also rejects NaN, since every comparison with NaN is
                // false. A value outside the type's own range marks the file corrupt, while one
                // inside it but beyond what int32 storage holds is unsupported.
                if (!(d >= static_cast<double>(full.lowest) &&
                      d <= static_cast<double>(full.highest))) {
                    fail("integer literal out of range for " + t.describe());
                }
                if (d < static_cast<double>(held.lowest) || d > static_cast<double>(held.highest)) {
                    throw MLError::unsupportedFormat(
                        "model.mil line " + std::to_string(line) + ": the " + elemTypeName(t.elem) +
                        " value " + numberText(d) + " is beyond the 32-bit integers");
                }
                // The cast truncates toward zero, so 2.7 stores 2.
                tensor->i[k] = static_cast<std::int32_t>(d);
            }
        }
        v.kind = ArgValue::Kind::tensor;
        v.tensor = std::move(tensor);
        return v;
    }

    // Nesting of tuples, lists and types; a hostile file must not exhaust the stack.
    struct Depth {
        explicit Depth(Parser& p) : parser(p) {
            if (++parser.depth_ > 64) parser.fail("values nested too deeply");
        }
        ~Depth() { --parser.depth_; }
        Parser& parser;
    };

    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

// The whole text is tokenized before parsing begins, so a lexical error anywhere fails before any
// syntax error is reported.
Program parseProgram(const std::string& text) {
    Parser parser(tokenize(text));
    return parser.program();
}

}  // namespace platform::ml::detail
