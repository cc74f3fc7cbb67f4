// Two threads touch one plain variable with nothing ordering them: a data race the thread
// sanitizer must report whichever Qt frames sit on the stacks. Each scenario pairs one Qt way of
// running code on a thread with another; the first argument names the scenario. The last two
// hand memory a plain thread wrote, unordered, to OpenBLAS and to ggml (whisper.cpp's), which
// are not built with the sanitizer: what it sees of them is their calls to the C library's
// memcpy and memset, with their frames on the stack, and those races must be reported too.
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <cblas.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "HiddenTurns.hpp"

// Not static and not atomic: every write stays in the program.
int racedCounter = 0;
char racedBuffer[256];
float racedMatrix[64 * 64];

namespace {

// Out of line, so the racing access has a frame of this file in every stack.
[[gnu::noinline]] void bumpCounter() { ++racedCounter; }
// A plain loop, not memset: the compiler expands a memset of known size into stores the
// sanitizer does not see.
[[gnu::noinline]] void fillBuffer() {
    for (std::size_t i = 0; i + 1 < sizeof racedBuffer; ++i) racedBuffer[i] = char('a' + i % 26);
}
// The same for a matrix of floats.
[[gnu::noinline]] void fillMatrix() {
    for (std::size_t i = 0; i < std::size(racedMatrix); ++i) racedMatrix[i] = float(i % 7);
}

// Every scenario puts its two accesses in turn, through turns the sanitizer does not see, rather
// than letting them run at once. Two accesses at the same moment can each miss the other's
// record (the sanitizer checks and records an access in separate steps), and an access whose
// thread has ended, or has since made many other accesses, can have left the sanitizer's
// history, and then the race is not reported.
//
// The first access waits until the other side runs: Qt starts and ends its threads under its
// own locks, so a side started after the first access was done could be ordered after it.
// Its thread then stays, adding nothing to its history, until the second access is done.
template <typename Access>
void accessFirst(HiddenTurns& turns, Access access) {
    turns.waitFor(1);
    access();
    turns.advance();
    turns.waitFor(3);
}
// The second access: its side says it runs, and accesses once the first access is done.
template <typename Access>
void accessSecond(HiddenTurns& turns, Access access) {
    turns.advance();
    turns.waitFor(2);
    access();
    turns.advance();
}

void qthreadAndStdThread() {
    HiddenTurns turns;
    std::unique_ptr<QThread> qthread(QThread::create([&] { accessFirst(turns, bumpCounter); }));
    qthread->start();
    std::thread plain([&] { accessSecond(turns, bumpCounter); });
    plain.join();
    qthread->wait();
}

void twoQThreads() {
    HiddenTurns turns;
    std::unique_ptr<QThread> first(QThread::create([&] { accessFirst(turns, bumpCounter); }));
    std::unique_ptr<QThread> second(QThread::create([&] { accessSecond(turns, bumpCounter); }));
    first->start();
    second->start();
    first->wait();
    second->wait();
}

// A timer's slot on the main thread's event loop, against a plain thread.
void timerSlotAndStdThread(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    HiddenTurns turns;
    std::thread plain;
    QTimer::singleShot(0, &app, [&] {
        plain = std::thread([&] { accessSecond(turns, bumpCounter); });
        accessFirst(turns, bumpCounter);
        plain.join();
        app.quit();
    });
    app.exec();
}

// A timer's slot on a worker QThread's own event loop, against a plain thread.
void workerLoopSlotAndStdThread(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    HiddenTurns turns;
    QThread worker;
    QObject onWorker;
    onWorker.moveToThread(&worker);
    worker.start();
    std::thread plain([&] { accessSecond(turns, bumpCounter); });
    QTimer::singleShot(0, &onWorker, [&] {
        accessFirst(turns, bumpCounter);
        worker.quit();
    });
    worker.wait();
    plain.join();
}

// Qt copying our memory: a plain thread fills a buffer that this thread then copies into a
// QByteArray, whose read is the C library's memcpy called from inside Qt Core.
void byteArrayCopyAndStdThread() {
    HiddenTurns turns;
    std::thread plain([&] { accessFirst(turns, fillBuffer); });
    QByteArray copy;
    accessSecond(turns, [&] { copy = QByteArray(racedBuffer); });
    plain.join();
    racedCounter = int(copy.size());
}

// OpenBLAS writing a matrix of ours that a plain thread filled. Its own kernels' stores are
// not seen; a scale of zero makes omatcopy clear the output with the C library's memset (on every
// processor's kernels; sgemm clears its output the same way with a beta of zero, but only on
// some).
void blasOutputAndStdThread() {
    HiddenTurns turns;
    std::thread plain([&] { accessFirst(turns, fillMatrix); });
    static float source[64 * 64];
    accessSecond(turns, [] {
        cblas_somatcopy(CblasRowMajor, CblasNoTrans, 64, 64, 0.0f, source, 64, racedMatrix, 64);
    });
    plain.join();
}

// ggml computing a graph over a tensor of ours that a plain thread filled: the copy reads it
// with the C library's memcpy inside ggml_graph_compute, on the calling thread.
void ggmlComputeAndStdThread() {
    ggml_init_params params{};
    params.mem_size = std::size_t{1} << 20;  // the tensors, the graph and its work buffer
    ggml_context* context = ggml_init(params);
    ggml_tensor* input = ggml_new_tensor_1d(context, GGML_TYPE_F32, std::size(racedMatrix));
    input->data = racedMatrix;
    ggml_tensor* copy = ggml_dup(context, input);
    ggml_cgraph* graph = ggml_new_graph(context);
    ggml_build_forward_expand(graph, copy);

    HiddenTurns turns;
    std::thread plain([&] { accessFirst(turns, fillMatrix); });
    accessSecond(turns, [&] { ggml_graph_compute_with_ctx(context, graph, 1); });
    plain.join();
    racedCounter = int(static_cast<const float*>(copy->data)[1]);
    ggml_free(context);
}

// A window's expose handler, called by Qt GUI on the GUI thread, against a plain thread.
class ExposedWindow : public QWindow {
  public:
    explicit ExposedWindow(HiddenTurns& turns) : turns_(turns) {}

  protected:
    void exposeEvent(QExposeEvent*) override {
        if (!isExposed() || exposed_) return;
        exposed_ = true;
        accessFirst(turns_, bumpCounter);
        QCoreApplication::quit();
    }

  private:
    HiddenTurns& turns_;
    bool exposed_ = false;
};

void exposeHandlerAndStdThread(int argc, char** argv) {
    // No display needed: the window is exposed all the same.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    HiddenTurns turns;
    ExposedWindow window(turns);
    std::thread plain([&] { accessSecond(turns, bumpCounter); });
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
        {"bytearray-copy-stdthread", byteArrayCopyAndStdThread},
        {"blas-output-stdthread", blasOutputAndStdThread},
        {"ggml-compute-stdthread", ggmlComputeAndStdThread},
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
