/*
 * Turns lines from standard input into steps for the runner. Lines and requests meet in serve():
 * the editor's handlers queue a line or note the end of input, request() stores the function to
 * deliver to, and both then call serve(), which goes on when it has a request and either a line or
 * the end. interpret() decides what a line means, using parse_step() for the step itself. From the
 * constructor until the session ends, the prompt also holds the output's screen guard and the
 * claim on Ctrl-C, and gives both back.
 */
#include "tools/workbench/prompt.h"

#include <unistd.h>

#include <algorithm>

#include "tools/workbench/interrupts.h"

namespace qv::workbench {

namespace {

std::string help_text()
{
    std::string text = "[ACTION] STEP [=> [COMMAND] ok | [COMMAND] error [CODE] [TEXT]]";
    // Pads each synopsis to 22 columns so that the meanings line up: "wait DURATION" has 13
    // characters and gets 9 spaces. One of 22 or more still gets a single space. The two lines
    // added below are padded by hand to the same width.
    for (const auto &[synopsis, meaning] : step_usage())
        text += "\n  " + synopsis + std::string(synopsis.size() < 22 ? 22 - synopsis.size() : 1, ' ') +
                meaning;
    text += "\n  actions               the actions of the file\n  quit                  end the run";
    return text;
}

} // namespace

PromptSource::PromptSource(std::vector<Action *> actions, Output &out, Tally &tally,
                           bool editing)
    : actions_(std::move(actions)), out_(out), tally_(tally), typed_(isatty(STDIN_FILENO))
{
    LineEditor::Handlers handlers;
    handlers.line = [this](std::string line) {
        // A line can arrive while a step runs. waiting_ is empty then, so serve() does nothing and
        // the line stays queued until the runner asks again.
        lines_.push_back(std::move(line));
        serve();
    };
    handlers.end = [this] {
        // Lines queued before the end are still served: serve() looks at ended_ once the queue is
        // empty.
        ended_ = true;
        serve();
    };
    handlers.complete = [this](const std::string &before) { return completions(before); };
    editor_ = LineEditor::open(std::move(handlers), editing,
                               out_.format() == Output::Format::Text ? "> " : "");
    // Both functions use editor_, so they are set after it has been opened.
    out_.set_screen_guard([this] { editor_->hide(); }, [this] { editor_->show(); });
    // Ctrl-C is the prompt's for as long as it takes steps.
    Interrupts::set_prompt_active(true);
    out_.note("prompt", std::string("type a step (help lists them); ") +
                            (editor_->editing() ? "Tab completes, Up recalls a line, " : "") +
                            "Ctrl-C cancels a step or clears the line, Ctrl-D or quit ends the "
                            "run");
}

PromptSource::~PromptSource()
{
    // out_ is held by reference and goes on after this object, so the guard must go before editor_
    // is destroyed with the members.
    out_.set_screen_guard(nullptr, nullptr);
    Interrupts::set_prompt_active(false);
}

std::vector<std::string> PromptSource::completions(const std::string &before) const
{
    // Runs of blanks give empty strings here, which the loop drops.
    g_auto(GStrv) split = g_strsplit_set(before.c_str(), " \t", -1);
    std::vector<std::string> words;
    for (char **w = split; *w; ++w)
        if (**w)
            words.emplace_back(*w);
    // The action named first, or left out when the file has one.
    size_t at = 0;
    // at is the index where the step word belongs: 1 after an action's name, else 0. For "NAME
    // delay " the words are NAME and delay, so at is 1, words[at] is "delay" and the methods are
    // offered.
    for (const Action *a : actions_)
        if (!words.empty() && words[0] == a->name())
            at = 1;
    std::vector<std::string> out;
    if (std::find(words.begin(), words.end(), "=>") != words.end()) {
        out = {"ok", "error"};
        for (Command c : {Command::Validate, Command::Init, Command::Start, Command::Stop,
                          Command::Abort, Command::Destroy})
            out.emplace_back(command_name(c));
        return out;
    }
    if (words.size() == at) {
        out = step_words();
        if (at == 0) {
            for (const Action *a : actions_)
                out.push_back(a->name());
            for (const char *word : {"help", "actions", "quit"})
                out.emplace_back(word);
        }
        return out;
    }
    if (words.size() == at + 1 && words[at] == "delay")
        return delayable_methods();
    return out;
}

void PromptSource::clear_line()
{
    editor_->clear_line();
}

void PromptSource::request(std::function<void(std::optional<RunItem>)> deliver)
{
    // serve() may deliver from a queued line before this returns, so the caller must be ready for
    // it. There is room for one request at a time.
    waiting_ = std::move(deliver);
    serve();
}

void PromptSource::serve()
{
    // Blank lines, comments, help and wrong lines give no item, so the loop takes the next line
    // for the same request.
    while (waiting_) {
        if (lines_.empty()) {
            if (ended_) {
                Interrupts::set_prompt_active(false);
                out_.set_screen_guard(nullptr, nullptr);
                // waiting_ is emptied before the call because deliver may ask again from inside;
                // clearing it afterwards would lose that new request. A moved-from function has no
                // specified state, hence the explicit nullptr.
                auto deliver = std::move(waiting_);
                waiting_ = nullptr;
                deliver(std::nullopt);
                return;
            }
            editor_->show_prompt();
            return;
        }
        const std::string line = std::move(lines_.front());
        lines_.pop_front();
        std::string message;
        bool quit = false, wrong = false;
        std::optional<RunItem> item = interpret(line, &message, &quit, &wrong);
        if (wrong && !typed_) {
            ++tally_.failures;
            out_.failure("prompt", 0, line, message);
        } else if (!message.empty()) {
            out_.note("prompt", message);
        }
        if (quit) {
            // Drops what was typed or piped after quit. The next pass of the loop then finds no
            // line and takes the path of ended input.
            ended_ = true;
            lines_.clear();
        }
        if (item) {
            auto deliver = std::move(waiting_);
            waiting_ = nullptr;
            deliver(std::move(item));
            return;
        }
    }
}

std::optional<RunItem> PromptSource::interpret(const std::string &input, std::string *message,
                                               bool *quit, bool *wrong)
{
    // Comes before the line is handled as a C string: with a length given, the check also refuses
    // embedded NUL bytes, which would cut the copy below short.
    if (!g_utf8_validate(input.data(), static_cast<gssize>(input.size()), nullptr)) {
        *message = "the line is not valid UTF-8";
        *wrong = true;
        return std::nullopt;
    }
    g_autofree char *copy = g_strstrip(g_strdup(input.c_str()));
    std::string line = copy;
    if (line.empty() || line[0] == '#')
        return std::nullopt;
    // The prompt's own words must be the whole line, and they are matched before the actions'
    // names, so an action called "help" could not be named alone.
    if (line == "quit" || line == "exit") {
        *quit = true;
        return std::nullopt;
    }
    if (line == "help") {
        *message = help_text();
        return std::nullopt;
    }
    if (line == "actions") {
        for (Action *a : actions_)
            *message += std::string(message->empty() ? "" : "\n") + a->name() + " (" +
                        a->def().buffer_type + ")" + (a->created() ? "" : ": not created");
        return std::nullopt;
    }
    const size_t space = line.find_first_of(" \t");
    const std::string first = line.substr(0, space);
    Action *target = nullptr;
    for (Action *a : actions_)
        if (a->name() == first)
            target = a;
    std::string step_text = line;
    if (target) {
        // An action's name alone leaves an empty step, which parse_step() refuses.
        step_text = space == std::string::npos ? "" : line.substr(space + 1);
    } else if (actions_.size() == 1) {
        target = actions_.front();
    } else {
        std::string names;
        for (Action *a : actions_)
            names += std::string(names.empty() ? "" : ", ") + a->name();
        // The parse is tried just to choose the message: a valid step lacks its action, anything
        // else is an unknown word. Its result is dropped.
        try {
            parse_step(line);
            *message = "name the action first (" + names + "), as in: " +
                       actions_.front()->name() + " " + line;
        } catch (const StepError &) {
            *message = "'" + first + "' is neither an action (" + names +
                       ") nor a step (help lists them)";
        }
        *wrong = true;
        return std::nullopt;
    }
    try {
        return RunItem{target, parse_step(step_text), 0};
    } catch (const StepError &e) {
        *message = std::string(e.what()) + " (help lists the steps)";
        *wrong = true;
        return std::nullopt;
    }
}

} // namespace qv::workbench
