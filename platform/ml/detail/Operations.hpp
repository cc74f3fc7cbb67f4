#pragma once
// The interpreter's operation set. Each operation reads its arguments through an OpContext
// and returns its results; the caller conforms them to the declared result types.
#include <optional>
#include <string>
#include <vector>

#include "ml/ModelState.hpp"
#include "ml/detail/ProgramText.hpp"
#include "ml/detail/Tensor.hpp"

namespace platform::ml::detail {

// One variable of a running program.
struct Slot {
    TensorPtr tensor;
    std::optional<std::string> text;  // string values
    int stateIndex = -1;              // state inputs
};

class OpContext {
  public:
    // opset: the NN of the function's "iosNN" (0 when it names none). lastReads: the slots
    // this statement reads for the last time, whose values it may take over.
    OpContext(const Statement& st, const std::vector<Slot>& env, ModelState* state,
              const std::vector<std::string>& stateNames, int opset = 0,
              const std::vector<int>* lastReads = nullptr)
        : st_(st),
          env_(env),
          state_(state),
          stateNames_(stateNames),
          opset_(opset),
          lastReads_(lastReads) {}

    const Statement& statement() const { return st_; }
    int opset() const { return opset_; }
    bool has(const std::string& key) const { return raw(key) != nullptr; }
    // Whether the argument's value is known: a literal, or a value already computed (while
    // loading, only constants are).
    bool known(const std::string& key) const;
    TensorPtr tensor(const std::string& key) const;
    // The argument's value itself, when nothing else can see it any more (this statement
    // reads it for the last time, through this argument only): an operation may then write
    // its result over it. Null otherwise; call it before tensor(key).
    Tensor* takeable(const std::string& key) const;
    std::vector<TensorPtr> tensors(const std::string& key) const;  // a tuple or one value
    std::vector<std::int64_t> ints(const std::string& key) const;
    std::optional<std::vector<std::int64_t>> optionalInts(const std::string& key) const;
    std::int64_t intScalar(const std::string& key, std::int64_t fallback) const;
    bool flag(const std::string& key, bool fallback) const;
    double number(const std::string& key, double fallback) const;
    std::string text(const std::string& key, const std::string& fallback) const;
    MultiArray& stateBuffer(const std::string& key) const;

    [[noreturn]] void invalid(const std::string& what) const;

  private:
    const ArgValue* raw(const std::string& key) const;
    TensorPtr resolve(const ArgValue& v, const std::string& key) const;

    const Statement& st_;
    const std::vector<Slot>& env_;
    ModelState* state_;
    const std::vector<std::string>& stateNames_;
    int opset_;
    const std::vector<int>* lastReads_;
};

using OpFunction = std::vector<Tensor> (*)(const OpContext&);

// Checks an operation's constant parameters when the program is loaded; raises what the
// operation would raise when run.
using OpCheck = void (*)(const OpContext&);

struct OpInfo {
    OpFunction run;
    std::vector<std::string> required;
    OpCheck check = nullptr;
};

// Element-wise statements that follow one another, each reading the previous one's result
// through one argument and nothing else reading it, run as one pass over the data, block by
// block, instead of one pass per statement.
//
// Whether the operation can be a link of such a chain, taking the chain's value through the
// argument `key`.
bool chainable(const std::string& op, const std::string& key);
// The argument through which the first statement of a chain takes the chain's value.
std::string chainHead(const std::string& op);
// The result of the chain whose statements' contexts are given (through: per statement, the
// argument carrying the value), of the last statement's declared type, with every statement's
// rounding and broadcasting as when run one by one. Nothing when the values do not suit the
// single pass (the value would grow by broadcasting, an operand is not floating, a declared
// shape differs): the caller then runs the statements one by one.
std::optional<Tensor> runChain(const std::vector<OpContext>& contexts,
                               const std::vector<std::string>& through);

// The operation of that name, or null when this interpreter lacks it.
const OpInfo* findOperation(const std::string& name);

}  // namespace platform::ml::detail
