#pragma once
// Gives the core processor the voice-activity model once, and says whether it did.
#include <QObject>

#include <functional>
#include <memory>

#include "logging/LogSink.hpp"
#include "models/VadServiceProtocol.hpp"

namespace quorvale::core {
class AudioProcessor;
}

namespace parlowen {

class VadService : public VadServiceProtocol {
    Q_OBJECT

  public:
    using PathProvider = std::function<std::string()>;

    // modelPath gives the model's location (the bundled copy when there is one, else the
    // downloaded file); vadModelPath() of the support folders when empty.
    explicit VadService(std::shared_ptr<quorvale::core::AudioProcessor> processor,
                        PathProvider modelPath = {}, LogSink log = debugLogSink(),
                        QObject* parent = nullptr);

    bool isReady() const override { return isReady_; }
    bool isDownloading() const override { return false; }
    std::optional<std::string> vadModelPath() const override;
    // Runs on the GUI thread: the processor only checks that the file is there.
    void setup() override;

  private:
    std::shared_ptr<quorvale::core::AudioProcessor> processor_;
    PathProvider modelPath_;
    LogSink log_;
    bool isReady_ = false;
};

}  // namespace parlowen
