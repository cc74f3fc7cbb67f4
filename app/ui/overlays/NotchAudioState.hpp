#pragma once
// The microphone level the recording overlay's bars follow.
#include <QObject>

namespace parlowen {

class NotchAudioState : public QObject {
    Q_OBJECT
    Q_PROPERTY(float level READ level WRITE setLevel NOTIFY levelChanged)

  public:
    using QObject::QObject;

    float level() const { return level_; }
    // Every assignment notifies, changed or not.
    void setLevel(float level) {
        level_ = level;
        emit levelChanged();
    }

  signals:
    void levelChanged();

  private:
    float level_ = 0.0f;
};

}  // namespace parlowen
