#include "instance/SingleInstance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "instance/InstanceRequest.hpp"
#include "paths/Paths.hpp"

namespace platform::instance {

namespace fs = std::filesystem;

namespace {

// A peer that connects and says nothing is dropped after this long.
constexpr int kPeerTimeoutMs = 5000;

std::string errnoText(const fs::path& path, int error) {
    return path.string() + ": " + std::strerror(error);
}

// Makes `folder` (its parent must exist) and checks that it is this user's alone: a folder of
// the same name made by someone else in a shared temporary folder is not used.
std::string makePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(folder, errno);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return errnoText(folder, errno);
    if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
    if (info.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return errnoText(folder, errno);
    return {};
}

std::optional<uid_t> peerUid(QLocalSocket* socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                     &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

}  // namespace

SingleInstance::SingleInstance(std::string name, std::optional<fs::path> folder, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      folder_(folder ? std::move(*folder) : runtimeFolder(name_)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();  // removes the socket file
    if (lockFd_ >= 0) ::close(lockFd_);
    if (folderFd_ >= 0) ::close(folderFd_);
}

fs::path SingleInstance::runtimeFolder(const std::string& name) {
    // The runtime folder is the user's own by definition. Without one, a folder in the user's
    // cache folder: a name in the shared temporary folder could be taken first by another
    // user, and the guard would be gone. The temporary folder is left for a user without home.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
        const fs::path path(runtime);
        std::error_code error;
        if (path.is_absolute() && fs::is_directory(path, error)) return path / name;
    }
    if (const auto cache = paths::cacheHome()) return *cache / name;
    return paths::temporaryDirectory() / (name + "-" + std::to_string(::geteuid()));
}

fs::path SingleInstance::socketPath() const { return folder_ / (name_ + ".socket"); }

QString SingleInstance::socketAddress() const {
    // A socket's path holds at most 107 bytes. A longer one (a deep home folder) is reached
    // through this process's handle on the folder instead, which names it in a few bytes.
    const fs::path path = socketPath();
    if (path.native().size() < sizeof(sockaddr_un::sun_path) || folderFd_ < 0)
        return QString::fromStdString(path.string());
    return QString::fromStdString("/proc/self/fd/" + std::to_string(folderFd_) + "/" +
                                  path.filename().string());
}

SingleInstance::Role SingleInstance::claim() {
    if (role_ == Role::primary) return role_;
    problem_.clear();
    try {
        paths::createPrivateDirectories(folder_.parent_path());
    } catch (const std::system_error& e) {
        problem_ = e.what();
        return role_ = Role::unavailable;
    }
    if (std::string why = makePrivateFolder(folder_); !why.empty()) {
        problem_ = std::move(why);
        return role_ = Role::unavailable;
    }
    if (folderFd_ < 0)
        folderFd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lockFd_ < 0) {
        const fs::path lockPath = folder_ / (name_ + ".lock");
        // Not inherited by programs we start: they must not keep the lock after we end.
        lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ < 0) {
            problem_ = errnoText(lockPath, errno);
            return role_ = Role::unavailable;
        }
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return role_ = Role::secondary;
        problem_ = errnoText(folder_ / (name_ + ".lock"), errno);
        return role_ = Role::unavailable;
    }
    role_ = Role::primary;

    // Holding the lock, any socket file there is a crashed copy's.
    const QString path = socketAddress();
    QLocalServer::removeServer(path);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!server_->listen(path)) {
        problem_ = path.toStdString() + ": " + server_->errorString().toStdString();
        server_.reset();
    }
    return role_;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) serve(socket);
}

void SingleInstance::serve(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    const auto uid = peerUid(socket);
    if (!uid || *uid != ::geteuid()) {
        emit peerRefused(uid.value_or(static_cast<uid_t>(-1)));
        socket->abort();
        socket->deleteLater();
        return;
    }
    QTimer::singleShot(kPeerTimeoutMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        const QByteArray pending = socket->peek(kMaxRequestBytes + 1);
        const Request request = parseRequest(std::string_view(pending.constData(), pending.size()));
        if (request == Request::incomplete) return;
        socket->readAll();
        if (request == Request::show && ending_) {
            socket->write(QByteArray::fromStdString(std::string(kEndingReply)));
        } else if (request == Request::show) {
            emit showRequested();
            socket->write(QByteArray::fromStdString(std::string(kShownReply)));
        } else {
            socket->write(QByteArray::fromStdString(std::string(kUnknownReply)));
        }
        socket->disconnectFromServer();  // after the reply is written
    });
}

SingleInstance::Answer SingleInstance::askPrimaryToShow(std::chrono::milliseconds timeout) {
    const QString path = socketAddress();
    QElapsedTimer clock;
    clock.start();
    const auto remaining = [&] { return std::max<qint64>(0, timeout.count() - clock.elapsed()); };
    while (remaining() > 0) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(static_cast<int>(remaining()))) {
            // The primary may hold the lock and not listen yet.
            QThread::msleep(50);
            continue;
        }
        socket.write(QByteArray::fromStdString(std::string(kShowRequest)));
        if (!socket.waitForBytesWritten(static_cast<int>(remaining()))) continue;
        QByteArray reply;
        while (!reply.contains('\n') && remaining() > 0 &&
               socket.waitForReadyRead(static_cast<int>(remaining())))
            reply += socket.readAll();
        reply += socket.readAll();
        switch (parseReply(std::string_view(reply.constData(), reply.size()))) {
            case Reply::shown:
                return Answer::shown;
            case Reply::ending:
                return Answer::ending;
            case Reply::other:
                return Answer::none;
        }
    }
    return Answer::none;
}

SingleInstance::Role SingleInstance::claimOnceFree(std::chrono::milliseconds timeout) {
    // The lock goes with the primary's process; until then, a look every 50 ms.
    QElapsedTimer clock;
    clock.start();
    while (claim() == Role::secondary && clock.elapsed() < timeout.count()) QThread::msleep(50);
    return role_;
}

}  // namespace platform::instance
