#pragma once
// One running copy of the application per user session. The first launch holds a lock in a
// folder of the user's runtime folder (else of the user's cache folder) and listens on a local
// socket beside it; a later launch finds the lock taken, asks the first one over the socket to
// show its window, and ends. A first copy that is ending answers so instead, and the later
// launch waits for its lock to be free.
//
// The folder is the user's alone (0700), and the listener also refuses peers that run as
// another user. A lock left by a crashed copy is released by the system with its process; the
// socket file it left is removed before listening again.
#include <sys/types.h>

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace platform::instance {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Role {
        // This copy holds the lock and, unless `listenError` says otherwise, listens.
        primary,
        // Another copy holds the lock: ask it to show itself, then end.
        secondary,
        // No private folder could be had: this copy runs on its own (see `problem`).
        unavailable,
    };

    // `name` names the files in the folder; `folder` defaults to runtimeFolder(name).
    explicit SingleInstance(std::string name,
                            std::optional<std::filesystem::path> folder = std::nullopt,
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock or finds it taken; a secondary may try again.
    Role claim();
    Role role() const { return role_; }
    // Why the role is `unavailable`, or why a primary does not listen; empty otherwise.
    const std::string& problem() const { return problem_; }

    enum class Answer {
        // The primary showed its window.
        shown,
        // The primary is ending: this launch may run once it has ended (claimOnceFree).
        ending,
        // No answer within the time.
        none,
    };

    // As secondary: asks the primary to show its window and waits up to `timeout` for its
    // answer (it may still be starting).
    Answer askPrimaryToShow(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // As secondary: claims again as soon as the primary has ended, for up to `timeout`; still
    // secondary when it has not ended by then.
    Role claimOnceFree(std::chrono::milliseconds timeout);

    // As primary: this copy is ending. Later launches are answered so instead of being shown
    // the window, and wait for it to end.
    void setEnding() { ending_ = true; }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path socketPath() const;

    // "$XDG_RUNTIME_DIR/<name>" when the runtime folder is set, else "<cache folder>/<name>"
    // (~/.cache/<name>), and "<tmp>/<name>-<uid>" only for a user without a home folder.
    static std::filesystem::path runtimeFolder(const std::string& name);

  signals:
    // A later launch of the same user asks for the window.
    void showRequested();
    // A peer running as another user was turned away.
    void peerRefused(uid_t uid);

  private:
    // What the listener binds and a later copy connects to: socketPath(), or the same file
    // reached through the folder's handle when the path is too long for a socket address.
    QString socketAddress() const;
    void onNewConnection();
    void serve(QLocalSocket* socket);

    std::string name_;
    std::filesystem::path folder_;
    Role role_ = Role::unavailable;
    std::string problem_;
    int lockFd_ = -1;
    int folderFd_ = -1;
    bool ending_ = false;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace platform::instance
