// The ring's protocol over the orders its stages' steps can take. Each stage
// runs on a stack of its own, and only one runs at a time: before each load,
// store, add, lock, wait and wake of the real ring.hpp, the running stage asks
// a scheduler which stage goes next. Rings of 2 and 4 batches are walked
// through every order (a state already walked is not walked again), rings of
// 2, 4 and 16 through many random orders over thousands of batches. In every
// order: a stage takes only what the stage before handed on, in the order
// the batches were filled; once the input stalls, every batch read before
// the stall is written; and the run ends, with no stage asleep for ever, no
// timed wait that spins and no circle of steps that goes nowhere.
#include "ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <ucontext.h>

#if defined(__SANITIZE_ADDRESS__)
#define RING_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define RING_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RING_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define RING_TEST_TSAN 1
#endif
#endif
#ifdef RING_TEST_ASAN
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#endif
#ifdef RING_TEST_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace
{

// Unwinds a stage's thread once its order is abandoned: a property failed,
// or the order reached a state walked before.
struct abandon {
};

enum class how { runs, wants_lock, asleep, asleep_timed, stalled, ended };

struct model_mutex {
    int owner = -1;
};

struct model_cond {
    int id = 0;
};

struct stage_thread {
    how now = how::ended;
    const model_cond *on = nullptr;
    model_mutex *relock = nullptr;
    // Virtual nanoseconds: a timed wait that times out moves its thread's
    // clock to the deadline, and nothing else moves it.
    long long clock = 0;
    long long deadline = 0;
    // The steps this thread took since its stage's loop last began, with
    // what each read: with the stage's own counters, all its state.
    std::uint64_t trace = 0;
};

// The stages take turns on one thread, each on a stack of its own: a turn
// handed to another stage is one swapcontext, not two system calls and a
// trip through the kernel's scheduler. The sanitizers are told of each
// switch, as they would be of a thread's.
struct fiber {
    ucontext_t context{};
    std::vector<unsigned char> stack;
    void *tsan = nullptr;
};

#ifdef RING_TEST_ASAN
const void *host_stack = nullptr;
std::size_t host_stack_size = 0;
#endif

// Leaves from for to. from_ends: from is never switched back to.
void switch_fiber(fiber &from, fiber &to, bool from_ends)
{
#ifdef RING_TEST_TSAN
    __tsan_switch_to_fiber(to.tsan, 0);
#endif
#ifdef RING_TEST_ASAN
    void *fake_stack = nullptr;
    if (to.stack.empty())
        __sanitizer_start_switch_fiber(from_ends ? nullptr : &fake_stack, host_stack,
                                       host_stack_size);
    else
        __sanitizer_start_switch_fiber(from_ends ? nullptr : &fake_stack, to.stack.data(),
                                       to.stack.size());
    // The sanitizer's own swapcontext warns that it cannot follow the
    // switch, which the calls around this one already tell it.
    static const auto real_swapcontext =
        reinterpret_cast<int (*)(ucontext_t *, const ucontext_t *)>(
            dlsym(RTLD_NEXT, "swapcontext"));
    real_swapcontext(&from.context, &to.context);
#else
    (void)from_ends;
    swapcontext(&from.context, &to.context);
#endif
#ifdef RING_TEST_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

// At the start of a fiber: the switch into it is complete.
void fiber_begins()
{
#ifdef RING_TEST_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &host_stack, &host_stack_size);
#endif
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v)
{
    h = (h ^ v) * 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

enum class walk { every_order, random_orders };

// xorshift64: the same orders and inputs on every run, so that a failure
// comes back.
std::uint64_t next_random(std::uint64_t &x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

struct scheduler {
    walk mode = walk::every_order;
    unsigned threads = 0;
    std::array<stage_thread, ring_stages> th{};
    // Every order: the choices of the order being run, each with how many
    // there were, and how many of them to follow before choosing anew.
    std::vector<std::pair<unsigned, unsigned>> path;
    std::size_t replay = 0;
    std::size_t decision = 0;
    std::unordered_set<std::uint64_t> seen;
    std::unordered_set<std::uint64_t> on_path;
    std::uint64_t random = 1;
    unsigned long steps = 0;
    unsigned long step_bound = 0;
    // The harness's part of the state: the ring, the batches, the stages.
    std::function<std::uint64_t()> shared;
    // What must hold once only a stage waiting for input could go on.
    std::function<void()> at_stall;
    std::function<std::string()> tell;
    std::string failed;
    bool abandoned = false;
    fiber host;
    std::array<fiber, ring_stages> fibers;
    std::function<void(unsigned)> loop;
};

scheduler *sched = nullptr;
// The stage whose turn it is; -1 outside the stages' fibers.
int self = -1;

stage_thread &me()
{
    return sched->th[static_cast<unsigned>(self)];
}

void give_up()
{
    sched->abandoned = true;
    throw abandon{};
}

[[noreturn]] void fail(const std::string &why)
{
    if (sched->failed.empty())
        sched->failed = why + " (after " + std::to_string(sched->steps) + " steps)";
    give_up();
    throw abandon{};
}

void note(const void *what, unsigned op, std::uint64_t value)
{
    if (self < 0)
        return;
    auto &t = me().trace;
    t = mix(mix(mix(t, reinterpret_cast<std::uintptr_t>(what)), op), value);
}

bool can_go(const stage_thread &t)
{
    switch (t.now) {
    case how::runs: return true;
    case how::wants_lock:
    case how::asleep_timed: return t.relock->owner < 0;
    default: return false;
    }
}

std::uint64_t state_hash()
{
    std::uint64_t h = sched->shared();
    for (unsigned i = 0; i < sched->threads; i++) {
        const stage_thread &t = sched->th[i];
        h = mix(h, static_cast<unsigned>(t.now));
        h = mix(h, t.on != nullptr ? static_cast<unsigned>(t.on->id) + 1 : 0);
        h = mix(h,
                t.now == how::asleep_timed ? static_cast<std::uint64_t>(t.deadline - t.clock) : 0);
        h = mix(h, t.trace);
    }
    return h;
}

std::string describe()
{
    static const char *const names[] = {"runs",          "wants the lock",  "asleep",
                                        "asleep, timed", "waits for input", "ended"};
    std::string s;
    for (unsigned i = 0; i < sched->threads; i++)
        s += " thread " + std::to_string(i) + ": " +
             names[static_cast<unsigned>(sched->th[i].now)] + ";";
    return s + sched->tell();
}

// Chooses who goes next and hands it the turn; returns once this thread's
// turn comes back, unless it ended.
void pass_turn()
{
    scheduler &s = *sched;
    if (++s.steps > s.step_bound)
        fail("no end after " + std::to_string(s.step_bound) + " steps:" + describe());
    std::array<int, ring_stages> options{};
    unsigned n = 0;
    for (unsigned k = 0; k < s.threads; k++) {
        const unsigned i = (static_cast<unsigned>(self) + k) % s.threads;
        if (can_go(s.th[i]))
            options[n++] = static_cast<int>(i);
    }
    if (n == 0) {
        for (unsigned i = 0; i < s.threads && n == 0; i++)
            if (s.th[i].now == how::stalled) {
                s.at_stall();
                s.th[i].now = how::runs;
                options[n++] = static_cast<int>(i);
            }
    }
    if (n == 0) {
        bool all_ended = true;
        for (unsigned i = 0; i < s.threads; i++)
            all_ended = all_ended && s.th[i].now == how::ended;
        if (all_ended) {
            const int from = self;
            self = -1;
            switch_fiber(s.fibers[static_cast<unsigned>(from)], s.host, true);
        }
        fail("every stage asleep for ever:" + describe());
    }
    unsigned c = 0;
    if (s.mode == walk::every_order) {
        const bool replaying = s.decision < s.replay;
        const std::uint64_t h = state_hash();
        if (!replaying) {
            if (s.on_path.count(h) != 0)
                fail("a circle of steps that goes nowhere:" + describe());
            if (!s.seen.insert(h).second)
                give_up();
        }
        s.on_path.insert(h);
        if (n > 1) {
            if (replaying) {
                if (s.path[s.decision].second != n)
                    fail("the same choices led elsewhere: a step depends on more than its order");
                c = s.path[s.decision].first;
            } else {
                s.path.emplace_back(0, n);
            }
            s.decision++;
        }
    } else {
        c = static_cast<unsigned>(next_random(s.random) % n);
    }
    const int next = options[c];
    if (next == self)
        return;
    const int from = self;
    self = next;
    switch_fiber(s.fibers[static_cast<unsigned>(from)], s.fibers[static_cast<unsigned>(next)],
                 s.th[static_cast<unsigned>(from)].now == how::ended);
}

// Before a step that another stage could see, or that sees another stage.
void step()
{
    if (sched != nullptr && self >= 0)
        pass_turn();
}

enum : unsigned {
    op_load = 1,
    op_store,
    op_add,
    op_lock,
    op_unlock,
    op_signal,
    op_broadcast,
    op_woken,
    op_now,
    op_stalled
};

long long nanoseconds(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The ring's atomics, lock, condition variables and clock under the
// scheduler. Every step waits for its turn; the blocking ones tell the
// scheduler what they wait for.
struct model_sync {
    template <class T> struct atomic {
        std::atomic<T> v{};
        // The one thread that writes it, whose own loads need no turn: no
        // other step can change what they read; never_written: nobody
        // writes it in this walk, and no load of it needs a turn.
        int writer = -1;
        static constexpr int never_written = -2;

        atomic() = default;
        atomic(T x) : v(x)
        {
        }
        T load() const
        {
            if (writer != self && writer != never_written)
                step();
            const T x = v.load();
            note(this, op_load, static_cast<std::uint64_t>(x));
            return x;
        }
        void store(T x)
        {
            if (writer == never_written && self >= 0)
                fail("a store to what the walk took for never written");
            step();
            v.store(x);
            note(this, op_store, static_cast<std::uint64_t>(x));
        }
        T fetch_add(T x)
        {
            step();
            const T old = v.fetch_add(x);
            note(this, op_add, static_cast<std::uint64_t>(old));
            return old;
        }
    };
    using mutex = model_mutex;
    using cond = model_cond;
    static constexpr mutex mutex_init{};
    static constexpr cond cond_init{};

    static void lock(mutex &m)
    {
        step();
        if (m.owner >= 0) {
            me().now = how::wants_lock;
            me().relock = &m;
            pass_turn();
        }
        m.owner = self;
        me().now = how::runs;
        note(&m, op_lock, 0);
    }
    static void unlock(mutex &m)
    {
        step();
        m.owner = -1;
        note(&m, op_unlock, 0);
    }
    static void wake(const cond &c, bool all)
    {
        for (unsigned i = 0; i < sched->threads; i++) {
            stage_thread &t = sched->th[i];
            if ((t.now == how::asleep || t.now == how::asleep_timed) && t.on == &c) {
                t.now = how::wants_lock;
                if (!all)
                    return;
            }
        }
    }
    static void signal(cond &c)
    {
        step();
        wake(c, false);
        note(&c, op_signal, 0);
    }
    static void broadcast(cond &c)
    {
        step();
        wake(c, true);
        note(&c, op_broadcast, 0);
    }
    static void sleep_on(cond &c, mutex &m, how asleep)
    {
        m.owner = -1;
        me().now = asleep;
        me().on = &c;
        me().relock = &m;
        pass_turn();
        const bool timed_out = me().now == how::asleep_timed;
        if (timed_out)
            me().clock = me().deadline;
        m.owner = self;
        me().now = how::runs;
        me().on = nullptr;
        note(&c, op_woken, timed_out);
    }
    static void wait(cond &c, mutex &m)
    {
        step();
        sleep_on(c, m, how::asleep);
    }
    static void wait_until(cond &c, mutex &m, const timespec &until)
    {
        step();
        me().deadline = nanoseconds(until);
        if (me().deadline <= me().clock)
            fail("a timed wait until a time already past, which returns at once: it spins");
        sleep_on(c, m, how::asleep_timed);
    }
    static void now(timespec &t)
    {
        const long long ns = me().clock + 1000000000;
        t.tv_sec = static_cast<time_t>(ns / 1000000000);
        t.tv_nsec = static_cast<long>(ns % 1000000000);
        note(nullptr, op_now, 0);
    }
};

// The letters of an input: a full batch; one flushed because the input
// stalled, after which the next read waits; one flushed with the input back
// at once; the last.
constexpr char full = 'F';
constexpr char stalls = 'S';
constexpr char flushed = 'K';
constexpr char last = 'E';

struct protocol_case {
    const char *name;
    unsigned depth;
    // What a starved reader waits for, and the batches the writer may hold
    // before the next one makes its piece whole.
    unsigned wake;
    unsigned hold;
    // The writer looks with timed waits first, as encrypting; the pass
    // fills the batches itself, with no reader thread, as decrypting.
    int timed;
    int pass_reads;
    // One letter a batch, for every_order; random_orders makes inputs of
    // this many batches with a stall or flush here and there.
    const char *input;
    unsigned batches;
    unsigned orders;
    // The writer fails on writing this batch, and stops the ring; -1: never.
    int fail_at;
    // The model must find every stage asleep: a ring too small for what
    // the writer holds.
    int hangs;
};

void PrintTo(const protocol_case &c, std::ostream *os)
{
    *os << c.name;
}

// Under a sanitizer each step costs many times more: the walks are cut
// short there, where what is checked is the harness and the ring's memory,
// and the full walks run in the plain build.
#ifdef MORVANE_SANITIZED
constexpr unsigned long most_orders = 1000;
constexpr unsigned random_share = 10;
#else
constexpr unsigned long most_orders = ULONG_MAX;
constexpr unsigned random_share = 1;
#endif

// What a timed look waits, and how many looks in a row may find nothing
// before the writer sleeps until woken: the pipeline's two, in small.
constexpr long look_ns = 500000;
constexpr unsigned idle_looks = 2;

void stage_fiber(int i);

template <unsigned Depth> struct harness {
    using ring_t = ring<Depth, model_sync>;
    const protocol_case &c;
    std::string input;
    ring_t r;
    struct slot_state {
        unsigned seq = 0;
        char flags = 0;
        // The stage that last handed it on; the reader's, fresh.
        unsigned handed = stage_write;
    };
    std::array<slot_state, Depth> slots{};
    // The stages' own state between their loops' turns.
    unsigned filled = 0;
    int stall_pending = 0;
    unsigned ciphered = 0;
    unsigned written = 0;
    unsigned held = 0;
    unsigned idle = 0;
    int input_stopped = 0;

    explicit harness(const protocol_case &row, std::string in) : c(row), input(std::move(in))
    {
    }

    int thread_of(unsigned stage) const
    {
        if (c.pass_reads)
            return stage == stage_write ? 1 : 0;
        return static_cast<int>(stage);
    }

    void reset()
    {
        const int saved = self;
        self = -1;
        r.reset();
        self = saved;
        for (unsigned s = 0; s < ring_stages; s++) {
            r.done[s].writer = thread_of(s);
            r.waiting[s].writer = thread_of(s);
            r.wake[s].id = static_cast<int>(s);
        }
        r.stopped.writer = c.fail_at < 0 ? r.stopped.never_written : -1;
        r.lock.owner = -1;
        slots = {};
        filled = ciphered = written = held = idle = 0;
        stall_pending = input_stopped = 0;
    }

    std::uint64_t shared() const
    {
        std::uint64_t h = 0;
        for (unsigned s = 0; s < ring_stages; s++) {
            h = mix(h, r.done[s].v.load());
            h = mix(h, r.waiting[s].v.load());
            h = mix(h, static_cast<std::uint64_t>(r.kicked[s].v.load()));
        }
        h = mix(h, static_cast<std::uint64_t>(r.stopped.v.load()));
        h = mix(h, static_cast<std::uint64_t>(r.lock.owner + 1));
        for (const auto &s : slots)
            h = mix(mix(mix(h, s.seq), static_cast<std::uint64_t>(s.flags)), s.handed);
        for (const unsigned v : {filled, ciphered, written, held, idle})
            h = mix(h, v);
        return mix(mix(h, static_cast<std::uint64_t>(stall_pending)),
                   static_cast<std::uint64_t>(input_stopped));
    }

    std::string tell() const
    {
        std::string t;
        for (unsigned s = 0; s < ring_stages; s++)
            t += " stage " + std::to_string(s) + " handed on " +
                 std::to_string(r.done[s].v.load()) + ", waits for " +
                 std::to_string(r.waiting[s].v.load()) + ", kicked " +
                 std::to_string(r.kicked[s].v.load()) + ";";
        return t + " the writer holds " + std::to_string(held) + " and has written " +
               std::to_string(written);
    }

    // A new turn of a stage's loop: its state is its counters again.
    static void loop_begins(unsigned stage)
    {
        if (self >= 0)
            me().trace = stage;
    }

    void take(unsigned stage, unsigned slot, unsigned seq)
    {
        const slot_state &b = slots[slot];
        if (b.handed != ring_t::before(stage))
            fail("stage " + std::to_string(stage) + " took slot " + std::to_string(slot) +
                 " from stage " + std::to_string(b.handed));
        if (stage != stage_read && b.seq != seq)
            fail("stage " + std::to_string(stage) + " took batch " + std::to_string(b.seq) +
                 " where batch " + std::to_string(seq) + " was due");
    }

    void stop_all()
    {
        r.stop();
        step();
        input_stopped = 1;
        for (unsigned i = 0; i < sched->threads; i++)
            if (sched->th[i].now == how::stalled)
                sched->th[i].now = how::runs;
    }

    // Waits for input after a stall: 0 once the ring stopped.
    int input_back()
    {
        step();
        if (!input_stopped) {
            note(nullptr, op_stalled, 0);
            me().now = how::stalled;
            pass_turn();
            me().now = how::runs;
        }
        return !input_stopped;
    }

    // The pipeline's fill_next: room, then a batch; its letter, or 0 once
    // stopped.
    char fill_next()
    {
        if (r.wait(stage_read, r.ready(stage_read) > 0 ? 1 : c.wake, 0) == 0)
            return 0;
        const unsigned slot = r.slot(stage_read);
        take(stage_read, slot, filled);
        if (stall_pending && !input_back())
            return 0;
        stall_pending = 0;
        slots[slot].seq = filled;
        slots[slot].flags = input[filled];
        slots[slot].handed = stage_read;
        stall_pending = input[filled] == stalls;
        filled++;
        return input[filled - 1];
    }

    void read_loop()
    {
        for (;;) {
            loop_begins(stage_read);
            const char f = fill_next();
            if (f == 0)
                return;
            r.hand_on(stage_read, f != full);
            if (f == last)
                return;
        }
    }

    // The pass's io_next_batch and io_batch_done.
    void pass_loop()
    {
        for (;;) {
            loop_begins(stage_cipher);
            if (c.pass_reads) {
                if (fill_next() == 0)
                    return;
                r.hand_on(stage_read);
            }
            if (r.wait(stage_cipher, 1, 0) == 0)
                return;
            const unsigned slot = r.slot(stage_cipher);
            take(stage_cipher, slot, ciphered);
            slots[slot].handed = stage_cipher;
            ciphered++;
            const char f = slots[slot].flags;
            r.hand_on(stage_cipher, f != full);
            if (f == last)
                return;
        }
    }

    // The pipeline's write_ready: what makes a piece whole, or anything up
    // to a batch that must go, is written and handed on. 0 once the write
    // failed; 2 once the last batch went.
    int write_ready()
    {
        for (;;) {
            const unsigned ready = r.ready(stage_write);
            unsigned n = 0;
            for (unsigned k = 0; k < ready && n == 0; k++) {
                const unsigned slot = r.slot(stage_write, k);
                take(stage_write, slot, written + k);
                if (slots[slot].flags != full || k + 1 == c.hold + 1)
                    n = k + 1;
            }
            if (n == 0)
                return 1;
            if (c.fail_at >= 0 && written + n > static_cast<unsigned>(c.fail_at))
                return 0;
            int ends = 0;
            for (unsigned k = 0; k < n; k++) {
                slot_state &b = slots[r.slot(stage_write)];
                ends = b.flags == last;
                b.handed = stage_write;
                written++;
                r.hand_on(stage_write);
            }
            if (ends)
                return 2;
        }
    }

    void write_loop()
    {
        for (;;) {
            loop_begins(stage_write);
            const int w = write_ready();
            if (w == 0) {
                stop_all();
                return;
            }
            if (w == 2)
                return;
            held = r.ready(stage_write);
            const unsigned want = std::min(held + (c.timed ? 1 : c.wake), Depth);
            const long timeout = c.timed && idle < idle_looks ? look_ns : 0;
            const unsigned n = r.wait(stage_write, want, timeout);
            if (r.stopped.load())
                return;
            idle = n > held ? 0 : std::min(idle + 1, idle_looks);
        }
    }

    // Every batch the reader handed on before its input stalled is written.
    void nothing_left_behind()
    {
        const unsigned read = r.done[stage_read].v.load();
        const unsigned out = r.done[stage_write].v.load();
        if (out != read)
            fail("the input stalls with " + std::to_string(read - out) +
                 " batches read and not written");
    }

    // One order, to its end or until abandoned.
    void run_once(scheduler &s)
    {
        reset();
        s.threads = c.pass_reads ? 2 : 3;
        for (unsigned i = 0; i < s.threads; i++)
            s.th[i] = stage_thread{how::runs};
        s.steps = 0;
        s.decision = 0;
        s.on_path.clear();
        s.abandoned = false;
        s.loop = [this](unsigned i) {
            if (c.pass_reads)
                i++;
            if (i == stage_read)
                read_loop();
            else if (i == stage_cipher)
                pass_loop();
            else
                write_loop();
        };
        for (unsigned i = 0; i < s.threads; i++) {
            fiber &f = s.fibers[i];
#ifdef RING_TEST_ASAN
            // An abandoned order leaves its stages' frames poisoned.
            __asan_unpoison_memory_region(f.stack.data(), f.stack.size());
#endif
            getcontext(&f.context);
            f.context.uc_stack.ss_sp = f.stack.data();
            f.context.uc_stack.ss_size = f.stack.size();
            f.context.uc_link = nullptr;
            makecontext(&f.context, reinterpret_cast<void (*)()>(&stage_fiber), 1,
                        static_cast<int>(i));
        }
        self = 0;
        switch_fiber(s.host, s.fibers[0], false);
        self = -1;
    }

    // At the end of an order that ran to its end.
    void check_end(scheduler &s)
    {
        self = -1;
        if (!s.failed.empty() || s.abandoned)
            return;
        if (c.fail_at < 0 && written != input.size())
            s.failed = std::to_string(written) + " of " + std::to_string(input.size()) +
                       " batches written";
    }
};

std::string random_input(unsigned batches, std::uint64_t &random)
{
    std::string in;
    for (unsigned i = 0; i + 1 < batches; i++) {
        const unsigned roll = static_cast<unsigned>(next_random(random) % 32);
        in += roll == 0 ? stalls : roll == 1 ? flushed : full;
    }
    return in + last;
}

// A stage's fiber: its loop, then the turn to whoever may go on. Abandoned,
// the stages still suspended are never resumed: nothing on their stacks
// needs destroying.
void stage_fiber(int i)
{
    fiber_begins();
    scheduler &s = *sched;
    try {
        s.loop(static_cast<unsigned>(i));
        me().now = how::ended;
        pass_turn();
    } catch (const abandon &) {
    }
    const int from = self;
    self = -1;
    switch_fiber(s.fibers[static_cast<unsigned>(from)], s.host, true);
}

// Walks the case's orders: the first failure, or "" when every order held.
template <unsigned Depth>
std::string walk_case(const protocol_case &c, unsigned long &orders, std::size_t &states)
{
    scheduler s;
    sched = &s;
    orders = 0;
    for (auto &f : s.fibers) {
        f.stack.resize(std::size_t{1} << 20);
#ifdef RING_TEST_TSAN
        f.tsan = __tsan_create_fiber(0);
#endif
    }
#ifdef RING_TEST_TSAN
    s.host.tsan = __tsan_get_current_fiber();
#endif
    if (c.orders == 0) {
        s.mode = walk::every_order;
        harness<Depth> h(c, c.input);
        s.shared = [&h] { return h.shared(); };
        s.at_stall = [&h] { h.nothing_left_behind(); };
        s.tell = [&h] { return h.tell(); };
        s.step_bound = 100000;
        for (;;) {
            s.replay = s.path.size();
            h.run_once(s);
            orders++;
            h.check_end(s);
            if (!s.failed.empty() || orders == most_orders)
                break;
            while (!s.path.empty() && s.path.back().first + 1 == s.path.back().second)
                s.path.pop_back();
            if (s.path.empty())
                break;
            s.path.back().first++;
        }
    } else {
        s.mode = walk::random_orders;
        std::uint64_t seed = 0x2545f4914f6cdd1dULL;
        for (unsigned o = 0; o < c.orders / random_share && s.failed.empty(); o++) {
            harness<Depth> h(c, random_input(c.batches, seed));
            s.shared = [&h] { return h.shared(); };
            s.at_stall = [&h] { h.nothing_left_behind(); };
            s.tell = [&h] { return h.tell(); };
            s.step_bound = 200UL * c.batches + 1000;
            s.random = seed | 1;
            h.run_once(s);
            orders++;
            h.check_end(s);
        }
    }
    states = s.seen.size();
    sched = nullptr;
#ifdef RING_TEST_TSAN
    for (auto &f : s.fibers)
        __tsan_destroy_fiber(f.tsan);
#endif
    return s.failed;
}

std::string walk_any(const protocol_case &c, unsigned long &orders, std::size_t &states)
{
    switch (c.depth) {
    case 2: return walk_case<2>(c, orders, states);
    case 4: return walk_case<4>(c, orders, states);
    case 16: return walk_case<16>(c, orders, states);
    }
    return "no ring of depth " + std::to_string(c.depth);
}

// name, depth, wake, hold, timed, pass_reads, input, batches, orders, fail_at, hangs
// Every order is walked for runs short enough to walk, with two stages (the
// pass reading, as decrypting) or three (a reader thread, as encrypting);
// random orders run thousands of batches through rings of 2, 4 and 16.
// name, depth, wake, hold, timed, pass_reads, input, batches, orders, fail_at, hangs
const protocol_case protocol_cases[] = {
    // Encrypting: a reader thread, a writer that looks with timed waits.
    {"every_order_depth_2_encrypting", 2, 1, 1, 1, 0, "FE", 0, 0, -1, 0},
    // Decrypting: the pass reads, the writer sleeps until woken.
    {"every_order_depth_2_decrypting", 2, 1, 1, 0, 1, "FSFKFE", 0, 0, -1, 0},
    {"every_order_depth_4_decrypting", 4, 2, 2, 0, 1, "FFFSFFFFE", 0, 0, -1, 0},
    // The pass reading for a writer that looks: encrypting when the reader
    // thread could not be started.
    {"every_order_depth_2_pass_reads_for_a_looking_writer", 2, 1, 1, 1, 1, "FSFKFE", 0, 0, -1, 0},
    {"every_order_depth_4_pass_reads_for_a_looking_writer", 4, 2, 2, 1, 1, "FFSFFE", 0, 0, -1, 0},
    // A failed write stops the ring: every stage lets go, asleep or not.
    {"every_order_depth_2_a_failed_write_stops_everyone", 2, 1, 1, 1, 1, "FFSFFE", 0, 0, 2, 0},
    {"every_order_depth_4_a_failed_write_stops_everyone", 4, 2, 2, 0, 1, "FFFFSFFE", 0, 0, 3, 0},
    {"every_order_depth_2_a_failed_write_stops_a_reader_thread", 2, 1, 1, 1, 0, "FE", 0, 0, 0, 0},
    {"random_orders_depth_2_encrypting", 2, 1, 1, 1, 0, "", 2000, 50, -1, 0},
    {"random_orders_depth_4_encrypting", 4, 2, 2, 1, 0, "", 2000, 50, -1, 0},
    {"random_orders_depth_16_encrypting", 16, 8, 5, 1, 0, "", 2000, 50, -1, 0},
    {"random_orders_depth_2_reader_and_sleeping_writer", 2, 1, 1, 0, 0, "", 2000, 50, -1, 0},
    {"random_orders_depth_2_decrypting", 2, 1, 1, 0, 1, "", 2000, 50, -1, 0},
    {"random_orders_depth_4_decrypting", 4, 2, 2, 0, 1, "", 2000, 50, -1, 0},
    {"random_orders_depth_16_decrypting", 16, 8, 5, 0, 1, "", 2000, 50, -1, 0},
    // What the writer holds and what a starved reader waits for must fit in
    // the ring together (the pipeline's static_asserts).
    {"a_ring_too_small_for_what_the_writer_holds_hangs", 4, 2, 3, 0, 1, "FFFFFFFE", 0, 0, -1, 1},
};

class RingProtocol : public testing::TestWithParam<protocol_case>
{
};

TEST_P(RingProtocol, HoldsInEveryOrder)
{
    const protocol_case &c = GetParam();
    unsigned long orders = 0;
    std::size_t states = 0;
    const std::string failed = walk_any(c, orders, states);
    RecordProperty("orders", std::to_string(orders));
    RecordProperty("states", std::to_string(states));
    if (c.hangs && orders < most_orders)
        EXPECT_NE(failed.find("asleep for ever"), std::string::npos) << failed;
    else if (c.hangs)
        EXPECT_TRUE(failed.empty() || failed.find("asleep for ever") != std::string::npos)
            << failed;
    else
        EXPECT_EQ(failed, "") << "in order " << orders;
}

INSTANTIATE_TEST_SUITE_P(Cases, RingProtocol, testing::ValuesIn(protocol_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
