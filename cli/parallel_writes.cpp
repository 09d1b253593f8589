// Image files written on worker threads. Compressing a frame's PNG costs
// many times what composing it does, so the frames of an animation are
// composed in order on the caller's thread and compressed side by side.
#include "tool.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

struct ParallelWrites::State {
    struct Job {
        std::string name;
        std::function<bool(std::string &)> work;
    };
    std::mutex lock;
    std::condition_variable jobReady, roomReady, allDone;
    std::deque<Job> waiting;
    size_t running = 0, mostWaiting = 0;
    bool closing = false, failed = false;
    uint64_t succeeded = 0;
    std::string failedName, failure;
    std::vector<std::thread> workers;

    // Records how a job ended.
    void Ended(const std::string &name, bool ok, const std::string &error) {
        std::lock_guard<std::mutex> guard(lock);
        if (ok) {
            ++succeeded;
        } else if (!failed) {
            failed = true;
            failedName = name;
            failure = error;
            roomReady.notify_all(); // a caller waiting for room learns of it
        }
    }

    bool Failed() {
        std::lock_guard<std::mutex> guard(lock);
        return failed;
    }

    void Work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> guard(lock);
                jobReady.wait(guard, [&] { return closing || !waiting.empty(); });
                if (waiting.empty()) return;
                job = std::move(waiting.front());
                waiting.pop_front();
                ++running;
                roomReady.notify_one();
            }
            // After a failure the jobs still waiting are dropped.
            if (!Failed()) {
                std::string error;
                const bool ok = job.work(error);
                Ended(job.name, ok, error);
            }
            std::lock_guard<std::mutex> guard(lock);
            --running;
            if (running == 0 && waiting.empty()) allDone.notify_all();
        }
    }
};

ParallelWrites::ParallelWrites(unsigned threads) : state_(std::make_unique<State>()) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    if (threads < 2) return;
    state_->mostWaiting = threads;
    // The workers take no signal meant for the process: a Ctrl-C reaches
    // the caller's thread, whose waits it interrupts.
    sigset_t all, before;
    sigfillset(&all);
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGBUS);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            state_->workers.emplace_back([this] { state_->Work(); });
        } catch (const std::system_error &) {
            break; // fewer threads, or none: the jobs still run
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ParallelWrites::~ParallelWrites() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->closing = true;
    }
    state_->jobReady.notify_all();
    for (std::thread &worker : state_->workers) worker.join();
}

bool ParallelWrites::Run(const std::string &name, std::function<bool(std::string &error)> job) {
    State &state = *state_;
    if (state.workers.empty()) {
        if (state.Failed()) return false;
        std::string error;
        const bool ok = job(error);
        state.Ended(name, ok, error);
        return ok;
    }
    std::unique_lock<std::mutex> guard(state.lock);
    state.roomReady.wait(guard,
                         [&] { return state.failed || state.waiting.size() < state.mostWaiting; });
    if (state.failed) return false;
    state.waiting.push_back({name, std::move(job)});
    state.jobReady.notify_one();
    return true;
}

uint64_t ParallelWrites::Finish(std::string &failedName, std::string &error) {
    State &state = *state_;
    std::unique_lock<std::mutex> guard(state.lock);
    state.allDone.wait(guard, [&] { return state.running == 0 && state.waiting.empty(); });
    failedName = state.failedName;
    error = state.failure;
    return state.succeeded;
}
