// What the workbench prints: JSON lines that encode every string, and
// secrets masked in every kind of line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/workbench/output.h"

using namespace qv::workbench;

namespace {

// An Output writing into memory.
class Captured {
  public:
    explicit Captured(Output::Format format) : stream_(open_memstream(&buffer_, &size_)),
                                               out(format, stream_)
    {
    }
    ~Captured()
    {
        fclose(stream_);
        free(buffer_);
    }
    std::string text()
    {
        fflush(stream_);
        return std::string(buffer_, size_);
    }

  private:
    char *buffer_ = nullptr;
    size_t size_ = 0;
    FILE *stream_;

  public:
    Output out;
};

// The line without its time stamp: {"time":N.NNN, is cut off.
std::string without_time(const std::string &line)
{
    const size_t comma = line.find(',');
    return comma == std::string::npos ? line : line.substr(comma + 1);
}

} // namespace

TEST(Output, JsonReportCarriesDomainCodeNameAndMessage)
{
    Captured c(Output::Format::Json);
    c.out.report("rec", {"START", false, "dbus-glib-error-quark", 32,
                         "com.vexa.Streamer.Buffer.Error.Retry", "busy \"now\"\n\ttab\x01"});
    c.out.report("rec", {"STOP", true, "", 0, "", ""});
    const std::string text = c.text();
    const size_t nl = text.find('\n');
    EXPECT_EQ(without_time(text.substr(0, nl)),
              R"("event":"report","action":"rec","command":"START","ok":false,)"
              R"("domain":"dbus-glib-error-quark","code":32,)"
              R"("error_name":"com.vexa.Streamer.Buffer.Error.Retry",)"
              R"("message":"busy \"now\"\n\ttab\u0001"})");
    EXPECT_EQ(without_time(text.substr(nl + 1)),
              "\"event\":\"report\",\"action\":\"rec\",\"command\":\"STOP\",\"ok\":true}\n");
    EXPECT_EQ(text.rfind("{\"time\":", 0), 0u);
}

struct Secret {
    const char *what;
    void (*print)(Output &out);
};

void PrintTo(const Secret &c, std::ostream *os)
{
    *os << c.what;
}

class MaskedEverywhere : public ::testing::TestWithParam<Secret> {};

TEST_P(MaskedEverywhere, InTextAndJson)
{
    for (Output::Format format : {Output::Format::Text, Output::Format::Json}) {
        Captured c(format);
        GetParam().print(c.out);
        const std::string text = c.text();
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MaskedEverywhere,
    ::testing::Values(
        Secret{"note", [](Output &o) { o.note("rec", "upload to ftp://cam:hunter2@srv/x"); }},
        Secret{"step", [](Output &o) { o.step("rec", 1, "error ftp://cam:hunter2@srv failed"); }},
        Secret{"report",
               [](Output &o) {
                   o.report("rec", {"START", false, "d", 1, "", "to smtps://hunter2@mail/"});
               }},
        Secret{"log", [](Output &o) { o.log("", "WARNING", "", "url https://u:hunter2@h/p"); }},
        Secret{"failure",
               [](Output &o) { o.failure("rec", 2, "x", "got sftp://a:hunter2@b/ instead"); }},
        Secret{"clip",
               [](Output &o) {
                   o.clip({1, "rec", "Reset", "ftp://a:hunter2@b/", "", "", {}});
               }},
        Secret{"clip_content",
               [](Output &o) {
                   o.clip({1, "rec", "Reset", "/dir", "/dir/f", "", {"url: ftp://a:hunter2@b/"}});
               }}),
    [](const auto &c) { return std::string(c.param.what); });

TEST(Output, ShownValueMasksSecretKeysAndUrlUsers)
{
    EXPECT_EQ(shown_value("password", "hunter2"), "***");
    EXPECT_EQ(shown_value("ssh_private_key_passphrase", "x"), "***");
    EXPECT_EQ(shown_value("upload_url", "ftp://cam:pw@srv/clips/"), "ftp://***@srv/clips/");
    EXPECT_EQ(shown_value("host", "srv"), "srv");
}

TEST(Output, TextLinesAlignContinuationsUnderTheFirst)
{
    Captured c(Output::Format::Text);
    c.out.set_who_width(4);
    c.out.note("rec", "first\nsecond");
    const std::string text = c.text();
    const size_t nl = text.find('\n');
    const std::string first = text.substr(0, nl);
    const std::string second = text.substr(nl + 1);
    EXPECT_EQ(first.substr(first.size() - 10), "rec  first");
    EXPECT_EQ(second, std::string(first.size() - 5, ' ') + "second\n");
}
