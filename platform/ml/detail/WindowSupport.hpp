#pragma once
// What the sliding-window operations (convolutions and pools) share: reading their spatial
// parameters and working out padding and output sizes, with every size checked.
#include <cstdint>
#include <string>
#include <vector>

#include "ml/detail/OpSupport.hpp"

namespace platform::ml::detail {

// One spatial axis of a window operation. Operations work on three such axes: an input with
// fewer spatial axes gets leading axes of size 1 with a kernel of 1.
struct WindowAxis {
    std::int64_t size = 1;
    std::int64_t kernel = 1;
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    std::int64_t before = 0;  // padding, or for a transposed convolution what is cropped
    std::int64_t after = 0;
    std::int64_t out = 1;
    std::int64_t span() const { return (kernel - 1) * dilation + 1; }
};

inline constexpr std::size_t kWindowAxes = 3;

// The spatial parameters a window operation reads: strides, dilations (when it has them), the
// padding type and the custom pads; each count and value checked against the `spatial` axes.
struct WindowParams {
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> dilations;
    std::string padType;
    std::vector<std::int64_t> pad;  // 2 per axis, only for "custom"
};
WindowParams windowParams(const OpContext& c, std::size_t spatial, bool dilations);

// At load: the parameters of a window operation that are constants, each as running it checks
// them (the counts against each other, as the input's rank is not known yet).
void checkWindowConstants(const OpContext& c);

// The optional epsilon of a normalisation, not negative.
double epsilonOf(const OpContext& c);

// The input x [N, C, *D] with 1 to 3 spatial axes; an invalidInput otherwise.
void checkWindowInput(const OpContext& c, const Shape& x, const char* what);

// Axes of a sliding window over the spatial axes of `x` ([N, C, *D]) with the kernel sizes
// `kernel`: padding resolved from the padding type, the output size computed (floor mode; the
// pools adjust for ceil mode themselves). Leading size-1 axes fill the three.
std::vector<WindowAxis> slidingAxes(const OpContext& c, const Shape& x, const Shape& kernel,
                                    const WindowParams& p);

// Whether a float tensor's values are held in `f` (else a float copy is made in `holder`).
const Tensor& floatsOf(const TensorPtr& t, Tensor& holder);

}  // namespace platform::ml::detail
