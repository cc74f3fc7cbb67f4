#pragma once

namespace sonaveil {

// A stretch of matched elements of two sequences: positions in the left and right sequence and
// the number of elements matched from there.
struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

}  // namespace sonaveil
