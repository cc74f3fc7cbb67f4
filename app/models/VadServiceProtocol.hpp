#pragma once
// The voice-activity model as the model service sees it.
#include <QObject>

#include <optional>
#include <string>

namespace parlowen {

class VadServiceProtocol : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)

  public:
    explicit VadServiceProtocol(QObject* parent = nullptr) : QObject(parent) {}
    ~VadServiceProtocol() override = default;

    virtual bool isReady() const = 0;
    virtual bool isDownloading() const = 0;
    // The model path while the processor has accepted it; none before.
    virtual std::optional<std::string> vadModelPath() const = 0;
    // Hands the model to the processor once; failures are logged, not returned.
    virtual void setup() = 0;

  signals:
    void isReadyChanged(bool isReady);
    void isDownloadingChanged(bool isDownloading);
};

}  // namespace parlowen
