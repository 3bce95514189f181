/*
 * Turns typed lines into steps and hands them over one at a time. The editor's handlers queue
 * lines in lines_ or set ended_, request() stores the caller's callback in waiting_, and both
 * sides then call serve(), which pairs a line with the callback whichever came first. interpret()
 * decides what a line means without touching the queue. Interrupts is told the prompt is active
 * only while a request waits with no line to serve.
 */
#include "tools/workbench/prompt.h"

#include "tools/workbench/interrupts.h"

namespace qv::workbench {

namespace {

std::string help_text()
{
    std::string text = "[ACTION] STEP [=> [COMMAND] ok | [COMMAND] error [CODE] [TEXT]]";
    // Pads the synopsis to column 22 so the meanings line up: \"wait DURATION\" has 13 characters
    // and gets 9 spaces. A synopsis of 22 or more still gets one space.
    for (const auto &[synopsis, meaning] : step_usage())
        text += "\n  " + synopsis + std::string(synopsis.size() < 22 ? 22 - synopsis.size() : 1, ' ') +
                meaning;
    text += "\n  actions               the actions of the file\n  quit                  end the run";
    return text;
}

} // namespace

PromptSource::PromptSource(std::vector<Action *> actions, Output &out, bool editing)
    : actions_(std::move(actions)), out_(out)
{
    LineEditor::Handlers handlers;
    // A line typed while a step runs stays in lines_, since serve() does nothing until the next
    // request sets waiting_.
    handlers.line = [this](std::string line) {
        lines_.push_back(std::move(line));
        serve();
    };
    handlers.end = [this] {
        ended_ = true;
        serve();
    };
    editor_ = LineEditor::open(std::move(handlers), editing,
                               out_.format() == Output::Format::Text ? "> " : "");
    // This comes after the editor is opened because the hint about recalling lines depends on
    // whether it really edits.
    out_.note("prompt", std::string("type a step (help lists them); ") +
                            (editor_->editing() ? "Up recalls a line, " : "") +
                            "Ctrl-C clears the line, Ctrl-D or quit ends the run");
}

PromptSource::~PromptSource()
{
    Interrupts::set_prompt_active(false);
}

void PromptSource::clear_line()
{
    editor_->clear_line();
}

void PromptSource::request(std::function<void(std::optional<RunItem>)> deliver)
{
    waiting_ = std::move(deliver);
    serve();
}

void PromptSource::serve()
{
    // Lines that yield no step, such as help, blank lines or errors, leave waiting_ set, so the
    // loop goes on to the next line or shows the prompt again.
    while (waiting_) {
        if (lines_.empty()) {
            // Checked only once the queue is empty, so lines typed before the end of input still
            // run.
            if (ended_) {
                Interrupts::set_prompt_active(false);
                // The callback is moved out and waiting_ emptied before the call, so a request
                // made from inside deliver is kept. The explicit nullptr matters because a
                // moved-from std::function need not be empty.
                auto deliver = std::move(waiting_);
                waiting_ = nullptr;
                deliver(std::nullopt);
                return;
            }
            Interrupts::set_prompt_active(true);
            editor_->show_prompt();
            return;
        }
        Interrupts::set_prompt_active(false);
        const std::string line = std::move(lines_.front());
        lines_.pop_front();
        std::string message;
        bool quit = false;
        std::optional<RunItem> item = interpret(line, &message, &quit);
        if (!message.empty())
            out_.note("prompt", message);
        // Lines queued behind quit are dropped; the next turn of the loop then finds ended_ set
        // and delivers nothing, just as at the end of input.
        if (quit) {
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
                                               bool *quit)
{
    if (!g_utf8_validate(input.data(), static_cast<gssize>(input.size()), nullptr)) {
        *message = "the line is not valid UTF-8";
        return std::nullopt;
    }
    // g_strstrip works in place, hence the copy, which g_autofree releases.
    g_autofree char *copy = g_strstrip(g_strdup(input.c_str()));
    std::string line = copy;
    if (line.empty() || line[0] == '#')
        return std::nullopt;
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
    // The first word is tried as an action's name before it is tried as a step. If two actions
    // share a name, the later one is taken.
    for (Action *a : actions_)
        if (a->name() == first)
            target = a;
    std::string step_text = line;
    if (target) {
        // A name with nothing after it gives an empty step, which parse_step refuses with \"empty
        // step\".
        step_text = space == std::string::npos ? "" : line.substr(space + 1);
    } else if (actions_.size() == 1) {
        target = actions_.front();
    } else {
        std::string names;
        for (Action *a : actions_)
            names += std::string(names.empty() ? "" : ", ") + a->name();
        // The parse only picks the message: with actions a and b, \"stop\" asks for the action's
        // name, while \"stpo\" is reported as neither an action nor a step.
        try {
            parse_step(line);
            *message = "name the action first (" + names + "), as in: " +
                       actions_.front()->name() + " " + line;
        } catch (const StepError &) {
            *message = "'" + first + "' is neither an action (" + names +
                       ") nor a step (help lists them)";
        }
        return std::nullopt;
    }
    try {
        return RunItem{target, parse_step(step_text), 0};
    } catch (const StepError &e) {
        *message = std::string(e.what()) + " (help lists the steps)";
        return std::nullopt;
    }
}

} // namespace qv::workbench
