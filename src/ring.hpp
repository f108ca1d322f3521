// The ring of batches that the reader, the thread of the cipher calls and
// the writer pass round in that order: each batch is filled, ciphered where
// it lies and written out, then filled again.
//
// The hand-over rule: a batch belongs to whichever stage took it, and only
// that stage touches its bytes and its fields. A stage takes the batch at
// its own count and hands it on by adding one to that count; the stage after
// it may take it from then on. Stage 0 may take a batch while fewer than
// Depth are ahead of the last stage. Each count only ever grows (and wraps at
// 2^32, which Depth divides), so slot = count % Depth.
//
// Waking: a stage with no batch to take either waits with a timeout and looks
// again, or says what it waits for in waiting[] and sleeps until whoever
// hands it that many wakes it. Handing on costs one atomic add and one load
// while nobody sleeps: the thread of the cipher calls hands batches to a
// writer that waits timed while the stream flows, so that the cipher's path
// makes no system call in the steady state.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>

#include <pthread.h>

constexpr unsigned stage_read = 0;
constexpr unsigned stage_cipher = 1;
constexpr unsigned stage_write = 2;
constexpr unsigned ring_stages = 3;

// What the stages share and sleep with: atomics, one mutex, a condition
// variable per stage and the monotonic clock. A test puts its own in their
// place to choose the order of every step (tests/ring_schedule_test.cpp).
struct posix_sync {
    template <class T> using atomic = std::atomic<T>;
    using mutex = pthread_mutex_t;
    using cond = pthread_cond_t;
    static constexpr mutex mutex_init = PTHREAD_MUTEX_INITIALIZER;
    static constexpr cond cond_init = PTHREAD_COND_INITIALIZER;

    static void lock(mutex &m)
    {
        pthread_mutex_lock(&m);
    }
    static void unlock(mutex &m)
    {
        pthread_mutex_unlock(&m);
    }
    static void signal(cond &c)
    {
        pthread_cond_signal(&c);
    }
    static void broadcast(cond &c)
    {
        pthread_cond_broadcast(&c);
    }
    static void wait(cond &c, mutex &m)
    {
        pthread_cond_wait(&c, &m);
    }
    static void wait_until(cond &c, mutex &m, const timespec &until)
    {
        pthread_cond_clockwait(&c, &m, CLOCK_MONOTONIC, &until);
    }
    static void now(timespec &t)
    {
        clock_gettime(CLOCK_MONOTONIC, &t);
    }
};

template <unsigned Depth, class Sync = posix_sync> struct ring {
    static_assert(Depth > 0 && (Depth & (Depth - 1)) == 0, "Depth must divide 2^32");

    // Each stage's count: batches it has handed on. Written by that stage
    // alone, read by the others.
    template <class T> using atomic = typename Sync::template atomic<T>;

    std::array<atomic<unsigned>, ring_stages> done{};
    // Batches a stage sleeps until it can take, 0 while it does not sleep.
    // Set and cleared by that stage under the lock; read by the stage before.
    std::array<atomic<unsigned>, ring_stages> waiting{};
    // Set by the stage before when it handed on a batch that must go at
    // once; cleared by the stage itself when its wait returns.
    std::array<atomic<int>, ring_stages> kicked{};
    // Set once, by anyone, under the lock: every stage gives up its batch.
    atomic<int> stopped{0};

    typename Sync::mutex lock = Sync::mutex_init;
    std::array<typename Sync::cond, ring_stages> wake = {
        {Sync::cond_init, Sync::cond_init, Sync::cond_init}};

    // Before any thread starts; first is where every count starts.
    void reset(unsigned first = 0)
    {
        for (unsigned s = 0; s < ring_stages; s++) {
            done[s].store(first);
            waiting[s].store(0);
            kicked[s].store(0);
        }
        stopped.store(0);
    }

    static constexpr unsigned before(unsigned s)
    {
        return (s + ring_stages - 1) % ring_stages;
    }

    // Batches stage s may take now, counted from its own count on.
    unsigned ready(unsigned s) const
    {
        if (s == stage_read)
            return Depth - (done[stage_read].load() - done[ring_stages - 1].load());
        return done[before(s)].load() - done[s].load();
    }

    // The slot of stage s's k-th batch from its count on (k < ready(s)).
    unsigned slot(unsigned s, unsigned k = 0) const
    {
        return (done[s].load() + k) % Depth;
    }

    // Hands stage s's batch on. urgent wakes a sleeping next stage whatever
    // it waits for: the batch ends the stream or must go out at once.
    // Returns 1 when it had to wake that stage.
    int hand_on(unsigned s, int urgent = 0)
    {
        done[s].fetch_add(1);
        const unsigned next = (s + 1) % ring_stages;
        // Seen by a wait of the next stage that has not begun to sleep yet.
        if (urgent)
            kicked[next].store(1);
        const unsigned want = waiting[next].load();
        if (want == 0 || (!urgent && ready(next) < want))
            return 0;
        Sync::lock(lock);
        Sync::signal(wake[next]);
        Sync::unlock(lock);
        return 1;
    }

    // Waits until stage s may take at least want batches, or one that must
    // go at once: their count, or 0 once stopped. timeout_ns > 0 waits at
    // most that long (and may return fewer than want, even none); 0 sleeps
    // until woken, and then returns 0 only once stopped.
    unsigned wait(unsigned s, unsigned want, long timeout_ns)
    {
        if (stopped.load())
            return 0;
        // A kick for a batch this stage has taken already is no reason to
        // stop waiting.
        const auto must_go = [&] { return kicked[s].load() != 0 && ready(s) > 0; };
        if (ready(s) >= want || must_go()) {
            kicked[s].store(0);
            return ready(s);
        }
        const auto asleep = [&] { return !stopped.load() && ready(s) < want && !must_go(); };
        Sync::lock(lock);
        if (timeout_ns > 0) {
            timespec until;
            Sync::now(until);
            constexpr long second = 1000000000;
            until.tv_nsec += timeout_ns;
            until.tv_sec += until.tv_nsec / second;
            until.tv_nsec %= second;
            if (asleep())
                Sync::wait_until(wake[s], lock, until);
        } else {
            // Announced before looking again: either the stage before sees
            // this, or this sees its new count.
            waiting[s].store(want);
            while (asleep())
                Sync::wait(wake[s], lock);
            waiting[s].store(0);
        }
        Sync::unlock(lock);
        // Cleared before counting: a kick after this finds the next wait.
        kicked[s].store(0);
        return stopped.load() ? 0 : ready(s);
    }

    // Every stage lets go at once, sleeping or not.
    void stop()
    {
        Sync::lock(lock);
        stopped.store(1);
        for (auto &w : wake)
            Sync::broadcast(w);
        Sync::unlock(lock);
    }
};
