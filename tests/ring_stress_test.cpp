// The real ring on real threads at the smallest depth: one batch goes round
// while the stage of the cipher calls sleeps untimed for it, and the writer
// and the reader poll for theirs without sleeping. Every hand-back from the
// reader thus races the sleeping stage on its way to sleep, and only the
// order of posix_sync's atomics settles that race: either the reader sees
// the stage's announcement and wakes it, or the stage sees the new count.
// With a weaker order than sequentially consistent, both can miss, and the
// stage sleeps for ever with its batch there. ThreadSanitizer sees no data
// race in that (and its runtime's atomics hide the weaker order), the
// schedule test's stand-in atomics are sequentially consistent whatever the
// ring asks of them, and ring_test runs on one thread: this is the one check
// of that order.
#include "ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace
{

using clock_type = std::chrono::steady_clock;

// Long enough for some 100,000 batches round the ring on a plain build, and
// bounded however slow a sanitized build or a loaded machine is; no result
// rests on it.
constexpr auto hand_over_time = std::chrono::seconds(3);
// A stage that sleeps with its batch there this long was never woken: no
// scheduling delay, even on a loaded 2-core machine, comes near it.
constexpr auto stall_limit = std::chrono::seconds(10);
constexpr auto watch_interval = std::chrono::milliseconds(50);

struct stress {
    ring<1, posix_sync> r;
    // The one batch: its number from the reader, turned by the cipher stage,
    // checked by the writer. The hand-over alone orders these plain accesses.
    std::array<unsigned, 1> batch{};
    std::atomic<int> enough{0};
    std::atomic<unsigned> out_of_turn{0};

    std::mutex m;
    std::condition_variable finished_cv;
    bool finished = false;
    unsigned read_total = 0;
};

// Sleeps untimed, as the program's stages do when a stream stalls.
void cipher(stress &t)
{
    for (unsigned n = 0; t.r.wait(stage_cipher, 1, 0) > 0; n++) {
        unsigned &b = t.batch[t.r.slot(stage_cipher)];
        if (b != n)
            t.out_of_turn.fetch_add(1);
        b = ~n;
        t.r.hand_on(stage_cipher);
    }
}

// The writer and the reader on one thread, polling in turn: the batch the
// cipher stage hands on is written, filled and handed back at once, while
// that stage is still on its way to sleep, on two cores as on many.
void writer_and_reader(stress &t)
{
    unsigned written = 0;
    unsigned read = 0;
    for (;;) {
        if (t.r.ready(stage_write) > 0) {
            if (t.batch[t.r.slot(stage_write)] != ~written)
                t.out_of_turn.fetch_add(1);
            written++;
            t.r.hand_on(stage_write);
        }
        const bool enough = t.enough.load();
        if (!enough && t.r.ready(stage_read) > 0) {
            t.batch[t.r.slot(stage_read)] = read++;
            t.r.hand_on(stage_read);
        } else if (t.r.stopped.load() || (enough && written == read)) {
            break;
        }
    }
    const std::lock_guard<std::mutex> hold(t.m);
    t.read_total = read;
    t.finished = true;
    t.finished_cv.notify_one();
}

// The stage that sleeps with what it waits for there, or ring_stages.
unsigned asleep_with_its_batch(const ring<1, posix_sync> &r)
{
    for (unsigned s = 0; s < ring_stages; s++) {
        const unsigned want = r.waiting[s].load();
        if (want != 0 && r.ready(s) >= want)
            return s;
    }
    return ring_stages;
}

TEST(RingStress, NoWakeUpLostOnRealThreads)
{
    stress t;
    t.r.reset();
    std::thread threads[] = {std::thread(cipher, std::ref(t)),
                             std::thread(writer_and_reader, std::ref(t))};

    const auto start = clock_type::now();
    auto stuck_since = start;
    unsigned stuck = ring_stages;
    unsigned seen = 0;
    std::string stall;
    {
        std::unique_lock<std::mutex> hold(t.m);
        while (!t.finished_cv.wait_for(hold, watch_interval, [&] { return t.finished; })) {
            const auto now = clock_type::now();
            if (now - start >= hand_over_time)
                t.enough.store(1);
            // Judged only while no batch moves: a stage caught between its
            // announcement and its wake-up moves it on at once.
            const unsigned moved = t.r.done[stage_write].load();
            const unsigned s = asleep_with_its_batch(t.r);
            if (s == ring_stages || s != stuck || moved != seen) {
                stuck = s;
                seen = moved;
                stuck_since = now;
            } else if (now - stuck_since >= stall_limit) {
                stall = "stage " + std::to_string(s) + " asleep with its batch there for " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::seconds>(now - stuck_since)
                                .count()) +
                        " s, after " + std::to_string(moved) + " batches round the ring";
                break;
            }
        }
    }
    // Lets the sleeping stage go, and the writer if a batch never came.
    t.r.stop();
    for (auto &thread : threads)
        thread.join();

    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("%u batches round the ring in %.1f s\n", t.r.done[stage_write].load(), seconds);
    EXPECT_EQ(stall, "");
    EXPECT_EQ(t.out_of_turn.load(), 0u);
    if (stall.empty()) {
        EXPECT_EQ(t.r.done[stage_write].load(), t.read_total);
    }
}

} // namespace
