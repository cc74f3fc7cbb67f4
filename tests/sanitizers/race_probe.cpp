// Two threads write one plain int with nothing ordering them: a data race the thread sanitizer
// must report whichever Qt frames sit on the stacks. Each scenario pairs one Qt way of running
// code on a thread with another; the first argument names the scenario.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

// Not static and not atomic: every write stays in the program.
int racedCounter = 0;

namespace {

// Out of line, so the racing access has a frame of this file in every stack.
[[gnu::noinline]] void bumpCounter() { ++racedCounter; }

void qthreadAndStdThread() {
    std::unique_ptr<QThread> qthread(QThread::create(bumpCounter));
    qthread->start();
    std::thread plain(bumpCounter);
    plain.join();
    qthread->wait();
}

void twoQThreads() {
    std::unique_ptr<QThread> first(QThread::create(bumpCounter));
    std::unique_ptr<QThread> second(QThread::create(bumpCounter));
    first->start();
    second->start();
    first->wait();
    second->wait();
}

// A timer's slot on the main thread's event loop, against a plain thread.
void timerSlotAndStdThread(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::thread plain;
    QTimer::singleShot(0, &app, [&] {
        plain = std::thread(bumpCounter);
        bumpCounter();
        plain.join();
        app.quit();
    });
    app.exec();
}

// A timer's slot on a worker QThread's own event loop, against a plain thread.
void workerLoopSlotAndStdThread(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QThread worker;
    QObject onWorker;
    onWorker.moveToThread(&worker);
    worker.start();
    std::thread plain(bumpCounter);
    QTimer::singleShot(0, &onWorker, [&] {
        bumpCounter();
        worker.quit();
    });
    worker.wait();
    plain.join();
}

// A window's expose handler, called by Qt GUI on the GUI thread, against a plain thread.
class ExposedWindow : public QWindow {
protected:
    void exposeEvent(QExposeEvent*) override {
        if (!isExposed() || exposed_) return;
        exposed_ = true;
        bumpCounter();
        QCoreApplication::quit();
    }

private:
    bool exposed_ = false;
};

void exposeHandlerAndStdThread(int argc, char** argv) {
    // No display needed: the window is exposed all the same.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ExposedWindow window;
    std::thread plain(bumpCounter);
    window.show();
    app.exec();
    plain.join();
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, std::function<void()>> scenarios{
        {"qthread-stdthread", qthreadAndStdThread},
        {"two-qthreads", twoQThreads},
        {"timer-stdthread", [&] { timerSlotAndStdThread(argc, argv); }},
        {"worker-loop-stdthread", [&] { workerLoopSlotAndStdThread(argc, argv); }},
        {"expose-stdthread", [&] { exposeHandlerAndStdThread(argc, argv); }},
    };
    const auto scenario = argc == 2 ? scenarios.find(argv[1]) : scenarios.end();
    if (scenario == scenarios.end()) {
        std::fprintf(stderr, "usage: race_probe <scenario>; scenarios:");
        for (const auto& [name, run] : scenarios) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    scenario->second();
    std::printf("counter %d\n", racedCounter);
    return 0;
}
