/*
 * Finds out what the bus daemon's per-connection limits do to the plugin and writes the findings
 * as text figures. The constructor takes the match rule count before the instances, connected adds
 * one count per number of instances, and report turns these into a cost per instance. The other
 * methods provoke lost signals, lost connections and refused replies, and mostly judge the effect
 * by counting log lines or Create calls before and after, with the main loop running in between.
 */
#include "bench/limits.h"

#include <algorithm>

#include "bench/log_tally.h"
#include "bench/loop.h"

namespace qv::bench {

namespace {

// Used for the estimate in report and its text; it does not set the daemon's limit.
constexpr int kMatchRuleLimit = 512;
// These texts are searched for in the logs, so they must match the wording of the messages; a
// changed message would count as zero without an error.
constexpr const char *kIgnoredError = "Ignore error to avoid CORRUPTED state";
constexpr const char *kRefusedRule = "is not allowed to add more match rules";
constexpr const char *kRefusedReply = "maximum number of pending replies";
// The plugin's warning when its synchronous Destroy is refused for the same reason.
constexpr const char *kDestroyRefused =
    "error when destroying: The maximum number of pending replies";

} // namespace

// The base count has to be taken before the measured instances connect, since report subtracts it
// to get the rules an instance adds.
LimitFindings::LimitFindings(Context &ctx)
    : ctx_(ctx), base_rules_(ctx.sim->bus_match_rules(ctx.own_name))
{
}

void LimitFindings::connected(int n)
{
    rules_.emplace_back(n, ctx_.sim->bus_match_rules(ctx_.own_name));
}

void LimitFindings::crash_detection(Instances &instances)
{
    // The live buffers: the base pair's two, then one per instance in the
    // order the instances were made (their first ticks run in that order).
    const auto buffers = ctx_.sim->buffers();
    const size_t n = instances.size();
    // The index arithmetic below depends on this: instance i has buffers[i + 2]. A missing or
    // left-over buffer would pair instances with the wrong ones, so the run ends instead.
    if (buffers.size() != n + 2)
        g_error("limits: %zu buffers for %zu instances", buffers.size(), n);
    auto instance_buffer = [&](size_t i) { return buffers[i + 2]; };

    // "Error" from every instance's buffer: an instance whose last command is
    // INIT logs that it ignores it, once per signal that reaches it.
    const int ignored = logged_lines_containing(kIgnoredError);
    for (size_t i = 0; i < n; ++i)
        ctx_.sim->emit_error(instance_buffer(i).path, "limits probe");
    // The signals arrive through the main loop, so it has to run before the log lines are counted
    // again.
    run_for(300);
    const int reached = logged_lines_containing(kIgnoredError) - ignored;
    std::string text = printf_string("%d of %zu instances got their buffer's \"Error\"", reached, n);
    if (static_cast<size_t>(reached) < n)
        text += "; the others' signal match rules were refused, and their \"Error\" is lost";
    add("limits.error_signal", "\"Error\" signals that reach an instance", text);

    // Losing a buffer connection: an instance that notices makes a new
    // buffer at its next reconnect tick. One connection three quarters down
    // the instances (past the match rule limit), then the first one that
    // serves none of the base pair's buffers; the late one goes first, so
    // that no instance that reconnects moves onto it.
    auto lose = [&](size_t chosen) {
        // Losing one buffer closes a connection that several instances may share, so the range of
        // instances with the same bus name is worked out first. Indices 8 to 11 are printed as
        // instances 9-12, 4 in all.
        const std::string name = instance_buffer(chosen).bus_name;
        size_t from = n, to = 0;
        for (size_t i = 0; i < n; ++i)
            if (instance_buffer(i).bus_name == name) {
                from = std::min(from, i);
                to = std::max(to, i);
            }
        const size_t creates = ctx_.sim->call_count("Create");
        ctx_.sim->lose_buffer(instance_buffer(chosen).path);
        // Long enough for one reconnect tick of each instance, which come once a second.
        run_for(1600);
        const size_t noticed = ctx_.sim->call_count("Create") - creates;
        return printf_string("instances %zu-%zu: %zu of %zu noticed and reconnected", from + 1,
                             to + 1, noticed, to - from + 1);
    };
    auto serves_base = [&](size_t i) {
        return instance_buffer(i).bus_name == buffers[0].bus_name ||
               instance_buffer(i).bus_name == buffers[1].bus_name;
    };
    size_t early = 0;
    // Stops at the last instance even if that one shares a connection with the base pair, so the
    // index stays in range.
    while (early + 1 < n && serves_base(early))
        ++early;
    const size_t late = n * 3 / 4;
    std::string lost;
    // The late loss is skipped if it would take the base pair's connection or the one that the
    // early loss is to close. With 100 instances late is index 75, instance 76.
    if (!serves_base(late) && instance_buffer(late).bus_name != instance_buffer(early).bus_name)
        lost = lose(late) + "; ";
    lost += lose(early);
    add("limits.crash_detection", "buffer connection lost (crash detection)", lost);
}

// Repeats both probes with a connection per buffer, so that shared connections do not set the
// result. It takes every buffer in the simulator, so ctx should hold none but those of these n
// instances.
void LimitFindings::reach_one_connection_each(Context &ctx, int n)
{
    Instances instances(ctx.api, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        instances.create(ctx.ftp);
    if (!connect_all(ctx, instances, 60000))
        g_error("%d instances with a simulator connection each did not connect", n);
    run_for(100);
    const auto buffers = ctx.sim->buffers();
    const int ignored = logged_lines_containing(kIgnoredError);
    for (const auto &b : buffers)
        ctx.sim->emit_error(b.path, "limits probe");
    run_for(300);
    const int reached = logged_lines_containing(kIgnoredError) - ignored;
    const size_t creates = ctx.sim->call_count("Create");
    // All connections are closed before the loop runs again, so the instances find out within the
    // same wait.
    for (const auto &b : buffers)
        ctx.sim->lose_buffer(b.path);
    run_for(1600);
    const size_t noticed = ctx.sim->call_count("Create") - creates;
    Figure f;
    f.item = "8";
    f.id = "limits.reach." + std::to_string(n) + ".own_connections";
    f.label = "\"Error\" and crash reach, " + std::to_string(n) +
              " instances, a simulator connection each";
    f.text = printf_string("%d of %d got their buffer's \"Error\"; %zu of %zu noticed their "
                           "buffer's connection closing and made a new buffer",
                           reached, n, noticed, buffers.size());
    ctx.figures.add(f);
    instances.free_all();
    drain();
}

void LimitFindings::storm(const Storm &storm)
{
    const int refused = ctx_.bus.log_mentions(kRefusedReply);
    const int undestroyed = logged_lines_containing(kDestroyRefused);
    // With no failed START in the storm's result the log counts are left out of the figure.
    if (storm.plugin_failures == 0) {
        add("limits.pending_replies", "START storm against 128 pending replies",
            "every START succeeded");
        return;
    }
    // first_failing counts from 0, so index 127 is printed as instance 128. The inner string is a
    // temporary that lives until the whole call ends, so its c_str() stays valid while the text is
    // formatted.
    add("limits.pending_replies", "START storm against 128 pending replies",
        printf_string("%d of %d STARTs failed, the first at instance %zu: \"%s\"; %d raw PlayAt "
                      "failed likewise; the daemon logged %d refused replies. A failed START "
                      "marks its instance broken, and it destroys its buffer with a synchronous "
                      "Destroy from the reply callback%s",
                      storm.plugin_failures, ctx_.options.scale, storm.first_failing + 1,
                      storm.error.c_str(), storm.raw_failures, refused,
                      undestroyed ? printf_string("; refused too for %d of those Destroy calls, "
                                                  "which leaves their buffers in the service",
                                                  undestroyed)
                                        .c_str()
                                  : ""));
}

void LimitFindings::report()
{
    std::string counts;
    double per_instance = 0;
    for (const auto &[n, rules] : rules_) {
        counts += printf_string("%s%d %s: %d", counts.empty() ? "" : ", ", n,
                                n == 1 ? "instance" : "instances", rules);
        // The first count with more than one instance and below the limit gives the cost; at the
        // limit, refused rules would make it too low. With 12 rules before and 62 at 10 instances
        // it is 5 each, and (512 - 12) / 5 puts the limit at instance 100.
        if (n > 1 && rules < kMatchRuleLimit && per_instance == 0)
            per_instance = static_cast<double>(rules - base_rules_) / n;
    }
    std::string text = printf_string("match rules of the host connection: %d before, %s (limit %d)",
                                     base_rules_, counts.c_str(), kMatchRuleLimit);
    // Stays 0 if no count qualified, and then the estimate, which would divide by it, is left out.
    if (per_instance > 0)
        text += printf_string("; %.2f per connected instance, so the limit is reached at about "
                              "instance %.0f",
                              per_instance, (kMatchRuleLimit - base_rules_) / per_instance);
    const int refused = ctx_.bus.log_mentions(kRefusedRule);
    text += refused ? printf_string("; the daemon refused %d AddMatch requests, of the plugin "
                                    "and of the raw buffers' dbus-glib proxies together",
                                    refused)
                    : std::string("; the daemon refused none");
    add("limits.match_rules", "match rules against the 512 per connection", text);
}

void LimitFindings::add(const std::string &id, const std::string &label, const std::string &text)
{
    Figure f;
    f.item = "8";
    f.id = id;
    f.label = label;
    f.text = text;
    ctx_.figures.add(f);
}

} // namespace qv::bench
