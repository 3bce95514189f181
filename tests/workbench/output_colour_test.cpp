// Text lines in colour: reports, failures and the summary when asked (a
// terminal without NO_COLOR), never otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
