/*
 * Turns raw audio into LS-EEND model inputs. Samples collect in an audio queue, and whole audio
 * windows become log-mel frames normalised by a running per-band mean. Those frames collect in a
 * mel queue, and each mel window is loaded with its decoder mask into one reused LSEENDInput. All
 * queue and normalisation state sits behind lock_. Snapshot and rollback copy that state together
 * with the model's state tensors, so a caller can undo a step. drainRightContextWithSilence pads
 * the audio so the last real samples and the model's delayed frames reach the output.
 */
#include "sonaveil/diarization/lseend/LSEENDFeatureProvider.hpp"

#include <algorithm>
#include <cmath>

#include "sonaveil/diarization/lseend/LSEENDError.hpp"

namespace sonaveil {

namespace {

const LSEENDMetadata& validated(const LSEENDMetadata& metadata) {
    metadata.validate();
    return metadata;
}

StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
    const std::int64_t fft = m.nFFT();
    // One audio chunk is the mel chunk below times hopLength samples, so each audio window yields
    // exactly one mel window's worth of frames.
    return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, fft / 2,
                               fft / 2 - m.hopLength, 1);
}

StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize,
                               m.contextSize - m.subsampling + 1, m.nMels);
}

}  // namespace

// validated runs in the first initializer, so the metadata is checked before any other member uses
// it. A restoringFrom snapshot resumes the queues, the normalisation, the mask position and the
// model state; the mel front end is always rebuilt. flushSampleCount_ covers convDelay delayed
// model frames plus the context and half an FFT: for example, hop 80, convDelay 8, subsampling 10,
// context 7 and FFT 256 give 80 × 87 + 128 = 7088 samples.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                             std::optional<Snapshot> restoringFrom)
    : metadata_(validated(metadata)),
      fftSize_(metadata.nFFT()),
      melSpectrogram_(static_cast<int>(metadata.sampleRate), static_cast<int>(metadata.nMels),
                      static_cast<int>(fftSize_), static_cast<int>(metadata.hopLength),
                      static_cast<int>(metadata.winLength), 1, 0.0f, 1e-10f,
                      AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(metadata.sampleRate)),
      melQueue_(restoringFrom ? restoringFrom->melQueue : melQueueFor(metadata)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : audioQueueFor(metadata)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean
                             : std::vector<float>(static_cast<std::size_t>(metadata.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      flushSampleCount_(metadata.hopLength *
                            (metadata.convDelay * metadata.subsampling + metadata.contextSize) +
                        fftSize_ / 2),
      chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels) {
    // The mask pattern is convDelay zeros followed by chunkSize ones. emitNextChunk slides a
    // chunk-wide view along it, so only a stream's first convDelay frames are masked.
    decoderMask_.assign(static_cast<std::size_t>(metadata.convDelay), 0.0f);
    decoderMask_.resize(static_cast<std::size_t>(metadata.convDelay + metadata.chunkSize), 1.0f);
    if (restoringFrom) {
        input_ = std::make_shared<LSEENDInput>(metadata, std::move(restoringFrom->state));
    } else {
        input_ = std::make_shared<LSEENDInput>(metadata);
    }
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard lock(lock_);
    return melQueue_.readyChunks();
}

// Without a source rate, samples are taken as already at the model rate; with one, they are
// resampled only when it differs exactly from the target. With eagerPreprocessing false, samples
// stay raw until a later drain or emit converts them.
void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples,
                                         std::optional<double> sourceSampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard lock(lock_);
    if (!sourceSampleRate) {
        audioQueue_.append(samples);
    } else if (!samples.empty()) {
        const double target = converter_.targetFormat().sampleRate();
        if (target != *sourceSampleRate) {
            audioQueue_.append(converter_.resample(samples, *sourceSampleRate, target));
        } else {
            audioQueue_.append(samples);
        }
    }
    if (eagerPreprocessing) processPendingAudioLocked();
}

// Reads and resamples outside the lock, so decoding a long file does not hold up other calls;
// returns the sample count after resampling.
std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    const std::vector<float> samples = converter_.resampleAudioFile(file);
    std::lock_guard lock(lock_);
    audioQueue_.append(samples);
    processPendingAudioLocked();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard lock(lock_);
    audioQueue_.appendZeros(flushSampleCount_);
    const std::int64_t pending =
        std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats);
    // For example, with chunk 4000, context 128 and 9000 unread after the silence: pending is 8872
    // and the remainder 872, so 3128 zeros make exactly three windows.
    const std::int64_t r = pending % audioQueue_.chunkFloats;
    if (r > 0) audioQueue_.appendZeros(audioQueue_.chunkFloats - r);
    if (flush) processPendingAudioLocked();
}

void LSEENDFeatureProvider::processPendingAudio() {
    std::lock_guard lock(lock_);
    processPendingAudioLocked();
}

void LSEENDFeatureProvider::processPendingAudioLocked() {
    // Pops only whole audio windows, so a partial tail waits for more samples.
    const auto span = audioQueue_.popAllChunks();
    if (!span) return;
    auto result = melSpectrogram_.computeFlatTransposed(
        *span, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt, 0.0f);
    std::vector<float>& mel = result.mel;
    const std::size_t bands = static_cast<std::size_t>(nMels_);
    // Keeps exactly frameCount × nMels values.
    mel.resize(result.frameCount * bands);
    float* mean = cmnMean_.data();
    // Each band keeps a cumulative mean of every frame since reset, and a frame is centred on the
    // mean that already includes it, so the first frame after a reset becomes all zeros.
    for (std::size_t f = 0; f < result.frameCount; ++f) {
        float* frame = mel.data() + f * bands;
        ++cmnCount_;
        const float a = 1.0f / static_cast<float>(cmnCount_);
        for (std::size_t b = 0; b < bands; ++b) {
            const float v = frame[b] * log10Scale;
            mean[b] += a * (v - mean[b]);
            frame[b] = v - mean[b];
        }
    }
    melQueue_.append(mel);
}

std::shared_ptr<LSEENDInput> LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard lock(lock_);
    // Converts any waiting audio first, so newly added samples can yield a window on this call.
    processPendingAudioLocked();
    const auto window = melQueue_.popNextChunk();
    if (!window) return nullptr;
    const std::int64_t maskCount = static_cast<std::int64_t>(decoderMask_.size());
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    // With convDelay 8 and chunkSize 5, the 13-entry pattern gives masks 00000, 00011 and 11111
    // with warm-up 5, 3 and 0; later chunks stay at the pattern's end, all ones.
    const std::int64_t warmup = std::min(chunkFrames_, maskCount - end);
    // When the pattern is shorter than a chunk (no look-ahead) the mask is all ones.
    const std::int64_t begin = std::max<std::int64_t>(0, end - chunkFrames_);
    std::vector<float> mask(static_cast<std::size_t>(chunkFrames_), 1.0f);
    std::copy(decoderMask_.begin() + begin, decoderMask_.begin() + end, mask.end() - (end - begin));
    input_->loadInputs(*window, mask, warmup);
    return input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard lock(lock_);
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_,
                    decoderMaskEnd_};
}

// Fills an existing snapshot, reusing its state buffers.
void LSEENDFeatureProvider::takeSnapshot(Snapshot& into) const {
    std::lock_guard lock(lock_);
    input_->state().copy(into.state);
    into.melQueue = melQueue_;
    into.audioQueue = audioQueue_;
    into.cmnMean = cmnMean_;
    into.cmnCount = cmnCount_;
    into.decoderMaskEnd = decoderMaskEnd_;
}

// keepingState true restores the queues and normalisation but leaves the model's state tensors as
// they are.
void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard lock(lock_);
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// The mask position restarts too, so a new stream is masked for its first convDelay frames again.
void LSEENDFeatureProvider::reset() {
    std::lock_guard lock(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

}  // namespace sonaveil
