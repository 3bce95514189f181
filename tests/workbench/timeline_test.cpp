// The timeline's own rules where a run seldom shows them: commands that
// overlap on one action, a call never answered, a command never reported,
// a report no command waits for, and calls counted to the command before
// them.
#include <gtest/gtest.h>

#include "tools/workbench/timeline.h"

using namespace qv::workbench;

namespace {

// The start is not zero, so a time that was not made relative to it shows up as a wrong number:
// at(50) is 1050000, while the span must end at 50000.
constexpr gint64 kStart = 1000000;

BusEvent call(const char *action, const char *method, uint32_t serial, gint64 at_ms)
{
    BusEvent e;
    e.kind = BusEvent::Kind::Call;
    e.action = action;
    e.method = method;
    e.serial = serial;
    e.at_us = kStart + at_ms * 1000;
    return e;
}

// Works on its own copy of the call. The serial and the time must be saved before they are
// overwritten, as they tie the answer to its call: serial 5 sent at 1 ms and answered at 3 ms
// gives reply_serial 5, serial 105, call_at_us 1001000 and at_us 1003000.
BusEvent answer(BusEvent call, gint64 at_ms)
{
    call.kind = BusEvent::Kind::Reply;
    call.reply_serial = call.serial;
    call.serial += 100;
    call.call_at_us = call.at_us;
    call.at_us = kStart + at_ms * 1000;
    return call;
}

gint64 at(gint64 ms)
{
    return kStart + ms * 1000;
}

// nth counts only spans with the right name, because the decrement comes after the && and is
// skipped for others. The tests look spans up after finish, when no more are added.
const Timeline::Span *find(const Timeline &t, const std::string &name, int nth = 0)
{
    for (const Timeline::Span &s : t.spans())
        if (s.name == name && nth-- == 0)
            return &s;
    return nullptr;
}

} // namespace

TEST(Timeline, OverlappingCommandsTakeLanesAndWhatStaysOpenEndsWithTheRun)
{
    Timeline t(kStart);
    t.add_action("a");
    t.step("a", "start", at(0));
    t.bus(call("a", "Create", 5, 1));
    t.bus(answer(call("a", "Create", 5, 1), 3));
    t.step("a", "stop => ok", at(10)); // while START is still awaited
    t.report("a", ReportLine{"STOP"}, at(12));
    t.bus(call("a", "PlayAt", 7, 20)); // never answered
    t.report("a", ReportLine{"ABORT"}, at(30)); // no ABORT was issued
    t.finish(at(50));

    const Timeline::Span *start = find(t, "START");
    ASSERT_NE(start, nullptr);
    // START never gets a report, so finish closes it at 50 ms and marks it as closed by the end of
    // the run.
    EXPECT_TRUE(start->closed_at_end);
    EXPECT_EQ(start->outcome, "no report");
    EXPECT_EQ(start->end_us, 50000);
    const Timeline::Span *stop = find(t, "STOP");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->outcome, "ok");
    // From the step at 10 ms to the report at 12 ms.
    EXPECT_EQ(stop->end_us - stop->begin_us, 2000);
    const Timeline::Span *play = find(t, "PlayAt");
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->outcome, "unanswered");
    // The calls go with the last command before them.
    EXPECT_EQ(start->calls, std::vector<std::string>{"Create"});
    EXPECT_EQ(stop->calls, std::vector<std::string>{"PlayAt"});

    // Read after finish, so that open spans have an end to write out.
    const std::string trace = t.chrome_trace("a.ini", "1.0");
    // STOP overlaps START: it is on a thread of its own, so B/E nest.
    EXPECT_NE(trace.find("\"ph\":\"B\",\"name\":\"START\",\"cat\":\"command\",\"pid\":1,\"tid\":1"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\"ph\":\"B\",\"name\":\"STOP\",\"cat\":\"command\",\"pid\":1,\"tid\":2"),
              std::string::npos)
        << trace;
    // Calls are written as asynchronous events, tied together by the id, here the call's serial 7.
    // They may therefore overlap commands without a thread of their own.
    EXPECT_NE(trace.find("\"ph\":\"e\",\"name\":\"PlayAt\",\"cat\":\"bus\",\"pid\":1,\"tid\":1,"
                         "\"ts\":50000,\"id\":\"7\",\"args\":{\"outcome\":\"unanswered\"}"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("ABORT ok (no such command pending)"), std::string::npos) << trace;
}

TEST(Timeline, WhatNoActionOwnsHasTheLastTrackAndTheAccountSaysWhyAStepWaited)
{
    Timeline t(kStart);
    t.add_action("a");
    t.add_action("b");
    // An empty action name means the entry belongs to no action.
    t.mark("", Timeline::MarkKind::Log, "WARNING plugin-wide", at(1));
    t.step("b", "init => ok", at(2));
    t.mark("b", Timeline::MarkKind::Waiting, "INIT waits for something", at(300));
    t.report("b", ReportLine{"INIT"}, at(400));
    t.step("b", "wait 300ms", at(401));
    t.step("b", "unplug", at(701));
    t.finish(at(800));

    const std::string trace = t.chrome_trace("a.ini", "1.0");
    // The actions a and b take pids 1 and 2, so the track for everything else comes third.
    EXPECT_NE(trace.find("\"pid\":3,\"tid\":0,\"ts\":0,\"args\":{\"name\":\"plugin\"}"),
              std::string::npos)
        << trace;
    const auto accounts = t.accounts();
    ASSERT_EQ(accounts.size(), 1u); // a did nothing
    EXPECT_EQ(accounts[0].first, "b");
    // INIT runs from 2 to 400 ms, which makes 398. The wait step runs from 401 ms until the next
    // step at 701, which makes 300. The unplug step adds no line of its own.
    EXPECT_EQ(accounts[0].second,
              "timeline: 1 command (398 ms from step to report), 300 ms in wait steps, 0 calls\n"
              "  0.002  INIT        398 ms  ok; waiting: INIT waits for something\n"
              "  0.401  wait 300ms   300 ms");

    // A wait step cancelled at the prompt ends where it was cancelled.
    Timeline c(kStart);
    // No add_action comes first here, and the step still gets a span.
    c.step("a", "wait 10s", at(1000));
    c.cancelled("a", "wait 10s", at(1500));
    c.finish(at(2000));
    EXPECT_EQ(c.spans().at(0).end_us, 1500000);
    EXPECT_EQ(c.spans().at(0).outcome, "cancelled");
    const std::string svg = t.svg("a.ini");
    EXPECT_NE(svg.find(">plugin</text>"), std::string::npos);
    EXPECT_NE(svg.find("step at 0.701 s: unplug"), std::string::npos) << svg;
}

TEST(Timeline, DurationsReadAsAPersonWritesThem)
{
    const std::pair<gint64, const char *> cases[] = {
        {0, "0.0 ms"}, {1234, "1.2 ms"}, {9999, "10.0 ms"}, {10000, "10 ms"},
        {999499, "999 ms"}, {1000000, "1.00 s"}, {61234567, "61.23 s"}};
    for (const auto &[us, text] : cases)
        EXPECT_EQ(duration_text(us), text) << us;
}
