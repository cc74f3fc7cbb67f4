/*
 * Clusters rho feature rows into speakers by variational Bayes, starting from warm-start labels.
 * cluster turns each label into a one-hot row of responsibilities; runCore smooths those rows,
 * then alternates speaker-model, responsibility and mixture-weight updates until the evidence
 * bound stops changing; cluster then takes each row's most likely speaker. If runCore throws, the
 * unsmoothed one-hot start is used as the answer. clusterWithConstraints runs cluster and, only
 * when the speaker count falls outside the given limits, replaces the labels with k-means on the
 * embeddings.
 */
#include "sonaveil/diarization/offline/VBxClustering.hpp"

#include <accel/VectorExtras.hpp>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "foundation/NumberText.hpp"
#include "sonaveil/asr/ASRError.hpp"

namespace sonaveil {
namespace {

using platform::accel::Transpose;
namespace accel = platform::accel;

// Scales each one-hot start row before its softmax: [1, 0] becomes [7, 0] and then about [0.99909,
// 0.00091], so the warm start is strong but never absolute.
constexpr double smoothing = 7.0;
// Natural log of 2 pi, the per-dimension constant in the Gaussian log-density g.
constexpr double logTwoPi = 1.8378770664093453;

// runCore's answer: responsibilities as frames x speakers row-major, one weight per speaker, and
// one evidence-bound value per iteration run.
struct CoreResult {
    std::vector<double> gamma;  // N x S
    std::vector<double> pi;
    std::vector<double> elbos;
};

bool positiveFinite(double v) { return v > 0.0 && std::isfinite(v); }

// Divides the values by their sum when it is positive and finite, else makes them uniform.
void normaliseOrUniform(std::span<double> values) {
    // Example: [2, 6] becomes [0.25, 0.75]; [0, 0] or a NaN sum becomes [0.5, 0.5].
    const double total = accel::sum(values);
    if (positiveFinite(total)) {
        accel::scale(values, 1.0 / total, values);
    } else {
        std::fill(values.begin(), values.end(), 1.0 / static_cast<double>(values.size()));
    }
}

bool beyondInt32(std::size_t value) {
    return value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

CoreResult runCore(const std::vector<double>& x, std::size_t n, std::size_t d,
                   const std::vector<double>& psi, std::vector<double> gamma, std::size_t s,
                   double tolerance, double fa, double fb, std::int64_t maxIterations) {
    // Frame count, speaker count, dimension and the s x d model size are each kept within 32-bit
    // signed range before any work.
    if (beyondInt32(n)) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (beyondInt32(s)) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (beyondInt32(d)) {
        throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    }
    if (s * d > static_cast<std::size_t>(INT_MAX)) {
        throw ASRError::processingFailed("VBx speaker model exceeds supported size");
    }
    const double sd = static_cast<double>(s);
    // Smoothed start: softmax of each row times the smoothing, then rows summing to 1.
    for (std::size_t t = 0; t < n; ++t) {
        const std::span<double> row(gamma.data() + t * s, s);
        accel::scale(row, smoothing, row);
        // Subtracting the row's largest value keeps every exponent at or below 0, so exp cannot
        // overflow, and the softmax is unchanged.
        const double largest = *std::max_element(row.begin(), row.end());
        for (double& v : row) v -= largest;
        accel::exp(row, row);
        normaliseOrUniform(row);
        normaliseOrUniform(row);
    }
    std::vector<double> pi(s, 1.0 / sd);

    std::vector<double> phi(d), v(d), rho(n * d), g(n), ones(n, 1.0);
    for (std::size_t j = 0; j < d; ++j) {
        // psi is floored at 1e-12 so the square root and the precision terms stay positive; rho is
        // each feature scaled by sqrt(phi).
        phi[j] = std::max(psi[j], 1e-12);
        v[j] = std::sqrt(phi[j]);
    }
    for (std::size_t t = 0; t < n; ++t) {
        const std::span<const double> xt(x.data() + t * d, d);
        for (std::size_t j = 0; j < d; ++j) rho[t * d + j] = xt[j] * v[j];
        // g[t] is the frame's log-density under a standard normal: -0.5 times its squared norm
        // plus d log 2 pi.
        g[t] = -0.5 * (accel::dot(xt, xt) + static_cast<double>(d) * logTwoPi);
    }

    std::vector<double> alpha(s * d), invL(s * d), gammaRho(s * d), logP(n * s);
    std::vector<double> mass(s), penalty(s), lnPi(s), scratch(s);
    std::vector<double> elbos;
    // At least one slot is reserved; with maxIterations 0 or below the loop never runs and the
    // smoothed start returns with uniform weights and no bounds.
    elbos.reserve(static_cast<std::size_t>(std::max<std::int64_t>(maxIterations, 1)));
    const double ratio = fa / fb;
    double previous = -std::numeric_limits<double>::max();
    for (std::int64_t ii = 0; ii < maxIterations; ++ii) {
        // mass[k] is the sum of column k of gamma, the expected number of frames owned by speaker
        // k.
        accel::matrixVectorMultiply(gamma, n, s, Transpose::yes, ones, mass);
        for (std::size_t k = 0; k < s; ++k) {
            for (std::size_t j = 0; j < d; ++j) {
                const double denominator = 1.0 + ratio * mass[k] * phi[j];
                // invL is each speaker's posterior variance per dimension, 1 / (1 + fa/fb * mass *
                // phi); a denominator at or below 1e-12 becomes variance 1e12.
                invL[k * d + j] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        }
        accel::matrixMultiply(gamma, Transpose::yes, rho, Transpose::no, gammaRho, s, n, d);
        // alpha = (fa/fb) * invL * (gamma^T rho) is each speaker's mean; penalty adds its variance
        // to its squared length, both weighted by phi.
        for (std::size_t i = 0; i < s * d; ++i) alpha[i] = ratio * invL[i] * gammaRho[i];
        for (std::size_t k = 0; k < s; ++k) {
            double p = 0.0;
            for (std::size_t j = 0; j < d; ++j) {
                const double a = alpha[k * d + j];
                p += (invL[k * d + j] + a * a) * phi[j];
            }
            penalty[k] = p;
        }
        // logP[t][k] is rho_t dotted with alpha_k, the cross term of the frame's log-likelihood.
        accel::matrixMultiply(rho, Transpose::no, alpha, Transpose::yes, logP, n, d, s);
        // Weights are floored at 1e-8 so a speaker that lost all frames still has a finite log
        // prior.
        for (std::size_t k = 0; k < s; ++k) lnPi[k] = std::log(std::max(pi[k], 1e-8));
        double total = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            for (std::size_t k = 0; k < s; ++k) {
                scratch[k] = fa * (logP[t * s + k] - 0.5 * penalty[k] + g[t]) + lnPi[k];
            }
            // Log-sum-exp per frame: scratch [2, 2] gives m = 2 and z = 2, the row becomes [0.5,
            // 0.5] and total gains log 2 + 2.
            const double m = *std::max_element(scratch.begin(), scratch.end());
            for (double& r : scratch) r -= m;
            accel::exp(scratch, scratch);
            const double z = accel::sum(scratch);
            const std::span<double> row(gamma.data() + t * s, s);
            if (positiveFinite(z)) {
                accel::scale(scratch, 1.0 / z, row);
                total += std::log(z) + m;
            } else {
                std::fill(row.begin(), row.end(), 1.0 / sd);
                total += m;
            }
        }
        accel::matrixVectorMultiply(gamma, n, s, Transpose::yes, ones, pi);
        normaliseOrUniform(pi);
        double sumLnInvL = 0.0, sumInvL = 0.0;
        for (const double value : invL) {
            sumLnInvL += std::log(value);
            sumInvL += value;
        }
        // The bound is the data term minus fb times the divergence of each speaker-mean posterior
        // N(alpha, invL) from a standard normal prior.
        const double elbo = total + (fb / 2.0) * (sumLnInvL - sumInvL - accel::dot(alpha, alpha) +
                                                  sd * static_cast<double>(d));
        elbos.push_back(elbo);
        // Stops once two consecutive bounds differ by less than the tolerance, so at least two
        // iterations run when allowed; the last bound is still kept in elbos.
        if (ii > 0 && std::fabs(elbo - previous) < tolerance) break;
        previous = elbo;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

std::string histogramText(const std::map<int, std::int64_t>& counts) {
    if (counts.empty()) return "[:]";
    std::string text = "[";
    for (const auto& [label, count] : counts) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(label) + ": " + std::to_string(count);
    }
    return text + "]";
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform,
                             AppLogger logger, Signposter signposter)
    : config_(std::move(config)),
      pldaTransform_(std::move(pldaTransform)),
      logger_(std::move(logger)),
      signposter_(std::move(signposter)) {}

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<int>& warmStartIn) const {
    const std::size_t n = features.size();
    // No frames gives an empty output; a zero-length first row is logged as an error and also
    // gives an empty output.
    if (n == 0) return {};
    const std::size_t d = features.front().size();
    if (d == 0) {
        logger_.error("VBx received empty feature vectors");
        return {};
    }
    auto interval = signposter_.beginInterval("VBx Clustering Algorithm");
    std::vector<double> psi = pldaTransform_.psi();
    // A psi of the wrong size is replaced by ones, giving every dimension unit variance.
    if (psi.size() != d) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi.size()) +
                        ") mismatches rho dimension (" + std::to_string(d) +
                        "); falling back to identity");
        psi.assign(d, 1.0);
    }
    // Labels past the vectors have no row to start.
    const std::vector<int> warmStart(
        warmStartIn.begin(), warmStartIn.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(warmStartIn.size(), n)));
    std::map<int, std::int64_t> histogram;
    // The speaker count is the number of distinct labels, not the largest label plus one: labels
    // {0, 2, 2, 5} give s = 3, and below label 5 is clamped into column 2, sharing it with label
    // 2. No labels gives one speaker.
    for (const int label : warmStart) ++histogram[label];
    const std::size_t s = histogram.empty() ? 1 : histogram.size();
    logger_.debug("VBx warm start clusters: " + std::to_string(s) +
                  " histogram: " + histogramText(histogram));

    bool sameLength = true;
    std::vector<double> x(n * d);
    // Copying stops at the first row of a different length; the error is raised inside the try
    // below so it takes the fallback path.
    for (std::size_t t = 0; t < n && sameLength; ++t) {
        sameLength = features[t].size() == d;
        if (sameLength) std::copy(features[t].begin(), features[t].end(), x.begin() + t * d);
    }
    // Without labels every row starts uniform; with labels, rows past the label list stay
    // all-zero, which runCore's smoothing turns into uniform rows.
    std::vector<double> initial(n * s, warmStart.empty() ? 1.0 / static_cast<double>(s) : 0.0);
    for (std::size_t t = 0; t < warmStart.size(); ++t) {
        const auto label = std::clamp<std::int64_t>(warmStart[t], 0, static_cast<std::int64_t>(s) - 1);
        initial[t * s + static_cast<std::size_t>(label)] = 1.0;
    }

    CoreResult result;
    try {
        if (!sameLength) {
            throw ASRError::processingFailed("VBx feature vectors differ in length");
        }
        result = runCore(x, n, d, psi, initial, s, config_.vbx.convergenceTolerance,
                         config_.clustering.warmStartFa, config_.clustering.warmStartFb,
                         config_.vbx.maxIterations);
    } catch (const std::exception& e) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + e.what());
        // Fallback: the one-hot start without smoothing, uniform weights and no bounds.
        result = {std::move(initial), std::vector<double>(s, 1.0 / static_cast<double>(s)), {}};
    }

    VBxOutput output;
    output.gamma.resize(n);
    std::vector<int> hard(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
        const auto from = result.gamma.begin() + static_cast<std::ptrdiff_t>(t * s);
        output.gamma[t].assign(from, from + static_cast<std::ptrdiff_t>(s));
        // Ties keep the lowest speaker index.
        std::size_t best = 0;
        for (std::size_t k = 1; k < s; ++k) {
            if (output.gamma[t][k] > output.gamma[t][best]) best = k;
        }
        hard[t] = static_cast<int>(best);
    }
    if (result.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger_.debug("VBx mixture weights \u2013 min: " + detail::doubleText(*low) +
                      ", max: " + detail::doubleText(*high) +
                      ", count: " + std::to_string(result.pi.size()));
    }
    output.pi = std::move(result.pi);
    output.hardClusters = {std::move(hard)};
    // Counts every warm-start speaker, including any that no frame chose.
    output.numClusters = static_cast<std::int64_t>(s);
    output.elbos = std::move(result.elbos);
    return output;
}

VBxOutput VBxClustering::clusterWithConstraints(
    const std::vector<std::vector<double>>& features,
    const std::vector<std::vector<double>>& embeddings, const std::vector<int>& warmStart,
    const std::optional<SpeakerCountLimits>& constraints) const {
    // VBx runs first; its gamma, pi and elbos stay in the result even when the labels are
    // replaced.
    VBxOutput result = cluster(features, warmStart);
    if (!constraints) return result;
    const std::int64_t count = result.numClusters;
    std::int64_t target = 0;
    // The minimum is checked first, so if minSpeakers exceeds maxSpeakers a count below the
    // minimum is raised to it.
    if (count < constraints->minSpeakers) {
        target = constraints->minSpeakers;
    } else if (count > constraints->maxSpeakers) {
        target = constraints->maxSpeakers;
    } else {
        return result;
    }
    logger_.info("Speaker count " + std::to_string(count) + " outside bounds [" +
                 std::to_string(constraints->minSpeakers) + ", " +
                 std::to_string(constraints->maxSpeakers) + "]; re-clustering to " +
                 std::to_string(target));
    // k-means works on the raw embeddings, not the rho features, and its labels become the single
    // row of hardClusters.
    KMeansResult kmeans = KMeansClustering::cluster(embeddings, target, 100, std::nullopt);
    result.hardClusters = {std::move(kmeans.labels)};
    result.centroids = std::move(kmeans.centroids);
    result.numClusters = target;
    result.wasAdjusted = true;
    result.originalClusterCount = count;
    return result;
}

}  // namespace sonaveil
