// Text lines in colour: reports, failures and the summary when asked (a
// terminal without NO_COLOR), never otherwise, and never a line printed
// ahead of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tools/workbench/output.h"

using namespace qv::workbench;

namespace {

// What an Output with colour on or off writes for a few lines.
std::string written(bool colour)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    {
        Output out(Output::Format::Text, stream);
        out.set_colour(colour);
        ReportLine failed;
        failed.command = "START";
        failed.ok = false;
        failed.domain = "quorvale";
        failed.code = 4;
        failed.message = "no storage";
        out.report("a", ReportLine{"STOP"});
        out.report("a", failed);
        out.note("env", "plain");
        out.failure("a", 2, "stop => ok", "no report");
    }
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

} // namespace

TEST(OutputColour, ReportsAndFailuresInColourOnlyWhenAsked)
{
    for (bool colour : {false, true}) {
        const std::string text = written(colour);
        EXPECT_EQ(text.find("\033[32mSTOP     ok\033[0m\n") != std::string::npos, colour) << text;
        EXPECT_EQ(text.find("\033[31mSTART    error quorvale 4: no storage\033[0m\n") !=
                      std::string::npos,
                  colour)
            << text;
        EXPECT_EQ(text.find("\033[31mFAILED") != std::string::npos, colour) << text;
        EXPECT_NE(text.find("env        plain\n"), std::string::npos) << text;
        if (!colour) {
            EXPECT_EQ(text.find('\033'), std::string::npos) << text;
        }
    }
}

TEST(OutputColour, ABusLinePrintedFirstLeavesTheReportItsColour)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    {
        Output out(Output::Format::Text, stream);
        out.set_colour(true);
        BusEvent reply;
        reply.kind = BusEvent::Kind::Reply;
        reply.method = "PlayAt";
        reply.path = "/buffer/1";
        reply.action = "a";
        reply.buffer = 1;
        reply.serial = 9;
        reply.reply_serial = 8;
        reply.at_us = reply.call_at_us = g_get_monotonic_time();
        // The bus lines that have arrived come before the line, as the
        // monitor prints them.
        bool pending = true;
        out.set_before_line([&] {
            if (std::exchange(pending, false))
                out.bus(reply);
        });
        out.report("a", ReportLine{"START"});
    }
    fclose(stream);
    const std::string text(buffer, size);
    free(buffer);
    const size_t bus = text.find("<- PlayAt #8 ok");
    const size_t report = text.find("\033[32mSTART    ok\033[0m\n");
    ASSERT_NE(bus, std::string::npos) << text;
    EXPECT_NE(report, std::string::npos) << text;
    EXPECT_LT(bus, report) << text;
    EXPECT_EQ(text.substr(0, text.find('\n', bus)).find('\033'), std::string::npos) << text;
}
