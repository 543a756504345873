// The crash report write of CrashCaptureBenchmark.cpp, for threads whose stacks of about 30 frames pass through
// Qt Core (a signal's emission), libstdc++ and libc (std::call_once) and libc (qsort), so that naming reads the
// symbols of large libraries as well as the program's.
#include "CrashCaptureBench.h"

#include <QObject>
#include <QString>

#include <cstdlib>
#include <mutex>

namespace {

// Levels of the stack, each through one library, in turn.
constexpr int levels = 7;

void descend(int level);

// libc's qsort calls the comparison, which descends on its first call.
thread_local int t_nextLevel = 0;
thread_local bool t_descended = false;

int compareAndDescend(const void* left, const void* right) {
    if (!t_descended) {
        t_descended = true;
        descend(t_nextLevel);
    }
    return *static_cast<const int*>(left) - *static_cast<const int*>(right);
}

__attribute__((noinline)) void throughLibc(int level) {
    int values[2] = {2, 1};
    t_nextLevel = level + 1;
    t_descended = false;
    std::qsort(values, 2, sizeof values[0], compareAndDescend);
    benchmark::DoNotOptimize(values);
}

__attribute__((noinline)) void throughLibstdcxx(int level) {
    std::once_flag once;
    std::call_once(once, [level] { descend(level + 1); });
}

__attribute__((noinline)) void throughQt(int level) {
    QObject object;
    QObject::connect(&object, &QObject::objectNameChanged, [level] { descend(level + 1); });
    object.setObjectName(QStringLiteral("level"));
}

__attribute__((noinline)) void descend(int level) {
    if (level == levels) {
        crash_capture_bench::park();
        return;
    }
    switch (level % 3) {
    case 0: throughQt(level); break;
    case 1: throughLibstdcxx(level); break;
    default: throughLibc(level); break;
    }
}

void BM_CrashReportWriteThroughLibraries(benchmark::State& state) {
    crash_capture_bench::writeReports(state, [] { descend(0); });
}

} // namespace

BENCHMARK(BM_CrashReportWriteThroughLibraries)->Unit(benchmark::kMillisecond)->UseRealTime();
