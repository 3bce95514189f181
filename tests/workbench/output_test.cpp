// What the workbench prints: JSON lines that encode every string, and
// secrets masked in every kind of line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/case_table.h"
#include "tests/workbench/json_value.h"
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
        Secret{"waiting",
               [](Output &o) { o.waiting("rec", "Create is refused: ftp://a:hunter2@b/ bad"); }},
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

namespace {

using qv::test::JsonValue;
using qv::test::PrintTo;

// The lines of text, each without its ending.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

JsonValue parsed(const std::string &line)
{
    std::string error;
    std::optional<JsonValue> v = qv::test::parse_json(line, &error);
    EXPECT_TRUE(v) << error << ": " << line;
    return v.value_or(JsonValue{});
}

struct BusCase {
    const char *name;
    BusEvent event;
    std::string text;  // the text line after its stamp and who column
    std::string json;  // the JSON line's members after "time" and "event"
};

BusEvent bus_event(BusEvent::Kind kind, std::string method, std::string path, std::string action,
                   unsigned buffer, std::string args, std::string json_args, uint32_t serial,
                   uint32_t reply_serial = 0, std::string error_name = "")
{
    BusEvent e;
    e.kind = kind;
    e.method = std::move(method);
    e.path = std::move(path);
    e.action = std::move(action);
    e.buffer = buffer;
    e.arguments = std::move(args);
    e.arguments_json = std::move(json_args);
    e.serial = serial;
    e.reply_serial = reply_serial;
    e.error_name = std::move(error_name);
    e.interface = e.path == "/elsewhere"               ? "org.example.Other"
                  : e.path.find("/Buffer/") != std::string::npos ? "com.vexa.Streamer.Buffer"
                                                                 : "com.vexa.Streamer.BufferFactory";
    // The arguments' own: strings all, but for Create's table.
    e.signature = e.arguments.find('{') != std::string::npos ? "sa{ss}" : "s";
    return e;
}

const std::string kFactory = "/com/vexa/Streamer/BufferFactory";
const std::string kBuffer2 = "/com/vexa/Streamer/Buffer/2";

class BusLine : public ::testing::TestWithParam<BusCase> {};

} // namespace

TEST_P(BusLine, NamesActionAndBufferAndPairsTheReplyWithItsCall)
{
    const BusCase &c = GetParam();
    for (Output::Format format : {Output::Format::Text, Output::Format::Json}) {
        Captured cap(format);
        BusEvent e = c.event;
        // Received 2.5 s after the start and answered 1.25 ms after its call;
        // printed now.
        e.at_us = g_get_monotonic_time() + 2'500'000;
        e.call_at_us = e.at_us - 1250;
        cap.out.bus(e);
        const std::string line = cap.text();
        if (format == Output::Format::Text) {
            EXPECT_EQ(line.substr(0, 7), "   2.50") << line;
            EXPECT_EQ(line.substr(line.find("bus") + 11), c.text + "\n");
        } else {
            // To the microsecond.
            EXPECT_EQ(line.substr(0, 12), "{\"time\":2.50") << line;
            EXPECT_TRUE(g_regex_match_simple("^\\{\"time\":2\\.\\d{6},", line.c_str(),
                                             G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
                << line;
            EXPECT_EQ(without_time(line), "\"event\":\"bus\"," + c.json + "}\n");
            const JsonValue v = parsed(line.substr(0, line.size() - 1));
            for (const char *key : {"method", "path", "serial", "arguments"})
                EXPECT_NE(v.get(key), nullptr) << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, BusLine,
    ::testing::Values(
        BusCase{"CreateCall",
                bus_event(BusEvent::Kind::Call, "Create", kFactory, "mail", 0,
                          "\"SMTP\", {password: \"***\"}", R"(["SMTP",{"password":"***"}])", 7),
                "mail -> Create #7 (\"SMTP\", {password: \"***\"})",
                R"("kind":"call","action":"mail","interface":"com.vexa.Streamer.BufferFactory",)"
                R"("method":"Create","path":"/com/vexa/Streamer/BufferFactory","signature":"sa{ss}",)"
                R"("serial":7,)"
                R"("arguments":["SMTP",{"password":"***"}])"},
        BusCase{"CreateReplyNamesTheNewBuffer",
                bus_event(BusEvent::Kind::Reply, "Create", kFactory, "mail", 2,
                          "\":1.5\", \"" + kBuffer2 + "\"",
                          R"([":1.5","/com/vexa/Streamer/Buffer/2"])",
                          3, 7),
                "mail buffer 2 <- Create #7 ok (\":1.5\", \"" + kBuffer2 + "\"), after 1.2 ms",
                R"("kind":"reply","action":"mail","buffer":2,)"
                R"("interface":"com.vexa.Streamer.BufferFactory","method":"Create",)"
                R"("path":"/com/vexa/Streamer/BufferFactory","signature":"s","serial":3,)"
                R"("reply_serial":7,"duration_us":1250,)"
                R"("arguments":[":1.5","/com/vexa/Streamer/Buffer/2"])"},
        BusCase{"BufferCallAndError",
                bus_event(BusEvent::Kind::Error, "PlayAt", kBuffer2, "rec", 2, "\"busy\"",
                          R"(["busy"])", 9, 40, "com.vexa.Streamer.Buffer.Error.Retry"),
                "rec buffer 2 <- PlayAt #40 error com.vexa.Streamer.Buffer.Error.Retry: "
                "\"busy\", after 1.2 ms",
                R"("kind":"error","action":"rec","buffer":2,"interface":"com.vexa.Streamer.Buffer",)"
                R"("method":"PlayAt","path":"/com/vexa/Streamer/Buffer/2","signature":"s",)"
                R"("serial":9,"reply_serial":40,"duration_us":1250,)"
                R"("error_name":"com.vexa.Streamer.Buffer.Error.Retry",)"
                R"("arguments":["busy"])"},
        BusCase{"SignalOfAnUnknownObject",
                bus_event(BusEvent::Kind::Signal, "Error", "/elsewhere", "", 0, "\"x\"",
                          R"(["x"])", 12),
                "/elsewhere signal Error (\"x\")",
                R"("kind":"signal","interface":"org.example.Other","method":"Error",)"
                R"("path":"/elsewhere","signature":"s","serial":12,)"
                R"("arguments":["x"])"}),
    qv::test::CaseName());

TEST(Output, LogLinesNameTheActionOrThePlugin)
{
    Captured text(Output::Format::Text);
    text.out.log("rec", "WARNING", "", "[rec] the buffer is busy", true);
    text.out.log("rec", "WARNING", "", "The start time is outside the pre-buffer time window");
    text.out.log("", "WARNING", "", "unable to map share");
    const std::vector<std::string> lines = split_lines(text.text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(lines[0].find("WARNING")), "WARNING  [rec] the buffer is busy");
    EXPECT_EQ(lines[1].substr(lines[1].find("WARNING")),
              "WARNING  [rec] The start time is outside the pre-buffer time window");
    EXPECT_EQ(lines[2].substr(lines[2].find("WARNING")), "WARNING  [plugin] unable to map share");

    Captured json(Output::Format::Json);
    json.out.log("rec", "WARNING", "", "[rec] busy", true);
    json.out.log("", "WARNING", "", "unmapped");
    const std::vector<std::string> events = split_lines(json.text());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(without_time(events[0]),
              R"("event":"log","level":"WARNING","message":"[rec] busy",)"
              R"("action":"rec"})");
    EXPECT_EQ(without_time(events[1]),
              R"("event":"log","level":"WARNING","message":"unmapped","source":"plugin"})");
}

TEST(Output, HeaderClockAndErrorEventsParse)
{
    Captured json(Output::Format::Json);
    json.out.set_clock(true);
    json.out.header("examples/a \"b\".ini");
    json.out.error("cannot load ftp://cam:hunter2@srv/");
    json.out.waiting("rec", "START waits for a buffer");
    const std::vector<std::string> lines = split_lines(json.text());
    ASSERT_EQ(lines.size(), 3u);
    const JsonValue header = parsed(lines[0]);
    ASSERT_NE(header.get("event"), nullptr);
    EXPECT_EQ(header.get("event")->text, "start");
    EXPECT_EQ(header.get("file")->text, "examples/a \"b\".ini");
    // A local ISO 8601 time with milliseconds and the zone's offset, as GLib
    // reads it back.
    for (const char *key : {"started", "clock"}) {
        ASSERT_NE(header.get(key), nullptr) << key;
        const std::string &when = header.get(key)->text;
        EXPECT_EQ(when.size(), 29u) << when;
        g_autoptr(GDateTime) back = g_date_time_new_from_iso8601(when.c_str(), nullptr);
        EXPECT_NE(back, nullptr) << when;
    }
    EXPECT_EQ(parsed(lines[1]).get("why")->text, "cannot load ftp://***@srv/");
    EXPECT_EQ(parsed(lines[2]).get("reason")->text, "START waits for a buffer");

    Captured text(Output::Format::Text);
    text.out.set_clock(true);
    text.out.header("a.ini");
    text.out.error("not in text");
    const std::string line = text.text();
    // HH:MM:SS.mmm, then the date of the start.
    EXPECT_TRUE(g_regex_match_simple(
        "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  workbench  started \\d{4}-\\d\\d-\\d\\d "
        "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d{4}: a.ini\n$",
        line.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << line;
}

TEST(Output, LiveLineIsClearedBeforeTheNextLineAndOnlyWhereAllowed)
{
    const int a = 0, b = 0; // two owners of parts of the line
    Captured denied(Output::Format::Text);
    denied.out.live(&a, "rec: 3.0 s left");
    denied.out.note("rec", "x");
    EXPECT_EQ(denied.text().find("left"), std::string::npos);

    Captured json(Output::Format::Json);
    json.out.set_live_allowed(true);
    json.out.live(&a, "rec: 3.0 s left");
    EXPECT_EQ(json.text(), "");

    Captured allowed(Output::Format::Text);
    allowed.out.set_live_allowed(true);
    allowed.out.live(&a, "rec: 3.0 s left");
    allowed.out.live(&b, "cam: 1.0 s to go");
    allowed.out.live(&a, "rec: 2.9 s left");
    allowed.out.note("rec", "x");
    allowed.out.live(&a, "");
    allowed.out.live(&b, "");
    const std::string text = allowed.text();
    EXPECT_EQ(text.rfind("rec: 3.0 s left"
                         "\r\033[Krec: 3.0 s left  |  cam: 1.0 s to go"
                         "\r\033[Krec: 2.9 s left  |  cam: 1.0 s to go\r\033[K",
                         0),
              0u)
        << text;
    // After the line, a's part ends and b's alone is drawn, then nothing.
    const std::string end = "x\ncam: 1.0 s to go\r\033[K";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

namespace {

struct JsonCase {
    const char *name;
    const char *text;
    bool valid;
};

class JsonReader : public ::testing::TestWithParam<JsonCase> {};

} // namespace

// The reader the run tests rely on to say that lines parse.
TEST_P(JsonReader, AcceptsJsonAndNothingElse)
{
    std::string error;
    EXPECT_EQ(qv::test::parse_json(GetParam().text, &error).has_value(), GetParam().valid)
        << error;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonReader,
    ::testing::Values(JsonCase{"Object", R"({"a":[1,-2.5e3,true,null,"x\u00e9\n"],"b":{}})", true},
                      JsonCase{"Surrogates", R"(["\ud83d\ude00"])", true},
                      JsonCase{"TrailingComma", R"({"a":1,})", false},
                      JsonCase{"BareControl", "[\"a\tb\"]", false},
                      JsonCase{"LeadingZero", "[01]", false},
                      JsonCase{"TextAfter", "{} x", false},
                      JsonCase{"DuplicateMember", R"({"a":1,"a":2})", false},
                      JsonCase{"LoneSurrogate", R"(["\udc00"])", false},
                      JsonCase{"UnknownEscape", R"(["\q"])", false},
                      JsonCase{"Unterminated", R"({"a":"b)", false}),
    qv::test::CaseName());
