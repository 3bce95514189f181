/*
 * Reads the text of a step into a Step and gives the words and usage lines that the prompt shows.
 * The table kWords is the single list of steps: parsing, the help, completion and the message for
 * an unknown word all use it. parse_step() splits the text at "=>", hands the right side to
 * parse_expectation(), looks up the first word on the left and reads the arguments its kind takes;
 * what does not fit throws StepError with a message for the user. A start time relative to now is
 * checked while parsing but turned into a timestamp only when start_timestamp() is called.
 */
#include "tools/workbench/script.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace qv::workbench {

namespace {

// command_name() indexes this with the value of a Command and command_from_name() casts the index
// back, so the order must follow the enum.
constexpr std::array<const char *, 6> kCommandNames = {"VALIDATE", "INIT",  "START",
                                                       "STOP",     "ABORT", "DESTROY"};

// Methods of the buffer service whose answer a delay step can hold back.
constexpr std::array<const char *, 7> kDelayable = {"Create", "Validate", "PlayAt", "Reset",
                                                    "Halt",   "Abort",    "Destroy"};

// The longest wait or deadline a step may ask for: an hour.
constexpr gint64 kMaxMs = 3600 * 1000;

// arguments and meaning are text for the help. What a step really accepts is decided in the switch
// of parse_step(), so a change there needs one here too.
struct Word {
    const char *word;
    StepKind kind;
    const char *arguments;
    const char *meaning;
};

// Words must be in lower case, since the input is lowered before it is compared. The order is the
// one the help and the list of known commands show. The size must match the entries: a larger one
// would leave null words at the end for the loops to trip over.
constexpr std::array<Word, 16> kWords = {{
    {"validate", StepKind::Validate, "", "plugin_validate"},
    {"init", StepKind::Init, "", "plugin_initialize"},
    {"start", StepKind::Start, "[TIME]",
     "plugin_start at now, now-N, now+N (s) or ISO 8601 TIME"},
    {"stop", StepKind::Stop, "", "plugin_stop"},
    {"abort", StepKind::Abort, "", "plugin_abort"},
    {"destroy", StepKind::Destroy, "", "plugin_destroy"},
    {"wait", StepKind::Wait, "DURATION", "let the main loop run (300ms, 1.5s; 2 is 2 s)"},
    {"report", StepKind::Report, "[DURATION]", "wait for the action's next report, at most DURATION"},
    {"unplug", StepKind::Unplug, "", "the storage goes away (the buffer gets Abort)"},
    {"eject", StepKind::Eject, "", "the storage is to be released (the buffer gets Halt)"},
    {"unwritable", StepKind::Unwritable, "", "the storage is no longer writable"},
    {"replug", StepKind::Replug, "", "the storage is available and writable again"},
    {"crash", StepKind::Crash, "", "the action's buffer leaves the bus"},
    {"error", StepKind::Error, "MESSAGE", "the action's buffer emits its Error signal"},
    {"retry", StepKind::Retry, "N", "the next N PlayAt calls are answered with Retry"},
    {"delay", StepKind::Delay, "METHOD DURATION", "the next METHOD call is answered DURATION later"},
}};

std::string_view trim(std::string_view s)
{
    while (!s.empty() && g_ascii_isspace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && g_ascii_isspace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits off the first word of s; s keeps the rest, trimmed.
std::string_view take_word(std::string_view &s)
{
    s = trim(s);
    // For "delay PlayAt  500ms" this returns "delay" and leaves "PlayAt  500ms". The result is
    // empty when s holds nothing but blanks. Both are views into the caller's text, nothing is
    // copied.
    size_t end = 0;
    while (end < s.size() && !g_ascii_isspace(s[end]))
        ++end;
    std::string_view word = s.substr(0, end);
    s = trim(s.substr(end));
    return word;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = g_ascii_tolower(c);
    return out;
}

bool is_integer(std::string_view s)
{
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
        s.remove_prefix(1);
    // At most nine digits after the sign, so the value fits a 32-bit int: 999999999 is below
    // 2147483647. "-4" and "+7" pass; "+" alone and ten digits do not.
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s)
        if (!g_ascii_isdigit(c))
            return false;
    return true;
}

// A D-Bus error name: dotted words of letters, digits and underscores.
bool is_error_name(std::string_view s)
{
    // The search for a dot comes first and also turns away an empty view, for which front() and
    // back() would be undefined.
    if (s.find('.') == std::string_view::npos || s.front() == '.' || s.back() == '.')
        return false;
    // True where a word must begin, at the start and after each dot. It refuses an empty word, as
    // in "a..b", and one that begins with a digit, as in "a.1b".
    bool word_start = true;
    for (char c : s) {
        if (c == '.') {
            if (word_start)
                return false;
            word_start = true;
            continue;
        }
        if (!(g_ascii_isalnum(c) || c == '_') || (word_start && g_ascii_isdigit(c)))
            return false;
        word_start = false;
    }
    return true;
}

} // namespace

gint64 parse_duration(std::string_view word, const char *what)
{
    // A bare number is seconds, as sleep(1) and systemd read one.
    std::string text(word);
    // The scale turns the number into milliseconds. "ms" has to be tried before "s", as "300ms"
    // ends with both: it gives 300 * 1, "1.5s" gives 1.5 * 1000 = 1500, and "2" gives 2000.
    double scale = 1000;
    if (text.size() > 2 && text.ends_with("ms")) {
        text.resize(text.size() - 2);
        scale = 1;
    } else if (text.size() > 1 && text.ends_with("s")) {
        text.resize(text.size() - 1);
    }
    char *end = nullptr;
    const double value = g_ascii_strtod(text.c_str(), &end);
    // The last character must be a digit, which refuses "inf", "nan" and "2.", and the number must
    // use up the whole text. The limit is compared as a double, before rounding to an integer, so
    // a huge value cannot overflow. 3600 seconds is just allowed.
    if (text.empty() || !g_ascii_isdigit(text.back()) || *end != '\0' || !std::isfinite(value) ||
        value < 0 || value * scale > static_cast<double>(kMaxMs))
        throw StepError(std::string(what) + " must be a duration of at most an hour, such as " +
                        "300ms, 1.5s or 2 (seconds); found '" + std::string(word) + "'");
    // Rounds to the nearest millisecond, so "0.0004" becomes 0.
    return static_cast<gint64>(std::llround(value * scale));
}

namespace {

std::string unquote(std::string_view s)
{
    // Takes off one pair of equal quotes and knows no escapes. The size test keeps a single quote
    // character from counting as both ends.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return std::string(s);
}

Expectation parse_expectation(std::string_view text)
{
    Expectation e;
    std::string_view rest = text;
    std::string_view word = take_word(rest);
    // The command is optional: a word that names none is read as the outcome instead. "START error
    // 4 disk full" gives the command START, the code 4 and the text "disk full".
    if (auto command = command_from_name(word)) {
        e.command = command;
        word = take_word(rest);
    }
    const std::string outcome = lower(word);
    if (outcome == "ok") {
        if (!rest.empty())
            throw StepError("nothing may follow 'ok' in an expectation; found '" +
                            std::string(rest) + "'");
        return e;
    }
    if (outcome != "error")
        throw StepError("an expectation is [COMMAND] ok or [COMMAND] error [CODE] [TEXT]; found '" +
                        std::string(trim(text)) + "'");
    e.ok = false;
    // Looks at the next word through a copy, so that rest gives it up only if it is a code or an
    // error name. In "error disk full" the word "disk" is neither and stays part of the text.
    // Quotes keep a leading number in the text: in "error '4 files'" the word is "'4", which is no
    // integer.
    std::string_view after_error = rest;
    std::string_view next = take_word(after_error);
    if (is_integer(next)) {
        e.code = static_cast<int>(std::strtol(std::string(next).c_str(), nullptr, 10));
        rest = after_error;
    } else if (is_error_name(next)) {
        e.error_name = std::string(next);
        rest = after_error;
    }
    e.text = unquote(trim(rest));
    return e;
}

void no_arguments(const Word &w, std::string_view rest)
{
    // Called once a step's own arguments have been taken from rest, so whatever is left is too
    // much.
    if (!rest.empty())
        throw StepError(std::string(w.word) + " takes no argument; found '" + std::string(rest) +
                        "'");
}

bool is_unit_word(std::string_view word)
{
    const std::string w = lower(word);
    for (const char *unit : {"ms", "s", "sec", "secs", "second", "seconds", "msec", "min",
                             "minute", "minutes", "m", "h"})
        if (w == unit)
            return true;
    return false;
}

// The duration that starts rest, which keeps what follows it.
gint64 take_duration(const Word &w, std::string_view &rest, const char *what)
{
    const std::string_view number = take_word(rest);
    // Peeks at the following word through a copy. "wait 5 s" is refused with advice to write 5s or
    // 5ms, rather than with a complaint about a stray "s"; any other word stays in rest for the
    // caller to judge.
    std::string_view after = rest;
    if (const std::string_view unit = take_word(after); !unit.empty() && is_unit_word(unit))
        throw StepError(std::string(w.word) + ": write the unit with the number, without a space "
                        "(" + std::string(number) + "s, " + std::string(number) +
                        "ms; a bare number is seconds); found '" + std::string(number) + " " +
                        std::string(unit) + "'");
    return parse_duration(number, what);
}

// A start step's "now", "now-N" or "now+N": the offset in seconds, or
// nothing for any other text. Throws for a "now" form that is not one.
std::optional<double> now_offset(const std::string &argument)
{
    // The prefix is matched in lower case only, and whatever begins with it must be a valid form:
    // "now-2.5" gives -2.5, "nowhere" throws.
    if (!g_str_has_prefix(argument.c_str(), "now"))
        return std::nullopt;
    const std::string rest = argument.substr(3);
    if (rest.empty())
        return 0.0;
    char *end = nullptr;
    const double offset = g_ascii_strtod(rest.c_str(), &end);
    // The character after the sign must be a digit, which refuses "now--5", "now+inf" and
    // "now-.5"; the size is tested before that character is read. The limit of 1e9 seconds keeps
    // the later conversion to microseconds, at most 1e15, well within 64 bits.
    if ((rest[0] != '-' && rest[0] != '+') || rest.size() < 2 || !g_ascii_isdigit(rest[1]) ||
        *end != '\0' || !std::isfinite(offset) || std::fabs(offset) > 1e9)
        throw StepError("start takes now, now-N or now+N (N seconds, such as now-2.5), or an ISO "
                        "8601 time; found '" + argument + "'");
    return offset;
}

} // namespace

const char *command_name(Command command)
{
    return kCommandNames.at(static_cast<size_t>(command));
}

std::optional<Command> command_from_name(std::string_view name)
{
    // A view need not end in a NUL, which g_ascii_strcasecmp() relies on, hence the copy. Case
    // does not matter: "start" and "START" give the same command.
    const std::string text(name);
    for (size_t i = 0; i < kCommandNames.size(); ++i)
        if (g_ascii_strcasecmp(kCommandNames[i], text.c_str()) == 0)
            return static_cast<Command>(i);
    return std::nullopt;
}

std::optional<Command> host_command(StepKind kind)
{
    // Runner::execute() issues a command when this gives one. Waits, reports and faults give
    // nothing and are handled by their kind.
    switch (kind) {
    case StepKind::Validate: return Command::Validate;
    case StepKind::Init: return Command::Init;
    case StepKind::Start: return Command::Start;
    case StepKind::Stop: return Command::Stop;
    case StepKind::Abort: return Command::Abort;
    case StepKind::Destroy: return Command::Destroy;
    default: return std::nullopt;
    }
}

bool is_storage_fault(StepKind kind)
{
    // Together with is_buffer_fault() this sorts the fault steps by what they act on. No kind is
    // in both, and a new fault needs a place in one of them.
    return kind == StepKind::Unplug || kind == StepKind::Eject || kind == StepKind::Unwritable ||
           kind == StepKind::Replug;
}

bool is_buffer_fault(StepKind kind)
{
    return kind == StepKind::Crash || kind == StepKind::Error || kind == StepKind::Retry ||
           kind == StepKind::Delay;
}

std::string describe(const Expectation &e)
{
    // Gives, for instance, "START error 4 containing 'disk full'", or "any report ok" when no
    // command is named.
    std::string out = e.command ? command_name(*e.command) : "any report";
    if (e.ok)
        return out + " ok";
    out += " error";
    if (e.code)
        out += " " + std::to_string(*e.code);
    if (!e.error_name.empty())
        out += " " + e.error_name;
    if (!e.text.empty())
        out += " containing '" + e.text + "'";
    return out;
}

Step parse_step(std::string_view input)
{
    Step step;
    const std::string_view text = trim(input);
    // Keeps the whole step, expectation included, for the runner's output and failure messages.
    step.text = std::string(text);
    if (text.empty())
        throw StepError("empty step");

    // The views below point into input, which must last for the call. What goes into step is
    // copied, so the result does not depend on it.
    std::string_view left = text;
    // Splits at the first "=>", even inside quotes, so the message of an error step cannot contain
    // one.
    if (const size_t arrow = text.find("=>"); arrow != std::string_view::npos) {
        left = trim(text.substr(0, arrow));
        const std::string_view right = trim(text.substr(arrow + 2));
        if (right.empty())
            throw StepError("nothing after '=>': write ok, or error [CODE] [TEXT]");
        step.expect = parse_expectation(right);
    }

    std::string_view rest = left;
    const std::string word = lower(take_word(rest));
    // Points into the static table; it stays null when no word matches.
    const Word *w = nullptr;
    for (const Word &candidate : kWords)
        if (word == candidate.word)
            w = &candidate;
    if (!w) {
        std::string known;
        for (const Word &candidate : kWords)
            known += std::string(known.empty() ? "" : ", ") + candidate.word;
        throw StepError("unknown command '" + word + "'; the commands are " + known);
    }
    step.kind = w->kind;

    switch (step.kind) {
    case StepKind::Start: {
        // The time is a single word, so an ISO 8601 time must be written with its T and not a
        // blank. Without one the argument is empty.
        std::string_view time = take_word(rest);
        no_arguments(*w, rest);
        step.argument = std::string(time);
        // Called for its exception alone, so that a bad form fails while parsing and not when the
        // step runs. Text that does not begin with "now" passes unchecked.
        now_offset(step.argument); // throws for a "now" form that is none
        break;
    }
    case StepKind::Wait:
        if (rest.empty())
            throw StepError("wait needs a duration, such as wait 500ms");
        step.number = take_duration(*w, rest, "the time to wait");
        no_arguments(*w, rest);
        // A wait takes no reports, so an expectation on it would never be looked at.
        if (step.expect)
            throw StepError("wait has no outcome to expect; use report => ... after it");
        break;
    case StepKind::Report:
        // With no duration, number is left as it was; Runner::execute() takes a negative one to
        // mean the deadline of the run.
        if (!rest.empty())
            step.number = take_duration(*w, rest, "the deadline of report");
        no_arguments(*w, rest);
        break;
    case StepKind::Error:
        if (rest.empty())
            throw StepError("error needs the message the buffer sends, such as error disk full");
        // The message is all the rest of the line, blanks included, so there is nothing left over
        // to refuse.
        step.argument = unquote(rest);
        break;
    case StepKind::Retry: {
        const std::string_view n = take_word(rest);
        no_arguments(*w, rest);
        // is_integer() goes first: it makes sure n is not empty before front() is called, and that
        // the number is short enough to convert. "3" and "+3" pass, "0" and "-1" do not.
        if (!is_integer(n) || n.front() == '-' || std::strtol(std::string(n).c_str(), nullptr, 10) < 1)
            throw StepError("retry needs how many PlayAt calls get Retry, a number from 1; found '" +
                            std::string(n) + "'");
        step.number = std::strtol(std::string(n).c_str(), nullptr, 10);
        break;
    }
    case StepKind::Delay: {
        // The method is matched in any case but stored as the table spells it: "delay playat
        // 500ms" gives the argument "PlayAt" and the number 500.
        const std::string method = lower(take_word(rest));
        for (const char *m : kDelayable)
            if (method == lower(m))
                step.argument = m;
        if (step.argument.empty()) {
            std::string known;
            for (const char *m : kDelayable)
                known += std::string(known.empty() ? "" : ", ") + m;
            throw StepError("delay needs a method of the buffer service (" + known + "); found '" +
                            method + "'");
        }
        if (rest.empty())
            throw StepError("delay needs a duration after the method, such as delay PlayAt 500ms");
        step.number = take_duration(*w, rest, "the delay");
        no_arguments(*w, rest);
        break;
    }
    // The kinds that take nothing after their word.
    default:
        no_arguments(*w, rest);
        break;
    }
    return step;
}

std::optional<double> start_offset(const std::string &argument)
{
    // The form of now_offset() that does not throw: a malformed "now" gives nothing, just as an
    // ISO 8601 time does.
    try {
        return now_offset(argument);
    } catch (const StepError &) {
        return std::nullopt;
    }
}

std::string start_timestamp(const std::string &argument)
{
    const std::optional<double> known = start_offset(argument);
    // What is not relative to now, an empty argument included, is passed on unchanged.
    if (!known)
        return argument;
    const double offset = *known;
    // The clock is read at each call, so "now" means the moment of the call and not of parsing. An
    // offset of -2.5 adds -2,500,000 microseconds to it, and the result is written in UTC.
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autoptr(GDateTime) at =
        g_date_time_add(now, static_cast<GTimeSpan>(std::llround(offset * G_TIME_SPAN_SECOND)));
    g_autofree char *text = g_date_time_format_iso8601(at);
    // The string to return is built from text before g_autofree releases it.
    return text;
}

std::vector<std::string> step_words()
{
    std::vector<std::string> words;
    for (const Word &w : kWords)
        words.emplace_back(w.word);
    return words;
}

const std::vector<std::string> &delayable_methods()
{
    // Built at the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<std::string> methods(kDelayable.begin(), kDelayable.end());
    return methods;
}

const std::vector<std::pair<std::string, std::string>> &step_usage()
{
    static const std::vector<std::pair<std::string, std::string>> usage = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Word &w : kWords) {
            std::string synopsis = w.word;
            // No blank is added for a step without arguments, so the prompt's help can pad by the
            // length of the synopsis.
            if (*w.arguments)
                synopsis += std::string(" ") + w.arguments;
            out.emplace_back(synopsis, w.meaning);
        }
        return out;
    }();
    return usage;
}

} // namespace qv::workbench
