/*
 * Runs the lstm op forward, in reverse or in both directions over x shaped [steps, batch, input].
 * lstm first checks the options with checkedDirection and reads each direction's weights with
 * directionWeights. For each direction it copies that direction's slice of the initial states into
 * contiguous buffers and passes them to run. run updates the buffers in place, step by step, and
 * can write every step's hidden state into the interleaved sequence output. The final h and c of
 * both directions are then laid side by side as [batch, dirs * H]. checkConstants applies the same
 * option checks when direction is not a runtime value.
 */
#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "ml/MLError.hpp"
#include "ml/detail/OpSupport.hpp"
#include "ml/detail/WindowSupport.hpp"

namespace platform::ml::detail {

namespace recurrent {
namespace {

float logistic(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The weights of one direction, each checked against the sizes.
struct Direction {
    // These are the tensors floatsOf may fill for weight_ih, weight_hh and bias. The raw pointers
    // below may point into them, so they live as long as the Direction.
    Tensor holders[3];
    const float* inputWeights = nullptr;      // [4H, I]
    const float* recurrentWeights = nullptr;  // [4H, H]
    const float* bias = nullptr;              // [4H] or none
};

void expectShape(const OpContext& c, const char* key, const Shape& got, const Shape& want) {
    if (got != want) {
        throw MLError::shapeMismatch(c.statement().label() + ": " + key + " " + describeShape(got) +
                                     " should be " + describeShape(want));
    }
}

Direction directionWeights(const OpContext& c, const std::string& suffix, std::int64_t hidden,
                           std::int64_t inputSize) {
    Direction d;
    const std::string ih = "weight_ih" + suffix;
    const std::string hh = "weight_hh" + suffix;
    const std::string b = "bias" + suffix;
    const Tensor& wih = floatsOf(c.tensor(ih), d.holders[0]);
    const Tensor& whh = floatsOf(c.tensor(hh), d.holders[1]);
    expectShape(c, ih.c_str(), wih.shape, {4 * hidden, inputSize});
    expectShape(c, hh.c_str(), whh.shape, {4 * hidden, hidden});
    d.inputWeights = wih.f.data();
    d.recurrentWeights = whh.f.data();
    if (c.has(b)) {
        const Tensor& bias = floatsOf(c.tensor(b), d.holders[2]);
        expectShape(c, b.c_str(), bias.shape, {4 * hidden});
        d.bias = bias.f.data();
    }
    return d;
}

// Runs one direction over the sequence. Gates are in the order input, forget, output, cell;
// the input projection of every step is one product, the recurrent one one product per step.
void run(const Direction& d, const float* x, std::int64_t steps, std::int64_t batch,
         std::int64_t inputSize, std::int64_t hidden, bool backward, float* h, float* cell,
         float* sequence, std::int64_t sequenceStride) {
    const std::int64_t width = 4 * hidden;
    BudgetVector<float> gates(static_cast<std::size_t>(steps * batch * width));
    // Every gate row starts as the bias, or as zeros without one. The input product below uses
    // beta 1, so it adds onto the bias instead of overwriting it.
    for (std::int64_t r = 0; r < steps * batch; ++r) {
        float* g = gates.data() + r * width;
        if (d.bias) {
            std::copy(d.bias, d.bias + width, g);
        } else {
            std::fill(g, g + width, 0.0f);
        }
    }
    if (steps * batch > 0 && inputSize > 0) {
        // gates[steps*batch, 4H] += x[steps*batch, I] * inputWeights^T. This is done for all steps
        // at once because the input projection does not depend on the state.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(steps * batch),
                    static_cast<int>(width), static_cast<int>(inputSize), 1.0f, x,
                    static_cast<int>(inputSize), d.inputWeights, static_cast<int>(inputSize), 1.0f,
                    gates.data(), static_cast<int>(width));
    }
    for (std::int64_t k = 0; k < steps; ++k) {
        // A backward run visits the steps from last to first. t still indexes time, so each step's
        // gates and its sequence row stay at their own time position.
        const std::int64_t t = backward ? steps - 1 - k : k;
        float* g = gates.data() + t * batch * width;
        if (hidden > 0) {
            // gates += h * recurrentWeights^T for the whole batch. The product runs before any row
            // of h is updated, so every row sees the previous step's state.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(batch),
                        static_cast<int>(width), static_cast<int>(hidden), 1.0f, h,
                        static_cast<int>(hidden), d.recurrentWeights, static_cast<int>(hidden),
                        1.0f, g, static_cast<int>(width));
        }
        for (std::int64_t b = 0; b < batch; ++b) {
            const float* gb = g + b * width;
            float* hb = h + b * hidden;
            float* cb = cell + b * hidden;
            for (std::int64_t u = 0; u < hidden; ++u) {
                const float i = logistic(gb[u]);
                const float f = logistic(gb[hidden + u]);
                const float o = logistic(gb[2 * hidden + u]);
                const float z = std::tanh(gb[3 * hidden + u]);
                // The cell is updated first and h is then taken from the new cell: c = f*c + i*z
                // and h = o*tanh(c).
                cb[u] = f * cb[u] + i * z;
                hb[u] = o * std::tanh(cb[u]);
            }
            if (sequence) {
                // Row (t, b) of the output starts at (t*batch + b) * sequenceStride. lstm passes a
                // base already offset by dir*H, so the two directions' states fill separate halves
                // of each row.
                std::copy(hb, hb + hidden, sequence + (t * batch + b) * sequenceStride);
            }
        }
    }
}

// The direction, and what is refused: activations other than the usual ones, peepholes, a clip.
std::string checkedDirection(const OpContext& c) {
    const std::string direction = c.text("direction", "forward");
    if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
        c.invalid("unknown direction '" + direction + "'");
    }
    // Only the activations converted models use are computed; others are refused, not guessed.
    const std::pair<const char*, const char*> activations[] = {
        {"recurrent_activation", "sigmoid"}, {"cell_activation", "tanh"}, {"activation", "tanh"}};
    // An absent key takes its only allowed value, so omitting an activation is accepted.
    for (const auto& [key, only] : activations) {
        const std::string a = c.text(key, only);
        if (a != only) {
            throw MLError::unsupportedOperation(c.statement().label() + ": " + key + " '" + a +
                                                "' is not supported, only '" + only + "'");
        }
    }
    for (const char* key : {"peephole", "peephole_back", "clip"}) {
        if (c.has(key)) {
            throw MLError::unsupportedOperation(c.statement().label() + ": " + key +
                                                " is not supported");
        }
    }
    return direction;
}

void checkConstants(const OpContext& c) {
    // When direction is present but not known at this point, its check waits for lstm. Otherwise
    // the default or known value is checked now.
    if (!c.has("direction") || c.known("direction")) (void)checkedDirection(c);
}

std::vector<Tensor> lstm(const OpContext& c) {
    Tensor xHold;
    const Tensor& x = floatsOf(c.tensor("x"), xHold);
    if (x.shape.size() != 3) {
        c.invalid("lstm takes x as [steps, batch, input], not " + describeShape(x.shape));
    }
    const std::string direction = checkedDirection(c);
    const std::int64_t steps = x.shape[0];
    const std::int64_t batch = x.shape[1];
    const std::int64_t inputSize = x.shape[2];
    // H comes from weight_ih's row count. For example, 512 rows give H = 128; 510 rows are refused
    // as not divisible by four.
    const std::int64_t hidden4 =
        c.tensor("weight_ih")->shape.empty() ? 0 : c.tensor("weight_ih")->shape[0];
    if (hidden4 % 4 != 0) {
        throw MLError::shapeMismatch(c.statement().label() + ": weight_ih has " +
                                     std::to_string(hidden4) + " rows, not four gates' worth");
    }
    const std::int64_t hidden = hidden4 / 4;
    const bool both = direction == "bidirectional";
    const std::int64_t dirs = both ? 2 : 1;
    const std::int64_t stateWidth = dirs * hidden;
    // run passes these sizes to cblas as int, so they are bounded here first.
    if (steps * batch * inputSize > INT32_MAX || steps * batch > INT32_MAX || hidden4 > INT32_MAX) {
        c.invalid("the sequence is larger than one matrix product takes");
    }

    std::vector<Direction> weights;
    weights.push_back(directionWeights(c, "", hidden, inputSize));
    if (both) weights.push_back(directionWeights(c, "_back", hidden, inputSize));

    // States [batch, dirs * H]; each direction keeps its own contiguous copy while running.
    auto initial = [&](const char* key) {
        BudgetVector<float> v(static_cast<std::size_t>(batch * stateWidth), 0.0f);
        if (c.has(key)) {
            Tensor holder;
            const Tensor& t = floatsOf(c.tensor(key), holder);
            if (t.count() != batch * stateWidth) {
                throw MLError::shapeMismatch(c.statement().label() + ": " + key + " " +
                                             describeShape(t.shape) + " should be " +
                                             describeShape({batch, stateWidth}));
            }
            std::copy(t.f.begin(), t.f.end(), v.begin());
        }
        return v;
    };
    const BudgetVector<float> h0 = initial("initial_h");
    const BudgetVector<float> c0 = initial("initial_c");

    const bool outputSequence = c.flag("output_sequence", false);
    Tensor sequence = Tensor::unset(ElemType::fp32, {steps, batch, stateWidth});
    Tensor finalH = Tensor::unset(ElemType::fp32, {batch, stateWidth});
    Tensor finalC = Tensor::unset(ElemType::fp32, {batch, stateWidth});
    BudgetVector<float> h(static_cast<std::size_t>(batch * hidden));
    BudgetVector<float> cell(static_cast<std::size_t>(batch * hidden));
    for (std::int64_t dir = 0; dir < dirs; ++dir) {
        // A reverse lstm runs its only direction backward; a bidirectional one runs its second
        // direction backward.
        const bool backward = dir == 1 || direction == "reverse";
        for (std::int64_t b = 0; b < batch; ++b) {
            // Each batch row holds both directions, and this one's slice starts at b*dirs*H +
            // dir*H. For example, with H = 2 and bidirectional, batch row 1's backward slice
            // starts at 1*4 + 2 = 6.
            const auto from = b * stateWidth + dir * hidden;
            std::copy(h0.begin() + from, h0.begin() + from + hidden, h.begin() + b * hidden);
            std::copy(c0.begin() + from, c0.begin() + from + hidden, cell.begin() + b * hidden);
        }
        run(weights[static_cast<std::size_t>(dir)], x.f.data(), steps, batch, inputSize, hidden,
            backward, h.data(), cell.data(),
            sequence.count() > 0 ? sequence.f.data() + dir * hidden : nullptr, stateWidth);
        for (std::int64_t b = 0; b < batch; ++b) {
            const auto to = b * stateWidth + dir * hidden;
            std::copy(h.begin() + b * hidden, h.begin() + (b + 1) * hidden, finalH.f.begin() + to);
            std::copy(cell.begin() + b * hidden, cell.begin() + (b + 1) * hidden,
                      finalC.f.begin() + to);
        }
    }
    if (!outputSequence) {
        // The final step only: the forward state after the last step, the backward one after the
        // first.
        Tensor last = finalH;
        // The data are finalH's; only a leading step axis of length 1 is added.
        last.shape = {1, batch, stateWidth};
        return resultsOf(std::move(last), std::move(finalH), std::move(finalC));
    }
    return resultsOf(std::move(sequence), std::move(finalH), std::move(finalC));
}

}  // namespace
}  // namespace recurrent

void addRecurrentOps(OpTable& table) {
    table["lstm"] = {recurrent::lstm, {"x", "weight_ih", "weight_hh"}, recurrent::checkConstants};
}

}  // namespace platform::ml::detail
