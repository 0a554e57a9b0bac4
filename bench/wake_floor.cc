// The price of a wake-up on this machine, for bench/overhead: one thread that
// does nothing but wait on a condition variable with a time-out, as the
// agent's tasks wait for their next tick, RATE times a second for SECONDS.
// Prints "runs=N cpu_ns=M": how often the thread was put on a CPU and the CPU
// time it took, both from its own schedstat.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

struct Schedstat {
  long long cpuNs = 0;
  long long delayNs = 0;
  long long runs = 0;
};

Schedstat ThisThread() {
  Schedstat s;
  std::ifstream("/proc/thread-self/schedstat") >> s.cpuNs >> s.delayNs >> s.runs;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (rate <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: wake_floor RATE SECONDS\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  std::mutex mu;
  std::condition_variable cv;  // never notified: every wake-up is the time-out's
  std::unique_lock lock(mu);

  const Schedstat before = ThisThread();
  auto next = Clock::now();
  const auto end = next + std::chrono::seconds(seconds);
  while ((next += period) < end) {
    while (Clock::now() < next) cv.wait_until(lock, next);
  }
  const Schedstat after = ThisThread();
  std::printf("runs=%lld cpu_ns=%lld\n", after.runs - before.runs, after.cpuNs - before.cpuNs);
}
