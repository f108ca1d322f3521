// The ring's hand-over rules, step by step on one thread: which stage may
// take which batch, when handing on must wake a stage and when it must not,
// a stop, and counts that wrap at 2^32. No step here can block: a wait is
// only made where the rules say it returns at once.
#include "ring.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <vector>

namespace
{

constexpr unsigned depth = 16;

enum op {
    hand_on,        // stage hands its batch on; expect: 1 when it woke the next stage
    hand_on_urgent, // the same for a batch that ends the stream or was flushed
    sleeps_for,     // stage sleeps until arg batches are there for it
    ready,          // expect: batches stage may take
    slot,           // expect: the slot of stage's next batch
    wait,           // expect: what a wait for arg batches returns, at once
    stop,
};

struct step {
    op what;
    unsigned stage;
    unsigned arg;
    unsigned expect;
};

struct ring_case {
    const char *name;
    unsigned first; // where every count starts
    std::vector<step> steps;
};

void PrintTo(const ring_case &c, std::ostream *os)
{
    *os << c.name;
}

// n hand-overs by stage s, none of which may wake anyone.
std::vector<step> quiet_hand_ons(unsigned s, unsigned n)
{
    return std::vector<step>(n, {hand_on, s, 0, 0});
}

std::vector<step> join(std::vector<std::vector<step>> parts)
{
    std::vector<step> all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const ring_case ring_cases[] = {
    {"fresh_ring_only_the_reader_takes",
     0,
     {{ready, stage_read, 0, depth},
      {ready, stage_cipher, 0, 0},
      {ready, stage_write, 0, 0},
      {slot, stage_read, 0, 0}}},
    {"a_filled_batch_goes_to_the_pass_and_not_yet_to_the_writer",
     0,
     {{hand_on, stage_read, 0, 0},
      {ready, stage_cipher, 0, 1},
      {ready, stage_write, 0, 0},
      {ready, stage_read, 0, depth - 1},
      {slot, stage_cipher, 0, 0},
      {slot, stage_read, 0, 1}}},
    {"written_batches_are_room_for_the_reader_again", 0,
     join({quiet_hand_ons(stage_read, 3),
           quiet_hand_ons(stage_cipher, 2),
           {{ready, stage_write, 0, 2}, {ready, stage_read, 0, depth - 3}},
           quiet_hand_ons(stage_write, 2),
           {{ready, stage_read, 0, depth - 1},
            {ready, stage_cipher, 0, 1},
            {ready, stage_write, 0, 0},
            {slot, stage_write, 0, 2}}})},
    {"a_full_ring_leaves_the_reader_nothing_until_a_batch_is_written", 0,
     join({quiet_hand_ons(stage_read, depth),
           {{ready, stage_read, 0, 0}, {ready, stage_cipher, 0, depth}},
           quiet_hand_ons(stage_cipher, depth),
           {{ready, stage_read, 0, 0}, {ready, stage_write, 0, depth}},
           quiet_hand_ons(stage_write, 1),
           {{ready, stage_read, 0, 1}, {slot, stage_read, 0, 0}}})},
    // The writer looks for batches with timed waits while the stream flows:
    // the pass then hands on with no wake-up, however many batches.
    {"the_pass_wakes_no_writer_that_is_not_asleep", 0,
     join({quiet_hand_ons(stage_read, depth), quiet_hand_ons(stage_cipher, depth)})},
    {"a_sleeping_writer_is_woken_once_what_it_waits_for_is_there", 0,
     join({quiet_hand_ons(stage_read, 4),
           {{sleeps_for, stage_write, 3, 0},
            {hand_on, stage_cipher, 0, 0},
            {hand_on, stage_cipher, 0, 0},
            {hand_on, stage_cipher, 0, 1}}})},
    {"a_kick_wakes_a_sleeping_writer_for_one_batch",
     0,
     {{hand_on, stage_read, 0, 0},
      {sleeps_for, stage_write, 4, 0},
      {hand_on_urgent, stage_cipher, 0, 1},
      {ready, stage_write, 0, 1}}},
    // The kick must also reach a wait that had not yet gone to sleep when
    // the batch came: that wait returns at once with the one batch.
    {"a_kick_before_the_writer_sleeps_ends_its_wait_for_more",
     0,
     {{hand_on, stage_read, 0, 0},
      {hand_on_urgent, stage_cipher, 0, 0},
      {wait, stage_write, 4, 1},
      {ready, stage_write, 0, 1}}},
    {"a_kick_with_nobody_asleep_wakes_nobody",
     0,
     {{hand_on_urgent, stage_read, 0, 0}, {hand_on_urgent, stage_cipher, 0, 0}}},
    {"a_starved_pass_is_woken_by_the_reader",
     0,
     {{sleeps_for, stage_cipher, 1, 0}, {hand_on, stage_read, 0, 1}}},
    {"a_reader_waiting_for_room_is_woken_when_enough_is_written", 0,
     join({quiet_hand_ons(stage_read, depth),
           quiet_hand_ons(stage_cipher, depth),
           {{sleeps_for, stage_read, 4, 0}},
           quiet_hand_ons(stage_write, 3),
           {{hand_on, stage_write, 0, 1}, {ready, stage_read, 0, 4}}})},
    {"a_wait_for_what_is_there_returns_its_count_at_once", 0,
     join({quiet_hand_ons(stage_read, 5),
           {{wait, stage_cipher, 1, 5},
            {wait, stage_cipher, 5, 5},
            {wait, stage_read, 1, depth - 5}}})},
    {"after_a_stop_every_wait_returns_nothing_at_once", 0,
     join({quiet_hand_ons(stage_read, 2),
           {{stop, 0, 0, 0},
            {wait, stage_cipher, 1, 0},
            {wait, stage_write, 1, 0},
            {wait, stage_read, 1, 0},
            {ready, stage_cipher, 0, 2}}})},
    {"counts_wrapping_at_2_32_keep_the_slots_in_turn", UINT_MAX - 2,
     join({{{slot, stage_read, 0, (UINT_MAX - 2) % depth}, {ready, stage_read, 0, depth}},
           quiet_hand_ons(stage_read, 5),
           {{ready, stage_cipher, 0, 5},
            {ready, stage_read, 0, depth - 5},
            {slot, stage_read, 0, 2}},
           quiet_hand_ons(stage_cipher, 5),
           quiet_hand_ons(stage_write, 4),
           {{ready, stage_write, 0, 1},
            {slot, stage_write, 0, 1},
            {ready, stage_read, 0, depth - 1},
            {ready, stage_cipher, 0, 0}}})},
    {"a_full_ring_across_the_wrap", UINT_MAX - 7,
     join({quiet_hand_ons(stage_read, depth),
           {{ready, stage_read, 0, 0}, {ready, stage_cipher, 0, depth}},
           quiet_hand_ons(stage_cipher, depth),
           {{sleeps_for, stage_read, 1, 0},
            {hand_on, stage_write, 0, 1},
            {ready, stage_read, 0, 1}}})},
};

class RingRules : public testing::TestWithParam<ring_case>
{
};

TEST_P(RingRules, StepByStep)
{
    const ring_case &c = GetParam();
    static ring<depth> r;
    r.reset(c.first);
    for (std::size_t i = 0; i < c.steps.size(); i++) {
        const step &s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.what) {
        case hand_on: EXPECT_EQ(static_cast<unsigned>(r.hand_on(s.stage)), s.expect); break;
        case hand_on_urgent:
            EXPECT_EQ(static_cast<unsigned>(r.hand_on(s.stage, 1)), s.expect);
            break;
        // What a stage's untimed wait announces before it sleeps.
        case sleeps_for: r.waiting[s.stage].store(s.arg); break;
        case ready: EXPECT_EQ(r.ready(s.stage), s.expect); break;
        case slot: EXPECT_EQ(r.slot(s.stage), s.expect); break;
        case wait: EXPECT_EQ(r.wait(s.stage, s.arg, 0), s.expect); break;
        case stop: r.stop(); break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RingRules, testing::ValuesIn(ring_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
